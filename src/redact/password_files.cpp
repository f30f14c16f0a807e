// Lines of files that hold credentials in fields their layout fixes, with no name before the secret:
// PostgreSQL's password file (host:port:database:user:password), a mail relay's map of hosts to
// "user:password" (Postfix's sasl_passwd), lines of "user:password" (rsyncd.secrets) or of the fields a
// comment names over them ("# login:password"), a RADIUS client's servers ("server[:port] secret
// [timeout]"), PPP's chap-secrets with the secret quoted, a list of users and passwords in quotes
// (pgbouncer's userlist.txt), the keys of NTP and chrony ("<id> <type> <key>") and the users of a Redis or
// Valkey ACL ("user <name> on ><password> ..."). Each line is read no further than 1 KiB.
#include <algorithm>

#include "redact/readers.hpp"

namespace mnemix::redaction {
namespace {

constexpr size_t kMaxLine = 1024;

bool plain_field(std::string_view v, bool at) {
  for (char c : v)
    if (!(is_word(c) || c == '.' || c == '-' || c == '*' || (at && c == '@'))) return false;
  return true;
}

// A line's fields as host:port:database:user:password; false when it has another layout.
bool pgpass_fields(Scan& s, size_t b, size_t e) {
  const std::string_view t = s.text;
  if (e - b < 9 || t[b] == '#') return false;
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
  if (k != 4) return false;
  field_end[4] = e;
  auto text = [&](int f) { return t.substr(field[f], field_end[f] - field[f]); };
  const std::string_view host = text(0), port = text(1);
  if (!plain_field(host, false) || !(host == "*" || host == "localhost" || host.find('.') != npos))
    return false;
  if (!(port == "*" || (port.size() <= 5 && all_of(port, is_digit)))) return false;
  if (!plain_field(text(2), false) || !plain_field(text(3), true)) return false;
  const std::string_view password = text(4);
  if (password.empty() || password.find_first_of(" \t") != npos || never_a_value(password)) return false;
  add(s, field[4], field_end[4], "password");
  return true;
}

// A host, a port after it or not, in brackets or not: "[smtp.example.com]:587", "smtp.example.com:587",
// "relay.internal".
bool relay_host(std::string_view v) {
  if (v.starts_with('[')) {
    const size_t close = v.find(']');
    if (close == npos) return false;
    const std::string_view port = v.substr(close + 1);
    if (!port.empty() &&
        !(port.size() >= 2 && port.size() <= 6 && port[0] == ':' && all_of(port.substr(1), is_digit)))
      return false;
    v = v.substr(1, close - 1);
  } else if (const size_t colon = v.rfind(':'); colon != npos) {
    if (colon + 1 == v.size() || v.size() - colon > 6 || !all_of(v.substr(colon + 1), is_digit)) return false;
    v = v.substr(0, colon);
  }
  return !v.empty() && (v.find('.') != npos || v == "localhost") &&
         all_of(v, [](char c) { return is_alnum(c) || c == '.' || c == '-'; }) && is_alnum(v.back());
}

// A host and the "user:password" its relay logs in with, white space between them and nothing else.
void relay_credentials(Scan& s, size_t b, size_t e) {
  const std::string_view t = s.text;
  size_t gap = b;
  while (gap < e && !is_space(t[gap])) ++gap;
  size_t u = gap;
  while (u < e && is_space(t[u])) ++u;
  if (gap == e || u == e || !relay_host(t.substr(b, gap - b))) return;
  for (size_t k = u; k < e; ++k)
    if (is_space(t[k])) return;
  const std::string_view pair = t.substr(u, e - u);
  const size_t colon = pair.find(':');
  if (colon == npos || colon == 0 || !plain_field(pair.substr(0, colon), true)) return;
  const std::string_view password = pair.substr(colon + 1);
  if (password.starts_with('/') || !lone_credential(password)) return;
  add(s, u + colon + 1, e, "password");
}

// The schemes of Dovecot's and LDAP's password fields that keep the password as it is ("{PLAIN}..."). A
// password's hash ("$6$...", "{SSHA}...") stays, as /etc/shadow and htpasswd keep one.
constexpr std::string_view kPlainSchemes[] = {"{PLAIN}", "{CLEAR}", "{CLEARTEXT}", "{PLAIN-TRUNC}"};

// A user's name as password files write it: small letters, digits, "_", ".", "-", beginning with a letter.
bool user_name(std::string_view v) {
  return !v.empty() && v.size() <= 32 && is_lower(v[0]) &&
         all_of(v, [](char c) { return is_lower(c) || is_digit(c) || c == '_' || c == '.' || c == '-'; });
}

// A password that a person chose or a generator made, alone in its field: capitals, small letters and
// digits all in it, or letters, digits and a sign other than a name's ".", "_" and "-". Names, versions
// and references have fewer of them.
bool chosen_password(std::string_view v) {
  if (!lone_credential(v) || v.find_first_of("/:") != npos || is_reference(v)) return false;
  const bool upper = any_of(v, is_upper), lower_case = any_of(v, is_lower), digit = any_of(v, is_digit);
  const bool sign = any_of(v, [](char c) { return !is_alnum(c) && c != '.' && c != '_' && c != '-'; });
  return digit && ((upper && lower_case) || (sign && (upper || lower_case)));
}

// The length of a plain scheme's prefix that `v` begins with, or 0.
size_t plain_scheme(std::string_view v) {
  for (std::string_view scheme : kPlainSchemes)
    if (v.size() > scheme.size() && v.starts_with(scheme)) return scheme.size();
  return 0;
}

// The field that a comment names as the password of the colon-separated lines under it ("# login:password",
// "# host:user:password"), looked for up to 16 lines above the line that begins at `b`; npos when none.
size_t password_field_named_above(std::string_view t, size_t b) {
  size_t end = b;
  for (int lines = 0; lines < 16 && end > 0; ++lines) {
    const size_t stop = end - 1;  // the line feed before the line
    const size_t begin = t.rfind('\n', stop == 0 ? 0 : stop - 1);
    const size_t lb = begin == npos || stop == 0 ? 0 : begin + 1;
    std::string_view line = t.substr(lb, stop - lb);
    end = lb;
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (line.empty() || line.size() > 128) return npos;
    if (line[0] != '#') continue;  // another row, or its field apart
    line.remove_prefix(1);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    size_t field = 0, named = npos;
    for (size_t i = 0; i <= line.size(); ++field) {
      const size_t colon = std::min(line.find(':', i), line.size());
      const std::string_view word = line.substr(i, colon - i);
      if (word.empty() || word.size() > 24 || !all_of(word, [](char c) { return is_alpha(c) || c == '_'; }))
        return npos;
      if (one_of(word, kPasswordWords) || one_of(word, {"pass", "pw", "pwd", "secret"})) named = field;
      i = colon + 1;
    }
    return field >= 2 ? named : npos;
  }
  return npos;
}

// A line of a password file of "user:password" (rsyncd.secrets, a list of logins, Dovecot's passwd-file
// with a plain scheme and its empty fields after it), or the field that a comment over the lines names as
// the password.
bool user_password_line(Scan& s, size_t b, size_t e) {
  const std::string_view t = s.text;
  const std::string_view line = t.substr(b, e - b);
  if (line.size() > 512 || line.find_first_of(" \t") != npos) return false;
  const size_t colon = line.find(':');
  if (colon == npos) return false;
  if (const size_t named = password_field_named_above(t, b); named != npos) {
    size_t fb = 0;
    for (size_t f = 0; f < named; ++f) {
      fb = line.find(':', fb);
      if (fb == npos) return false;
      ++fb;
    }
    const size_t fe = std::min(line.find(':', fb), line.size());
    const std::string_view v = line.substr(fb, fe - fb);
    if (v.empty() || never_a_value(v) || !(lone_credential(v) || chosen_password(v))) return false;
    add(s, b + fb, b + fe, "password");
    return true;
  }
  // A host, or a pattern of hosts, before the user and the password its client logs in with (Exim's
  // passwd.client: "*.example.com:user:password").
  if (const size_t second = line.find(':', colon + 1); second != npos && line.find(':', second + 1) == npos) {
    const std::string_view host = line.substr(0, colon), password = line.substr(second + 1);
    const bool hosts = host.find('.') != npos && host.back() != '.' && all_of(host, [](char c) {
                         return is_lower(c) || is_digit(c) || c == '.' || c == '-' || c == '*';
                       });
    if (hosts && user_name(line.substr(colon + 1, second - colon - 1)) && chosen_password(password)) {
      add(s, b + second + 1, e, "password");
      return true;
    }
  }
  if (!user_name(line.substr(0, colon))) return false;
  std::string_view rest = line.substr(colon + 1);
  const size_t field_end = std::min(rest.find(':'), rest.size());
  const std::string_view v = rest.substr(0, field_end);
  // After the password's field only the empty or numeric fields of shadow's and passwd-file's lines.
  const std::string_view after = rest.substr(field_end);
  if (!after.empty() && !all_of(after, [](char c) { return c == ':' || is_digit(c); })) return false;
  const size_t prefix = plain_scheme(v);
  const std::string_view password = v.substr(prefix);
  // Not a symbol's mangled name or a member's path ("fun:_ZN4node5StartEiPPc", "fun:call_init.part.0"),
  // nor a list of settings joined by dashes ("i-ci:ver30-iCursor-blinkwait300").
  if (!chosen_password(password) || password[0] == '_' || is_code_name(password) ||
      std::count(password.begin(), password.end(), '-') > 2)
    return false;
  add(s, b + colon + 1 + prefix, b + colon + 1 + v.size(), "password");
  return true;
}

// A RADIUS client's server file (pam_radius' "server[:port] shared_secret [timeout]"): an address or a
// host's name, the secret, and a timeout or nothing after it.
bool radius_server_line(Scan& s, size_t b, size_t e) {
  const std::string_view t = s.text;
  std::string_view words[4];
  size_t starts[4], count = 0;
  for (size_t k = b; k < e;) {
    while (k < e && is_space(t[k])) ++k;
    if (k == e) break;
    if (count == 3) return false;
    const size_t w = k;
    while (k < e && !is_space(t[k])) ++k;
    starts[count] = w;
    words[count++] = t.substr(w, k - w);
  }
  if (count < 2 || (count == 3 && !(words[2].size() <= 3 && all_of(words[2], is_digit)))) return false;
  std::string_view host = words[0];
  bool bracketed = false;  // an IPv6 address: "[2001:db8::1]:1812"
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == npos || close < 3) return false;
    const std::string_view port = host.substr(close + 1);
    if (!port.empty() &&
        !(port.size() >= 2 && port.size() <= 6 && port[0] == ':' && all_of(port.substr(1), is_digit)))
      return false;
    host = host.substr(1, close - 1);
    bracketed =
        all_of(host, [](char c) { return is_hex(c) || c == ':' || c == '.'; }) && host.find(':') != npos;
    if (!bracketed) return false;
  } else if (const size_t colon = host.rfind(':'); colon != npos && host.find(':') == colon) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !all_of(port, is_digit)) return false;
    host = host.substr(0, colon);
  }
  const bool address = dotted_number(host) && std::count(host.begin(), host.end(), '.') == 3;
  // A host's name ends in a domain of two letters or more; "move.l" is an instruction and its size.
  const size_t last_dot = host.rfind('.');
  const bool name = last_dot != npos && last_dot + 2 < host.size() && is_alpha(host[0]) &&
                    is_alnum(host.back()) &&
                    all_of(host, [](char c) { return is_lower(c) || is_digit(c) || c == '.' || c == '-'; });
  if (!address && !name && !bracketed) return false;
  // Without a timeout after it the secret must also be no host's name ("10.0.0.5 WebServer2", as /etc/hosts
  // writes one): a random string or one with a sign.
  const std::string_view secret = words[1];
  if (!chosen_password(secret) || secret.find('.') != npos) return false;
  if (count == 2 && !random_shaped(secret) &&
      !any_of(secret, [](char c) { return !is_alnum(c) && c != '_' && c != '-'; }))
    return false;
  add(s, starts[1], starts[1] + secret.size(), "secret");
  return true;
}

// The line of `at` without its indentation and trailing white space, when it is no longer than kMaxLine.
bool short_line(Scan& s, size_t at, size_t& b, size_t& e) {
  const Line line = line_of(s, at);
  b = line.begin;
  e = line.end;
  while (b < e && is_space(s.text[b])) ++b;
  while (e > b && is_space(s.text[e - 1])) --e;
  return e - b <= kMaxLine;
}

// The types of NTP's and chrony's keys: a digest's or a cipher's name, or "M" for MD5.
constexpr std::string_view kKeyTypes[] = {"M",      "MD5",    "SHA",    "SHA1",   "SHA224",
                                          "SHA256", "SHA384", "SHA512", "RMD160", "AES128CMAC",
                                          "AES128", "AES256", "CMAC",   "SM3",    "SHA3-256"};

// Words of a Redis or Valkey ACL rule that hold no password: flags; every other rule begins with a sign
// (">" and "<" a password, "#" and "!" a password's hash, "~", "%" and "&" keys and channels, "+" and "-"
// commands).
constexpr std::string_view kAclFlags[] = {"on",
                                          "off",
                                          "nopass",
                                          "resetpass",
                                          "reset",
                                          "allkeys",
                                          "allcommands",
                                          "allchannels",
                                          "nocommands",
                                          "resetkeys",
                                          "resetchannels",
                                          "sanitize-payload",
                                          "skip-sanitize-payload"};

// A word of a command line without the quotes a shell reads it in ('>password', "~keys:*").
std::string_view unquoted(std::string_view word) {
  if (word.size() > 2 && (word[0] == '\'' || word[0] == '"') && word.back() == word[0])
    word = word.substr(1, word.size() - 2);
  return word;
}

bool acl_rule(std::string_view word) {
  word = unquoted(word);
  return one_of(word, kAclFlags) || std::string_view("><#!~%&+-(").find(word[0]) != npos;
}

}  // namespace

void pgpass_line(Scan& s, size_t hit) {
  if (hit < s.pgpass_done) return;
  const Line line = line_of(s, hit);
  s.pgpass_done = line.end + 1;
  size_t b = 0, e = 0;
  if (!short_line(s, hit, b, e) || e - b > 512) return;
  // A RADIUS server given by an IPv6 address has no "." for radius_line to be called at.
  if (!pgpass_fields(s, b, e) && !user_password_line(s, b, e) &&
      !(s.text[b] == '[' && radius_server_line(s, b, e)))
    relay_credentials(s, b, e);
}

void radius_line(Scan& s, size_t hit) {
  if (hit < s.radius_done) return;
  const Line line = line_of(s, hit);
  s.radius_done = line.end + 1;
  size_t b = 0, e = 0;
  if (!short_line(s, hit, b, e) || e - b > 256 || s.text[b] == '#') return;
  radius_server_line(s, b, e);
}

void quoted_pair_line(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  size_t b = 0, e = 0;
  if (!short_line(s, hit, b, e) || e - b < 6 || t[b] != '"' || t[e - 1] != '"') return;
  const size_t user_end = t.find('"', b + 1);
  if (user_end == npos || user_end != hit || !plain_field(t.substr(b + 1, user_end - b - 1), true)) return;
  size_t vb = user_end + 1;
  while (vb < e && is_space(t[vb])) ++vb;
  if (vb >= e || t[vb] != '"' || t.find('"', vb + 1) != e - 1) return;
  ++vb;
  // A path or a reference is a build script's pair of words ("lib" "lib/${ARCH}").
  const std::string_view v = t.substr(vb, e - 1 - vb);
  if (v.find_first_of("/{}") == npos && lone_credential(v)) add(s, vb, e - 1, "password");
}

void ppp_secrets_line(Scan& s, size_t hit) {
  // chap-secrets' and pap-secrets' "client server "secret" addresses...", the secret quoted and its line's
  // fields in their order; the addresses "*", "-" or IP addresses and networks.
  const std::string_view t = s.text;
  size_t b = 0, e = 0;
  if (!short_line(s, hit, b, e) || e - b > 256 || t[b] == '#') return;
  size_t fb[8], fe[8], count = 0;
  for (size_t i = b; i < e;) {
    if (count == 8) return;
    const size_t w = i;
    if (t[i] == '"') {
      const size_t close = t.find('"', i + 1);
      if (close == npos || close >= e) return;
      i = close + 1;
    } else {
      while (i < e && !is_space(t[i])) ++i;
    }
    fb[count] = w;
    fe[count++] = i;
    while (i < e && is_space(t[i])) ++i;
  }
  if (count < 4 || fe[2] != hit + 1 || t[fb[2]] != '"') return;
  const auto plain = [&](size_t f) {
    std::string_view v = t.substr(fb[f], fe[f] - fb[f]);
    if (v.size() >= 2 && v[0] == '"') v = v.substr(1, v.size() - 2);
    return !v.empty() && v.size() <= 64 && all_of(v, [](char c) {
      return is_alnum(c) || c == '.' || c == '_' || c == '-' || c == '@' || c == '*';
    });
  };
  if (!plain(0) || !plain(1)) return;
  for (size_t f = 3; f < count; ++f) {
    const std::string_view v = t.substr(fb[f], fe[f] - fb[f]);
    if (!(v == "*" || v == "-" || all_of(v, [](char c) { return is_digit(c) || c == '.' || c == '/'; })))
      return;
  }
  const std::string_view secret = t.substr(fb[2] + 1, fe[2] - fb[2] - 2);
  if (lone_credential(secret)) add(s, fb[2] + 1, fe[2] - 1, "secret");
}

void key_file_line(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  size_t b = 0, e = 0;
  if (!short_line(s, hit, b, e) || hit <= b) return;
  // The key's id, digits alone, and white space before the type.
  size_t k = b;
  while (k < hit && is_digit(t[k])) ++k;
  if (k == b || k - b > 5 || k == hit) return;
  while (k < hit && is_space(t[k])) ++k;
  if (k != hit) return;
  size_t type_end = hit;
  while (type_end < e && !is_space(t[type_end])) ++type_end;
  bool known = false;
  for (std::string_view type : kKeyTypes) known = known || iequals(t.substr(hit, type_end - hit), type);
  if (!known || type_end == e) return;
  size_t vb = type_end;
  while (vb < e && is_space(t[vb])) ++vb;
  size_t ve = vb;
  while (ve < e && !is_space(t[ve])) ++ve;
  // A comment may end the line.
  for (size_t c = ve; c < e; ++c)
    if (!is_space(t[c])) {
      if (t[c] != '#') return;
      break;
    }
  // chrony writes the key's encoding before it: "HEX:…", "ASCII:…".
  for (std::string_view encoding : {std::string_view("HEX:"), std::string_view("ASCII:")})
    if (ve - vb > encoding.size() && iequals(t.substr(vb, encoding.size()), encoding)) vb += encoding.size();
  const std::string_view key = t.substr(vb, ve - vb);
  if (lone_credential(key) || (key.size() >= 16 && all_of(key, is_hex))) add(s, vb, ve, "secret");
}

void acl_user(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  if (hit < s.acl_done) return;
  s.acl_done = line_of(s, hit).end + 1;
  size_t b = 0, e = 0;
  if (!short_line(s, hit, b, e)) return;
  // "user <name> <rules>" as an ACL file writes it, or "ACL SETUSER <name> <rules>" as a command; every
  // rule after the name is one of an ACL's.
  size_t k = b, words = 0, rules = npos;
  bool named = false;
  while (k < e) {
    while (k < e && is_space(t[k])) ++k;
    const size_t w = k;
    while (k < e && !is_space(t[k])) ++k;
    const std::string_view word = t.substr(w, k - w);
    if (rules != npos) {
      if (!acl_rule(word)) return;
    } else if (named) {
      rules = k;  // after the user's name
    } else if ((words == 0 && word == "user") || iequals(word, "setuser")) {
      named = true;
    } else if (words > 4) {
      return;
    }
    ++words;
  }
  if (rules == npos) return;
  // ">password" adds a password, "<password" removes one: both are the password itself.
  for (k = rules; k < e;) {
    while (k < e && is_space(t[k])) ++k;
    const size_t w = k;
    while (k < e && !is_space(t[k])) ++k;
    const std::string_view word = unquoted(t.substr(w, k - w));
    const size_t vb = word.data() - t.data() + 1, ve = vb + word.size() - 1;
    if (word.size() > 1 && (word[0] == '>' || word[0] == '<') && !never_a_value(t.substr(vb, ve - vb)))
      add(s, vb, ve, "password");
  }
}

}  // namespace mnemix::redaction
