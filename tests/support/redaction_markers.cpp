#include "support/redaction_markers.hpp"

#include <algorithm>
#include <cctype>

namespace mnemix::testing {
namespace {

constexpr std::string_view OPEN = "[REDACTED";

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool kind_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// The length of the whole marker at the start of `s`, or 0.
size_t whole_marker(std::string_view s, std::string* kind) {
  constexpr std::string_view head = "[REDACTED:";
  if (!s.starts_with(head)) return 0;
  size_t i = head.size();
  while (i < s.size() && i - head.size() <= 40 && kind_char(s[i])) ++i;
  if (i == head.size() || i >= s.size() || s[i] != '#') return 0;
  const size_t kind_end = i++;
  for (int n = 0; n < 8; ++n, ++i)
    if (i >= s.size() || !hex_digit(s[i])) return 0;
  if (i >= s.size() || s[i] != ']') return 0;
  *kind = std::string(s.substr(head.size(), kind_end - head.size()));
  return i + 1;
}

std::string shown(std::string_view s, size_t at, size_t width = 60) {
  const size_t from = at > width / 2 ? at - width / 2 : 0;
  std::string out(s.substr(from, width));
  std::replace(out.begin(), out.end(), '\n', '|');
  return "'" + out + "'";
}

}  // namespace

MarkerReading read_markers(std::string_view input, std::string_view output) {
  MarkerReading reading;
  // The output cut into the texts between whole markers.
  std::vector<std::string_view> texts;
  std::vector<std::string> kinds;
  std::vector<std::string_view> markers;
  size_t text_begin = 0;
  for (size_t at = output.find(OPEN); at != std::string_view::npos; at = output.find(OPEN, at + 1)) {
    std::string kind;
    const size_t length = whole_marker(output.substr(at), &kind);
    if (length == 0) {
      if (input.find(output.substr(at, 60)) == std::string_view::npos)
        reading.problems.push_back("a marker that is not whole: " + shown(output, at));
      continue;
    }
    texts.push_back(output.substr(text_begin, at - text_begin));
    kinds.push_back(kind);
    markers.push_back(output.substr(at, length));
    text_begin = at + length;
    at = text_begin - 1;
  }
  texts.push_back(output.substr(text_begin));
  if (kinds.empty()) {
    if (input != output) reading.problems.push_back("the text changed with no marker in it");
    return reading;
  }
  // Each text in its place in the input, each marker for at least one character: the first text begins the
  // input, the last ends it, and the ones between are taken at their first place after the one before.
  const std::string_view first = texts.front(), last = texts.back();
  if (!input.starts_with(first) || !input.ends_with(last) || first.size() + last.size() >= input.size()) {
    reading.problems.push_back("the text around the markers is not the input's: " + shown(output, 0));
    return reading;
  }
  size_t at = first.size();
  const size_t last_begin = input.size() - last.size();
  for (size_t i = 1; i < texts.size(); ++i) {
    const size_t found = i + 1 == texts.size() ? last_begin : input.find(texts[i], at + 1);
    if (found == std::string_view::npos || found > last_begin || found <= at) {
      reading.problems.push_back("the text around the markers is not the input's: " +
                                 shown(std::string(texts[i]), 0));
      reading.spans.clear();
      return reading;
    }
    // A marker the input held already is its own text.
    if (input.substr(at, found - at) != markers[i - 1]) reading.spans.push_back({at, found, kinds[i - 1]});
    at = found + texts[i].size();
  }
  return reading;
}

std::vector<std::string> secret_marker_problems(std::string_view input, std::string_view output,
                                                const SecretExpectation& expected) {
  MarkerReading reading = read_markers(input, output);
  std::vector<std::string> problems = std::move(reading.problems);
  // The characters of the input that belong to a secret.
  std::vector<bool> secret(input.size(), false);
  for (const auto& s : expected.secrets) {
    if (s.empty() || output.find(s) != std::string_view::npos) continue;  // a miss, not a marker's fault
    for (size_t at = input.find(s); at != std::string_view::npos; at = input.find(s, at + 1)) {
      std::fill(secret.begin() + at, secret.begin() + at + s.size(), true);
      const auto span = std::find_if(reading.spans.begin(), reading.spans.end(), [&](const ReplacedSpan& r) {
        return r.begin <= at && at + s.size() <= r.end;
      });
      if (span == reading.spans.end()) {
        if (problems.empty())
          problems.push_back("the secret " + shown(input, at) + " is not inside one marker");
      } else if (!expected.kind.empty() && span->kind != expected.kind) {
        problems.push_back("the secret's marker names '" + span->kind + "', not '" + expected.kind + "'");
      }
    }
  }
  for (const auto& span : reading.spans) {
    size_t run = 0;
    for (size_t i = span.begin; i < span.end; ++i) {
      run = !secret[i] && word_char(input[i]) ? run + 1 : 0;
      if (run == 3) {
        problems.push_back("a marker took more than the secret: " +
                           shown(input.substr(span.begin, span.end - span.begin), 0, 80));
        break;
      }
    }
  }
  for (const auto& k : expected.keep)
    if (output.find(k) == std::string_view::npos) problems.push_back("lost '" + k + "'");
  return problems;
}

}  // namespace mnemix::testing
