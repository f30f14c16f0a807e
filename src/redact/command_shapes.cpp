// What the command-line readers share: the shapes of a password and of a token where a command line gives
// one, whether a position stands in a command, and the words of a command line.
#include <algorithm>

#include "redact/command_lines.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {
namespace {

bool is_sign(char c) {
  return c == '!' || c == '#' || c == '%' || c == '^' || c == '&' || c == '*' || c == '+' || c == '?' ||
         c == '~' || c == '@';
}

// "db01.example.com", "config.json", "10.0.0.5:8080", "app.v2": names of hosts and files, dotted.
bool host_or_file_name(std::string_view v) {
  if (v.find('.') == npos) return false;
  return all_of(v, [](char c) { return is_alnum(c) || c == '.' || c == '-' || c == '_' || c == ':'; }) &&
         v.front() != '.' && v.back() != '.' && [&] {
           // Each dotted part but a file's extension or a port is a name: not a password's run of signs.
           size_t part = 0;
           for (size_t i = 0; i <= v.size(); ++i)
             if (i == v.size() || v[i] == '.') {
               if (i == part) return false;
               part = i + 1;
             }
           return true;
         }();
}

// "alice@example.com", "deploy@10.0.0.5": a user at a host.
bool user_at_host(std::string_view v) {
  const size_t at = v.find('@');
  if (at == npos || at == 0) return false;
  const std::string_view host = v.substr(at + 1);
  return host.find('.') != npos && all_of(host, [](char c) { return is_alnum(c) || c == '.' || c == '-'; });
}

// Lowercase words joined by "-" or "_", a run of digits among them, four parts or more:
// "harbor-lantern-482-quartz", as a password of chosen words is written.
bool chosen_words(std::string_view v) {
  size_t parts = 0, digit_parts = 0, part = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] != '-' && v[i] != '_') continue;
    const std::string_view p = v.substr(part, i - part);
    part = i + 1;
    if (p.empty()) return false;
    ++parts;
    // A year is a date in a name ("release-2024-notes-archive"), not a password's number.
    const bool year = p.size() == 4 && (p.starts_with("19") || p.starts_with("20"));
    if (all_of(p, is_digit) && !year)
      ++digit_parts;
    else if (year || !all_of(p, is_lower) || p.size() < 3)
      return false;
  }
  return parts >= 4 && digit_parts >= 1 && digit_parts < parts - 1;
}

// Words and numbers joined by "-" or "_", each part plain: "MD5-sess", "SHA256-RSA", "Release-2024-Notes".
bool plain_compound(std::string_view v) {
  if (v.find_first_of("-_") == npos) return false;
  size_t part = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] != '-' && v[i] != '_') continue;
    const std::string_view p = v.substr(part, i - part);
    part = i + 1;
    if (p.empty()) return false;
    const bool plain = all_of(p, is_lower) || all_of(p, is_digit) ||
                       all_of(p, [](char c) { return is_upper(c) || is_digit(c); }) ||
                       (is_upper(p[0]) && all_of(p.substr(1), is_lower));
    if (!plain) return false;
  }
  return true;
}

// What no credential given on a command line is: a reference, a stand-in, a path, a URL, an address, a host's
// or a file's name, a version, an image's tag, a setting, a metavariable.
bool not_a_command_credential(std::string_view v) {
  if (v.size() < 8 || v.size() > 512) return true;
  for (char c : v)
    if (is_space(c) || is_eol(c) || is_quote(c) || static_cast<unsigned char>(c) < 0x20) return true;
  // "stash@{1}", "$(cat pw)", "<pw>", "a[0]": a reference, a template or an expression.
  if (v.find_first_of("{}()[]<>$`") != npos) return true;
  if (never_a_value(v) || is_path(v) || is_name_like(v) || dotted_number(v) || is_code_name(v)) return true;
  if (v[0] == '-' || v[0] == '/' || v[0] == '\\' || v[0] == '(' || v.back() == ':' || v.back() == '/')
    return true;
  if (host_or_file_name(v) || user_at_host(v)) return true;
  // "KEY=value", "image:tag", "host:port": a setting or a name.
  const size_t eq = v.find('=');
  if (eq != npos && v.find_first_not_of('=', eq) != npos) return true;
  if (v.find(':') != npos) return true;
  // "OUT_DIR2": a usage line's metavariable.
  if (all_of(v, [](char c) { return is_upper(c) || is_digit(c) || c == '_' || c == '-'; }) &&
      v.find_first_of("0123456789") == npos)
    return true;
  return false;
}

// "customArgv0", "tmpDir2": a camelCase name with a number after it, as code and examples name things. A
// word of one small letter after its capital ("...CwSnsx58") is a generator's.
bool camel_name_and_number(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && is_lower(v[i])) ++i;
  if (i == 0) return false;
  while (i < v.size() && is_upper(v[i])) {
    const size_t word = ++i;
    while (i < v.size() && is_lower(v[i])) ++i;
    if (i < word + 2) return false;
  }
  while (i < v.size() && is_digit(v[i])) ++i;
  return i == v.size();
}

}  // namespace

bool password_shape(std::string_view v) {
  if (not_a_command_credential(v) || v.size() > 128 || camel_name_and_number(v)) return false;
  // A "/" in a password is rare; in a path, a route or a range it is the rule.
  if (v.find('/') != npos && v.find_first_of("+=") == npos) return false;
  if (plain_compound(v)) return chosen_words(v);
  const bool upper = any_of(v, is_upper), lower = any_of(v, is_lower), digit = any_of(v, is_digit);
  const bool sign = std::any_of(v.begin(), v.end(), is_sign);
  if (upper && lower && digit) return true;
  if ((upper || lower) && digit && sign) return true;
  return chosen_words(v);
}

bool token_shape(std::string_view v) {
  if (not_a_command_credential(v) || v.size() < 16) return false;
  if (!all_of(v,
              [](char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.' || c == '=' || c == '+'; }))
    return false;
  const bool upper = any_of(v, is_upper), small = any_of(v, is_lower), digit = any_of(v, is_digit);
  if (!digit || !(upper || small)) return false;
  if (upper && small) return true;
  // One case only: a UUID, or a long run of hex or of one piece (base32), as tokens are generated; a name of
  // words and ids joined by "-" ("ingress-nginx-controller-7d9f8b6c5-x2k4z", a pod's) is none.
  if (v.size() == 36 && v[8] == '-' && v[13] == '-' && v[18] == '-' && v[23] == '-') return true;
  return v.size() >= 32 &&
         (all_of(v, [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }) ||
          all_of(v, is_alnum));
}

bool reads_credential_word(std::string_view word) {
  while (!word.empty() && (word[0] == '-' || word[0] == '/')) word.remove_prefix(1);
  if (word.empty() || word.size() > 64) return false;
  std::string_view words[8];
  const size_t count = split_words(word, words, 8);
  for (size_t i = 0; i < count; ++i) {
    const std::string_view w = words[i];
    if (one_of(w, kCredentialReaderWords)) return true;
    for (std::string_view end : kCredentialReaderEnds)
      if (iends(w, end)) return true;
  }
  return false;
}

Word shell_word(std::string_view t, size_t at, size_t line_end) {
  Word w;
  while (at < line_end && is_space(t[at])) ++at;
  if (at >= line_end) return w;
  if (t[at] == '"' || t[at] == '\'') {
    const char q = t[at];
    size_t close = at + 1;
    while (close < line_end && t[close] != q && close - at < 512)
      close += (q == '"' && t[close] == '\\') ? 2 : 1;
    if (close >= line_end || t[close] != q) return w;
    w = Word{at + 1, close, close + 1, q, true};
    return w;
  }
  size_t e = at;
  while (e < line_end && e - at < 512 && !is_space(t[e]) && !is_quote(t[e]) && t[e] != '|' && t[e] != ';' &&
         t[e] != '&' && t[e] != '<' && t[e] != '>' && t[e] != '(' && t[e] != ')')
    ++e;
  if (e == at) return w;
  w = Word{at, e, e, '\0', true};
  return w;
}

namespace {

// A command's separator: what begins the next command on a line.
bool separator(char c) {
  return c == '|' || c == ';' || c == '&' || c == '(' || c == '`';
}

// A program's name: "mysql", "./ngrok", "/usr/bin/redis-cli", "mosquitto_pub", "PsExec.exe", PowerShell's
// "Invoke-WebRequest"; no word of prose.
bool program_name(std::string_view w) {
  if (w.empty() || w.size() > 96) return false;
  const size_t slash = w.find_last_of("/\\");
  if (slash != npos) w.remove_prefix(slash + 1);
  bool windows = false;
  for (std::string_view ext : {".exe", ".cmd", ".bat", ".ps1"})
    if (iends(w, ext) && w.size() > ext.size()) {
      w.remove_suffix(ext.size());
      windows = true;
    }
  if (w.empty() || w.size() > 48) return false;
  if (windows) return all_of(w, [](char c) { return is_name_char(c) || c == '+'; });
  if (is_upper(w[0])) {
    // A cmdlet: Verb-Noun.
    const size_t dash = w.find('-');
    return dash != npos && dash > 1 && dash + 1 < w.size() && is_upper(w[dash + 1]) &&
           all_of(w, [](char c) { return is_alpha(c) || c == '-'; });
  }
  if (!is_lower(w[0]) && !is_digit(w[0])) return false;
  if (!all_of(w, [](char c) {
        return is_lower(c) || is_digit(c) || c == '-' || c == '_' || c == '.' || c == '+';
      }))
    return false;
  if (!any_of(w, is_lower)) return false;
  return !is_prose_word(w) && !one_of(w, kNotProgramWords);
}

// A word that may stand before a command's name: a prompt, a list's mark, a label or key, a variable set for
// the command, a program that runs the next word as a command.
enum class Lead { kNone, kSkip, kRunner };
Lead leader(std::string_view w) {
  if (w.empty()) return Lead::kNone;
  if (w == "$" || w == "#" || w == "%" || w == ">" || w == "-" || w == "*" || w == "+" || w == "PS>" ||
      w == "$>" || w == "\xe2\x80\xa2")
    return Lead::kSkip;
  const char last = w.back();
  // "root@host:~#", "user@box:~/app$", "[ci@build app]$", "C:\Users\ci>", "PS C:\src>".
  if ((last == '$' || last == '#' || last == '>') && w.size() > 1 && w.find_first_of("@:\\]") != npos)
    return Lead::kSkip;
  if (w == "PS") return Lead::kSkip;
  // "1.", "2)": a numbered list.
  if (w.size() <= 3 && (last == '.' || last == ')') && all_of(w.substr(0, w.size() - 1), is_digit))
    return Lead::kSkip;
  // "run:", "command:", "ExecStart=", "Example:": a key or a label before the command.
  if (last == ':' && w.size() > 1) return Lead::kSkip;
  if (w.starts_with("Exec") && last == '=') return Lead::kSkip;
  if (one_of(w, kCommandRunners)) return Lead::kRunner;
  // "PGPASSFILE=x", "DEBUG=1": variables set for the command.
  const size_t eq = w.find('=');
  if (eq != npos && eq > 0 && (is_alpha(w[0]) || w[0] == '_') &&
      all_of(w.substr(0, eq), [](char c) { return is_word(c); }))
    return Lead::kSkip;
  return Lead::kNone;
}

// Whether the command that begins at `b` has a program's name for its first word, before `at`.
bool first_word_is_program(std::string_view t, size_t b, size_t at) {
  size_t p = b;
  bool runner = false;
  for (int words = 0; words < 10 && p < at; ++words) {
    while (p < at && is_space(t[p])) ++p;
    if (p >= at) return false;
    size_t e = p;
    while (e < at && !is_space(t[e]) && e - p < 96) ++e;
    std::string_view w = t.substr(p, e - p);
    p = e;
    // The quotes, brackets and backticks around a command in a string, an array or a code span.
    while (!w.empty() && (is_quote(w.front()) || w.front() == '[' || w.front() == '(' || w.front() == '{'))
      w.remove_prefix(1);
    while (!w.empty() && (is_quote(w.back()) || w.back() == ',' || w.back() == ']')) w.remove_suffix(1);
    if (w.empty()) continue;
    // Options of sudo, env and the like ("sudo -u postgres psql", "env -i").
    if (runner && w[0] == '-') {
      if (w == "-u" || w == "-g" || w == "-C" || w == "-n") {
        while (p < at && is_space(t[p])) ++p;
        while (p < at && !is_space(t[p])) ++p;
      }
      continue;
    }
    switch (leader(w)) {
      case Lead::kSkip:
        continue;
      case Lead::kRunner:
        runner = true;
        continue;
      case Lead::kNone:
        return program_name(w);
    }
  }
  return false;
}

// The line before the one that begins at `line_begin` ends with a backslash: this line goes on its command.
bool continues_command(std::string_view t, size_t line_begin) {
  if (line_begin < 2) return false;
  size_t k = line_begin - 1;  // the line feed
  if (k > 0 && t[k - 1] == '\r') --k;
  return k > 0 && t[k - 1] == '\\';
}

constexpr size_t MAX_COMMAND_READ = 512;

}  // namespace

bool in_command(Scan& s, size_t at) {
  const std::string_view t = s.text;
  const Line line = line_of(s, at);
  // Reads [from, at): the last separator in it, and whether prose's punctuation stands after that ("user
  // admin, password ..."), which no command's words have outside quotes.
  size_t sep = npos;
  bool prose = false;
  auto read = [&](size_t from) {
    for (size_t k = from; k < at; ++k) {
      if (separator(t[k])) {
        sep = k;
        prose = false;
      } else if ((t[k] == ',' || t[k] == '.') && k > 0 && is_alpha(t[k - 1]) && k + 1 < at &&
                 t[k + 1] == ' ') {
        prose = true;
      }
    }
  };
  // The command read last goes on up to `at` when no separator stands between: read only what is new.
  if (s.command_begin != SIZE_MAX && s.command_begin >= line.begin && s.command_begin <= at &&
      s.command_read <= at + 1 && s.command_read >= s.command_begin) {
    read(s.command_read);
    s.command_read = at;
    if (sep != npos) {
      s.command_begin = sep + 1;
      s.command_is = first_word_is_program(t, sep + 1, at);
    }
    s.command_is = s.command_is && !prose;
    return s.command_is;
  }
  size_t k = at;
  while (k > line.begin && !separator(t[k - 1]) && at - k < MAX_COMMAND_READ) --k;
  if (k > line.begin && !separator(t[k - 1])) return false;  // too far from the command's start
  read(k);
  s.command_begin = k;
  s.command_read = at;
  s.command_is =
      !prose && (first_word_is_program(t, k, at) || (k == line.begin && continues_command(t, line.begin)));
  return s.command_is;
}

}  // namespace mnemix::redaction
