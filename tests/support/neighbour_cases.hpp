#pragma once
// Ordinary settings written right under a secret line, in the syntax of that line: the cases that show
// whether a redaction keeps the lines after a secret. Shared by the neighbour test and the redactor's
// benchmark.
#include <cstdint>
#include <string>
#include <vector>

namespace mnemix::testing {

struct NeighbourCase {
  std::string syntax;     // ".env", "YAML", "diff", ...
  std::string text;       // the secret line, then the setting's line
  std::string secret;     // what must go
  std::string neighbour;  // the setting as its line writes it
  std::string after;      // everything after the secret, which must come back exactly
};

// Each of `settings` ("name=value" lines) under a secret line of each syntax, the secrets drawn from `seed`.
std::vector<NeighbourCase> neighbour_cases(const std::vector<std::string>& settings, uint64_t seed);

// True when `output` keeps everything of `c` after its secret.
inline bool neighbour_kept(const NeighbourCase& c, const std::string& output) {
  return output.ends_with(c.after);
}

}  // namespace mnemix::testing
