#pragma once
// The web UI's files as the program carries them, how a mnemix-ui:// address names one, and the policy every
// answer of that scheme carries.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mnemix::desktop {

inline constexpr const char* kUiScheme = "mnemix-ui";
inline constexpr const char* kUiOrigin = "mnemix-ui://localhost";
inline constexpr const char* kUiStartPage = "mnemix-ui://localhost/index.html";
inline constexpr const char* kRuntimeConfig = "runtime-config.json";

struct EmbeddedAsset {
  std::string_view name;
  std::string_view bytes;
};

// The files compiled in from desktop/ui (generated).
const std::vector<EmbeddedAsset>& embedded_assets();
const EmbeddedAsset* find_asset(std::string_view name);

// The asset name a mnemix-ui address asks for: "mnemix-ui://localhost/<name>" with an optional query or
// fragment; nullopt for another host, a nested or encoded name, or "..".
std::optional<std::string> asset_name_from_uri(std::string_view uri);

// True for an address of the program's own pages ("mnemix-ui://localhost/..."); the window shows nothing
// else.
bool is_ui_page(std::string_view uri);

// By extension; application/octet-stream for anything unknown.
std::string content_type_for(std::string_view name);

// {"engineUrl": "http://127.0.0.1:<port>"}; no token.
std::string runtime_config_json(const std::string& engine_port);

// The page's Content-Security-Policy: the fixed sources plus the engine and MCP ports in use.
std::string content_security_policy(const std::string& engine_port, const std::string& mcp_port);

}  // namespace mnemix::desktop
