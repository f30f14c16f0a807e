#pragma once
// The user's model-provider settings (llm-provider.json) and the mode of the next start (runtime-mode), both
// in the desktop's settings folder. The desktop only stores the provider settings; the web UI reads them
// back.
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"
#include "desktop/core/commands.hpp"
#include "desktop/core/platform.hpp"

namespace mnemix::desktop {

struct LlmProviderConfig {
  std::string provider;
  std::string ollama_url = "http://127.0.0.1:11434";
  std::string lm_studio_url = "http://127.0.0.1:1234";
  std::string openai_api_key;
  std::string anthropic_api_key;
  bool operator==(const LlmProviderConfig&) const = default;
};

// The five members in their fixed order.
Json llm_provider_json(const LlmProviderConfig& config);
// The written form: one compact object, no line break.
std::string llm_provider_file_text(const LlmProviderConfig& config);
// The record a file holds: an object with all five members as strings (any order, other members ignored, none
// of the five twice) or an array of exactly five strings, with nothing but white space around it; nullopt for
// anything else.
std::optional<LlmProviderConfig> parse_llm_provider_file(std::string_view text);
// The record from an object with the five members as strings; nullopt and the reason otherwise.
std::optional<LlmProviderConfig> llm_provider_from_argument(const Json& config, std::string* why = nullptr);

// nullopt when the settings folder cannot be determined.
std::optional<fs::path> llm_provider_file(const KnownFolders& folders);

// The stored settings, or the defaults whenever the file is missing, unreadable or invalid in any respect.
LlmProviderConfig get_llm_provider_config(const Platform& platform);
// Writes the settings through the protected write; false when that failed.
bool set_llm_provider_config(Platform& platform, const LlmProviderConfig& config);
// Lower-cases `mode` (no trimming); writes "docker" or "embedded" in place, false for any other word or a
// failed write.
bool set_runtime_mode(Platform& platform, std::string_view mode);

// Adds get_llm_provider_config, set_llm_provider_config, get_runtime_mode, set_runtime_mode and
// is_release_build (all on the main thread).
void register_settings_commands(CommandRouter& router, Platform& platform);

}  // namespace mnemix::desktop
