#pragma once
// Removes the secrets that coding agents commonly paste into what they record.
#include <string>
#include <string_view>
#include <utility>

namespace mnemix {

struct RedactionResult {
  std::string text;  // the text with every secret replaced by a "[REDACTED:<kind>]" marker
  bool removed = false;
};

// Private key blocks, cloud and VCS access keys, "sk-" style API keys, JWTs, bearer tokens, passwords in URLs
// and values of secret-named key=value assignments. Text without such secrets comes back unchanged.
RedactionResult redact_sensitive_content(std::string_view text);

}  // namespace mnemix
