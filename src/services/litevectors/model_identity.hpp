#pragma once
// How embedding-model ids are compared, and the refusal texts of a vector store bound to another model.
// Shared by both vector stores; needs no store instance.
#include <string>
#include <string_view>

namespace mnemix {

// The identity under which two model ids name the same model: trimmed, lower-cased, one leading provider
// prefix ("llamaserver-", "llama-server-", "llama-", "lmstudio-", "lm-studio-", "ollama-") cut off, and then
// only letters and digits kept (all in the Unicode sense). May be empty; never fails.
std::string embed_model_identity(std::string_view model_id);

// The refusal raised when the configured model differs from the recorded one.
std::string configured_model_refusal(std::string_view recorded_model, std::string_view configured_model);
// The refusal raised when the model client reports a model other than the recorded one.
std::string observed_model_refusal(std::string_view recorded_model, std::string_view observed_model);

namespace litevectors {
// True when every code point is a letter or a digit (Unicode letters, decimal digits, other numerics); true
// for an empty text.
bool is_unicode_alnum(std::string_view text);
}  // namespace litevectors

}  // namespace mnemix
