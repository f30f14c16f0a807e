// Values bound to secret names, Authorization headers, cookies and password-file lines. Written by hand: the
// decision whether a value is one depends on the syntax around the name (a configuration line, an option,
// code), which regular expressions express only at a cost in time and clarity. Every loop here moves forward
// through the text or is bounded, so a text costs time in step with its length.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "redact/redact_parts.hpp"

namespace mnemix::redaction {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr size_t MAX_NAME = 128;

bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
  return is_upper(c) || is_lower(c);
}
bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}
bool is_space(char c) {
  return c == ' ' || c == '\t';
}
bool is_eol(char c) {
  return c == '\n' || c == '\r';
}
bool is_quote(char c) {
  return c == '"' || c == '\'' || c == '`';
}
bool is_name_char(char c) {
  return is_word(c) || c == '-' || c == '.';
}
char lower(char c) {
  return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool istarts(std::string_view a, std::string_view prefix) {
  return a.size() >= prefix.size() && iequals(a.substr(0, prefix.size()), prefix);
}

bool iends(std::string_view a, std::string_view suffix) {
  return a.size() >= suffix.size() && iequals(a.substr(a.size() - suffix.size()), suffix);
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  for (std::string_view w : list)
    if (iequals(v, w)) return true;
  return false;
}

bool all_of(std::string_view v, bool (*pred)(char)) {
  for (char c : v)
    if (!pred(c)) return false;
  return !v.empty();
}

bool any_of(std::string_view v, bool (*pred)(char)) {
  for (char c : v)
    if (pred(c)) return true;
  return false;
}

// ---------------------------------------------------------------- lines

struct Line {
  size_t begin;
  size_t end;  // at the line feed (a carriage return before it is left out) or the text's end
};

Line line_of(Scan& s, size_t pos) {
  const std::string_view t = s.text;
  if (!s.line_known || pos < s.line_begin || pos > s.line_end) {
    size_t from = s.line_known && pos > s.line_end ? s.line_end : 0;
    size_t begin = from;
    if (pos > from) {
      const void* at = memrchr(t.data() + from, '\n', pos - from);
      if (at) begin = static_cast<const char*>(at) - t.data() + 1;
    }
    const void* nl = pos < t.size() ? memchr(t.data() + pos, '\n', t.size() - pos) : nullptr;
    s.line_begin = begin;
    s.line_end = nl ? static_cast<const char*>(nl) - t.data() : t.size();
    s.line_known = true;
  }
  size_t end = s.line_end;
  if (end > s.line_begin && t[end - 1] == '\r') --end;
  return {s.line_begin, end};
}

// ---------------------------------------------------------------- what a value is not

// Words that begin prose, not a value: "password: is required", "--token flag", "token: expires after".
bool is_prose_word(std::string_view v) {
  return one_of(
      v, {"a",        "an",       "the",      "is",        "are",       "was",       "were",      "be",
          "been",     "to",       "of",       "for",       "and",       "or",        "in",        "on",
          "at",       "by",       "with",     "from",      "as",        "if",        "when",      "then",
          "than",     "that",     "this",     "these",     "those",     "it",        "its",       "you",
          "your",     "we",       "our",      "they",      "their",     "not",       "no",        "can",
          "could",    "will",     "would",    "should",    "must",      "may",       "might",     "has",
          "have",     "had",      "here",     "there",     "where",     "which",     "who",       "what",
          "how",      "why",      "all",      "any",       "each",      "every",     "some",      "only",
          "also",     "just",     "see",      "use",       "used",      "using",     "via",       "per",
          "same",     "flag",     "option",   "argument",  "parameter", "param",     "switch",    "setting",
          "field",    "variable", "property", "attribute", "header",    "instead",   "below",     "above",
          "expires",  "expired",  "missing",  "invalid",   "given",     "needed",    "ignored",   "omitted",
          "optional", "required", "unset",    "options",   "flags",     "arguments", "parameters"});
}

// Types and literals that stand where code declares or tests a secret: "password: string", "token = None".
bool is_type_or_literal(std::string_view v) {
  return one_of(v, {"string", "str",     "number",    "int",       "integer",      "float", "double",
                    "bool",   "boolean", "bytes",     "byte",      "char",         "any",   "object",
                    "text",   "void",    "unknown",   "never",     "null",         "none",  "nil",
                    "true",   "false",   "undefined", "yes",       "no",           "on",    "off",
                    "nan",    "uuid",    "self",      "this",      "value",        "array", "list",
                    "dict",   "map",     "buffer",    "secretstr", "securestring", "~"});
}

// A value written only with the words that name a secret, as tests and examples fill one in: "secretkey",
// "SecretAccessKey", "my_api_token2". Two words at least, one of them a secret's.
bool made_of_secret_words(std::string_view v) {
  static constexpr std::string_view kSecretWords[] = {"secret", "token", "password", "passwd",
                                                      "pass",   "key",   "auth"};
  static constexpr std::string_view kOtherWords[] = {
      "my", "your", "the", "some", "fake", "dummy", "test", "sample", "example", "access", "api", "private"};
  while (!v.empty() && is_digit(v.back())) v.remove_suffix(1);
  char letters[40];
  size_t n = 0;
  for (char c : v) {
    if (is_alpha(c)) {
      if (n == sizeof letters) return false;
      letters[n++] = lower(c);
    } else if (c != '_' && c != '-') {
      return false;
    }
  }
  // state[i]: the ways letters[0, i) is spelled, one bit each: one word or more, with a secret's or not.
  enum : uint8_t { kStart = 1, kOne = 2, kOneSecret = 4, kMore = 8, kMoreSecret = 16 };
  uint8_t state[sizeof letters + 1] = {kStart};
  auto next = [](uint8_t from, bool secret) {
    uint8_t to = 0;
    if (from & kStart) to |= secret ? kOneSecret : kOne;
    if (from & (kOne | kMore)) to |= secret ? kMoreSecret : kMore;
    if (from & (kOneSecret | kMoreSecret)) to |= kMoreSecret;
    return to;
  };
  for (size_t i = 0; i < n; ++i) {
    if (!state[i]) continue;
    auto step = [&](std::string_view w, bool secret) {
      if (w.size() <= n - i && std::string_view(letters + i, w.size()) == w)
        state[i + w.size()] |= next(state[i], secret);
    };
    for (std::string_view w : kSecretWords) step(w, true);
    for (std::string_view w : kOtherWords) step(w, false);
  }
  return (state[n] & kMoreSecret) != 0;
}

// Stand-ins that examples and templates put where a secret goes (README: "Kept forms").
bool is_stand_in_word(std::string_view v) {
  if (one_of(v, {"change_me", "change-me", "changeit",    "secret", "password", "passwd",  "pass", "token",
                 "key",       "sample",    "redacted",    "hidden", "masked",   "foo",     "bar",  "baz",
                 "foobar",    "empty",     "todo",        "tbd",    "fixme",    "default", "na",   "n/a",
                 "test",      "xxx",       "supersecret", "s3cr3t", "p@ssw0rd", "val",     "read", "write",
                 "read-all",  "write-all", "bearer",      "basic",  "digest",   "oauth",   "mac"}))
    return true;
  // "MYTOKEN1", "fake_secret", "test-password": a name for a secret with a word before it.
  {
    std::string_view rest = v;
    for (std::string_view lead : {"my", "your", "the", "some", "fake", "dummy", "test", "example"})
      if (istarts(rest, lead)) {
        rest.remove_prefix(lead.size());
        break;
      }
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '_')) rest.remove_prefix(1);
    while (!rest.empty() && is_digit(rest.back())) rest.remove_suffix(1);
    if (!rest.empty() && (rest.back() == '-' || rest.back() == '_')) rest.remove_suffix(1);
    if (rest.size() < v.size() && one_of(rest, {"secret", "token", "password", "passwd", "key", "apikey",
                                                "api_key", "api-key", "auth", "pass"}))
      return true;
  }
  if (made_of_secret_words(v)) return true;
  // "your-api-key-here", "<insert token>", "replace_me", "YOUR_SECRET_KEY"
  for (std::string_view start : {"your", "insert", "replace", "enter", "paste", "put-", "put_"})
    if (istarts(v, start)) return true;
  for (std::string_view end : {"_here", "-here", "here>", "_goes_here"})
    if (iends(v, end)) return true;
  for (std::string_view word : {"example", "placeholder", "changeme", "dummy", "deadbeef", "blahblah"}) {
    for (size_t i = 0; i + word.size() <= v.size(); ++i)
      if (iequals(v.substr(i, word.size()), word)) return true;
  }
  return false;
}

bool is_version(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == '^' || v[i] == '~' || v[i] == '>' || v[i] == '<' || v[i] == '=')) ++i;
  size_t digits = i;
  while (i < v.size() && is_digit(v[i])) ++i;
  if (i == digits || i - digits > 9) return false;
  int parts = 0;
  while (i < v.size() && v[i] == '.') {
    size_t part = ++i;
    while (i < v.size() && (is_alnum(v[i]) || v[i] == '-')) ++i;
    if (i == part || i - part > 20) return false;
    ++parts;
  }
  return i == v.size() && parts >= 1 && parts <= 4;
}

bool is_hex_number(std::string_view v) {
  return v.size() >= 3 && v.size() <= 34 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') &&
         std::all_of(v.begin() + 2, v.end(),
                     [](char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); });
}

// A file's path ("/run/secrets/db", "~/.ssh/id_rsa", "./key.pem"): where the secret is, not the secret. A run
// of the base64 alphabet that begins with "/" holds "+" or "=" or long runs, and is no path.
bool is_path(std::string_view v) {
  size_t i = 0;
  if (v.size() >= 3 && is_alpha(v[0]) && v[1] == ':' && (v[2] == '\\' || v[2] == '/')) return true;
  if (istarts(v, "file:")) return true;
  if (istarts(v, "~/"))
    i = 1;
  else if (istarts(v, "./"))
    i = 1;
  else if (istarts(v, "../"))
    i = 2;
  if (i >= v.size() || v[i] != '/') return false;
  int slashes = 0;
  size_t segment = 0;
  bool dot = false;
  for (size_t k = i; k < v.size(); ++k) {
    const char c = v[k];
    if (c == '/') {
      ++slashes;
      segment = 0;
    } else if (is_word(c) || c == '-' || c == '.') {
      if (c == '.') dot = true;
      if (++segment > 48) return false;
    } else {
      return false;
    }
  }
  return slashes >= 2 || dot || i > 0;
}

// Lowercase words joined by separators, the way names are: "io.example/related-task", "aws_access_key".
bool is_lower_name_path(std::string_view v) {
  size_t i = 0, words = 0;
  while (i < v.size()) {
    size_t w = i;
    while (i < v.size() && (is_lower(v[i]) || (i > w && is_digit(v[i])))) ++i;
    if (i == w || i - w > 32) return false;
    ++words;
    if (i == v.size()) break;
    if (v[i] != '-' && v[i] != '_' && v[i] != '.' && v[i] != '/' && v[i] != ':') return false;
    ++i;
  }
  return words >= 2 && i == v.size() && words <= 17;
}

constexpr std::string_view SECRET_WORDS[] = {"credentials", "credential", "passphrase", "password", "passwd",
                                             "apikey",      "secret",     "token",      "pwd",      "key"};

// A name standing for a secret, not a secret: "provider-openai-key", "YOUR_API_KEY", "db.password",
// "apiKey". The secret's word must be a word of it: in "Acme9Key7731xQ" it is not.
bool is_name_like(std::string_view v) {
  for (char c : v)
    if (!is_word(c) && c != '-' && c != '.' && c != '/' && c != ':') return false;
  for (std::string_view word : SECRET_WORDS) {
    for (size_t i = 0; i + word.size() <= v.size(); ++i) {
      if (!iequals(v.substr(i, word.size()), word)) continue;
      const size_t j = i + word.size();
      const bool before = i == 0 || !is_alnum(v[i - 1]) || (is_lower(v[i - 1]) && is_upper(v[i]));
      bool after = j == v.size() || !is_alnum(v[j]) || (is_upper(v[j]) && !is_upper(v[j - 1]));
      if (!after && lower(v[j]) == 's' && (j + 1 == v.size() || !is_alnum(v[j + 1]))) after = true;
      if (before && after) return true;
    }
  }
  return false;
}

// Code that names or computes a value rather than holding one: identifiers in snake, upper snake or camel
// case, member paths (a.b, a?.b, A::b, a->b).
bool is_code_name(std::string_view v) {
  auto ident = [](std::string_view s, size_t& i) {
    const size_t start = i;
    if (i < s.size() && (is_alpha(s[i]) || s[i] == '_' || s[i] == '$'))
      ++i;
    else
      return false;
    while (i < s.size() && (is_word(s[i]) || s[i] == '$')) ++i;
    return i > start;
  };
  size_t i = 0;
  if (!ident(v, i)) return false;
  int links = 0;
  while (i < v.size()) {
    if (v[i] == '.')
      ++i;
    else if (v.substr(i, 2) == "?." || v.substr(i, 2) == "::" || v.substr(i, 2) == "->")
      i += 2;
    else
      return false;
    if (!ident(v, i)) return false;
    ++links;
  }
  if (links > 0) return true;
  // One identifier: snake case or camel case, which a password rarely is.
  const bool has_underscore = v.find('_') != npos && v.front() != '_' && v.back() != '_';
  if (has_underscore && (all_of(v, [](char c) { return is_lower(c) || is_digit(c) || c == '_'; }) ||
                         all_of(v, [](char c) { return is_upper(c) || is_digit(c) || c == '_'; })))
    return is_alpha(v.front());
  if (is_lower(v.front()) && all_of(v, is_alpha) && any_of(v, is_upper)) return true;
  return false;
}

// Lowercase words joined by "_", three or more of them or with a digit among them: "correct_horse_battery".
bool snake_passphrase(std::string_view v) {
  if (!all_of(v, [](char c) { return is_lower(c) || is_digit(c) || c == '_'; }) || !is_lower(v.front()) ||
      v.back() == '_')
    return false;
  const auto joins = std::count(v.begin(), v.end(), '_');
  return (joins >= 2 || (joins == 1 && any_of(v, is_digit))) && v.find("__") == npos;
}

bool line_ends_at(std::string_view t, const Line& line, size_t at) {
  while (at < line.end && is_space(t[at])) ++at;
  return at == line.end;
}

// One lowercase word ("tok") or a type's name made of capitalised words ("PasswordField").
bool is_word_or_type_name(std::string_view v) {
  if (all_of(v, is_lower)) return true;
  if (!is_upper(v[0]) || !all_of(v, is_alpha)) return false;
  for (size_t i = 1; i < v.size(); ++i)
    if (is_upper(v[i]) && (is_upper(v[i - 1]) || i + 1 == v.size())) return false;
  return true;
}

// The last member of an object literal in code has no comma after it and so reads like a YAML line:
// "withCredentials: kEnumerableProperty", "token: options?.token", "secret: this.secret". A member path that
// only code writes (?., ->, ::, this., self.) or that ends in the member's own name is code wherever it
// stands.
bool code_member_path(std::string_view v, std::string_view name) {
  if (!is_code_name(v) || v.find_first_of(".:-") == npos) return false;
  if (v.find("?.") != npos || v.find("->") != npos || v.find("::") != npos) return true;
  if (v.starts_with("this.") || v.starts_with("self.")) return true;
  const size_t dot = v.rfind('.');
  return dot != npos && iequals(v.substr(dot + 1), name);
}

// A camelCase identifier ("kEnumerableProperty", "purpleMonkeyDishwasher"): code's last member in an object
// literal, or a word of a YAML value; the lines around tell which (in_yaml_document).
bool camel_identifier(std::string_view v) {
  if (!(is_lower(v[0]) && all_of(v, is_alnum) && any_of(v, is_upper))) return false;
  for (size_t i = 1; i < v.size(); ++i)
    if (is_upper(v[i]) && is_upper(v[i - 1])) return false;  // "kjHGFrT": no word in it
  return !any_of(v, is_digit);
}

// A reference to a value, a stand-in for one, or a marker left by an earlier pass.
bool is_reference(std::string_view v) {
  if (v.empty()) return true;
  const char c = v[0];
  if (c == '$' || c == '%' || c == '{' || c == '<' || c == '[' || c == '*' || c == '&' || c == '=')
    return true;
  if (v.starts_with("#{") || v.starts_with("...") || v.starts_with("\xe2\x80\xa6")) return true;
  if (c == '!' && v.size() > 1 && is_alpha(v[1]) && all_of(v.substr(1), is_alpha)) return true;  // a YAML tag
  if (all_of(v, [](char ch) { return ch == 'x' || ch == 'X'; }) && v.size() >= 3) return true;
  if (all_of(v, [](char ch) {
        return ch == '*' || ch == '.' || ch == '-' || ch == '_' || ch == '?' || ch == '#';
      }))
    return true;
  for (std::string_view prefix :
       {"process.env.", "import.meta.env.", "os.environ", "os.getenv", "env.", "ENV.", "ENV[", "secrets.",
        "vars.", "var.", "local.", "inputs.", "params.", "Deno.env", "System.getenv", "getenv("})
    if (v.starts_with(prefix)) return true;
  return false;
}

// The tests every value goes through, whatever the syntax.
bool never_a_value(std::string_view v) {
  return is_reference(v) || is_stand_in_word(v) || is_type_or_literal(v) || is_version(v) ||
         is_hex_number(v) || v.find("://") != npos;
}

// A run with the mix of characters a credential has.
bool looks_like_credential(std::string_view v) {
  if (v.size() < 8 || never_a_value(v)) return false;
  if (any_of(v, is_digit)) return true;
  if (v.find_first_of("+/=") != npos) return true;
  return v.size() >= 16 && any_of(v, is_upper) && any_of(v, is_lower);
}

bool short_number(std::string_view v) {
  return v.size() < 4 && all_of(v, is_digit);
}

// An object identifier, an address or a version: digits and dots ("1.2.840.113549.1.9.4").
bool dotted_number(std::string_view v) {
  return v.find('.') != npos && all_of(v, [](char c) { return is_digit(c) || c == '.'; });
}

// What names a function or a value in code: letters, digits, "_" and "$", joined by dots.
bool is_identifier_path(std::string_view v) {
  if (v.empty() || !(is_alpha(v[0]) || v[0] == '_' || v[0] == '$')) return false;
  return all_of(v, [](char c) { return is_word(c) || c == '$' || c == '.'; }) && v.back() != '.';
}

// ---------------------------------------------------------------- names

// kToken: a name that may hold a token or something else (GITHUB_PAT, but also a pattern's URL_PAT): only a
// value in a token's alphabet with a credential's mix of characters.
enum class Strength { kNone, kSecret, kEnvKey, kAuth, kToken };

// The words of a name, lowercased: split at "_", "-" and changes of case ("dbPassword", "APIKey").
size_t split_words(std::string_view name, std::string_view* words, size_t max) {
  size_t count = 0, i = 0;
  while (i < name.size() && count < max) {
    while (i < name.size() && (name[i] == '_' || name[i] == '-')) ++i;
    if (i == name.size()) break;
    size_t start = i++;
    while (i < name.size() && name[i] != '_' && name[i] != '-') {
      const char prev = name[i - 1], c = name[i];
      if (is_lower(prev) && is_upper(c)) break;
      if (is_upper(prev) && is_upper(c) && i + 1 < name.size() && is_lower(name[i + 1])) break;
      if (is_digit(prev) != is_digit(c) && is_alpha(c) && is_upper(c)) break;
      ++i;
    }
    words[count++] = name.substr(start, i - start);
  }
  return count;
}

Strength classify(std::string_view name) {
  const bool underscore = !name.empty() && name[0] == '_';
  std::string_view words[16];
  size_t count = split_words(name, words, 16);
  // Carriers of the secret of the word before them: SECRET_KEY_BASE, password_confirmation.
  while (count > 1 && one_of(words[count - 1], {"base", "value", "b64", "base64", "hex", "raw", "plain",
                                                "plaintext", "str", "confirmation", "confirm", "again"}))
    --count;
  if (count == 0) return Strength::kNone;
  const std::string_view last = words[count - 1];
  const std::string_view prev = count > 1 ? words[count - 2] : std::string_view();
  // Tokens that mark a place, not an identity: a page of results, a resumed stream, an idempotent request.
  if (iequals(last, "token") && one_of(prev, {"next", "page", "continuation", "resumption", "sync", "cursor",
                                              "pagination", "progress", "cancellation", "idempotency"}))
    return Strength::kNone;
  if (one_of(last, {"password", "passwd", "passphrase", "passwort", "passcode", "pwd", "secret", "token",
                    "credentials", "credential", "apikey"}))
    return Strength::kSecret;
  if (iequals(last, "pass")) {
    // A rendering pass or a test's counter is no password.
    if (one_of(prev, {"first",  "second", "third",   "last", "next", "prev", "render",
                      "shader", "multi",  "single",  "one",  "two",  "by",   "over",
                      "under",  "depth",  "stencil", "fail", "z",    "test", "tests"}))
      return Strength::kNone;
    return Strength::kSecret;
  }
  for (std::string_view end : {"password", "passwd", "passphrase", "secret", "token", "apikey"})
    if (last.size() > end.size() && iends(last, end)) return Strength::kSecret;
  if (one_of(last,
             {"sshpass",      "pgpass",        "dbpass",       "mypass",         "rootpass",  "adminpass",
              "userpass",     "smtppass",      "mailpass",     "ftppass",        "ldappass",  "bindpass",
              "vncpass",      "wifipass",      "requirepass",  "masterpass",     "keypass",   "storepass",
              "srcstorepass", "deststorepass", "keystorepass", "truststorepass", "dbpwd",     "mysqlpwd",
              "rootpwd",      "adminpwd",      "userpwd",      "sqlpwd",         "masterauth"}))
    return Strength::kSecret;
  if (one_of(last,
             {"secretkey", "accesskey", "privatekey", "accountkey", "storagekey", "masterkey", "authkey",
              "appkey", "sharedkey", "signingkey", "encryptionkey", "clientkey", "licensekey",
              "subscriptionkey", "servicekey", "webhookkey", "sessionkey", "hmackey", "jwtkey"}))
    return Strength::kSecret;
  if ((iequals(last, "key") && iequals(prev, "public")) || iequals(last, "publickey")) return Strength::kNone;
  if (iequals(last, "key") && count > 1) {
    if (one_of(prev, {"api",     "access",       "secret",  "private",  "account", "storage", "master",
                      "auth",    "encryption",   "signing", "client",   "app",     "service", "shared",
                      "sas",     "subscription", "license", "consumer", "webhook", "hmac",    "jwt",
                      "session", "cookie",       "admin",   "root",     "deploy",  "aes",     "crypt",
                      "cipher",  "decryption",   "sign",    "security", "ingest",  "write",   "read"}))
      return Strength::kSecret;
    if (all_of(name, [](char c) { return is_upper(c) || is_digit(c) || c == '_'; })) return Strength::kEnvKey;
  }
  if (iequals(last, "auth") && count == 1) return underscore ? Strength::kSecret : Strength::kAuth;
  // A personal access token: GITHUB_PAT, AZURE_DEVOPS_PAT.
  if (last == "PAT" && count > 1 &&
      all_of(name, [](char c) { return is_upper(c) || is_digit(c) || c == '_'; }))
    return Strength::kToken;
  return Strength::kNone;
}

// ---------------------------------------------------------------- contexts

enum class Syntax {
  kOption,  // --password VALUE, -storepass VALUE
  kQuery,   // ?token=VALUE&...
  kEnv,     // DB_PASSWORD=VALUE, export ..., a connection string's Password=VALUE;
  kYaml,    // password: VALUE (a configuration line, a header)
  kIni,     // password = VALUE at the start of a line
  kCode,    // anything else: code and prose, where names and calls stay
};

// Whether only indentation, a comment's or a list's leader, or a shell's declaration stands between the
// start of the line and `at`.
bool at_line_start(std::string_view t, const Line& line, size_t at) {
  size_t i = line.begin;
  if (at - i > 64) {
    while (i < at && is_space(t[i])) ++i;
    if (at - i > 40) return false;
  }
  while (true) {
    while (i < at && is_space(t[i])) ++i;
    if (i == at) return true;
    const std::string_view rest = t.substr(i, at - i);
    size_t skip = 0;
    if (rest.starts_with("//") || rest.starts_with("--"))
      skip = 2;
    else if (rest[0] == '#' || rest[0] == ';' || rest[0] == '*' || rest[0] == '-' || rest[0] == '>')
      skip = 1;
    else {
      for (std::string_view word :
           {"export", "set", "setx", "setenv", "ENV", "ARG", "readonly", "local", "declare", "typeset"}) {
        if (rest.size() > word.size() && rest.starts_with(word) && is_space(rest[word.size()])) {
          skip = word.size();
          break;
        }
      }
    }
    if (skip == 0) return false;
    i += skip;
  }
}

// One line as the YAML reading below sees it: its indentation, and its text without the indentation, a
// trailing comment or the white space at its end.
struct YamlLine {
  size_t indent = 0;
  std::string_view body;
  bool blank() const { return body.empty() || body[0] == '#'; }
  bool item() const { return body == "-" || body.starts_with("- "); }
};

YamlLine yaml_line(std::string_view t, size_t begin, size_t end) {
  YamlLine l;
  size_t i = begin;
  while (i < end && is_space(t[i])) ++i;
  l.indent = i - begin;
  size_t e = end;
  for (size_t k = i + 1; k < end; ++k)
    if (t[k] == '#' && is_space(t[k - 1])) {
      e = k;
      break;
    }
  while (e > i && (is_space(t[e - 1]) || t[e - 1] == '\r')) --e;
  l.body = t.substr(i, e - i);
  return l;
}

// Whether a line opens, closes or goes on as code does: "{", "(", "[", ",", ";" or "=>" at its end, a closing
// bracket at its start.
bool code_line(std::string_view body) {
  if (body.empty()) return false;
  const char first = body.front(), last = body.back();
  return first == '}' || first == ')' || first == ']' || last == ',' || last == '{' || last == '(' ||
         last == '[' || last == ';' || body.ends_with("=>");
}

// A sentence that introduces what follows ("Staging database settings:"), not a line of code: words with
// spaces between, none of code's comment marks in front.
bool prose_line(std::string_view body) {
  if (body.find(' ') == npos || body.starts_with("//") || body.starts_with("/*") || body.starts_with("*") ||
      body.starts_with("--"))
    return false;
  for (char c : body)
    if (c == '=' || c == '(' || c == ')' || c == '{' || c == '}' || c == ';' || c == '"' || c == '\'' ||
        c == '`')
      return false;
  return is_alpha(body[0]);
}

// The length of a mapping's key at the start of `body` followed by ":" and a space or the end ("db:",
// "api-key: x", "\"a b\": x"), or 0.
size_t yaml_key(std::string_view body) {
  size_t i = 0;
  if (!body.empty() && (body[0] == '"' || body[0] == '\'')) {
    const size_t close = body.find(body[0], 1);
    if (close == npos) return 0;
    i = close + 1;
  } else {
    while (i < body.size() && (is_name_char(body[i]) || body[i] == '/' || body[i] == '$')) ++i;
  }
  if (i == 0 || i >= body.size() || body[i] != ':') return 0;
  if (i + 1 < body.size() && !is_space(body[i + 1])) return 0;
  return i;
}

bool yaml_entry(std::string_view body) {
  if (body.starts_with("- ")) body.remove_prefix(2);
  return yaml_key(body) > 0;
}

// A mapping's key alone on its line ("database:"), which the lines indented under it belong to. Python's and
// C++'s one-word lines that end in a colon are none.
bool yaml_parent_key(std::string_view body) {
  if (body.starts_with("- ")) body.remove_prefix(2);
  const size_t key = yaml_key(body);
  if (key == 0 || key + 1 != body.size()) return false;
  return !one_of(body.substr(0, key),
                 {"else", "try", "finally", "except", "default", "public", "private", "protected"});
}

// Whether the line sits in a YAML document rather than in an object literal of code: the nearest line above
// it that is indented less is a mapping's key or a list item that the line's mapping continues, the lines
// between at its own indentation are entries of the same mapping, and no line around it reads as code. A
// line at the left margin under nothing but entries of its own mapping, a sentence or nothing at all is an
// entry of the document's top. An indented line with nothing around it tells nothing and is left to code
// (of 23 million lines of third-party code and text, three would change: members of JavaScript objects).
// Reads at most 64 lines and 8 KiB back (fewer under a line read before) and one line forward.
constexpr size_t MAX_YAML_READ = 8192;

bool in_yaml_document(Scan& s, const Line& line) {
  enum Above { kUnknown, kCode, kMapping, kTop };
  const std::string_view t = s.text;
  const YamlLine self = yaml_line(t, line.begin, line.end);
  if (self.body.starts_with("//") || self.body.starts_with("/*") || self.body.starts_with("*"))
    return false;  // a comment of code
  {
    // The next line that holds something.
    size_t pos = line.end;
    for (int lines = 0; lines < 8 && pos < t.size(); ++lines) {
      const size_t b = pos + 1;
      const void* nl =
          b < t.size() ? memchr(t.data() + b, '\n', std::min(t.size() - b, MAX_YAML_READ)) : nullptr;
      const size_t e = nl ? static_cast<const char*>(nl) - t.data() : std::min(t.size(), b + MAX_YAML_READ);
      if (!nl && e < t.size()) break;  // too long a line to be a mapping's
      const YamlLine next = yaml_line(t, b, e);
      pos = e;
      if (next.blank()) continue;
      if (code_line(next.body)) return false;
      break;
    }
  }
  Above above_says = kUnknown;
  size_t end = line.begin;
  for (int lines = 0; lines < 64 && end > 0 && above_says == kUnknown; ++lines) {
    const size_t e = end - 1;  // at the line feed that ends the line above
    const size_t budget = MAX_YAML_READ - std::min(MAX_YAML_READ, line.begin - e);
    const size_t from = e > budget ? e - budget : 0;
    const void* nl = e > from ? memrchr(t.data() + from, '\n', e - from) : nullptr;
    if (!nl && from > 0) break;  // read as far back as a mapping's lines go
    const size_t b = nl ? static_cast<const char*>(nl) - t.data() + 1 : 0;
    const YamlLine above = yaml_line(t, b, e);
    end = b;
    if (above.body == "---" || above.body == "...") {  // the document starts here
      above_says = kTop;
    } else if (above.blank()) {
      if (b == 0) above_says = kTop;
    } else if (code_line(above.body)) {
      above_says = kCode;
    } else if (above.indent < self.indent) {
      // A list item whose mapping this line goes on with ("- name: deploy" over "  password: ...").
      const bool continued = above.item() && !self.item() && above.indent + 2 == self.indent;
      above_says = (continued ? yaml_entry(above.body) : yaml_parent_key(above.body)) ? kMapping : kCode;
    } else if (above.indent == self.indent) {
      if (!yaml_entry(above.body) && !(self.item() && above.item())) {
        above_says = prose_line(above.body) ? kTop : kCode;  // a sentence that introduces the settings
      } else {
        if (b == s.yaml_line && self.indent == s.yaml_indent && self.item() == s.yaml_item)
          above_says = static_cast<Above>(s.yaml_above);  // read for that line already
        else if (b == 0)
          above_says = kTop;
      }
    } else if (b == 0) {
      above_says = kTop;
    }
  }
  if (line.begin == 0) above_says = kTop;
  s.yaml_line = line.begin;
  s.yaml_indent = self.indent;
  s.yaml_item = self.item();
  s.yaml_above = above_says;
  return above_says == kMapping || (above_says == kTop && self.indent == 0);
}

// Whether an INI "[section]" line stands before `pos`; the text is looked through once.
bool after_ini_section(Scan& s, size_t pos) {
  if (s.ini_section < 0) {
    s.ini_section = 0;
    const std::string_view t = s.text;
    size_t i = 0;
    while (i < t.size()) {
      size_t end = t.find('\n', i);
      if (end == npos) end = t.size();
      std::string_view line = t.substr(i, end - i);
      while (!line.empty() && (is_space(line.back()) || line.back() == '\r')) line.remove_suffix(1);
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
      if (line.size() >= 3 && line.size() <= 66 && line.front() == '[' && line.back() == ']' &&
          all_of(line.substr(1, line.size() - 2), [](char c) {
            return is_word(c) || c == '.' || c == '-' || c == ' ' || c == '"' || c == '\'' || c == ':';
          })) {
        s.ini_section = 1;
        s.first_section = i;
        break;
      }
      i = end + 1;
    }
  }
  return s.ini_section == 1 && s.first_section < pos;
}

// The end of a quoted value that begins at `from` and closes with `delim` ("\"", "'", "\\\"") on the line.
size_t closing_quote(std::string_view t, size_t from, std::string_view delim, size_t line_end) {
  for (size_t i = from; i < line_end; ++i) {
    if (delim.size() == 1 && t[i] == '\\') {
      ++i;
      continue;
    }
    if (t.compare(i, delim.size(), delim) == 0) return i;
  }
  return npos;
}

bool ends_value(char c, Syntax syntax) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '\'':
    case '`':
    case ',':
    case ';':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>':
      return true;
    case '&':
    case '#':
      return syntax == Syntax::kQuery;
    case '\\':
      return true;
    default:
      return false;
  }
}

void add(Scan& s, size_t begin, size_t end, const char* kind) {
  if (end > begin) s.found.push_back(Span{begin, end, kind, s.rank});
}

// Whether a quoted value, given to a secret's name, holds a secret.
bool quoted_secret(std::string_view v, Strength strength, Syntax syntax, char quote) {
  const size_t least = syntax == Syntax::kCode ? 4 : 1;
  if (!any_of(v, is_alnum)) return false;
  if (v.size() < least || never_a_value(v) || is_name_like(v)) return false;
  if (quote == '`' && (syntax == Syntax::kEnv || syntax == Syntax::kIni)) return false;  // a command's output
  if (strength == Strength::kEnvKey && (is_lower_name_path(v) || all_of(v, is_lower) || is_code_name(v)))
    return false;
  if (is_path(v) || dotted_number(v)) return false;
  if (strength == Strength::kAuth && !looks_like_credential(v)) return false;
  if (strength == Strength::kToken && !(all_of(v, is_secret_char) && looks_like_credential(v))) return false;
  if (v.find(' ') != npos) {
    // A sentence: "Enter your password", "must be at least 8 characters".
    size_t i = 0;
    int words = 0;
    while (i < v.size()) {
      while (i < v.size() && v[i] == ' ') ++i;
      size_t w = i;
      while (i < v.size() && v[i] != ' ') ++i;
      if (i == w) break;
      std::string_view word = v.substr(w, i - w);
      while (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == ':' ||
                               word.back() == '!' || word.back() == '?'))
        word.remove_suffix(1);
      ++words;
      if (is_prose_word(word) || is_name_like(word)) return false;
    }
    if (words >= 4 && (v.back() == '.' || v.back() == '?' || v.back() == '!')) return false;
  }
  return true;
}

// ---------------------------------------------------------------- XML and HTML

// Settings files of Java, .NET, Android and macOS give a secret as an element's text
// (<password>...</password>), as the value beside a name (<add key="DbPassword" value="..."/>, <entry
// key="api_key">...</entry>) or as the string after a plist key. A tag is read within these bounds: no
// settings file writes longer ones.
constexpr size_t MAX_TAG = 1024;
constexpr size_t MAX_ELEMENT_TEXT = 1024;

bool is_xml_name_char(char c) {
  return is_name_char(c) || c == ':';
}

// The first `c` in [from, end), or npos.
size_t find_before(std::string_view t, char c, size_t from, size_t end) {
  if (from >= end) return npos;
  const void* at = memchr(t.data() + from, c, end - from);
  return at ? static_cast<const char*>(at) - t.data() : npos;
}

// Where the tag that [from, ...) stands in ends: the offset of its ">", quoted attribute values skipped, or
// npos when the tag does not close within reach. A search from within the stretch that the last one read
// takes its answer, so attributes of one tag read it once.
size_t tag_end(Scan& s, size_t from) {
  const std::string_view t = s.text;
  if (s.tag_end_from != SIZE_MAX && s.tag_end_from <= from && from < s.tag_end_read &&
      (s.tag_end_at == SIZE_MAX || from <= s.tag_end_at))
    return s.tag_end_at == SIZE_MAX ? npos : s.tag_end_at;
  char quote = '\0';
  size_t i = from, at = npos;
  for (const size_t limit = std::min(t.size(), from + MAX_TAG); i < limit; ++i) {
    const char c = t[i];
    if (quote) {
      if (c == quote) quote = '\0';
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      at = i;
      break;
    } else if (c == '<') {
      break;
    }
  }
  s.tag_end_from = from;
  s.tag_end_read = i;
  s.tag_end_at = at == npos ? SIZE_MAX : at;
  return at;
}

// The offset after the "<" of the tag that `at` stands in, or npos. Reads back to a bracket, or only to where
// the last search began when no bracket stands between: its answer holds here too.
size_t tag_open(Scan& s, size_t at) {
  const std::string_view t = s.text;
  const bool chained = s.tag_from != SIZE_MAX && s.tag_from <= at;
  const size_t stop = chained ? s.tag_from : (at > MAX_TAG ? at - MAX_TAG : 0);
  size_t i = at;
  while (i > stop && t[i - 1] != '<' && t[i - 1] != '>') --i;
  size_t open;
  if (i > stop)
    open = t[i - 1] == '<' ? i : npos;
  else if (chained)
    open = s.tag_open == SIZE_MAX ? npos : s.tag_open;
  else
    open = npos;
  s.tag_from = at;
  s.tag_open = open == npos ? SIZE_MAX : open;
  return open;
}

// The quoted value of the attribute `names` (one of them, any case) in the tag [from, end), or npos.
size_t attribute_value(std::string_view t, size_t from, size_t end,
                       std::initializer_list<std::string_view> names, size_t& value_end) {
  for (size_t i = from; i < end;) {
    while (i < end && !is_xml_name_char(t[i])) {
      if (t[i] == '"' || t[i] == '\'') {  // a value of an attribute not asked for
        const size_t close = find_before(t, t[i], i + 1, end);
        if (close == npos) return npos;
        i = close;
      }
      ++i;
    }
    const size_t a = i;
    while (i < end && is_xml_name_char(t[i])) ++i;
    const std::string_view attribute = t.substr(a, i - a);
    size_t q = i;
    while (q < end && is_space(t[q])) ++q;
    if (q >= end || t[q] != '=') continue;
    ++q;
    while (q < end && is_space(t[q])) ++q;
    if (q >= end || (t[q] != '"' && t[q] != '\'')) continue;
    const size_t close = find_before(t, t[q], q + 1, end);
    if (close == npos) return npos;
    if (one_of(attribute, names)) {
      value_end = close;
      return q + 1;
    }
    i = close + 1;
  }
  return npos;
}

// The text of the element whose opening tag ends at `gt` and whose name is `tag`, up to its closing tag
// (or the text of a <value> element that opens it: .NET settings), as [begin, end) without the white space
// around it; npos when the element holds more than text or does not close within reach.
size_t element_text(std::string_view t, size_t gt, std::string_view tag, size_t& text_end, size_t& after) {
  size_t c = gt + 1;
  const size_t limit = std::min(t.size(), c + MAX_ELEMENT_TEXT);
  size_t lt = find_before(t, '<', c, limit);
  if (lt == npos) return npos;
  if (t.compare(lt, 7, "<value>") == 0 && t.find_first_not_of(" \t\r\n", c) == lt) {
    size_t inner_end = 0, inner_after = 0;
    const size_t inner = element_text(t, lt + 6, "value", inner_end, inner_after);
    if (inner == npos) return npos;
    text_end = inner_end;
    after = inner_after;
    return inner;
  }
  size_t vb = c, ve = lt;
  if (t.compare(lt, 9, "<![CDATA[") == 0) {
    vb = lt + 9;
    ve = vb < limit ? t.substr(vb, limit - vb).find("]]>") : npos;
    if (ve == npos) return npos;
    ve += vb;
    lt = find_before(t, '<', ve + 3, limit);
    if (lt == npos) return npos;
  }
  if (t.compare(lt, 2, "</") != 0 || t.compare(lt + 2, tag.size(), tag) != 0) return npos;
  size_t close = lt + 2 + tag.size();
  while (close < t.size() && is_space(t[close])) ++close;
  if (close >= t.size() || t[close] != '>') return npos;
  while (vb < ve && (is_space(t[vb]) || is_eol(t[vb]))) ++vb;
  while (ve > vb && (is_space(t[ve - 1]) || is_eol(t[ve - 1]))) --ve;
  if (t.substr(vb, ve - vb).find('\n') != npos) return npos;  // prose over lines, not a setting
  text_end = ve;
  after = close + 1;
  return vb;
}

// An element's text or an attribute's value given to a secret's name: a one-word value is a value, as in
// every settings file. A password that Maven or Jenkins keeps encrypted ("{COQLCE6DU6GtcS5P=}") is one too:
// the master key decrypts it.
bool xml_secret(std::string_view v, Strength strength) {
  if (v.size() < 3 || short_number(v)) return false;  // a metavariable, an enumeration's value, a count
  if (v.size() >= 18 && v.front() == '{' && v.back() == '}' &&
      all_of(v.substr(1, v.size() - 2),
             [](char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }) &&
      looks_like_credential(v.substr(1, v.size() - 2)))
    return true;
  return quoted_secret(v, strength, Syntax::kYaml, '"');
}

void add_xml(Scan& s, size_t begin, size_t end, Strength strength, size_t done) {
  s.names_done = std::max(s.names_done, done);
  if (end > begin && xml_secret(s.text.substr(begin, end - begin), strength)) add(s, begin, end, "secret");
}

// The secret of the tag whose name is [name_begin, name_end) and that closes at `gt`: its value attribute
// (one of `value_names`), else its element's text.
void tag_value(Scan& s, size_t name_begin, size_t name_end, size_t gt,
               std::initializer_list<std::string_view> value_names, Strength strength) {
  const std::string_view t = s.text;
  size_t ve = 0;
  const size_t vb = attribute_value(t, name_end, gt, value_names, ve);
  if (vb != npos) {
    add_xml(s, vb, ve, strength, gt);
  } else if (t[gt - 1] != '/') {
    size_t text_end = 0, after = 0;
    const size_t text = element_text(t, gt, t.substr(name_begin, name_end - name_begin), text_end, after);
    if (text != npos) add_xml(s, text, text_end, strength, after);
  }
}

// A secret's name at [b, e) in one of the places XML gives one: the name of an element (its text or its
// value attribute is the secret), the value of a naming attribute (key=, name=, ...: the tag's value
// attribute or the element's text is), or a plist key (the string after it is). False when the name stands
// in none of them.
bool xml_bound_value(Scan& s, size_t b, size_t e, Strength strength) {
  const std::string_view t = s.text;
  const size_t n = t.size();
  if (b == 0 || e >= n) return false;

  // <password>...</password>, <ns:apiKey encrypted="false">...</ns:apiKey>, <password value="..."/>
  size_t open = b;
  while (open > 0 && is_xml_name_char(t[open - 1]) && b - open < 64) --open;
  if (open > 0 && t[open - 1] == '<' && (t[e] == '>' || is_space(t[e]) || is_eol(t[e]))) {
    const size_t gt = tag_end(s, e);
    if (gt != npos) tag_value(s, open, e, gt, {"value"}, strength);
    return true;
  }

  // <add key="DbPassword" value="..."/>, <entry key="api_key">...</entry>, <string name="key">...</string>,
  // <input type="password" value="...">
  const char quote = t[b - 1];
  if ((quote == '"' || quote == '\'') && t[e] == quote) {
    size_t k = b - 1;
    while (k > 0 && is_space(t[k - 1])) --k;
    if (k == 0 || t[k - 1] != '=') return false;
    --k;
    while (k > 0 && is_space(t[k - 1])) --k;
    const size_t attribute_end = k;
    while (k > 0 && is_xml_name_char(t[k - 1]) && attribute_end - k < 32) --k;
    if (!one_of(t.substr(k, attribute_end - k),
                {"key", "name", "id", "property", "param", "variable", "setting", "type"}))
      return false;
    // The tag the attribute stands in.
    const size_t lt = tag_open(s, k);
    if (lt == npos) return false;
    size_t tag = lt;
    while (tag < k && is_xml_name_char(t[tag])) ++tag;
    if (tag == lt || !(is_space(t[tag]) || is_eol(t[tag]))) return false;
    const size_t gt = tag_end(s, e + 1);
    if (gt != npos) tag_value(s, lt, tag, gt, {"value", "content"}, strength);
    return true;
  }

  // <key>Password</key> <string>...</string>
  if (t[b - 1] == '>' && b >= 5 && t.compare(b - 5, 5, "<key>") == 0 && t.compare(e, 6, "</key>") == 0) {
    size_t p = e + 6;
    while (p < n && p - e < 256 && (is_space(t[p]) || is_eol(t[p]))) ++p;
    if (t.compare(p, 8, "<string>") != 0) return true;
    size_t text_end = 0, after = 0;
    const size_t text = element_text(t, p + 7, "string", text_end, after);
    if (text != npos) add_xml(s, text, text_end, strength, after);
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- shared tests

bool is_secret_char(char c) {
  return is_alnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-' || c == '.' || c == '~';
}

// ---------------------------------------------------------------- bound values

bool named_value_is_secret(std::string_view name, std::string_view value) {
  while (!name.empty() && (name[0] == '-' || name[0] == '$')) name.remove_prefix(1);
  const size_t dot = name.rfind('.');
  if (dot != npos) name.remove_prefix(dot + 1);
  if (name.empty() || name.size() > MAX_NAME) return false;
  const Strength strength = classify(name);
  if (strength == Strength::kNone) return false;
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  if (short_number(value)) return false;  // a count: {"pass": 3}
  return quoted_secret(value, strength, Syntax::kYaml, '"');
}

namespace {

// Whether the words before `at` on its line declare the name at `at` with its value after a space:
// "setx NAME value", "setenv NAME value", "SetEnv NAME value" (Apache), "ENV NAME value" (Dockerfile),
// "#define NAME value", "set -x NAME value" (fish), "npm config set KEY value", "aws configure set KEY
// value", "git config --global KEY value". Options between the command and the name are passed over. `define`
// says the declaration is C's.
bool space_declaration(std::string_view t, const Line& line, size_t at, bool& define) {
  std::string_view words[3];
  size_t starts[3] = {0, 0, 0};
  size_t count = 0;
  size_t k = at;
  while (count < 3) {
    while (k > line.begin && is_space(t[k - 1])) --k;
    size_t w = k;
    while (w > line.begin && !is_space(t[w - 1]) && k - w < 32) --w;
    if (w == k || (w > line.begin && !is_space(t[w - 1]))) break;
    const std::string_view word = t.substr(w, k - w);
    k = w;
    // "-x", "-gx", "--global", "--profile=dev": options of the command.
    if (word.size() >= 2 && word.size() <= 24 && word[0] == '-' && count == 0) continue;
    words[count] = word;
    starts[count] = w;
    ++count;
  }
  if (count == 0) return false;
  define = false;
  const bool first = at_line_start(t, line, starts[0]);
  if (words[0] == "#define" || (words[0] == "define" && count > 1 && words[1] == "#")) {
    define = true;
    return words[0] == "#define" ? first : at_line_start(t, line, starts[1]);
  }
  if (one_of(words[0], {"setx", "setenv", "SetEnv", "ENV"})) return first;
  if (words[0] == "set") return first || (count > 1 && one_of(words[1], {"config", "configure"}));
  if (words[0] == "config") return count > 1 && words[1] == "git";
  return false;
}

// The key a secret's name is the value of when a list of settings gives each as a name and a value apart:
// "- name: DB_PASSWORD" over "value: ...", {"name": "API_TOKEN", "value": "..."}, {"Key": ..., "Value": ...},
// variable "db_password" { default = "..." }. True when such a key stands before the name at [b, e).
bool named_by_key(std::string_view t, const Line& line, size_t b) {
  size_t k = b;
  if (k > line.begin && is_quote(t[k - 1])) --k;
  while (k > line.begin && is_space(t[k - 1])) --k;
  bool op = false;
  if (k > line.begin && (t[k - 1] == ':' || t[k - 1] == '=')) {
    op = true;
    --k;
    while (k > line.begin && is_space(t[k - 1])) --k;
    if (k > line.begin && is_quote(t[k - 1])) --k;
  }
  size_t w = k;
  while (w > line.begin && is_name_char(t[w - 1]) && k - w < 16) --w;
  const std::string_view key = t.substr(w, k - w);
  if (op) return one_of(key, {"name", "Name", "NAME", "key", "Key", "KEY", "ParameterKey", "OptionName"});
  return key == "variable" && at_line_start(t, line, w);
}

// The value that the entry named by the secret's name at `from` gives: the first "value"/"Value"/"default"
// key after it, before the next entry's name or the end of its object. [vb, ve) is the value without its
// quotes; `quote` is the quote around it or '\0'; `yaml` says the key opens its line with a colon.
bool paired_value(std::string_view t, size_t from, size_t& vb, size_t& ve, char& quote, bool& yaml) {
  const size_t n = t.size();
  const size_t limit = std::min(n, from + 320);
  for (size_t k = from; k < limit; ++k) {
    const char c = t[k];
    if (c == '}' || c == ']') return false;
    if (!is_alpha(c) || (k > 0 && is_name_char(t[k - 1]))) continue;
    size_t w = k;
    while (w < limit && is_name_char(t[w])) ++w;
    const std::string_view word = t.substr(k, w - k);
    const bool naming = one_of(word, {"name", "Name", "NAME", "key", "Key", "KEY", "ParameterKey"});
    const bool giving =
        one_of(word, {"value", "Value", "VALUE", "default", "ParameterValue", "DefaultValue"});
    if (!naming && !giving) {
      k = w - 1;
      continue;
    }
    size_t p = w;
    if (p < n && is_quote(t[p])) ++p;
    while (p < n && is_space(t[p])) ++p;
    if (p >= n || (t[p] != ':' && t[p] != '=') || (p + 1 < n && (t[p + 1] == ':' || t[p + 1] == '='))) {
      k = w - 1;
      continue;
    }
    if (naming) return false;  // the next entry: this one gave no value
    // "value:" first on its line, after indentation or a list's dash: a YAML mapping's entry.
    size_t f = k;
    while (f > 0 && (t[f - 1] == ' ' || t[f - 1] == '\t' || t[f - 1] == '-')) --f;
    yaml = t[p] == ':' && (f == 0 || is_eol(t[f - 1]));
    ++p;
    while (p < n && is_space(t[p])) ++p;
    size_t line_end = p;
    while (line_end < n && !is_eol(t[line_end])) ++line_end;
    if (p < n && is_quote(t[p]) && t[p] != '`') {
      quote = t[p];
      vb = p + 1;
      ve = closing_quote(t, vb, t.substr(p, 1), line_end);
      return ve != npos;
    }
    quote = '\0';
    vb = p;
    ve = p;
    while (ve < line_end && !is_space(t[ve]) && t[ve] != ',' && t[ve] != '}' && t[ve] != ']' && t[ve] != ';')
      ++ve;
    return ve > vb;
  }
  return false;
}

}  // namespace

void bound_value(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  const size_t n = t.size();
  if (hit < s.names_done) return;
  size_t b = hit, e = hit;
  while (b > 0 && is_name_char(t[b - 1]) && hit - b < MAX_NAME) --b;
  while (e < n && is_name_char(t[e]) && e - hit < MAX_NAME) ++e;
  s.names_done = e;
  if ((b > 0 && is_name_char(t[b - 1])) || (e < n && is_name_char(t[e]))) return;  // longer than any name
  while (e > hit + 1 && (t[e - 1] == '.' || t[e - 1] == '-')) --e;
  while (b < hit && t[b] == '.') ++b;

  std::string_view full = t.substr(b, e - b);
  size_t dashes = 0;
  while (dashes < full.size() && full[dashes] == '-') ++dashes;
  if (dashes > 2 || dashes == full.size()) return;
  const bool option = dashes > 0 && (b == 0 || is_space(t[b - 1]) || t[b - 1] == '[' || t[b - 1] == '(' ||
                                     t[b - 1] == '"' || t[b - 1] == '\'');
  if (dashes > 0 && !option) return;
  std::string_view name = full.substr(dashes);
  const size_t dot = name.rfind('.');
  const std::string_view last = dot == npos ? name : name.substr(dot + 1);
  if (last.empty()) return;
  Strength strength = classify(last);
  // "API key: ...", "Secret Key = ...": a secret's name written as two words.
  if (strength == Strength::kNone && dashes == 0 && dot == npos && iequals(last, "key") && b >= 2 &&
      t[b - 1] == ' ') {
    size_t w = b - 1;
    while (w > 0 && is_alpha(t[w - 1]) && b - 1 - w < 16) --w;
    const std::string_view word = t.substr(w, b - 1 - w);
    if (!word.empty() && (w == 0 || !is_name_char(t[w - 1])))
      for (std::string_view known : {"api", "secret", "access", "private", "encryption", "signing", "master"})
        if (iequals(word, known)) {
          strength = Strength::kSecret;
          b = w;
          break;
        }
  }
  if (strength == Strength::kNone) return;
  if (xml_bound_value(s, b, e, strength)) return;
  // "${DB_PASSWORD:-}", "%(password)s", "{{ token }}": a reference to the name, not a value given to it.
  if (b >= 2 && (t.substr(b - 2, 2) == "${" || t.substr(b - 2, 2) == "%(" || t.substr(b - 2, 2) == "{{" ||
                 t.substr(b - 2, 2) == "{ "))
    return;
  const bool dollar = b >= 1 && t[b - 1] == '$';

  // The closing quote of a quoted name ("api_key": ..., {\"token\": ...), then the operator.
  size_t p = e;
  bool key_quoted = false;
  {
    size_t q = p;
    while (q < n && t[q] == '\\' && q - p < 4) ++q;
    if (q < n && is_quote(t[q])) {
      key_quoted = true;
      p = q + 1;
    }
  }
  if (p < n && t[p] == ']') ++p;
  const size_t before_op = p;
  while (p < n && is_space(t[p])) ++p;
  const bool spaced_before = p > before_op;
  if (p >= n) return;
  enum class Op { kEq, kColon, kOther, kSpace } op;
  const char c = t[p], c1 = p + 1 < n ? t[p + 1] : '\0';
  bool typed = false;
  bool make_variable = false;
  bool define = false;
  const bool declared =
      !option && spaced_before && before_op == e && space_declaration(t, line_of(s, b), b, define);
  const bool directive = !option && (declared || one_of(last, {"requirepass", "masterauth", "masterpass"}));
  // The word itself, as prose writes it before the password: "password Tr0ub4dor&3".
  const bool password_word =
      dashes == 0 && !key_quoted && !dollar &&
      (iequals(full, "password") || iequals(full, "passwd") || iequals(full, "passphrase"));
  // A quoted name, a comma and a quoted literal: the pair a call or a tuple gives ("define('DB_PASSWORD',
  // '...')", os.Setenv("API_KEY", "..."), ("password", "...")).
  const bool pair = key_quoted && c == ',' && b > 1 && is_quote(t[b - 1]) && t[b - 1] == t[e] && [&] {
    size_t k = b - 1;
    while (k > 0 && is_space(t[k - 1])) --k;
    return k > 0 && (t[k - 1] == '(' || t[k - 1] == '[');
  }();
  // A name, white space and a quoted literal: SQL's "WITH PASSWORD '...'", prose's password "...".
  const bool literal_after = strength == Strength::kSecret && !key_quoted && !dollar && !option &&
                             !directive && spaced_before && (c == '\'' || c == '"') &&
                             !(b > 0 && is_quote(t[b - 1]));
  if (c == '=') {
    if (c1 == '=' || c1 == '~') return;
    op = c1 == '>' ? Op::kOther : Op::kEq;
    p += c1 == '>' ? 2 : 1;
  } else if ((c == ':' || c == '?') && c1 == '=' &&
             all_of(name, [](char ch) { return is_upper(ch) || is_digit(ch) || ch == '_'; })) {
    // A Makefile's variable: "DB_PASSWORD := ...", "API_TOKEN ?= ...".
    op = Op::kEq;
    make_variable = true;
    p += 2;
  } else if (c == ':') {
    if (c1 == ':') return;
    op = c1 == '=' ? Op::kOther : Op::kColon;
    p += c1 == '=' ? 2 : 1;
  } else if (c == '?' && c1 == ':') {
    op = Op::kColon;
    typed = true;
    p += 2;
  } else if (spaced_before && (option || directive)) {
    op = Op::kSpace;
  } else if (pair) {
    op = Op::kOther;
    ++p;
  } else if (literal_after) {
    op = Op::kSpace;
  } else if (spaced_before &&
             (t.substr(p, 3) == "is " || t.substr(p, 4) == "was " || (password_word && is_alnum(c)))) {
    // Prose: "the staging password is ...", "user admin, password ...". Only a run with a credential's mix of
    // characters counts.
    bool bare = false;
    if (t.substr(p, 3) == "is ")
      p += 3;
    else if (t.substr(p, 4) == "was ")
      p += 4;
    else
      bare = true;
    while (p < n && is_space(t[p])) ++p;
    char quote = '\0';
    if (p < n && is_quote(t[p])) quote = t[p++];
    size_t ve = p;
    while (ve < n && !is_space(t[ve]) && !is_eol(t[ve]) && t[ve] != quote) ++ve;
    size_t end = ve;
    if (!quote)
      while (end > p && one_of(t.substr(end - 1, 1), {".", ",", ";", ":", "!", "?", ")"})) --end;
    const std::string_view v = t.substr(p, end - p);
    s.names_done = std::max(s.names_done, ve);
    if ((quote && (ve >= n || t[ve] != quote)) || !all_of(v, is_secret_char) || !looks_like_credential(v) ||
        is_code_name(v) || is_path(v) || is_name_like(v))
      return;
    // Right after the word, without "is": only a word of digits and letters of both cases.
    if (bare && !(any_of(v, is_digit) && any_of(v, is_upper) && any_of(v, is_lower))) return;
    add(s, p, end, "secret");
    return;
  } else {
    // The name may be an entry's, whose value a key beside it gives.
    const Line line = line_of(s, b);
    size_t vb = 0, ve = 0;
    char quote = '\0';
    bool yaml = false;
    if (!named_by_key(t, line, b) || !paired_value(t, e, vb, ve, quote, yaml)) return;
    std::string_view v = t.substr(vb, ve - vb);
    s.names_done = std::max(s.names_done, ve);
    // Unquoted in code, an identifier is a variable; as a YAML entry's value, a word is the value.
    if (short_number(v) || (!quote && (never_a_value(v) || (!yaml && is_code_name(v)) || is_path(v))) ||
        !quoted_secret(v, strength, Syntax::kYaml, quote ? quote : '"'))
      return;
    add(s, vb, ve, "secret");
    return;
  }
  const size_t after_op = p;
  while (p < n && is_space(t[p])) ++p;
  const bool spaced_after = p > after_op;
  if (p >= n || is_eol(t[p])) return;

  const Line line = line_of(s, b);
  const bool quote_before = b > 0 && is_quote(t[b - 1]) && !key_quoted && !option;
  const bool line_start = at_line_start(t, line, quote_before ? b - 1 : b);
  char prev = '\0';
  for (size_t k = quote_before || key_quoted ? b - 1 : b; k > line.begin && b - k < 16;) {
    --k;
    if (!is_space(t[k])) {
      prev = t[k];
      break;
    }
  }
  const bool in_call = prev == '(' || prev == ',';
  // "host=db user=app password=...", "web1 ansible_host=10.0.0.5 ansible_become_pass=...": a list of
  // settings, each a name, "=" and a value, as a connection string or an inventory writes them.
  bool in_settings_list = false;
  if (prev && !in_call && op == Op::kEq && !spaced_before) {
    size_t k = b;
    while (k > line.begin && is_space(t[k - 1])) --k;
    size_t w = k;
    while (w > line.begin && !is_space(t[w - 1]) && k - w < 256) --w;
    const std::string_view before_word = t.substr(w, k - w);
    const size_t eq = before_word.find('=');
    in_settings_list = k < b && eq != npos && eq > 0 && eq + 1 < before_word.size() &&
                       all_of(before_word.substr(0, eq), [](char ch) { return is_name_char(ch); }) &&
                       before_word.find_first_of("(),;{}\"'`") == npos;
  }
  const char before = b > 0 ? t[b - 1] : '\0';
  const bool upper = all_of(name, [](char ch) { return is_upper(ch) || is_digit(ch) || ch == '_'; });
  // "vault kv put secret/db password=...", "kubectl create secret generic db --from-literal=password=...",
  // "helm install app --set db.password=...": an argument of a command line that sets a name.
  bool cli_setting = false;
  if (op == Op::kEq && !spaced_before && !in_call && !in_settings_list && b > line.begin) {
    size_t f = line.begin;
    while (f < b && is_space(t[f])) ++f;
    if (t.substr(f, 2) == "$ ") f += 2;
    size_t fe = f;
    while (fe < b && !is_space(t[fe])) ++fe;
    const std::string_view first = t.substr(f, fe - f);
    size_t k = b - 1;
    if (before == '=') {
      size_t w = k;
      while (w > line.begin && !is_space(t[w - 1]) && k - w < 32) --w;
      cli_setting = one_of(t.substr(w, k - w), {"--from-literal", "--set", "--set-string", "--build-arg",
                                                "--env", "--secret", "--var"});
    } else if ((before == ' ' || before == '\t') && fe < b) {
      while (k > line.begin && is_space(t[k - 1])) --k;
      size_t w = k;
      while (w > line.begin && !is_space(t[w - 1]) && k - w < 32) --w;
      const std::string_view word = t.substr(w, k - w);
      cli_setting =
          one_of(word, {"--set", "--set-string", "--build-arg", "--env", "-e", "--var"}) ||
          one_of(first, {"vault", "kubectl", "helm", "heroku", "fly", "flyctl", "railway", "doppler",
                         "consul", "etcdctl", "netlify", "vercel", "op", "gh", "az", "gcloud", "aws"});
    }
  }

  Syntax syntax;
  if (option || directive)
    syntax = Syntax::kOption;
  else if (make_variable)
    syntax = Syntax::kEnv;
  else if (op == Op::kEq &&
           (before == '?' || before == '&' || (before == ';' && b >= 5 && t.substr(b - 5, 5) == "&amp;")))
    syntax = Syntax::kQuery;
  else if (op == Op::kEq && !spaced_before && !in_call &&
           (line_start || upper || before == ';' || before == ':' || quote_before || in_settings_list ||
            cli_setting))
    syntax = Syntax::kEnv;
  else if (op == Op::kColon && !key_quoted && !typed && (line_start || quote_before))
    syntax = Syntax::kYaml;
  else if (op == Op::kEq && line_start && !in_call)
    syntax = Syntax::kIni;
  else
    syntax = Syntax::kCode;

  // A quoted value.
  {
    size_t q = p;
    while (q < n && t[q] == '\\' && q - p < 4) ++q;
    if (q < n && is_quote(t[q])) {
      // A quote that closes the code span the name began in ("`api_key:`"), or a value in backticks (a
      // command's output, a code span): no value.
      if (t[q] == '`' || (quote_before && t[q] == t[b - 1])) return;
      const std::string_view delim = t.substr(p, q + 1 - p);
      const size_t vb = q + 1;
      const size_t ve = closing_quote(t, vb, delim, line.end);
      if (ve == npos) return;
      s.names_done = ve;
      const std::string_view qv = t.substr(vb, ve - vb);
      // A literal that code or prose sets beside the name is a secret only when it reads as one.
      if ((pair || literal_after) && (!looks_like_credential(qv) || qv.find(' ') != npos || is_code_name(qv)))
        return;
      if (quoted_secret(qv, strength, syntax, t[q])) add(s, vb, ve, "secret");
      return;
    }
  }
  if (dollar) return;  // a shell or PHP variable given code, not a value

  size_t ve = p;
  while (ve < n && (!ends_value(t[ve], syntax) || (t[ve] == '>' && ve > p && t[ve - 1] == '-'))) {
    // "secret%3Dx&oauth_token=y": a form's body or a query, whose next field begins at "&".
    if (t[ve] == '&' && ve > p) {
      size_t k = ve + 1;
      while (k < n && (is_word(t[k]) || t[k] == '-' || t[k] == '.')) ++k;
      if (k > ve + 1 && k < n && t[k] == '=') break;
    }
    ++ve;
  }
  const std::string_view v = t.substr(p, ve - p);
  const char next = ve < n ? t[ve] : '\0';
  s.names_done = std::max(s.names_done, ve);
  // A macro's bare value is C: a number, an expression or another macro unless it reads as a credential.
  if (define && (!looks_like_credential(v) || is_code_name(v))) return;
  if (v.size() < 3 || never_a_value(v) || short_number(v) || dotted_number(v)) return;
  if (v[0] == ':') return;  // a symbol or a documentation role: ":py:data:", ":token"
  {
    // "REQUIRED.", "options,": a word of prose with its punctuation.
    std::string_view word = v;
    while (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == ':' ||
                             word.back() == '!' || word.back() == '?'))
      word.remove_suffix(1);
    if (word.size() < v.size() &&
        (word.empty() || is_prose_word(word) || is_type_or_literal(word) || is_stand_in_word(word)))
      return;
  }
  if (v[0] == '@' || v[0] == '#' ||
      (v.size() > 1 && v[0] >= '0' && v[0] <= '9' && v.find('*') != npos && v.find('*') <= 3 &&
       all_of(v.substr(0, v.find('*')), is_digit)))
    return;  // an annotation, a comment, a grammar's repetition ("1*tchar")
  if (v[0] == '*') return;
  if (is_path(v) || is_prose_word(v) || is_name_like(v)) return;
  if (strength == Strength::kEnvKey && (is_lower_name_path(v) || all_of(v, is_lower) || is_code_name(v)))
    return;
  if (strength == Strength::kAuth && !looks_like_credential(v)) return;
  if (strength == Strength::kToken && !(all_of(v, is_secret_char) && looks_like_credential(v))) return;
  const bool called = (next == '(' || next == '[' || next == '{' || next == '<') && is_identifier_path(v);
  if (called) return;  // a call, an index or a generic type: code

  // A configuration line followed by code's punctuation is code: "password: pw,", "token = tok;".
  if ((syntax == Syntax::kYaml || syntax == Syntax::kIni) && (next == ',' || next == ';'))
    syntax = Syntax::kCode;

  size_t span_end = ve;
  switch (syntax) {
    case Syntax::kQuery:
      if (called && is_code_name(v)) return;
      if (all_of(v, is_upper) && v.size() <= 40) return;  // a metavariable: ?password=P
      break;
    case Syntax::kOption:
      if (v[0] == '-' || v == "stdin" || istarts(v, "env:") || istarts(v, "file:") || istarts(v, "fd:"))
        return;
      // openssl's "pass:$PASS": the password is a variable's.
      if (istarts(v, "pass:") && v.size() > 5 && (v[5] == '$' || v[5] == '%' || v[5] == '<')) return;
      if (all_of(v, [](char ch) { return is_upper(ch) || is_digit(ch) || ch == '_' || ch == '-'; }) &&
          is_alpha(v[0]) && v.size() <= 40)
        return;  // a usage line's metavariable: --token TOKEN
      if (called && is_code_name(v)) return;
      break;
    case Syntax::kEnv:
      if (called && is_code_name(v)) return;
      break;
    case Syntax::kYaml: {
      if (called && is_code_name(v)) return;
      if (code_member_path(v, last)) return;
      if (camel_identifier(v) && !in_yaml_document(s, line)) return;
      size_t r = ve;
      while (r < line.end && is_space(t[r])) ++r;
      const bool more = r < line.end && t[r] != '#' && !(quote_before && t[r] == t[b - 1]);
      if (more && all_of(v, is_alpha)) return;  // prose: "token: expires after an hour"
      if (more) {
        // The rest of the line is the value; a comment or the quote around the header ends it.
        size_t end = line.end;
        for (size_t k = ve; k < line.end; ++k) {
          if ((t[k] == '#' && is_space(t[k - 1])) || (quote_before && t[k] == t[b - 1])) {
            end = k;
            break;
          }
        }
        while (end > ve && is_space(t[end - 1])) --end;
        span_end = end;
      }
      break;
    }
    case Syntax::kIni:
      if (called && is_code_name(v)) return;
      // Without a "[section]" before it the line may be code: "token = tok", "password = PasswordField". An
      // environment-style name (DB_PASSWORD = ...) is a .env line unless the value is another constant. A
      // passphrase of words joined by "_" (three or more, or with a digit: "correct_horse_battery") or a
      // camelCase one that ends the line ("purpleMonkeyDishwasher") is a value: of 23 million lines of
      // third-party code and text none gives a secret's name such a variable, while one word alone
      // ("password = record") or two joined ("token = value_str") is how code reads there.
      if (!after_ini_section(s, b)) {
        const bool constant =
            is_code_name(v) && !all_of(v, [](char ch) { return is_lower(ch) || is_digit(ch) || ch == '_'; });
        const bool passphrase = snake_passphrase(v) || (camel_identifier(v) && line_ends_at(t, line, ve));
        if (upper ? constant : ((is_code_name(v) && !passphrase) || is_word_or_type_name(v))) return;
      }
      break;
    case Syntax::kCode:
      if (called || is_code_name(v) || v.size() < 4) return;
      if ((op != Op::kEq || spaced_before || spaced_after) && all_of(v, is_alpha)) return;
      if (op == Op::kColon && !spaced_after && all_of(v, is_alpha)) return;
      break;
  }
  s.names_done = std::max(s.names_done, span_end);
  add(s, p, span_end, "secret");
}

// ---------------------------------------------------------------- headers

namespace {

// Where a header's value ends: at the end of its line, or at the quote that closes its value or the text it
// stands in (curl -H "Authorization: ...").
size_t header_end(std::string_view t, size_t from, size_t line_end, char quote) {
  if (!quote) return line_end;
  for (size_t i = from; i < line_end; ++i) {
    if (t[i] == quote) return i;
    if (t[i] == '\\' && i + 1 < line_end && (t[i + 1] == quote || t[i + 1] == 'n' || t[i + 1] == 'r'))
      return i;
  }
  return line_end;
}

char enclosing_quote(std::string_view t, size_t name_begin) {
  return name_begin > 0 && is_quote(t[name_begin - 1]) ? t[name_begin - 1] : '\0';
}

// After a header's name at [name_begin, name_end): the offset where its value begins (after ":" or "="
// and an opening quote), or npos. `open` takes the quote.
size_t header_value(std::string_view t, size_t name_begin, size_t name_end, char& open) {
  const size_t n = t.size();
  if (name_begin > 0 && (is_word(t[name_begin - 1]))) return npos;
  if (name_end < n && (is_word(t[name_end]) || t[name_end] == '-')) return npos;
  size_t p = name_end;
  while (p < n && t[p] == '\\') ++p;
  if (p < n && is_quote(t[p])) ++p;
  while (p < n && is_space(t[p])) ++p;
  if (p >= n || (t[p] != ':' && t[p] != '=')) return npos;
  if (p + 1 < n && (t[p + 1] == ':' || t[p + 1] == '=')) return npos;
  ++p;
  while (p < n && is_space(t[p])) ++p;
  open = '\0';
  size_t q = p;
  while (q < n && t[q] == '\\') ++q;
  if (q < n && is_quote(t[q])) {
    open = t[q];
    p = q + 1;
  }
  return p;
}

}  // namespace

void authorization_header(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  if (hit < s.headers_done) return;
  char open = '\0';
  const size_t name = hit > 6 && iequals(t.substr(hit - 6, 6), "proxy-") ? hit - 6 : hit;
  const size_t p = header_value(t, name, hit + std::strlen("authorization"), open);
  if (p == npos) return;
  const Line line = line_of(s, p);
  const size_t end = header_end(t, p, line.end, open ? open : enclosing_quote(t, name));
  s.headers_done = end;
  size_t a = p;
  while (a < end && !is_space(t[a])) ++a;
  const std::string_view first = t.substr(p, a - p);
  size_t c = a;
  while (c < end && is_space(t[c])) ++c;
  const bool scheme = c < end && first.size() <= 40 && any_of(first, is_alpha) &&
                      all_of(first, [](char ch) { return is_alnum(ch) || ch == '-' || ch == '_'; });
  const char* kind = "authorization";
  size_t cb = p, ce = a;
  if (scheme) {
    cb = c;
    ce = end;
    while (ce > cb && is_space(t[ce - 1])) --ce;
    if (iequals(first, "basic"))
      kind = "basic_auth";
    else if (iequals(first, "bearer"))
      kind = "bearer_token";
  }
  const std::string_view credential = t.substr(cb, ce - cb);
  size_t run = 0;
  while (run < credential.size() && !is_space(credential[run]) && credential[run] != ',') ++run;
  const std::string_view head = credential.substr(0, run);
  // Digest, AWS4-HMAC-SHA256 and their like give parameters: the whole list goes.
  const bool parameters = credential.find('=') != npos && credential.find('=') + 1 < credential.size() &&
                          (credential.find(',') != npos || credential.find('"') != npos);
  if (head.empty() || never_a_value(head)) return;
  if (!parameters) {
    if (!looks_like_credential(head)) return;
    ce = cb + run;
  } else {
    bool any = false;
    for (size_t i = 0; i < credential.size();) {
      size_t j = i;
      while (j < credential.size() && (is_secret_char(credential[j]) || credential[j] == '"')) ++j;
      std::string_view piece = credential.substr(i, j - i);
      const size_t eq = piece.find('=');
      if (eq != npos) piece.remove_prefix(eq + 1);
      while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
      if (looks_like_credential(piece)) any = true;
      i = j + 1;
    }
    if (!any) return;
  }
  add(s, cb, ce, kind);
}

void cookie_header(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  if (hit < s.headers_done) return;
  const bool set = hit >= 4 && iequals(t.substr(hit - 4, 4), "set-");
  char open = '\0';
  const size_t name = set ? hit - 4 : hit;
  const size_t p = header_value(t, name, hit + 6, open);
  if (p == npos) return;
  const Line line = line_of(s, p);
  const size_t end = header_end(t, p, line.end, open ? open : enclosing_quote(t, name));
  s.headers_done = end;
  for (size_t i = p; i < end;) {
    while (i < end && (is_space(t[i]) || t[i] == ';')) ++i;
    size_t eq = i;
    while (eq < end && t[eq] != '=' && t[eq] != ';' && !is_space(t[eq])) ++eq;
    if (eq >= end || t[eq] != '=') break;
    size_t vb = eq + 1, ve = vb;
    while (ve < end && t[ve] != ';' && !is_space(t[ve])) ++ve;
    std::string_view value = t.substr(vb, ve - vb);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      ++vb;
      --ve;
      value = t.substr(vb, ve - vb);
    }
    if (value.size() >= 6 && !never_a_value(value) &&
        (any_of(value, is_digit) || value.size() >= 16 || value.find_first_of("%+/=_-") != npos))
      add(s, vb, ve, "cookie");
    if (set) break;  // the attributes after the first pair are no secrets
    i = ve;
  }
}

// ---------------------------------------------------------------- password files

void pgpass_line(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  if (hit < s.pgpass_done) return;
  const Line line = line_of(s, hit);
  s.pgpass_done = line.end + 1;
  size_t b = line.begin, e = line.end;
  while (b < e && is_space(t[b])) ++b;
  while (e > b && is_space(t[e - 1])) --e;
  if (e - b > 512 || e - b < 9 || t[b] == '#') return;
  size_t field[5], field_end[5], k = 0, i = b;
  field[0] = b;
  for (; i < e && k < 4; ++i) {
    if (t[i] == '\\') {
      ++i;
      continue;
    }
    if (t[i] == ':') {
      field_end[k++] = i;
      field[k] = i + 1;
    }
  }
  if (k != 4) return;
  field_end[4] = e;
  auto text = [&](int f) { return t.substr(field[f], field_end[f] - field[f]); };
  auto plain = [](std::string_view v, const char* extra) {
    return all_of(v, [](char c) { return is_word(c) || c == '.' || c == '-' || c == '*'; }) ||
           (extra &&
            all_of(v, [](char c) { return is_word(c) || c == '.' || c == '-' || c == '*' || c == '@'; }));
  };
  const std::string_view host = text(0), port = text(1);
  if (!plain(host, nullptr) || !(host == "*" || host == "localhost" || host.find('.') != npos)) return;
  if (!(port == "*" || (port.size() <= 5 && all_of(port, is_digit)))) return;
  if (!plain(text(2), nullptr) || !plain(text(3), "@")) return;
  const std::string_view password = text(4);
  if (password.empty() || password.find_first_of(" \t") != npos || never_a_value(password)) return;
  add(s, field[4], field_end[4], "password");
}

}  // namespace mnemix::redaction
