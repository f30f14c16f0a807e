// Credentials given to a command as its input: echoed or printed into a pipe, in a here-string or in a
// here-document, to a command that reads a password or a token (passwd --stdin, sudo -S, kinit, a login with
// --password-stdin, vault login -); the lines of a client's session in a here-document ("user NAME
// PASSWORD"); expect's send after a password's prompt.
#include <algorithm>

#include "redact/command_lines.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {
namespace {

constexpr size_t MAX_READ = 512;

// Whether the words of [from, to) on one line say the command reads a credential: a word such as
// --password-stdin, login, passwd, kinit, or sudo's -S.
bool reads_credential(std::string_view t, size_t from, size_t to) {
  bool sudo = false;
  for (size_t p = from; p < to && p - from < MAX_READ;) {
    const Word w = shell_word(t, p, to);
    if (!w.ok) {
      ++p;
      continue;
    }
    p = std::max(w.after, p + 1);
    const std::string_view word = w.text(t);
    if (reads_credential_word(word)) return true;
    if (word == "sudo") sudo = true;
    if (sudo && (word == "-S" || word == "--stdin")) return true;
  }
  return false;
}

// The end of the pipeline that goes on at `from`: the line's end, or a ";", "&&" or "||".
size_t pipeline_end(std::string_view t, size_t from, size_t line_end) {
  size_t k = from;
  while (k < line_end && k - from < MAX_READ) {
    if (t[k] == ';' || (t[k] == '&' && k + 1 < line_end && t[k + 1] == '&') ||
        (t[k] == '|' && k + 1 < line_end && t[k + 1] == '|'))
      break;
    ++k;
  }
  return k;
}

// Where the command that `at` stands in begins: after the last separator before it on its line.
size_t command_start(std::string_view t, size_t line_begin, size_t at) {
  size_t k = at;
  while (k > line_begin && at - k < MAX_READ && t[k - 1] != '|' && t[k - 1] != ';' && t[k - 1] != '&' &&
         t[k - 1] != '(' && t[k - 1] != '`')
    --k;
  return k;
}

// A value as echo or printf writes it, without the line break it ends with ("PW\n").
std::string_view written(std::string_view v, size_t& cut) {
  cut = 0;
  for (std::string_view end : {"\\r\\n", "\\n", "\\r"})
    if (v.size() > end.size() && v.ends_with(end)) {
      cut = end.size();
      break;
    }
  return v.substr(0, v.size() - cut);
}

// "echo [-n|-e] VALUE |" or "printf [FORMAT] VALUE |" from the word at `at`: the value and the pipe after
// it, or none.
Word echoed_value(std::string_view t, size_t at, const Line& line, size_t& pipe) {
  const Word command = shell_word(t, at, line.end);
  if (!command.ok || command.quote) return {};
  const std::string_view name = command.text(t);
  const bool printf = name == "printf";
  if (!printf && name != "echo") return {};
  Word value;
  size_t p = command.after;
  for (int words = 0; words < 3; ++words) {
    const Word w = shell_word(t, p, line.end);
    if (!w.ok) return {};
    p = w.after;
    const std::string_view word = w.text(t);
    if (!printf && w.quote == '\0' && (word == "-n" || word == "-e" || word == "-ne" || word == "-en"))
      continue;
    if (printf && words == 0 && word.find('%') != npos) continue;  // the format of the value after it
    value = w;
    break;
  }
  if (!value.ok) return {};
  while (p < line.end && is_space(t[p])) ++p;
  if (p >= line.end || t[p] != '|' || (p + 1 < line.end && t[p + 1] == '|')) return {};
  pipe = p;
  return value;
}

// A credential as a value in the input of a command: one word with a credential's shape.
void add_input(Scan& s, const Word& value) {
  const std::string_view t = s.text;
  size_t cut = 0;
  const std::string_view v = written(value.text(t), cut);
  if (credential_shape(v)) add(s, value.begin, value.end - cut, "password");
}

// A line of a client's session in a here-document: "user NAME PASSWORD", "login NAME PASSWORD", "pass
// PASSWORD", as ftp, lftp and mail clients read them.
void session_line(Scan& s, std::string_view t, size_t b, size_t e) {
  Word words[4];
  size_t count = 0;
  for (size_t p = b; p < e && count < 4;) {
    const Word w = shell_word(t, p, e);
    if (!w.ok) return;
    words[count++] = w;
    p = w.after;
    while (p < e && is_space(t[p])) ++p;
    if (p >= e) break;
  }
  if (count < 2) return;
  const std::string_view first = words[0].text(t);
  const Word& last = words[count - 1];
  const bool user = count == 3 && one_of(first, {"user", "login"});
  const bool pass = count == 2 && one_of(first, {"pass", "password"});
  if ((user || pass) && password_shape(last.text(t))) add(s, last.begin, last.end, "password");
}

constexpr size_t MAX_BODY_LINES = 64;
constexpr size_t MAX_BODY = 16384;

// A here-document's body after the line that opens it at `line_end`, up to the line `delimiter`: its first
// line when the command reads a credential, and a client's session lines.
void here_document(Scan& s, size_t line_end, std::string_view delimiter, bool tabs, bool reader) {
  const std::string_view t = s.text;
  size_t p = line_end;
  int answers = 0;
  for (size_t lines = 0; lines < MAX_BODY_LINES && p < t.size() && p - line_end < MAX_BODY; ++lines) {
    const size_t b = p + 1;
    if (b > t.size()) break;
    size_t e = t.find('\n', b);
    if (e == npos) e = t.size();
    p = e;
    size_t lb = b, le = e;
    if (le > lb && t[le - 1] == '\r') --le;
    while (lb < le && (t[lb] == '\t' || (!tabs && t[lb] == ' '))) ++lb;
    const std::string_view body = t.substr(lb, le - lb);
    if (body == delimiter) break;
    while (lb < le && is_space(t[lb])) ++lb;
    while (le > lb && is_space(t[le - 1])) --le;
    if (lb == le) continue;
    // What a command that reads a credential reads first: the password, and again to confirm it.
    if (reader && answers < 2) {
      const Word w = shell_word(t, lb, le);
      if (w.ok && w.after == le) add_input(s, w);
    }
    ++answers;
    session_line(s, t, lb, le);
  }
  s.heredoc_done = std::max(s.heredoc_done, p);
}

}  // namespace

void piped_credential(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  if (hit > 0 && (is_name_char(t[hit - 1]) || t[hit - 1] == '/')) return;
  const Line line = line_of(s, hit);
  size_t pipe = 0;
  const Word value = echoed_value(t, hit, line, pipe);
  if (!value.ok) return;
  if (reads_credential(t, pipe + 1, pipeline_end(t, pipe + 1, line.end)) && in_command(s, value.begin))
    add_input(s, value);
}

void fed_credential(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  const size_t n = t.size();
  if (hit > 0 && t[hit - 1] == '<') return;
  if (hit < s.heredoc_done || hit + 2 >= n) return;
  const Line line = line_of(s, hit);
  if (t[hit + 2] == '<') {
    // A here-string: cmd <<< 'VALUE'
    const Word value = shell_word(t, hit + 3, line.end);
    size_t cut = 0;
    if (!value.ok || !credential_shape(written(value.text(t), cut))) return;
    const size_t end = pipeline_end(t, value.after, line.end);
    if (in_command(s, hit) && (reads_credential(t, command_start(t, line.begin, hit), hit) ||
                               reads_credential(t, value.after, end)))
      add_input(s, value);
    return;
  }
  // A here-document: cmd <<EOF, <<-EOF, <<'EOF', <<"EOF" (C++'s "a << b" has a space after the operator).
  size_t p = hit + 2;
  const bool tabs = p < n && t[p] == '-';
  if (tabs) ++p;
  const char quote = p < n && (t[p] == '\'' || t[p] == '"') ? t[p] : '\0';
  if (quote) ++p;
  size_t d = p;
  while (d < line.end && is_word(t[d]) && d - p < 32) ++d;
  if (d == p || !is_alpha(t[p]) || (quote && (d >= line.end || t[d] != quote))) return;
  const std::string_view delimiter = t.substr(p, d - p);
  if (!in_command(s, hit)) return;
  const bool reader =
      reads_credential(t, command_start(t, line.begin, hit), hit) || reads_credential(t, d, line.end);
  here_document(s, line.end, delimiter, tabs, reader);
}

void expect_send(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  const Line line = line_of(s, hit);
  size_t k = hit;
  while (k > line.begin && is_space(t[k - 1])) --k;
  if (k > line.begin && t[k - 1] != '{' && t[k - 1] != ';') return;
  size_t p = hit + 4;
  while (p < line.end && is_space(t[p])) ++p;
  if (p >= line.end || t[p] != '"') return;
  const Word value = shell_word(t, p, line.end);
  if (!value.ok) return;
  // The prompt it answers: on its line before it or on one of the two lines above.
  size_t from = line.begin;
  for (int lines = 0; lines < 2 && from > 0 && line.begin - from < MAX_READ; ++lines) {
    const size_t above = from - 1;
    size_t b = above;
    while (b > 0 && t[b - 1] != '\n' && above - b < MAX_READ) --b;
    from = b;
  }
  const std::string_view before = t.substr(from, hit - from);
  bool expects = false;
  for (size_t at = before.find("expect"); at != npos; at = before.find("expect", at + 1)) {
    const std::string_view rest = before.substr(at, std::min<size_t>(before.size() - at, 96));
    for (std::string_view prompt : {"assword", "assphrase", "ASSWORD", "oken", "ecret", "PIN"})
      if (rest.find(prompt) != npos) expects = true;
  }
  if (!expects) return;
  size_t cut = 0;
  const std::string_view v = written(value.text(t), cut);
  if (v.size() < 4 || v.find(' ') != npos || never_a_value(v)) return;
  add(s, value.begin, value.end - cut, "password");
}

}  // namespace mnemix::redaction
