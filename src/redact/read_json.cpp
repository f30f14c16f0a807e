// JSON: a member whose name is quoted, and the entries of settings lists that give a name and its value under
// keys of their own ("- name: DB_PASSWORD" over "value: ...", {"name": "API_TOKEN", "value": "..."},
// {"Key": ..., "Value": ...}, variable "db_password" { default = "..." }).
#include <algorithm>

#include "redact/readers.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {
namespace {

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
  if (op) return one_of(key, kNamingKeys) || iequals(key, "OptionName");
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
    const bool naming = one_of(word, kNamingKeys);
    const bool giving = one_of(word, kGivingKeys);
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
    // The value is read no further than it goes: entries side by side on one long line each read their own.
    if (p < n && is_quote(t[p]) && t[p] != '`') {
      quote = t[p];
      vb = p + 1;
      for (ve = vb; ve < n && !is_eol(t[ve]) && ve - vb < 4096; ++ve) {
        if (t[ve] == '\\')
          ++ve;
        else if (t[ve] == quote)
          return true;
      }
      return false;
    }
    quote = '\0';
    vb = p;
    ve = p;
    while (ve < n && !is_space(t[ve]) && !is_eol(t[ve]) && t[ve] != ',' && t[ve] != '}' && t[ve] != ']' &&
           t[ve] != ';')
      ++ve;
    return ve > vb;
  }
  return false;
}

}  // namespace

// A bare value of a member with a quoted name is JavaScript's more often than JSON's, which has none but
// numbers and literals: it goes as code's does.
void json_value(Scan& s, const Binding& bind, const Bare& v) {
  code_value(s, bind, v);
}

void entry_value(Scan& s, const Binding& bind) {
  const std::string_view t = s.text;
  const Line line = line_of(s, bind.b);
  size_t vb = 0, ve = 0;
  char quote = '\0';
  bool yaml = false;
  if (!named_by_key(t, line, bind.b) || !paired_value(t, bind.e, vb, ve, quote, yaml)) return;
  std::string_view v = t.substr(vb, ve - vb);
  s.names_done = std::max(s.names_done, ve);
  // Unquoted in code, an identifier is a variable; as a YAML entry's value, a word is the value.
  if (short_number(v) || (!quote && (never_a_value(v) || (!yaml && is_code_name(v)) || is_path(v))) ||
      !quoted_secret(v, bind.strength, Syntax::kYaml, quote ? quote : '"'))
    return;
  add(s, vb, ve, "secret");
}

}  // namespace mnemix::redaction
