// Credentials passed by position in code: a call named for what it does with a credential ("login",
// "connect", "bind", "HTTPBasicAuth", "NetworkCredential", "set_password") or a client constructed with its
// key ("new Client('...')", "Github('...')", "Fernet(b'...')", "jwt.sign(payload, '...')",
// "createHmac('sha256',
// '...')"), and a literal right after an argument named for a secret ("CURLOPT_PASSWORD, '...'"). A host, a
// user name, a file or an address beside the credential stays: only a literal of a credential's shape goes,
// and a constructor's only when it reads as a random string. A call's arguments are read as far as its line
// goes.
#include <algorithm>

#include "redact/readers.hpp"
#include "redact/scanner.hpp"

namespace mnemix::redaction {
namespace {

// What the call named at its end does: takes a password, or is given a key.
enum class CallTakes { kNothing, kPassword, kKey };

CallTakes call_takes(std::string_view callee) {
  static constexpr std::string_view kPasswordCalls[] = {
      "login",    "logon", "log_in", "signin",  "sign_in",    "authenticate", "authentication",
      "auth",     "bind",  "bind_s", "connect", "connection", "credential",   "credentials",
      "password", "redis", "mysqli", "basic",   "ftp",        "ftp_tls",      "pdo"};
  static constexpr std::string_view kKeyCalls[] = {
      "client", "github", "gitlab", "fernet", "hmac", "hmac.new", "jwt.sign", "jwt.encode", "jwt.decode",
      "jwt.verify", "sql.open", "secretkeyspec", "aes.new", "createcipheriv", "createdecipheriv",
      // A wallet made of its private key; itsdangerous' signers made with their secret.
      "wallet", "privatekeytoaccount", "urlsafeserializer", "urlsafetimedserializer", "timestampsigner"};
  for (std::string_view end : kKeyCalls)
    if (iends(callee, end)) return CallTakes::kKey;
  for (std::string_view end : kPasswordCalls)
    if (iends(callee, end)) return CallTakes::kPassword;
  return CallTakes::kNothing;
}

// A file's or a host's name ("app_2024.db", "db-01.internal"): a name and a short extension or domain.
bool file_or_host_name(std::string_view v) {
  const size_t dot = v.rfind('.');
  if (dot == npos || dot == 0 || dot + 1 == v.size() || v.size() - dot > 7) return false;
  return all_of(v.substr(dot + 1), is_lower) &&
         all_of(v, [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// The password of "user:password" or of a DSN's "user:password@tcp(db:3306)/app", or the whole literal.
void password_of_pair(std::string_view v, size_t& b, size_t& e) {
  size_t colon = v.find(':'), width = 1;
  if (colon == npos) {  // percent-encoded: "user%3Apassword"
    colon = v.find("%3A") != npos ? v.find("%3A") : v.find("%3a");
    width = 3;
  }
  if (colon == npos || colon == 0 || colon > 32) return;
  for (size_t k = 0; k < colon; ++k)
    if (!(is_word(v[k]) || v[k] == '.' || v[k] == '-' || v[k] == '@')) return;
  const size_t at = v.rfind('@');
  if (at != npos && at > colon) {
    e = b + at;
  } else if (v.find_first_of(":/@", colon + width) != npos) {
    return;
  }
  b += colon + width;
}

// An Ethereum account's private key: 32 bytes in hex, "0x" before them or not.
bool hex_private_key(std::string_view v) {
  if (v.starts_with("0x")) v.remove_prefix(2);
  return v.size() == 64 && all_of(v, is_hex);
}

bool call_literal(std::string_view v, CallTakes takes) {
  if (v.empty() || file_or_host_name(v)) return false;
  if (takes == CallTakes::kKey && hex_private_key(v)) return true;
  return takes == CallTakes::kKey
             ? random_shaped(v) || (lone_credential(v) && v.size() >= 12 && generator_mix(v))
             : lone_credential(v);
}

// The quoted literal at `q` (with a prefix such as b"..." or r'...' already passed) up to `limit`: its text's
// bounds, and the offset after its closing quote.
bool call_literal_at(std::string_view t, size_t q, size_t limit, size_t& vb, size_t& ve, size_t& after) {
  if (q >= limit || (t[q] != '"' && t[q] != '\'')) return false;
  vb = q + 1;
  ve = closing_quote(t, vb, t.substr(q, 1), limit);
  if (ve == npos) return false;
  after = ve + 1;
  return true;
}

// The credential of the literal at [vb, ve) when it holds one: [b, e) is set and true is returned.
bool credential_in(std::string_view t, size_t vb, size_t ve, CallTakes takes, size_t& b, size_t& e) {
  b = vb;
  e = ve;
  if (takes == CallTakes::kPassword || t.substr(vb, ve - vb).find('@') != npos)
    password_of_pair(t.substr(vb, ve - vb), b, e);
  // The password of a pair ("user:password", a DSN) is one whatever the call.
  return call_literal(t.substr(b, e - b), b > vb ? CallTakes::kPassword : takes);
}

const char* kind_of(CallTakes takes) {
  return takes == CallTakes::kPassword ? "password" : "secret";
}

}  // namespace

void credential_call(Scan& s, size_t hit) {
  // A name's reader may have read past the call's name ("token = jwt.encode(...)", "NetworkCredential("):
  // the call is read whatever the names read before it.
  const std::string_view t = s.text;
  const size_t open = t.find('(', hit);
  if (open == npos || open - hit > 24) return;
  size_t b = hit;
  while (b > 0 && hit - b < 64 &&
         (is_word(t[b - 1]) || t[b - 1] == '.' || t[b - 1] == '>' || t[b - 1] == '-' || t[b - 1] == ':' ||
          t[b - 1] == '$'))
    --b;
  std::string_view callee = t.substr(b, open - b);
  // A keyword argument given a pair: requests' auth=("user", "password").
  if (callee.ends_with('=') || callee.ends_with("= ")) {
    callee = callee.substr(0, callee.rfind('='));
    while (!callee.empty() && is_space(callee.back())) callee.remove_suffix(1);
    if (!iends(callee, "auth")) return;
  }
  const CallTakes takes = call_takes(callee);
  if (takes == CallTakes::kNothing) return;
  const Line line = line_of(s, open);
  const size_t limit = std::min(line.end, open + 512);
  int depth = 0;
  bool argument_start = true;  // after "(" or "," of the call itself
  // Of several literals of a credential's shape the last is the credential: an account's or a client's id
  // comes before its secret ("Client('AC...', '<token>')"), a user's name before the password.
  size_t last_b = npos, last_e = npos;
  for (size_t k = open + 1; k < limit; ++k) {
    const char c = t[k];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
      argument_start = false;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',') {
      argument_start = depth == 0;
    } else if (c == '"' || c == '\'') {
      size_t vb = 0, ve = 0, after = 0;
      if (!call_literal_at(t, k, limit, vb, ve, after)) break;
      size_t cb = 0, ce = 0;
      if (depth == 0 && argument_start && t.substr(vb).starts_with(MARKER_OPEN))
        last_b = last_e = npos;  // an earlier pass took the credential
      else if (depth == 0 && argument_start && credential_in(t, vb, ve, takes, cb, ce))
        last_b = cb, last_e = ce;
      k = after - 1;
      argument_start = false;
    } else if (!is_space(c)) {
      // A string's prefix (b"...", r'...', @"...") keeps the argument's start.
      const bool prefix = argument_start && k + 1 < limit && (t[k + 1] == '"' || t[k + 1] == '\'') &&
                          (c == 'b' || c == 'r' || c == 'u' || c == 'f' || c == 'B' || c == 'R' || c == '@');
      if (!prefix) argument_start = false;
    }
  }
  if (last_b != npos) add(s, last_b, last_e, kind_of(takes));
}

bool next_argument(Scan& s, const Binding& bind) {
  const std::string_view t = s.text;
  if (bind.key_quoted || bind.option || bind.dollar || bind.strength != Strength::kSecret) return false;
  if (bind.e >= t.size() || t[bind.e] != ',') return false;
  size_t k = bind.b;
  while (k > 0 && is_space(t[k - 1]) && bind.b - k < 16) --k;
  if (k == 0 || (t[k - 1] != '(' && t[k - 1] != ',')) return false;
  const Line line = line_of(s, bind.b);
  size_t q = bind.e + 1;
  while (q < line.end && is_space(t[q])) ++q;
  size_t vb = 0, ve = 0, after = 0;
  if (!call_literal_at(t, q, std::min(line.end, q + 4096), vb, ve, after)) return false;
  s.names_done = std::max(s.names_done, after);
  size_t cb = 0, ce = 0;
  if (credential_in(t, vb, ve, CallTakes::kPassword, cb, ce)) add(s, cb, ce, "password");
  return true;
}

}  // namespace mnemix::redaction
