// XML and HTML settings: an element's text, the value beside a naming attribute, a plist's string. Every
// loop here moves forward through the text or is bounded, so a text costs time in step with its length.
#include <cstring>

#include "redact/readers.hpp"

namespace mnemix::redaction {
namespace {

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

}  // namespace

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

}  // namespace mnemix::redaction
