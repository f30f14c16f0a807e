// Options and positional arguments of any client's command line that carry a credential: the short options
// that by convention take a password or a token (-p, -P, -pw, -w, -a, -A, -X, -k, -K, -t, Windows' /p: and
// /rp) and -u user:password, when the value has a credential's shape and the line reads as a command; the
// same in the argument arrays of exec forms, where any option whose name says credential counts too; and the
// arguments of subcommands that take a credential by position.
#include <algorithm>

#include "redact/command_lines.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {
namespace {

// What an option takes by its name.
enum class Takes { kNothing, kPassword, kToken, kAuth, kUserPassword, kNamed };

Takes option_takes(std::string_view name, size_t dashes) {
  if (dashes == 1 && name.size() == 1) {
    switch (name[0]) {
      case 'p':
      case 'P':
      case 'w':
      case 'A':
      case 'X':
      case 'k':
        return Takes::kPassword;
      case 'K':
      case 't':
        return Takes::kToken;
      case 'a':
        return Takes::kAuth;
      case 'u':
      case 'U':
        return Takes::kUserPassword;
      default:
        return Takes::kNothing;
    }
  }
  if (dashes == 1 && (name == "pw" || name == "pwd")) return Takes::kPassword;
  if (dashes == 2 && one_of(name, {"user", "proxy-user", "creds", "basic-auth", "src-creds", "dest-creds"}))
    return Takes::kUserPassword;
  if (classify(name) != Strength::kNone) return Takes::kNamed;
  return Takes::kNothing;
}

// "alice:<password>", "deploy,<password>", "alice%<password>": the password after a user's name.
bool user_and_password(std::string_view v, size_t& secret_from) {
  const size_t sep = v.find_first_of(":,%");
  if (sep == npos || sep == 0 || sep + 1 >= v.size()) return false;
  const std::string_view user = v.substr(0, sep), secret = v.substr(sep + 1);
  if (!all_of(user, [](char c) { return is_name_char(c) || c == '@' || c == '\\'; })) return false;
  if (!credential_shape(secret)) return false;
  secret_from = sep + 1;
  return true;
}

// The part of `v`, a value the option `takes`, that is a credential: [from, to) within it, or false.
bool credential_in(Takes takes, Strength strength, std::string_view v, char quote, size_t& from, size_t& to) {
  from = 0;
  to = v.size();
  switch (takes) {
    case Takes::kNothing:
      return false;
    case Takes::kPassword:
      return password_shape(v);
    case Takes::kToken:
      return token_shape(v);
    case Takes::kAuth:
      if (user_and_password(v, from)) return true;
      return password_shape(v);
    case Takes::kUserPassword:
      return user_and_password(v, from);
    case Takes::kNamed:
      return v[0] != '-' && quoted_secret(v, strength, Syntax::kYaml, quote ? quote : '"');
  }
  return false;
}

const char* kind_for(Takes takes) {
  return takes == Takes::kToken || takes == Takes::kNamed ? "secret" : "password";
}

// The element of an argument array that begins with the quote at `q`: ["mysql", "-u", "root", ...],
// exec.Command("curl", "-u", ...), a YAML flow list. It must close on its line and stand between the array's
// bracket or commas.
Word array_element(std::string_view t, size_t q, const Line& line, bool first) {
  Word none;
  const char quote = t[q];
  size_t close = q + 1;
  while (close < line.end && t[close] != quote && close - q < 512) close += t[close] == '\\' ? 2 : 1;
  if (close >= line.end || t[close] != quote) return none;
  if (first) {
    size_t k = q;
    while (k > 0 && q - k < 64 && (is_space(t[k - 1]) || is_eol(t[k - 1]))) --k;
    if (k == 0 || (t[k - 1] != '[' && t[k - 1] != '(' && t[k - 1] != ',')) return none;
  }
  size_t a = close + 1;
  while (a < line.end && is_space(t[a])) ++a;
  if (a < line.end && t[a] != ',' && t[a] != ']' && t[a] != ')') return none;
  return Word{q + 1, close, close + 1, quote, true};
}

// The element after the one that ends at `after`: past its comma, on the same line or the next.
Word next_element(Scan& s, size_t after) {
  const std::string_view t = s.text;
  size_t p = after;
  while (p < t.size() && is_space(t[p])) ++p;
  if (p >= t.size() || t[p] != ',') return {};
  ++p;
  const size_t from = p;
  while (p < t.size() && p - from < 64 && (is_space(t[p]) || is_eol(t[p]))) ++p;
  if (p >= t.size() || (t[p] != '"' && t[p] != '\'')) return {};
  return array_element(t, p, line_of(s, p), false);
}

// A YAML list of arguments that gives an option and its value as items of their own: "- --admin-password"
// over "- <password>".
void listed_option(Scan& s, size_t dash, size_t name_end, Takes takes, Strength strength) {
  const std::string_view t = s.text;
  const Line line = line_of(s, dash);
  if (!line_ends_at(t, line, name_end) || line.end >= t.size()) return;
  const size_t indent = dash - line.begin;
  const size_t next = line.end + (t[line.end] == '\r' ? 2 : 1);
  if (next >= t.size()) return;
  const Line below = line_of(s, next);
  const size_t item = below.begin + indent;
  if (item + 2 > below.end || t.substr(below.begin, indent).find_first_not_of(" \t") != npos ||
      t.substr(item, 2) != "- ")
    return;
  Word value = shell_word(t, item + 2, below.end);
  if (!value.ok || !line_ends_at(t, below, value.after)) return;
  size_t from = 0, to = 0;
  const std::string_view v = value.text(t);
  if (credential_in(takes, strength, v, value.quote, from, to))
    add(s, value.begin + from, value.begin + to, kind_for(takes));
}

// An option of an argument array: "-p", "<password>" or "-p<password>" or "--requirepass", "<password>".
void array_option(Scan& s, size_t q) {
  const std::string_view t = s.text;
  const Line line = line_of(s, q);
  const bool item = q >= 2 && t.substr(q - 2, 2) == "- " && at_line_start(t, line, q - 2);
  const Word el = item ? shell_word(t, q, line.end) : array_element(t, q, line, true);
  if (!el.ok || el.quote != t[q]) return;
  const std::string_view opt = el.text(t);
  const size_t dashes = opt.size() > 1 && opt[1] == '-' ? 2 : 1;
  std::string_view name = opt.substr(dashes);
  if (name.empty() || name.find('=') != npos) return;  // "--password=..." is read as a name's value
  const Takes takes = option_takes(name, dashes);
  size_t from = 0, to = 0;
  if (dashes == 1 && name[0] == 'p' && name.size() > 1 && takes == Takes::kNothing) {
    // "-p<password>" in one element, as mysql takes it.
    const std::string_view v = name.substr(1);
    if (password_shape(v)) add(s, el.begin + 2, el.end, "password");
    return;
  }
  if (takes == Takes::kNothing) return;
  if (item) return listed_option(s, q - 2, el.after, takes, classify(name));
  const Word value = next_element(s, el.after);
  if (!value.ok || value.end == value.begin) return;
  const std::string_view v = value.text(t);
  if (credential_in(takes, classify(name), v, value.quote, from, to))
    add(s, value.begin + from, value.begin + to, kind_for(takes));
}

// A Windows option: /p:<password>, /pass:<password>, /rp <password>.
void windows_option(Scan& s, size_t slash) {
  const std::string_view t = s.text;
  const Line line = line_of(s, slash);
  size_t e = slash + 1;
  while (e < line.end && is_alpha(t[e]) && e - slash < 12) ++e;
  const std::string_view name = t.substr(slash + 1, e - slash - 1);
  if (!one_of(name, {"p", "pw", "pwd", "pass", "passwd", "password", "rp"}) || e >= line.end) return;
  if (t[e] != ':' && !(is_space(t[e]) && iequals(name, "rp"))) return;
  const Word value = shell_word(t, e + 1, line.end);
  if (!value.ok || (value.quote == '\0' && value.begin != e + 1 && t[e] == ':')) return;
  if (password_shape(value.text(t)) && in_command(s, slash)) add(s, value.begin, value.end, "password");
}

}  // namespace

void command_option(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  const size_t n = t.size(), o = hit + 1;
  if (o + 1 >= n) return;
  if (is_quote(t[hit])) return array_option(s, hit);
  if (t[o] == '/') return windows_option(s, o);
  if (t[o] != '-') return;
  const size_t dashes = t[o + 1] == '-' ? 2 : 1;
  const size_t nb = o + dashes;
  size_t ne = nb;
  while (ne < n && (is_alnum(t[ne]) || t[ne] == '-' || t[ne] == '_' || t[ne] == '.') && ne - nb < 64) ++ne;
  if (ne == nb || ne - nb >= 64 || !is_alpha(t[nb])) return;
  const std::string_view name = t.substr(nb, ne - nb);
  const Takes takes = option_takes(name, dashes);
  const Line line = line_of(s, o);
  // "  - --admin-password": an item of a YAML list of arguments.
  if (hit >= 1 && t[hit - 1] == '-' && at_line_start(t, line, hit - 1) && takes != Takes::kNothing &&
      (hit < 2 || !is_name_char(t[hit - 2])))
    return listed_option(s, hit - 1, ne, takes, classify(name));
  // Options that name a credential are read with the name's value everywhere else.
  if (takes == Takes::kNamed) return;
  Word value;
  if (takes == Takes::kNothing) {
    // "-p<password>", "-p'<password>'": mysql's and 7z's password, joined to its option.
    if (dashes != 1 || t[nb] != 'p' || classify(name) != Strength::kNone) return;
    value = shell_word(t, nb + 1, line.end);
    if (!value.ok || (value.quote == '\0' && value.begin != nb + 1) || !password_shape(value.text(t))) return;
    if (in_command(s, o)) add(s, value.begin, value.end, "password");
    return;
  }
  if (ne >= line.end) return;
  if (is_quote(t[ne]) && dashes == 1 && takes == Takes::kPassword) {
    // -p'<password>': quoted, joined to its option.
    value = shell_word(t, ne, line.end);
    if (value.ok && password_shape(value.text(t)) && in_command(s, o))
      add(s, value.begin, value.end, "password");
    return;
  }
  if (t[ne] == '=' && dashes == 2) {
    value = shell_word(t, ne + 1, line.end);
    if (value.ok && value.quote == '\0' && value.begin != ne + 1) return;
  } else if (is_space(t[ne])) {
    value = shell_word(t, ne, line.end);
  } else {
    return;
  }
  if (!value.ok || value.end == value.begin) return;
  std::string_view v = value.text(t);
  size_t from = 0, to = 0;
  if (!credential_in(takes, Strength::kSecret, v, value.quote, from, to)) return;
  if (in_command(s, o)) add(s, value.begin + from, value.begin + to, kind_for(takes));
}

namespace {

// A subcommand or a keyword argument after which a credential comes by position.
bool credential_subcommand_word(std::string_view w) {
  if (w.empty() || w.size() > 48 || !is_lower(w[0])) return false;
  if (!all_of(w, [](char c) { return is_lower(c) || is_digit(c) || c == '-' || c == '_'; })) return false;
  std::string_view words[8];
  const size_t count = split_words(w, words, 8);
  if (count == 0) return false;
  const std::string_view last = words[count - 1];
  if (one_of(last, kCredentialSubcommandWords)) return true;
  if (count == 1 && (iends(last, "token") || iends(last, "passwd") || iends(last, "passphrase"))) return true;
  if (iequals(w, "adduser") || iequals(w, "useradd")) return true;
  return count >= 2 && iequals(last, "user") && one_of(words[count - 2], kUserMakingWords);
}

}  // namespace

void credential_subcommand(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  const size_t n = t.size();
  size_t b = hit, e = hit;
  while (b > 0 && (is_alnum(t[b - 1]) || t[b - 1] == '-' || t[b - 1] == '_') && hit - b < 48) --b;
  while (e < n && (is_alnum(t[e]) || t[e] == '-' || t[e] == '_') && e - hit < 48) ++e;
  const char before = b > 0 ? t[b - 1] : '\n';
  const char after = e < n ? t[e] : '\n';
  const std::string_view w = t.substr(b, e - b);
  if (!credential_subcommand_word(w)) return;
  const bool listed = is_quote(before) && after == before;
  // A program's path names its directory of programs ("/usr/bin/passwd"); another path names a file
  // ("/etc/pam.d/passwd <md5>", as dpkg lists a package's files).
  if (before == '/' && !(b >= 4 && t.substr(b - 4, 4) == "bin/")) return;
  if (!listed &&
      !((is_space(before) || is_eol(before) || before == '/') && (is_space(after) || is_eol(after))))
    return;
  const char* kind =
      one_of(w, {"auth", "login", "logon", "token"}) || iends(w, "token") ? "secret" : "password";
  if (listed) {
    // ["vault", "login", "<token>"]: a subcommand after the program, not a tuple's name ("password", ...).
    const Word el = array_element(t, b - 1, line_of(s, b), true);
    if (!el.ok) return;
    size_t k = b - 1;
    while (k > 0 && b - 1 - k < 64 && (is_space(t[k - 1]) || is_eol(t[k - 1]))) --k;
    if (k == 0 || t[k - 1] != ',') return;
    Word next = el;
    for (int k = 0; k < 3; ++k) {
      next = next_element(s, next.after);
      if (!next.ok) return;
      const std::string_view v = next.text(t);
      if (v.starts_with("-")) continue;
      if (credential_shape(v)) add(s, next.begin, next.end, kind);
    }
    return;
  }
  const Line line = line_of(s, b);
  // A word of a language first on its line names a setting ("password = ..."), not a program; a program
  // is named by more than the word ("wpa_passphrase", "vncpasswd").
  if (at_line_start(t, line, b) && one_of(w, kCredentialSubcommandWords)) return;
  size_t p = e;
  int positionals = 0;
  bool checked = false;
  while (positionals < 3 && p < line.end && p - e < 512) {
    const Word word = shell_word(t, p, line.end);
    if (!word.ok) return;  // an operator: the command ends
    p = word.after;
    const std::string_view v = word.text(t);
    if (word.quote == '\0' && (v[0] == '=' || v[0] == ':')) return;  // a setting: "password = ..."
    if (word.quote == '\0' && v.starts_with("-")) continue;
    // A word of prose: the subcommand's word stood in a sentence ("fix login page for ...").
    if (word.quote == '\0' && is_prose_word(v)) return;
    ++positionals;
    // A word that a quote closes right after: the end of a quoted text the words stand in.
    if (word.quote == '\0' && word.after < line.end && is_quote(t[word.after])) return;
    if (!credential_shape(v)) continue;
    if (!checked) {
      if (!in_command(s, word.begin)) return;
      checked = true;
    }
    add(s, word.begin, word.end, kind);
  }
}

}  // namespace mnemix::redaction
