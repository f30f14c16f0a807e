// Code and prose: outside configuration lines a name's value is a secret only when it cannot be code's (an
// identifier, a member path, a call, a word of prose); prose gives a password after "password is".
#include <algorithm>

#include "redact/readers.hpp"

namespace mnemix::redaction {

namespace {

// The keyword of a condition or a loop after a value: "if token=_ID then", "while (token=_COMMA) and ...".
bool followed_by_keyword(std::string_view t, size_t at) {
  size_t k = at;
  while (k < t.size() && (t[k] == ' ' || t[k] == ')') && k - at < 8) ++k;
  if (k == at || k >= t.size()) return false;
  size_t e = k;
  while (e < t.size() && is_lower(t[e]) && e - k < 5) ++e;
  return (e == t.size() || !is_alnum(t[e])) && one_of(t.substr(k, e - k), {"then", "do", "and", "or", "of"});
}

}  // namespace

void code_value(Scan& s, const Binding& bind, const Bare& v) {
  const std::string_view value = s.text.substr(v.begin, v.end - v.begin);
  if (is_code_name(value) || value.size() < 4) return;
  // A statement's or a condition's identifier: "optoken:=_OP_NOT;", "If (Ftoken=AValue) then".
  if (code_identifier(value) &&
      (v.next == ';' || v.next == ')' || v.next == ',' || followed_by_keyword(s.text, v.end)))
    return;
  // A word, or words joined by '-' ("Short-lived"), outside an assignment: prose.
  if ((bind.op != Op::kEq || bind.spaced_before || bind.spaced_after) &&
      (all_of(value, is_alpha) || (is_alpha(value.front()) && is_alpha(value.back()) &&
                                   all_of(value, [](char c) { return is_alpha(c) || c == '-'; }))))
    return;
  s.names_done = std::max(s.names_done, v.end);
  add(s, v.begin, v.end, "secret");
}

// "the staging password is ...", "user admin, password ...": only a run with a credential's mix of
// characters counts.
void prose_value(Scan& s, const Binding& bind) {
  const std::string_view t = s.text;
  const size_t n = t.size();
  size_t p = bind.p;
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
  // Right after the word, without "is": only a word of digits and letters of both cases, or a generator's
  // string in one case ("NR53LBR6CU3X8286", "3q8f7u1gwbnugp56") that is no digest's hex.
  if (bare && !(any_of(v, is_digit) && any_of(v, is_upper) && any_of(v, is_lower)) &&
      !(random_shaped(v) && !all_of(v, is_hex)))
    return;
  add(s, p, end, "secret");
}

}  // namespace mnemix::redaction
