/*
 * Maps mnemix-ui addresses to the web UI files compiled into the program, and builds what goes
 * with each answer: a content type chosen by extension, the runtime configuration the page reads,
 * and its Content-Security-Policy. asset_name_from_uri turns an address into a flat name, and
 * find_asset looks that name up in embedded_assets.
 */
#include "desktop/core/ui_assets.hpp"

#include "common/json_text.hpp"

namespace mnemix::desktop {

const EmbeddedAsset* find_asset(std::string_view name) {
  // Linear scan: the first asset whose name is exactly equal wins; nullptr when none matches.
  for (const auto& a : embedded_assets())
    if (a.name == name) return &a;
  return nullptr;
}

std::optional<std::string> asset_name_from_uri(std::string_view uri) {
  const std::string_view prefix = "mnemix-ui://localhost/";
  if (!is_ui_page(uri)) return std::nullopt;
  std::string_view name = uri.substr(prefix.size());
  // Query and fragment are cut off before the checks. Example: ".../app.js?v=2" gives "app.js";
  // ".../" and ".../?x" give "index.html"; ".../a/b.js", ".../%2e" and ".../..x" give nullopt.
  name = name.substr(0, name.find_first_of("?#"));
  if (name.empty()) return std::string("index.html");
  // Names are flat: no folders, no escapes that could hide one, no parent references.
  if (name.find_first_of("/\\%") != std::string_view::npos || name.find("..") != std::string_view::npos)
    return std::nullopt;
  return std::string(name);
}

bool is_ui_page(std::string_view uri) {
  return uri.starts_with("mnemix-ui://localhost/");
}

std::string content_type_for(std::string_view name) {
  // Only the last extension counts, and case matters: "x.min.JS" gets application/octet-stream.
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

std::string runtime_config_json(const std::string& engine_port) {
  Json config = Json::object();
  // The port is pasted into the address as text, without checks.
  config["engineUrl"] = "http://127.0.0.1:" + engine_port;
  return dump_json(config);
}

std::string content_security_policy(const std::string& engine_port, const std::string& mcp_port) {
  std::string connect =
      "'self' ipc: http://ipc.localhost http://localhost:9090 http://127.0.0.1:9090 http://localhost:3100 "
      "http://127.0.0.1:3100 ws://localhost:9090 ws://127.0.0.1:9090 http://127.0.0.1:8767 "
      "ws://127.0.0.1:8767";
  // The ports actually in use, when they are not the defaults listed above.
  if (engine_port != "9090")
    connect += " http://localhost:" + engine_port + " http://127.0.0.1:" + engine_port +
               " ws://localhost:" + engine_port + " ws://127.0.0.1:" + engine_port;
  // Unlike the engine's, a non-default MCP port adds only http sources, no ws.
  if (mcp_port != "3100") connect += " http://localhost:" + mcp_port + " http://127.0.0.1:" + mcp_port;
  return "default-src 'self'; connect-src " + connect +
         "; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: "
         "https://asset.localhost; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

}  // namespace mnemix::desktop
