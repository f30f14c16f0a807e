// Secrets that only their value gives away: a long run of a token's alphabet that reads as a random string
// (a generated key's mix of characters, no words in it), whatever stands around it, and base64 whose text
// holds a secret. What ordinary text writes in the same alphabet stays: identifiers, paths and file names,
// digests after their algorithm's name, ids under a name that says so, documentation's example values, public
// keys, certificates and encoded files, a regular expression's classes, the lines of an encoded block.
#include <string>

#include "redact/random_value.hpp"
#include "redact/readers.hpp"
#include "redact/scanner.hpp"

namespace mnemix::redaction {
namespace {

bool run_char(char c) {
  return is_alnum(c) || c == '+' || c == '/' || c == '_' || c == '-';
}

// The algorithms whose digests are written after their name ("sha256:…", "sha512-…", go.sum's "h1:…").
constexpr std::string_view kDigestNames[] = {"md5",   "sha1",    "sha224",  "sha256",  "sha384", "sha512",
                                             "sha3",  "blake2b", "blake2s", "blake3",  "h1",     "crc32",
                                             "xxh64", "xxh3",    "sha-1",   "sha-256", "sha-512"};
// Words of a name under which a random string is an id, a digest, a place in a listing, a public key or a
// signature anyone may check, not a credential.
constexpr std::string_view kIdWords[] = {
    "id",        "ids",         "uuid",       "guid",   "identifier",  "hash",         "digest",
    "checksum",  "etag",        "sha",        "commit", "rev",         "revision",     "version",
    "integrity", "fingerprint", "thumbprint", "cursor", "marker",      "message",      "ciphertext",
    "cipher",    "blob",        "arn",        "oid",    "next",        "continuation", "pagination",
    "page",      "request",     "trace",      "span",   "correlation", "sri",          "nonce",
    "challenge", "salt",        "iv",         "public", "pubkey",      "certificate",  "cert",
    "signature", "x509",        "ulid",       "cuid",   "ksuid",       "nanoid",       "xid",
    "snowflake", "objectid"};

// ---------------------------------------------------------------- what surrounds it

// The name a value at `at` is given: `name: "…"`, `name=…`, `"name": "…"`, `--name …`, `<name>…`; empty if
// none.
std::string_view name_before(std::string_view t, size_t at) {
  size_t i = at;
  const size_t stop = at > 96 ? at - 96 : 0;
  // Quotes, escaped ones too ("etag": "\"…\""), and white space.
  while (i > stop && (is_quote(t[i - 1]) || is_space(t[i - 1]) || (t[i - 1] == '\\' && i < at))) --i;
  // A highlighter's markup around the value stands between it and its name: `pubkey = <span class="…">'…`.
  if (i > stop && t[i - 1] == '>') {
    const size_t open = t.rfind('<', i - 1);
    if (open != npos && open >= stop && t.substr(open).starts_with("<span")) {
      i = open;
      while (i > stop && (is_quote(t[i - 1]) || is_space(t[i - 1]))) --i;
    }
  }
  if (i > stop && t[i - 1] == '>') {
    const size_t e = --i;
    while (i > stop && (is_name_char(t[i - 1]) || t[i - 1] == ':')) --i;
    return i > stop && t[i - 1] == '<' ? t.substr(i, e - i) : std::string_view();
  }
  if (i > stop && t[i - 1] == '(' && i - 1 > stop && is_name_char(t[i - 2])) {  // nanoid.parse("…")
    const size_t e = --i;
    while (i > stop && (is_name_char(t[i - 1]))) --i;
    return t.substr(i, e - i);
  }
  bool op = false;
  if (i > stop && (t[i - 1] == '=' || t[i - 1] == ':')) {
    --i;
    op = true;
    while (i > stop && (is_quote(t[i - 1]) || is_space(t[i - 1]))) --i;
  } else if (i > stop && t[i - 1] == '(' && i - 1 > stop && (t[i - 2] == '=' || is_space(t[i - 2]))) {
    // name = ('…', "name": ("…"
    --i;
    while (i > stop && is_space(t[i - 1])) --i;
    if (i > stop && (t[i - 1] == '=' || t[i - 1] == ':')) --i, op = true;
    while (i > stop && (is_quote(t[i - 1]) || is_space(t[i - 1]))) --i;
  }
  const size_t end = i;
  while (i > stop && is_name_char(t[i - 1])) --i;
  std::string_view name = t.substr(i, end - i);
  if (!op && !name.starts_with('-')) return {};
  while (!name.empty() && name[0] == '-') name.remove_prefix(1);
  return name;
}

// The element a value at `at` closes: `…</CipherValue>`.
std::string_view name_after(std::string_view t, size_t at) {
  if (!t.substr(at).starts_with("</")) return {};
  size_t e = at + 2;
  while (e < t.size() && e - at < 64 && (is_name_char(t[e]) || t[e] == ':')) ++e;
  return e < t.size() && t[e] == '>' ? t.substr(at + 2, e - at - 2) : std::string_view();
}

bool id_word(std::string_view w) {
  if (one_of(w, kDigestNames)) return true;                     // "md5", "sha256"
  while (!w.empty() && is_digit(w.back())) w.remove_suffix(1);  // "pubkey256", "cuid2"
  return one_of(w, kIdWords) || one_of(w, kDigestNames);
}

bool id_name(std::string_view name) {
  const size_t colon = name.rfind(':');  // "dsig:DigestValue"
  if (colon != npos) name.remove_prefix(colon + 1);
  // A public key's members in a JSON Web Key: its coordinates, modulus and exponent, its id.
  if (one_of(name, {"x", "y", "n", "e", "kid", "x5c", "x5t"})) return true;
  for (;;) {  // each part of a dotted name: "nanoid.safeParse"
    const size_t dot = name.find('.');
    if (id_word(name.substr(0, dot))) return true;  // "ETag", whose words split apart
    std::string_view words[16];
    const size_t n = split_words(name.substr(0, dot), words, 16);
    for (size_t k = 0; k < n; ++k) {
      if (id_word(words[k])) return true;
      if (k + 1 == n && words[k].size() > 2 && iends(words[k], "id")) return true;  // "requestid"
    }
    if (dot == npos) return false;
    name.remove_prefix(dot + 1);
  }
}

bool after_digest_name(std::string_view t, size_t at, std::string_view run) {
  for (std::string_view d : kDigestNames) {
    if (run.size() > d.size() + 1 && istarts(run, d) && run[d.size()] == '-') return true;
    if (at > d.size() && t[at - 1] == ':' && iends(t.substr(0, at - 1), d) &&
        (at - 1 == d.size() || !is_alnum(t[at - 2 - d.size()])))
      return true;
  }
  return false;
}

// "tprv…/84h/1h/0h/0/": the steps of a derivation path after a key are none of it (two at least, so that
// base64 that ends in "/7" keeps its end).
void trim_derivation_path(std::string_view& r) {
  std::string_view rest = r;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  size_t steps = 0;
  for (size_t slash; (slash = rest.rfind('/')) != npos;) {
    std::string_view step = rest.substr(slash + 1);
    if (step.ends_with('h') || step.ends_with('\'')) step.remove_suffix(1);
    if (step.empty() || step.size() > 10 || !all_of(step, is_digit)) break;
    rest = rest.substr(0, slash);
    ++steps;
  }
  if (steps >= 2) r = rest;
}

// A word of a path: lower-case, three letters at least, that follow each other as English's do ("scott",
// "x86_64-linux").
bool path_word(std::string_view w) {
  if (w.size() < 3 || !is_lower(w[0])) return false;
  size_t letters = 0;
  for (char c : w) {
    if (!is_lower(c) && !is_digit(c) && c != '-' && c != '_') return false;
    letters += is_lower(c) ? 1 : 0;
  }
  return letters >= 3 && reading(w).pair_bits >= 0;
}

// A directory's name in capitalised words before a digest or a file ("MyPackage/7d1fb77e...").
bool path_name(std::string_view w) {
  return w.size() >= 3 && is_upper(w[0]) && all_of(w, is_alpha) && any_of(w, is_lower) &&
         reading(w).pair_bits >= 0;
}

// Texinfo's HTML writes a name's signs as "_" and four hex digits ("PBKDF2_002dHMAC_002dSHA256"): the
// name with a "-" for each.
std::string texinfo_decoded(std::string_view r) {
  std::string out;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] == '_' && i + 4 < r.size() && r.substr(i + 1, 2) == "00" && is_hex(r[i + 3]) &&
        is_hex(r[i + 4])) {
      out += '-';
      i += 4;
    } else {
      out += r[i];
    }
  }
  return out;
}

// The word before `at` on its line, past white space, quotes and an operator: "key" in "deployer key 0x…".
std::string_view word_before(std::string_view t, size_t at) {
  size_t i = at;
  const size_t stop = at > 64 ? at - 64 : 0;
  while (i > stop && (is_space(t[i - 1]) || is_quote(t[i - 1]) || t[i - 1] == ':' || t[i - 1] == '=')) --i;
  const size_t end = i;
  while (i > stop && is_word(t[i - 1])) --i;
  return t.substr(i, end - i);
}

// A private key of Ethereum's: 64 hex digits after "0x", given as a key ("deployer key 0x…", "privkey: 0x…");
// a transaction's or a block's hash is written the same but never named a key.
bool ethereum_key(std::string_view t, size_t b, std::string_view r) {
  if (r.size() != 66 || !hex_literal(r)) return false;
  return iends(word_before(t, b), "key");
}

class Runs {
 public:
  Runs(std::string_view text, const Markers& markers, const Judge& judge, std::vector<Span>& found)
      : t_(text), markers_(markers), judge_(judge), found_(found) {}

  void run() {
    auto marker = markers_.begin();
    size_t i = 0;
    while (i < t_.size()) {
      if (!run_char(t_[i])) {
        between_runs(i++);
        continue;
      }
      size_t j = i;
      while (j < t_.size() && run_char(t_[j])) ++j;
      size_t end = j;
      while (end < t_.size() && end - j < 2 && t_[end] == '=') ++end;
      while (marker != markers_.end() && marker->second <= i) ++marker;
      if (marker == markers_.end() || marker->first > i) consider(i, end);
      line_has_text_ = true;
      i = j;
    }
  }

 private:
  // What a character between runs says about the token and the line the next run stands in.
  void between_runs(size_t i) {
    const char c = t_[i];
    if (c == '\n') {
      prev_line_ = line_;
      line_ = i + 1;
      line_has_text_ = false;
    } else if (!is_space(c) && c != '\r') {
      line_has_text_ = true;
    }
    if (is_space(c) || is_eol(c) || is_quote(c) || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' ||
        c == '}' || c == '<' || c == '>') {
      token_url_ = token_hash_ = token_data_ = token_named_ = false;
      return;
    }
    if (c == ':' && t_.substr(i).starts_with("://")) token_url_ = true;
    // "$6$salt$hash", "SCRAM-SHA-256$4096:salt$key": a password's hash, not the password.
    if (c == '$' && i + 1 < t_.size() && t_[i + 1] != '{' && t_[i + 1] != '(') token_hash_ = true;
    if (c == ':' && (iends(t_.substr(0, i), "data") || iends(t_.substr(0, i), "arn"))) token_data_ = true;
    if (c == ',' && (iends(t_.substr(0, i), ";base64") || iends(t_.substr(0, i), ";base64%2C")))
      token_data_ = true;
    if (c == '%' && t_.substr(i).starts_with("%2C") && iends(t_.substr(0, i), ";base64")) token_data_ = true;
  }

  void consider(size_t b, size_t e) {
    std::string_view r = t_.substr(b, e - b);
    if (r.starts_with("-----")) {
      if (r.starts_with("-----BEGIN")) in_block_ = true;
      if (r.starts_with("-----END")) in_block_ = false;
      return;
    }
    if (in_block_ || r.size() < MIN_RUN || token_url_ || token_hash_ || token_data_ || token_named_) return;
    // An escape's letter ("\n…" in a JSON string) or a percent-encoded byte ("%7C…") is no part of it.
    if (b > 0 && t_[b - 1] == '\\' && (r[0] == 'n' || r[0] == 'r' || r[0] == 't')) r.remove_prefix(1), ++b;
    // A character's escape ("\u00E8ncia", "\x41") is no part of it either.
    if (b > 0 && t_[b - 1] == '\\' && (r[0] == 'u' || r[0] == 'x')) {
      const size_t digits = r[0] == 'u' ? 4 : 2;
      if (r.size() > digits && all_of(r.substr(1, digits), is_hex))
        r.remove_prefix(digits + 1), b += digits + 1;
    }
    if (b > 0 && t_[b - 1] == '%' && r.size() > 2 && is_alnum(r[0]) && is_alnum(r[1]))
      r.remove_prefix(2), b += 2;
    // A run alone on its line may be a line of an encoded block; unless a command printed it or a label
    // names it, only what it decodes to (a key, a text that holds a secret) makes it a secret.
    const bool lone = lone_on_line(e);
    if (lone && !after_printing_line()) {
      if (r.size() >= MIN_RUN && judge_.decoded(r) == Verdict::kRandom)
        found_.push_back(Span{b, e, "secret", UINT32_MAX});
      return;
    }
    if (!lone && option_or_path(b, r)) return;
    if (ethereum_key(t_, b, r)) {
      found_.push_back(Span{b, e, "crypto_private_key", UINT32_MAX});
      return;
    }
    if (r.size() < MIN_RUN || after_digest_name(t_, b, r) || in_code(b, e) || encoded_word(b, e) ||
        character_class(b, e) || build_hash(b, r))
      return;
    if (id_name(name_before(t_, b)) || id_name(name_after(t_, e))) {
      token_named_ = true;  // the rest of the token too: "UploadId": "….….…"
      return;
    }
    // A path's words before or after the random part are none of it: "scott/<password>", "<key>/raw".
    for (size_t slash;
         (slash = r.find('/')) != npos && (path_word(r.substr(0, slash)) || path_name(r.substr(0, slash)));) {
      r.remove_prefix(slash + 1);
      b += slash + 1;
    }
    for (size_t slash; (slash = r.rfind('/')) != npos && path_word(r.substr(slash + 1));)
      r.remove_suffix(r.size() - slash);
    trim_derivation_path(r);
    if (r.size() < MIN_RUN || judge_(r) == Verdict::kOrdinary) return;
    if (r.find("_00") != npos) {
      const std::string decoded = texinfo_decoded(r);
      if (decoded.size() < r.size() && judge_(decoded) == Verdict::kOrdinary) return;
    }
    const auto [begin, end] = literal_around(b, b + r.size());
    found_.push_back(Span{begin, end, "secret", UINT32_MAX});
  }

  // A quoted literal without white space that the run stands in is the secret whole: a generated salt or
  // password holds signs besides the run's alphabet ('…Ks!@lFWGkM'). Not a reference's or a pair's signs
  // ("${API_TOKEN:=…}", "key=…"), not the backslash of an escaped quote (JSON in a string: \"…\"), and not
  // more beside the run than half of it.
  std::pair<size_t, size_t> literal_around(size_t b, size_t e) const {
    auto sign = [&](size_t k) {
      const char c = t_[k];
      return !is_quote(c) && !is_space(c) && !is_eol(c) && c != '$' && c != '{' && c != '}' && c != '=' &&
             c != ':' && c != '(' && c != ')' && c != ',' && c != ';' && c != '\\';
    };
    const size_t most = (e - b) / 2;
    size_t open = b;
    while (open > 0 && b - open <= most && sign(open - 1)) --open;
    if (open == 0 || !is_quote(t_[open - 1])) return {b, e};
    const char q = t_[open - 1];
    size_t close = e;
    while (close < t_.size() && (close - e) + (b - open) <= most && sign(close)) ++close;
    if (close == t_.size() || t_[close] != q) return {b, e};
    return {open, close};
  }

  // An option ("--no-verify-ssl" after a space) or an absolute path ("/usr/lib/x86_64-linux-gnu"); a value
  // in quotes or after an operator may begin with either sign.
  bool option_or_path(size_t b, std::string_view r) const {
    if (!r.starts_with('-') && !r.starts_with('/')) return false;
    // An option's or a path's first name reads as one; base64 may begin with '/', '-' or "--" too.
    std::string_view first = r.substr(std::min(r.size(), r.find_first_not_of("-/")));
    first = first.substr(0, first.find_first_of("_-/+"));
    if (b > 0 && (is_quote(t_[b - 1]) || t_[b - 1] == '=' || t_[b - 1] == ':')) {
      if (r[0] == '-') return r.size() > 1 && r[1] == '-' && one_case(first);
      const size_t next = r.find('/', 1);
      return next != npos && path_word(r.substr(1, next - 1));
    }
    return name_piece(first);
  }

  // Where code names a run rather than gives it: a macro (#define NAME), a function (NAME(…), NAME:), a file
  // (NAME.c), an address or a message's id (NAME@host).
  bool in_code(size_t b, size_t e) const {
    size_t k = e;
    while (k < t_.size() && is_space(t_[k]) && k - e < 32) ++k;
    if (k < t_.size() && (t_[k] == '(' || t_[k] == '@')) return true;
    if (k == e && k < t_.size() && t_[k] == ':' &&
        (k + 1 == t_.size() || is_space(t_[k + 1]) || is_eol(t_[k + 1])))
      return true;
    // The name an assignment sets: "NAME = ...", "NAME := ...".
    if (k > e && k + 1 < t_.size() && (t_[k] == '=' || (t_[k] == ':' && t_[k + 1] == '=')) &&
        t_[k + 1] != '=' && t_[k + 1] != '~') {
      const size_t after = t_[k] == ':' ? k + 2 : k + 1;
      if (after == t_.size() || is_space(t_[after]) || is_quote(t_[after])) return true;
    }
    if (k == e && k + 1 < t_.size() && t_[k] == '.' && is_lower(t_[k + 1])) {
      size_t x = k + 1;
      while (x < t_.size() && x - k <= 6 && is_alnum(t_[x])) ++x;
      if (x - k <= 6 && (x == t_.size() || !run_char(t_[x]))) return true;
    }
    if (b - line_ > 48) return false;
    std::string_view before = t_.substr(line_, b - line_);
    while (!before.empty() && is_space(before.front())) before.remove_prefix(1);
    if (!before.starts_with('#')) return false;
    before.remove_prefix(1);
    while (!before.empty() && is_space(before.front())) before.remove_prefix(1);
    for (std::string_view d : {"define", "undef", "ifdef", "ifndef", "if defined"})
      if (before.starts_with(d)) {
        before.remove_prefix(d.size());
        return all_of(before, [](char c) { return is_space(c) || c == '('; });
      }
    return false;
  }

  // The hash a package's build is told apart by, after its name and version ("xmonad-0.17.1-I49Gx4r4…", as
  // GHC names its packages): the run begins with the version's last number and a '-'.
  bool build_hash(size_t b, std::string_view r) const {
    size_t k = 0;
    while (k < r.size() && is_digit(r[k])) ++k;
    if (k == 0 || k >= r.size() || r[k] != '-' || b < 2 || t_[b - 1] != '.' || !is_digit(t_[b - 2]))
      return false;
    return all_of(r.substr(k + 1), is_alnum);
  }

  // A regular expression's class of characters, each once: "[sSwWdDbBZApPxucItnvfr0]".
  bool character_class(size_t b, size_t e) const {
    if (b == 0 || t_[b - 1] != '[' || e >= t_.size() || t_[e] != ']') return false;
    bool seen[128] = {};
    for (size_t k = b; k < e; ++k) {
      const auto c = static_cast<unsigned char>(t_[k]) & 0x7f;
      if (seen[c]) return false;
      seen[c] = true;
    }
    return true;
  }

  // A mail header's encoded word: "=?utf-8?b?…?=" (its text may be in any character set).
  bool encoded_word(size_t b, size_t e) const {
    return (b >= 3 && t_[b - 1] == '?' && (t_[b - 2] == 'b' || t_[b - 2] == 'B') && t_[b - 3] == '?') ||
           t_.substr(e).starts_with("?=");
  }

  bool lone_on_line(size_t e) const {
    if (line_has_text_) return false;
    size_t k = e;
    while (k < t_.size() && is_space(t_[k]) && k - e < 64) ++k;
    if (k < t_.size() && t_[k] == '\\') ++k;
    return k == t_.size() || is_eol(t_[k]);
  }

  // The line above is a shell's command ("$ openssl rand -base64 32") or a label ("Your key:"): what it
  // printed or labelled is one value, where a block of encoded lines has neither over it.
  bool after_printing_line() const {
    if (line_ == 0) return false;
    size_t b = prev_line_, e = line_ - 1;
    if (e > b && t_[e - 1] == '\r') --e;
    while (b < e && is_space(t_[b])) ++b;
    while (e > b && is_space(t_[e - 1])) --e;
    if (e - b < 2) return false;
    return t_.substr(b).starts_with("$ ") || t_[e - 1] == ':';
  }

  std::string_view t_;
  const Markers& markers_;
  const Judge& judge_;
  std::vector<Span>& found_;
  size_t line_ = 0, prev_line_ = 0;
  bool line_has_text_ = false;  // something other than white space stands on the line before the run
  // What the token the next run stands in says before it: it is a URL, a password's hash, encoded data or an
  // ARN, or an id's name took an earlier run of it.
  bool token_url_ = false, token_hash_ = false, token_data_ = false, token_named_ = false;
  bool in_block_ = false;  // between a PEM block's BEGIN and END lines: a key there is the key rule's
};

}  // namespace

void random_runs(std::string_view text, const Markers& markers, const RedactionOptions& options,
                 Regex::Scratch& scratch, int depth, std::vector<Span>& found) {
  const Judge judge{options, scratch, depth};
  Runs(text, markers, judge, found).run();
}

}  // namespace mnemix::redaction
