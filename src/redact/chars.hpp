#pragma once
// Bytes and words as the redactor's readers test them: ASCII classes, comparisons without case, and tests of
// every character of a text. Internal to the redactor.
#include <initializer_list>
#include <span>
#include <string_view>

namespace mnemix::redaction {

inline bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
inline bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool is_alpha(char c) {
  return is_upper(c) || is_lower(c);
}
inline bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}
inline bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_space(char c) {
  return c == ' ' || c == '\t';
}
inline bool is_eol(char c) {
  return c == '\n' || c == '\r';
}
inline bool is_quote(char c) {
  return c == '"' || c == '\'' || c == '`';
}
// ASCII letters, digits and '_' (the scans ask it of every byte they step over).
inline bool is_word(char c) {
  return is_alnum(c) || c == '_';
}
inline bool is_name_char(char c) {
  return is_word(c) || c == '-' || c == '.';
}
inline char lower(char c) {
  return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

inline bool istarts(std::string_view a, std::string_view prefix) {
  return a.size() >= prefix.size() && iequals(a.substr(0, prefix.size()), prefix);
}

inline bool iends(std::string_view a, std::string_view suffix) {
  return a.size() >= suffix.size() && iequals(a.substr(a.size() - suffix.size()), suffix);
}

// The length of the longest word of a list: a longer text is none of them.
constexpr size_t longest(std::span<const std::string_view> list) {
  size_t n = 0;
  for (std::string_view w : list) n = w.size() > n ? w.size() : n;
  return n;
}

inline bool one_of(std::string_view v, std::span<const std::string_view> list) {
  for (std::string_view w : list)
    if (iequals(v, w)) return true;
  return false;
}
inline bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return one_of(v, std::span<const std::string_view>(list.begin(), list.size()));
}

inline bool all_of(std::string_view v, bool (*pred)(char)) {
  for (char c : v)
    if (!pred(c)) return false;
  return !v.empty();
}

inline bool any_of(std::string_view v, bool (*pred)(char)) {
  for (char c : v)
    if (pred(c)) return true;
  return false;
}

}  // namespace mnemix::redaction
