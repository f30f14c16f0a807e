// Values with no operator between them and a secret's name: a table's cell beside or under the name
// ("| DB_PASSWORD | ... |", a column headed "password"), output aligned in columns ("NAME  USER  PASSWORD"
// over its rows, "api_key     ..."), and configuration written as a name, white space and the value
// ("AuthLDAPBindPassword ...", "auth_pass ...", "username admin password 0 ..."). Only a value that stands
// alone where the layout puts it and has a credential's mix of characters counts; the rows under a header are
// read once for each column a secret's name heads, and no further than the table goes.
#include <algorithm>
#include <cstring>

#include "redact/readers.hpp"
#include "redact/scanner.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {

bool next_line(std::string_view t, size_t end, Line& out) {
  const size_t brk = line_break_at(t, end);
  if (!brk) return false;
  const size_t from = end + brk;
  const size_t reach = std::min<size_t>(t.size() - from, 4096);
  const void* nl = memchr(t.data() + from, '\n', reach);
  if (!nl && reach < t.size() - from) return false;  // longer than any line a reader takes
  size_t e = nl ? static_cast<const char*>(nl) - t.data() : t.size();
  if (e > from && t[e - 1] == '\r') --e;
  out = {from, e};
  return true;
}

namespace {

constexpr size_t kMaxRows = 64;

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return v;
}

// The cell `index` of a table's row, counted from 0, as [b, e) without its padding: cells that "|" divides,
// with or without a "|" at the row's ends ("| a | b |", psql's " a | b").
bool cell_of(std::string_view t, const Line& row, size_t index, size_t& b, size_t& e) {
  size_t i = row.begin;
  while (i < row.end && is_space(t[i])) ++i;
  if (i < row.end && t[i] == '|') ++i;
  for (size_t cell = 0; i <= row.end; ++cell) {
    const size_t from = i;
    while (i < row.end && t[i] != '|') ++i;
    if (cell == index) {
      b = from;
      e = i;
      while (b < e && is_space(t[b])) ++b;
      while (e > b && is_space(t[e - 1])) --e;
      return i < row.end || from > row.begin;
    }
    if (i >= row.end) return false;
    ++i;
  }
  return false;
}

// A table's separator row or border: "|---|:---:|", "+-----+------+", psql's "------+------".
bool separator_row(std::string_view row) {
  row = trimmed(row);
  return row.size() >= 3 &&
         all_of(
             row,
             [](char c) { return c == '|' || c == '+' || c == '-' || c == ':' || c == ' ' || c == '='; }) &&
         row.find("---") != npos;
}

void take_if_credential(Scan& s, size_t b, size_t e) {
  if (e - b >= 2 && is_quote(s.text[b]) && s.text[e - 1] == s.text[b]) ++b, --e;
  if (lone_credential(s.text.substr(b, e - b))) add(s, b, e, "secret");
}

// A name that fills a cell of a table whose cells "|" divides: the cell after it, or the cells under it when
// the row is the table's header (a separator row under it; borders between the rows are passed over).
bool table_cell(Scan& s, const Binding& bind) {
  const std::string_view t = s.text;
  const Line line = line_of(s, bind.b);
  size_t before = bind.b, after = bind.e;
  if (before > line.begin && t[before - 1] == '`' && after < line.end && t[after] == '`') --before, ++after;
  while (before > line.begin && is_space(t[before - 1])) --before;
  while (after < line.end && is_space(t[after])) ++after;
  const bool pipe_before = before > line.begin && t[before - 1] == '|';
  const bool pipe_after = after < line.end && t[after] == '|';
  // A cell between pipes, or at a row's end beside one (" username | password").
  if (!(pipe_before && (pipe_after || after == line.end)) && !(before == line.begin && pipe_after))
    return false;
  size_t first = line.begin;
  while (first < line.end && is_space(t[first])) ++first;
  size_t index = 0;
  for (size_t k = first + (t[first] == '|' ? 1 : 0); k < before; ++k) index += t[k] == '|';
  Line row{0, 0};
  if (next_line(s.text, line.end, row) && separator_row(t.substr(row.begin, row.end - row.begin))) {
    for (size_t rows = 0; rows < kMaxRows && next_line(s.text, row.end, row); ++rows) {
      if (separator_row(t.substr(row.begin, row.end - row.begin))) continue;
      size_t b = 0, e = 0;
      if (t.substr(row.begin, row.end - row.begin).find('|') == npos || !cell_of(t, row, index, b, e)) break;
      take_if_credential(s, b, e);
    }
    s.names_done = std::max(s.names_done, bind.e);
    return true;
  }
  if (!pipe_after) return false;
  size_t b = 0, e = 0;
  if (cell_of(t, line, index + 1, b, e)) take_if_credential(s, b, e);
  s.names_done = std::max(s.names_done, bind.e);
  return true;
}

// A header of output aligned in columns, upper-case words apart ("NAME      USER     PASSWORD"): under it,
// the word that starts where the name's column starts, on each row up to a blank line.
bool aligned_column(Scan& s, const Binding& bind) {
  const std::string_view t = s.text;
  const Line line = line_of(s, bind.b);
  if (!all_of(bind.full, [](char c) { return is_upper(c) || is_digit(c) || c == '_'; })) return false;
  if (bind.b - line.begin > 256 || line.end - line.begin > 512) return false;
  size_t words = 0;
  for (size_t k = line.begin; k < line.end;) {
    while (k < line.end && is_space(t[k])) ++k;
    if (k == line.end) break;
    const size_t w = k;
    while (k < line.end && !is_space(t[k])) ++k;
    if (!all_of(t.substr(w, k - w),
                [](char c) { return is_upper(c) || is_digit(c) || c == '_' || c == '-'; }))
      return false;
    ++words;
  }
  if (words < 2) return false;
  const size_t column = bind.b - line.begin;
  Line row{0, 0};
  size_t end = line.end;
  for (size_t rows = 0; rows < kMaxRows && next_line(s.text, end, row) && row.end > row.begin; ++rows) {
    end = row.end;
    const size_t at = row.begin + column;
    if (at >= row.end || is_space(t[at]) || (column > 0 && !is_space(t[at - 1]))) continue;
    size_t e = at;
    while (e < row.end && !is_space(t[e])) ++e;
    take_if_credential(s, at, e);
  }
  s.names_done = std::max(s.names_done, bind.e);
  return true;
}

// A header that names a file's fields, white space apart, often as a comment ("# client server secret IP
// addresses" over chap-secrets' lines): under it, the field that the name heads on each line, comments passed
// over, up to a blank line after the first.
bool field_header(Scan& s, const Binding& bind) {
  const std::string_view t = s.text;
  const Line line = line_of(s, bind.b);
  if (line.end - line.begin > 256) return false;
  size_t k = line.begin;
  while (k < line.end && is_space(t[k])) ++k;
  const bool comment = k < line.end && t[k] == '#';
  if (comment) ++k;
  size_t words = 0, index = npos;
  while (k < line.end) {
    while (k < line.end && is_space(t[k])) ++k;
    if (k == line.end) break;
    const size_t w = k;
    while (k < line.end && !is_space(t[k])) ++k;
    const std::string_view word = t.substr(w, k - w);
    // A field's name, or an optional one in brackets ("server[:port]", "[timeout]").
    if (!is_alpha(word[0]) && word[0] != '[') return false;
    if (!all_of(
            word,
            [](char c) { return is_alnum(c) || c == '-' || c == '_' || c == '[' || c == ']' || c == ':'; }) ||
        one_of(word, kProseWords))
      return false;
    if (w == bind.b) index = words;
    ++words;
  }
  // Two words name fields only in a comment: "# user password".
  if (index == npos || words < (comment ? 2 : 3)) return false;
  Line row{0, 0};
  size_t end = line.end;
  bool rows_seen = false;
  for (size_t rows = 0; rows < kMaxRows && next_line(t, end, row); ++rows) {
    end = row.end;
    size_t i = row.begin;
    while (i < row.end && is_space(t[i])) ++i;
    if (i == row.end && rows_seen) break;
    if (i == row.end || t[i] == '#') continue;
    rows_seen = true;
    size_t field = 0, fb = npos, fe = npos;
    while (i < row.end) {
      const size_t w = i;
      if (is_quote(t[i])) {
        const size_t close = t.find(t[i], i + 1);
        i = close == npos || close >= row.end ? row.end : close + 1;
      } else {
        while (i < row.end && !is_space(t[i])) ++i;
      }
      if (field++ == index) fb = w, fe = i;
      while (i < row.end && is_space(t[i])) ++i;
    }
    if (fb == npos || field > words + 2) break;  // no row of these fields
    take_if_credential(s, fb, fe);
  }
  s.names_done = std::max(s.names_done, bind.e);
  return true;
}

// The words before `at` on its line are configuration's: lower-case keywords, names, numbers and addresses
// apart ("username admin privilege 15"), none of a sentence's words, capitals or punctuation.
bool config_words_before(std::string_view t, const Line& line, size_t at) {
  if (at - line.begin > 160) return false;
  for (size_t k = line.begin; k < at;) {
    while (k < at && is_space(t[k])) ++k;
    const size_t w = k;
    while (k < at && !is_space(t[k])) ++k;
    const std::string_view word = t.substr(w, k - w);
    if (word.empty()) break;
    if (one_of(word, kProseWords)) return false;
    for (char c : word)
      if (is_upper(c) || !(is_name_char(c) || c == ':' || c == '/' || c == '@' || c == '*')) return false;
  }
  return true;
}

// What a configuration line may hold after its value: more keywords, flags and addresses ("snmp-server
// community <value> RO 10", "crypto isakmp key <value> address 10.0.0.1"), or a comment, and no prose.
bool config_words_after(std::string_view t, size_t from, size_t end) {
  size_t words = 0;
  for (size_t k = from; k < end;) {
    while (k < end && is_space(t[k])) ++k;
    if (k == end || t[k] == '#') break;
    const size_t w = k;
    while (k < end && !is_space(t[k])) ++k;
    const std::string_view word = t.substr(w, k - w);
    // A block that the line opens, as Junos writes one ("community <value> {").
    if (word == "{" && k == end) break;
    if (++words > 6 || word.size() > 64 || one_of(word, kProseWords)) return false;
    for (char c : word)
      if (!(is_name_char(c) || c == ':' || c == '/' || c == '@' || c == '*' || c == '+' || c == '~'))
        return false;
  }
  return true;
}

// The fields of a line of comma-separated values, a field in double quotes holding commas and doubled
// quotes: their bounds, at most `max`; 0 when the line is longer than 4 KiB or has more fields.
size_t csv_fields(std::string_view t, const Line& line, size_t* begin, size_t* end, size_t max) {
  if (line.end - line.begin > 4096) return 0;
  size_t count = 0, i = line.begin;
  while (true) {
    if (count == max) return 0;
    size_t b = i, e = i;
    if (i < line.end && t[i] == '"') {
      b = ++i;
      while (i < line.end && !(t[i] == '"' && (i + 1 == line.end || t[i + 1] != '"')))
        i += t[i] == '"' ? 2 : 1;
      e = std::min(i, line.end);
      if (i < line.end) ++i;
    } else {
      while (i < line.end && t[i] != ',') ++i;
      e = i;
    }
    begin[count] = b;
    end[count++] = e;
    if (i >= line.end || t[i] != ',') return i >= line.end ? count : 0;
    ++i;
  }
}

}  // namespace

bool csv_column(Scan& s, const Binding& bind) {
  const std::string_view t = s.text;
  if (bind.strength != Strength::kSecret) return false;
  size_t after = bind.e < t.size() && t[bind.e] == '"' ? bind.e + 1 : bind.e;
  if (after < t.size() && t[after] == '\r') ++after;
  const bool last = after == t.size() || t[after] == '\n';
  if (!(last || t[after] == ',') ||
      !(bind.b == 0 || t[bind.b - 1] == ',' || t[bind.b - 1] == '"' || t[bind.b - 1] == '\n'))
    return false;
  // A header of field names and nothing else ("name,url,username,password" of a browser's export).
  const Line line = line_of(s, bind.b);
  constexpr size_t kMaxFields = 32;
  size_t hb[kMaxFields], he[kMaxFields];
  const size_t fields = csv_fields(t, line, hb, he, kMaxFields);
  if (fields < 2) return false;
  size_t index = kMaxFields;
  for (size_t f = 0; f < fields; ++f) {
    const std::string_view name = t.substr(hb[f], he[f] - hb[f]);
    if (name.empty() || name.size() > 32 || !is_alpha(name[0]) ||
        !all_of(name, [](char c) { return is_alnum(c) || c == '_' || c == '-' || c == ' '; }))
      return false;
    if (hb[f] <= bind.b && bind.e <= he[f]) index = f;
  }
  if (index == kMaxFields) return false;
  Line row{0, 0};
  size_t rb[kMaxFields], re[kMaxFields];
  for (size_t rows = 0, at = line.end; rows < kMaxRows && next_line(t, at, row) && row.end > row.begin;
       ++rows) {
    at = row.end;
    if (csv_fields(t, row, rb, re, kMaxFields) != fields) break;
    take_if_credential(s, rb[index], re[index]);
  }
  s.names_done = std::max(s.names_done, line.end);
  return true;
}

bool spaced_value(Scan& s, const Binding& bind) {
  const std::string_view t = s.text;
  if (bind.option || bind.key_quoted || bind.dashes > 0 || bind.dollar) return false;
  const Strength strength = bind.strength;
  if (strength != Strength::kSecret && strength != Strength::kAuth && strength != Strength::kRandom)
    return false;
  if (strength == Strength::kSecret &&
      (table_cell(s, bind) || aligned_column(s, bind) || field_header(s, bind)))
    return true;
  const Line line = line_of(s, bind.b);
  if (bind.b > line.begin && !is_space(t[bind.b - 1])) return false;
  const bool first = at_line_start(t, line, bind.b);
  if (!first && !config_words_before(t, line, bind.b)) return false;
  size_t p = bind.e;
  while (p < line.end && is_space(t[p])) ++p;
  if (p == bind.e) return false;
  // How the value is written, between the keyword and the value: Cisco's "password 0 <value>", "key 7
  // <value>", "authentication-key 1 md5 <value>", "wpa-psk ascii 0 <value>".
  bool encoded = false;
  for (size_t words = 0; words < 2; ++words) {
    size_t w = p;
    while (w < line.end && !is_space(t[w])) ++w;
    const std::string_view word = t.substr(p, w - p);
    if (w == line.end || !(short_number(word) || one_of(word, kValueEncodings))) break;
    encoded = true;
    p = w;
    while (p < line.end && is_space(t[p])) ++p;
  }
  size_t e = p;
  while (e < line.end && !is_space(t[e])) ++e;
  if (e == p || !config_words_after(t, e, line.end)) return false;
  if (e - p > 2 && t[e - 1] == ';' && is_quote(t[p]) && t[e - 2] == t[p]) --e;  // Junos: key "...";
  s.names_done = std::max(s.names_done, e);
  // A bare "key" names keys of every kind: alone at a line's start only a random string is one, after a
  // configuration's keywords or an encoding any credential ("tacacs-server host 10.0.0.20 key <value>").
  if (strength == Strength::kRandom && first && !encoded) {
    if (random_shaped(t.substr(p, e - p)) && lone_credential(t.substr(p, e - p))) add(s, p, e, "secret");
    return true;
  }
  take_if_credential(s, p, e);
  return true;
}

}  // namespace mnemix::redaction
