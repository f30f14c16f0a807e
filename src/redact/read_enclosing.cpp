// Secrets whose name is the key that encloses them: a mapping, an object or a section named for secrets
// ("passwords:" over "admin: ...", {"tokens": {"github": "..."}}, "[tokens]" over "npm = ..."), composer's
// host-keyed "github-oauth", "gitlab-token" and "bearer" objects, and the data of a Kubernetes Secret. The
// children are read as far as the enclosing block goes and no further than 64 lines or 8 KiB; a child whose
// own key says what it is (a user, a host, an id, a region) keeps its value, and only a value of a
// credential's shape goes.
#include <algorithm>

#include "redact/readers.hpp"
#include "redact/scanner.hpp"

namespace mnemix::redaction {
namespace {

constexpr size_t kMaxChildren = 64;
constexpr size_t kMaxBlock = 8192;

// The last words of a child's key that say what else the value is.
constexpr std::string_view kNotSecretKeys[] = {
    "user",    "username", "login",  "email",   "mail",     "host",        "hostname", "server",  "url",
    "uri",     "endpoint", "region", "zone",    "type",     "kind",        "name",     "id",      "project",
    "account", "port",     "path",   "file",    "scope",    "scopes",      "version",  "enabled", "timeout",
    "ttl",     "expires",  "expiry", "issuer",  "audience", "algorithm",   "provider", "mode",    "format",
    "domain",  "tenant",   "owner",  "created", "updated",  "description", "label",    "comment"};

bool child_key_says_other(std::string_view key) {
  std::string_view words[16];
  const size_t count = split_words(key, words, 16);
  return count > 0 && one_of(words[count - 1], kNotSecretKeys);
}

// Which children of an enclosing key hold secrets: those whose own keys say nothing else (under a secret's
// name), every one (a Kubernetes Secret's data), or those keyed by a host or an address (a map of hosts,
// accounts or registries to their credentials).
enum class Children { kNamed, kEvery, kByHost };

// The keys whose children are keyed by hosts or accounts, and hold a credential each when so keyed.
bool keyed_by_host(std::string_view key) {
  return one_of(key, {"hosts", "accounts", "servers", "machines", "registries", "logins", "auths"});
}

// Whether a key names what it encloses as secrets: a secret's name, singular or plural ("tokens",
// "api_keys", "credentials"), an OAuth or bearer credential's ("github-oauth", "bearer").
bool encloses_secrets(std::string_view key) {
  std::string_view words[16];
  const size_t count = split_words(key, words, 16);
  if (count == 0) return false;
  const std::string_view last = words[count - 1];
  if (one_of(last, {"oauth", "bearer"})) return true;
  if (count == 1 && iequals(last, "keys")) return false;  // "keys:" lists keys of every kind
  std::string_view singular = key;
  if (singular.size() > 1 && (singular.back() == 's' || singular.back() == 'S')) singular.remove_suffix(1);
  const Strength strength = classify(singular);
  return strength == Strength::kSecret || strength == Strength::kEnvKey || strength == Strength::kAuth;
}

// A host's name or an e-mail address: "db.internal", "registry.example.com", "alice@example.com".
bool host_or_address(std::string_view v) {
  const size_t dot = v.rfind('.');
  if (v.size() < 4 || v.size() > 253 || dot == npos || dot == 0 || v.size() - dot < 3) return false;
  if (!all_of(v.substr(dot + 1), is_alpha)) return false;
  return all_of(v, [](char c) { return is_alnum(c) || c == '.' || c == '-' || c == '@' || c == '_'; });
}

// A passphrase of words that a number stands among, one separator between them ("harbor-lantern-123-quartz"):
// three words of four letters or more, where a region ("us-east-1") or a host's name ("web-server-01") has
// one or two and ends in its number.
bool word_passphrase(std::string_view v) {
  const size_t sep = v.find_first_of("-_");
  if (sep == npos) return false;
  size_t words = 0, pieces = 0;
  bool inner_number = false;
  for (size_t b = 0; b <= v.size();) {
    size_t e = v.find(v[sep], b);
    if (e == npos) e = v.size();
    const std::string_view piece = v.substr(b, e - b);
    if (piece.empty()) return false;
    if (all_of(piece, is_digit))
      inner_number = inner_number || (b > 0 && e < v.size());
    else if (piece.size() >= 4 && all_of(piece.substr(1), is_lower) && is_alpha(piece[0]))
      ++words;
    else if (!all_of(piece, is_alpha))
      return false;
    ++pieces;
    b = e + 1;
  }
  return pieces >= 4 && words >= 3 && inner_number;
}

// A value that a map of hosts gives as a credential rather than a region, a name or an address: a random
// string, a passphrase of words, or letters and digits with a mark that names, versions and regions do not
// hold ("!", "#", "%").
bool password_mix(std::string_view v) {
  if (host_or_address(v)) return false;
  if (random_shaped(v) || word_passphrase(v)) return true;
  const bool marks =
      any_of(v, [](char c) { return !is_alnum(c) && c != '-' && c != '_' && c != '.' && c != '/'; });
  return marks && any_of(v, is_digit) && any_of(v, is_alpha);
}

void take_child(Scan& s, std::string_view key, size_t vb, size_t ve, Children children) {
  const std::string_view t = s.text;
  if (ve - vb >= 2 && is_quote(t[vb]) && t[ve - 1] == t[vb]) ++vb, --ve;
  if (children == Children::kNamed && child_key_says_other(key)) return;
  const std::string_view v = t.substr(vb, ve - vb);
  if (children == Children::kByHost && (!host_or_address(key) || !password_mix(v))) return;
  if (lone_credential(v)) add(s, vb, ve, "secret");
}

size_t indent_of(std::string_view t, size_t begin, size_t end) {
  size_t i = begin;
  while (i < end && is_space(t[i])) ++i;
  return i - begin;
}

// The entries of a YAML block under a key whose line (indented by `indent`) ends at `end`, or of an INI or
// TOML section whose header ends there (`section`): "key: value" or "key = value", each line once.
void block_children(Scan& s, size_t end, size_t indent, bool section, Children children) {
  const std::string_view t = s.text;
  size_t read = end;  // the end of the last line that belongs to the block
  Line next{0, 0};
  for (size_t lines = 0; lines < kMaxChildren && next_line(t, end, next); ++lines) {
    const size_t b = next.begin, e = next.end;
    end = e;
    const size_t in = indent_of(t, b, e);
    if (b + in == e || t[b + in] == '#' || t[b + in] == ';') continue;
    if (section ? t[b + in] == '[' : in <= indent) break;
    read = e;
    const std::string_view body = t.substr(b + in, e - b - in);
    const size_t op = section ? body.find_first_of("=:") : body.find(": ");
    if (op == npos || op == 0 || op > 128) continue;
    std::string_view key = body.substr(0, op);
    while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
    if (key.size() >= 2 && is_quote(key.front()) && key.back() == key.front())
      key = key.substr(1, key.size() - 2);
    size_t vb = b + in + op + 1, ve = e;
    while (vb < ve && is_space(t[vb])) ++vb;
    size_t k = vb;
    // A comment after the value, which a quoted value may hold a "#" before.
    if (k < ve && !is_quote(t[k]))
      for (; k < ve; ++k)
        if (t[k] == '#' && k > vb && is_space(t[k - 1])) {
          ve = k;
          break;
        }
    while (ve > vb && is_space(t[ve - 1])) --ve;
    if (vb < ve && t[vb] != '|' && t[vb] != '>' && t[vb] != '{' && t[vb] != '[')
      take_child(s, key, vb, ve, children);
  }
  s.enclosing_done = std::max(s.enclosing_done, read);
}

// The members of the object that opens at `open` ("{") and of the objects inside it: "key": "value".
void object_children(Scan& s, size_t open, Children children) {
  const std::string_view t = s.text;
  const size_t limit = std::min(t.size(), open + kMaxBlock);
  int depth = 0;
  std::string_view key;
  bool after_colon = false;
  size_t end = limit;
  for (size_t k = open; k < limit; ++k) {
    const char c = t[k];
    if (c == '{' || c == '[') {
      ++depth;
      after_colon = false;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        end = k + 1;
        break;
      }
    } else if (c == ':') {
      after_colon = true;
    } else if (c == ',') {
      after_colon = false;
      key = {};
    } else if (c == '"') {
      const size_t vb = k + 1;
      const size_t ve = closing_quote(t, vb, "\"", limit);
      if (ve == npos) {
        end = k;
        break;
      }
      if (!after_colon) {
        key = t.substr(vb, ve - vb);
      } else {
        take_child(s, key, vb, ve, children);
        after_colon = false;
      }
      k = ve;
    }
  }
  s.enclosing_done = std::max(s.enclosing_done, end);
}

}  // namespace

void enclosing_key(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  const size_t n = t.size();
  if (t.substr(hit, 3) == "---") {
    const Line line = line_of(s, hit);
    if (hit == line.begin && line_ends_at(t, line, hit + 3)) s.document_start = hit;
    return;
  }
  size_t b = hit, e = hit;
  while (b > 0 && is_name_char(t[b - 1]) && hit - b < 64) --b;
  while (e < n && is_name_char(t[e]) && e - hit < 64) ++e;
  // Only ":", "]" or a closing quote follows an enclosing key: most hits end here.
  if (e >= n || (t[e] != ':' && t[e] != ']' && !is_quote(t[e]))) return;
  const std::string_view key = t.substr(b, e - b);
  const Line line = line_of(s, b);
  // "kind: Secret" says the data of its document are secrets; "---" opens the next document.
  if (iequals(key, "kind") && t.substr(e, 8) == ": Secret" && line_ends_at(t, line, e + 8)) {
    s.secret_document = e;
    return;
  }
  if (hit < s.enclosing_done) return;  // read with the block that encloses it
  Children children = Children::kNamed;
  if (key == "stringData" || key == "data") {
    if (s.secret_document == npos || s.secret_document < s.document_start || b < s.secret_document) return;
    children = Children::kEvery;
  } else if (keyed_by_host(key)) {
    children = Children::kByHost;
  } else if (!encloses_secrets(key)) {
    return;
  }
  const bool quoted = b > 0 && is_quote(t[b - 1]) && e < n && t[e] == t[b - 1];
  size_t p = quoted ? e + 1 : e;
  if (!quoted && b > line.begin && t[b - 1] == '[' && p < n && t[p] == ']' && at_line_start(t, line, b - 1) &&
      line_ends_at(t, line, p + 1))
    return block_children(s, line.end, 0, true, children);
  if (p >= n || t[p] != ':') return;
  ++p;
  while (p < line.end && is_space(t[p])) ++p;
  if (p < line.end && t[p] == '{') return object_children(s, p, children);
  if (p == line.end && !quoted && at_line_start(t, line, b))
    block_children(s, line.end, indent_of(t, line.begin, line.end), false, children);
}

}  // namespace mnemix::redaction
