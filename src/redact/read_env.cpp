// Environment and .env lines, INI and TOML: after such a name a one-word value is a value whatever it looks
// like, except where a spaced "=" without a "[section]" before it reads as Python's assignment.
#include <algorithm>

#include "redact/readers.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {

void env_value(Scan& s, const Binding& bind, const Bare& v) {
  const std::string_view t = s.text;
  const std::string_view value = t.substr(v.begin, v.end - v.begin);
  // Without a "[section]" before it the line may be code: "token = tok", "password = PasswordField". An
  // environment-style name (DB_PASSWORD = ...) is a .env line unless the value is another constant. A
  // passphrase of words joined by "_" (three or more, or with a digit: "correct_horse_battery") or a
  // camelCase one that ends the line ("purpleMonkeyDishwasher") is a value: of 23 million lines of
  // third-party code and text none gives a secret's name such a variable, while one word alone
  // ("password = record") or two joined ("token = value_str") is how code reads there.
  if (bind.syntax == Syntax::kIni && !after_ini_section(s, bind.b)) {
    const bool constant = is_code_name(value) &&
                          !all_of(value, [](char ch) { return is_lower(ch) || is_digit(ch) || ch == '_'; });
    const bool passphrase =
        snake_passphrase(value) || (camel_identifier(value) && line_ends_at(t, bind.line, v.end));
    // A bare upper-case word ("PASS = ignore", "TOKEN = tokenize") is a constant of code given a function
    // or another name, where a .env line names its secret for what it unlocks (DB_PASSWORD).
    const bool bare_constant = all_of(bind.name, is_upper) && all_of(value, is_lower);
    if (bind.upper ? constant || bare_constant
                   : ((is_code_name(value) && !passphrase) || is_word_or_type_name(value)))
      return;
  }
  s.names_done = std::max(s.names_done, v.end);
  add(s, v.begin, v.end, "secret");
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
  if (one_of(words[0], kDeclaringCommands)) return first;
  if (words[0] == "set") return first || (count > 1 && one_of(words[1], {"config", "configure"}));
  if (words[0] == "config") return count > 1 && words[1] == "git";
  return false;
}

}  // namespace mnemix::redaction
