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

// Private key blocks, cloud and VCS access keys, labelled AWS secret keys, payment-provider keys, npm tokens,
// SendGrid keys, Slack webhook addresses, storage account keys of connection strings, "sk-" style API keys,
// JWTs, bearer and basic credentials, passwords in URLs and of sshpass -p, values of secret-named key=value
// assignments (quoted passphrases with spaces too) and of variables named *_CREDENTIALS, *_SECRET, *_TOKEN,
// *_PASSWORD, *_API_KEY. Text without such secrets comes back unchanged. The time taken grows in step with
// the text's length.
RedactionResult redact_sensitive_content(std::string_view text);

}  // namespace mnemix
