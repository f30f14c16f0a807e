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

// Private key blocks, cloud and VCS access keys, labelled AWS secret keys, payment-provider keys, "sk-" style
// API keys, JWTs, bearer and basic credentials, passwords in URLs, values of secret-named key=value assignments
// (quoted passphrases with spaces too) and of variables named *_CREDENTIALS, *_SECRET, *_TOKEN, *_PASSWORD,
// *_API_KEY. Text without such secrets comes back unchanged.
RedactionResult redact_sensitive_content(std::string_view text);

}  // namespace mnemix
