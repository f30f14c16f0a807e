#pragma once
// Secrets as agents paste them, generated afresh from a seed: the sample of every rule of the redactor (each
// token family of the public rule lists of secret scanners among them), and values bound to a secret's name
// in every syntax a configuration or a command line writes them in. No value is a real key. Shared by the
// redactor's tests and its benchmark.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mnemix::testing {

struct SecretForm {
  std::string family;                // what the form is, e.g. "github_token" or "env: DB_PASSWORD="
  std::string text;                  // the text as written
  std::vector<std::string> secrets;  // the pieces of it that must not survive redaction
  std::string file = "notes.txt";    // the name of the file it would stand in (scanners look at names)
  std::string kind = "secret";       // what the markers that replace its secrets name
};

// A rule's sample (redact/rules.hpp) drawn afresh, and where its secret stands in the text.
struct DrawnSample {
  std::string text;
  size_t secret_begin = 0;
  size_t secret_end = 0;
};
DrawnSample draw_sample(std::string_view sample, uint32_t seed);

// At least 150 forms, a fresh set of values for every seed.
std::vector<SecretForm> generated_secret_forms(uint32_t seed);

// Text about secrets that holds none: references, stand-ins, prose, code. Redaction must leave each as is.
std::vector<std::string> ordinary_secret_talk();

}  // namespace mnemix::testing
