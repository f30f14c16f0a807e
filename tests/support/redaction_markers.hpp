#pragma once
// Reads what the redactor made of a text: where each marker stands, which characters of the original it
// replaced, and whether the markers are whole. A marker is "[REDACTED:<kind>#<8 lowercase hex>]", never holds
// another, and the text around the markers is the original's text, in order, with nothing else lost.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mnemix::testing {

struct ReplacedSpan {
  size_t begin = 0, end = 0;  // the characters of the input that the marker stands for
  std::string kind;
};

struct MarkerReading {
  std::vector<ReplacedSpan> spans;
  std::vector<std::string> problems;  // empty when every marker is whole and the rest is the input's text
};

// The markers `output` holds that `input` did not, and the input's characters each replaced.
MarkerReading read_markers(std::string_view input, std::string_view output);

// What a secret's redaction must also be: every occurrence of each secret inside one marker, a marker of
// `kind` when one is given, markers that took little beyond the secret (quotes and separators, no word of
// three letters or digits), and each text of `keep` still there. A secret still in the output is a miss,
// which the caller counts; it is no marker problem. Empty when all holds.
struct SecretExpectation {
  std::vector<std::string> secrets;
  std::vector<std::string> keep;
  std::string kind;
};
std::vector<std::string> secret_marker_problems(std::string_view input, std::string_view output,
                                                const SecretExpectation& expected);

}  // namespace mnemix::testing
