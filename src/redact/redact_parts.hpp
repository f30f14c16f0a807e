#pragma once
// The redactor's pieces that are written by hand rather than as regular expressions, as the rules call them:
// the values bound to secret names, Authorization headers, cookies and password-file lines. Internal to the
// redactor.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "redact/chars.hpp"

namespace mnemix::redaction {

// One secret found in the text: the bytes [begin, end) go, a marker of `kind` takes their place. Of
// overlapping secrets the one with the lower `rank` names the marker.
struct Span {
  size_t begin;
  size_t end;
  const char* kind;
  uint32_t rank;
};

// What the recognizers of one text share while the text is scanned once from its start.
struct Scan {
  std::string_view text;
  std::vector<Span>& found;
  uint32_t rank = 0;        // the rank that the recognizer being called gives its spans
  size_t names_done = 0;    // a name that begins before this offset was handled already
  size_t headers_done = 0;  // the same for Authorization headers and cookies
  size_t pgpass_done = 0;   // a line that begins before this offset was tried as a password-file line
  size_t acl_done = 0;      // the same for a line of an ACL's user
  size_t radius_done = 0;   // the same for a line of a RADIUS client's servers
  // Where the last "kind: Secret" and the last "---" line stand: the data under the one are secrets until
  // the other opens the next document.
  size_t secret_document = SIZE_MAX;
  size_t document_start = 0;
  size_t enclosing_done = 0;  // the children of an enclosing key were read up to here, every level of them
  int ini_section = -1;       // whether a "[section]" line stands in the text: unknown, no, yes
  size_t first_section = 0;   // where the first one begins
  // The JSON Web Key objects before `jwk_done` were read; the last search back for an object's "{" began at
  // `jwk_from` and found it at `jwk_open` (SIZE_MAX: none within reach).
  size_t jwk_done = 0;
  size_t jwk_from = SIZE_MAX;
  size_t jwk_open = SIZE_MAX;
  // The names with escapes before `escapes_done` were read; the last search back for such a name's opening
  // quote began at `escape_from` and found it at `escape_quote` (SIZE_MAX: none).
  size_t escapes_done = 0;
  size_t escape_from = SIZE_MAX;
  size_t escape_quote = SIZE_MAX;
  // The line last asked about: [line_begin, line_end), line_end at its line feed or the text's end. Hits come
  // in the text's order, so each line is looked for once.
  size_t line_begin = 0;
  size_t line_end = 0;
  bool line_known = false;
  // The last line that was read as YAML: where it begins, its indentation and list-item mark, and what the
  // lines above it said (unknown, code, a mapping's key over it, the document's top). A line right under
  // it at the same indentation takes that answer, so a mapping's entries are read back once.
  size_t yaml_line = SIZE_MAX;
  size_t yaml_indent = 0;
  bool yaml_item = false;
  int yaml_above = 0;
  // The last search back for the "<" of the tag an attribute stands in: from where, and the offset after the
  // "<" (SIZE_MAX: in no tag). A search from further on reads back only to there.
  size_t tag_from = SIZE_MAX;
  size_t tag_open = SIZE_MAX;
  // The last search forward for a tag's ">": from where, how far it read, and the ">" (SIZE_MAX: none).
  size_t tag_end_from = SIZE_MAX;
  size_t tag_end_read = 0;
  size_t tag_end_at = SIZE_MAX;
  // The command last read by the command-line readers: where it begins, how far it was read without meeting
  // the next command, and whether it begins with a program's name; and where the here-documents read end.
  size_t command_begin = SIZE_MAX;
  size_t command_read = 0;
  bool command_is = false;
  size_t heredoc_done = 0;
};

// A name that says it holds a secret (DB_PASSWORD, apiKey, --client-secret, "auth") around `hit`, the offset
// of a secret's word in it, and the value given to it, when that value is one (Kept-forms: README).
void bound_value(Scan& scan, size_t hit);
// An Authorization or Proxy-Authorization header at `hit`: its credentials, whatever the scheme.
void authorization_header(Scan& scan, size_t hit);
// A Cookie or Set-Cookie header at `hit`: the values of its cookies (of the first, for Set-Cookie).
void cookie_header(Scan& scan, size_t hit);
// A shell's prompt at `hit` ("$ "): the values printed under a command that names a secret or makes one.
void printed_value(Scan& scan, size_t hit);
// A call at `hit` named for what it does with a credential, or a client given its key: the credential among
// its arguments, by position.
void credential_call(Scan& scan, size_t hit);
// A key at `hit` that encloses secrets ("passwords:", {"tokens": {...}}, "[tokens]", a Kubernetes Secret's
// "data:"): the values of its children that have a credential's shape. A "---" at `hit` opens a YAML
// document, and "kind: Secret" says its data are secrets.
void enclosing_key(Scan& scan, size_t hit);
// A bare "key" at `hit` that ends a label's first words ("Unseal Key 1: ..."): a random string after it.
void key_label(Scan& scan, size_t hit);
// A label at `hit` over recovery codes ("Recovery codes:"): the codes on the lines under it.
void codes_label(Scan& scan, size_t hit);
// A line of a PostgreSQL password file (host:port:database:user:password) around the colon at `hit`.
// A mail relay's host and the "user:password" it logs in with on the same line (Postfix's sasl_passwd) too.
void pgpass_line(Scan& scan, size_t hit);
// A line of a RADIUS client's server file ("server[:port] secret [timeout]") around the "." at `hit`.
void radius_line(Scan& scan, size_t hit);
// A line of two quoted fields, a user and a password (pgbouncer's userlist.txt), around the `" "` at `hit`.
void quoted_pair_line(Scan& scan, size_t hit);
// A line of PPP's chap-secrets or pap-secrets with its secret quoted, whose closing quote is at `hit`.
void ppp_secrets_line(Scan& scan, size_t hit);
// A line of NTP's or chrony's keys ("<id> <type> <key>") whose type begins at `hit`.
void key_file_line(Scan& scan, size_t hit);
// The passwords of a Redis or Valkey ACL's user on the line of the " >" or " <" at `hit` ("user <name> on
// ><password> ...").
void acl_user(Scan& scan, size_t hit);
// The name written with "\u" escapes around `hit` (at one of them), and a quoted value after it.
void escaped_name(Scan& scan, size_t hit);
// The random key in an incoming webhook's path after the "/webhooks/" or "/hooks/" at `hit`.
void webhook_path(Scan& scan, size_t hit);
// The private members of the JSON Web Key whose "kty" is at `hit`.
void jwk_members(Scan& scan, size_t hit);

// Whether `value`, given to a field named `name` (a JSON member, a setting), is a secret: the name says it
// holds one and the value is no reference, stand-in or prose.
bool named_value_is_secret(std::string_view name, std::string_view value);

// The characters tokens and keys are written in.
bool is_secret_char(char c);

}  // namespace mnemix::redaction
