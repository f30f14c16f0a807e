#include "desktop/core/sidecars.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/http_deadline.hpp"
#include "common/text.hpp"
#include "desktop/core/suite_paths.hpp"

namespace mnemix::desktop {
namespace {

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string unicode_or_empty(const std::optional<std::string>& value) {
  return value && is_valid_utf8(*value) ? *value : std::string();
}

std::string log_file(Platform& p, const char* name) {
  std::optional<fs::path> dir = p.folders.app_local_data_dir();
  if (!dir) return {};
  fs::path logs = *dir / "logs";
  if (p.files.create_dirs(logs)) return {};
  return (logs / name).string();
}

}  // namespace

std::string env_port(const Environment& env, std::string_view name, std::string_view default_port) {
  std::optional<std::string> value = env.get(name);
  if (value && is_valid_utf8(*value))
    if (auto port = parse_port(*value)) return std::to_string(*port);
  return std::string(default_port);
}

std::optional<fs::path> find_node_on_path(const std::optional<std::string>& path_value) {
  if (!path_value) return std::nullopt;
  std::string_view rest = *path_value;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) {
      fs::path candidate = fs::path(std::string(entry)) / "node";
      if (is_plain_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

SidecarStart spawn_sidecars(Platform& p, const MnemixSecurityTokens& tokens) {
  SidecarStart out;
  auto [resource_dir, resource_error] = p.self.resource_dir();
  if (!resource_dir) {
    out.failure = "could not resolve resource dir: " + resource_error;
    return out;
  }
  fs::path sidecars = *resource_dir / "sidecars";
  SuiteFiles suite(p);

  suite.write_install_record(*resource_dir, find_node_on_path(p.env.get("PATH")));

  auto resolved = suite.resolve_data_directory(sidecars);
  if (auto* f = std::get_if<DataRootFailure>(&resolved)) {
    out.failure = f->message;
    return out;
  }
  fs::path data_dir = std::get<fs::path>(resolved);
  if (std::error_code ec = p.files.create_dirs(data_dir)) {
    out.failure = "cannot create data dir " + display_path(data_dir) + ": " + ec.message();
    return out;
  }

  std::string loomwright_url = unicode_or_empty(p.env.get("LOOMWRIGHT_BASE_URL"));
  std::string engine_port = env_port(p.env, "MNEMIX_ENGINE_PORT", kDefaultEnginePort);
  std::string mcp_port = env_port(p.env, "MCP_PORT", kDefaultMcpPort);
  std::optional<fs::path> root = suite.suite_root();
  std::string endpoint_file;
  if (strip_whitespace(loomwright_url).empty() && root)
    endpoint_file = plain_path_text(*root / "loomwright-endpoint.json");
  std::string pid = std::to_string(p.env.process_id());
  std::string engine_url = "http://127.0.0.1:" + engine_port;
  std::string mcp_url = "http://127.0.0.1:" + mcp_port + "/mcp";

  SpawnRequest engine{
      .program = plain_path_text(sidecars / "mnemix-engine"),
      .args = {engine_port},
      .env = {{"MNEMIX_BACKEND", "embedded"},
              {"MNEMIX_API_KEY", tokens.engine_token},
              {"MNEMIX_DATA_DIR", plain_path_text(data_dir)},
              {"KITEFOLD_DB_BACKUPS", plain_path_text(data_dir / "backups" / "auto")},
              {"LOOMWRIGHT_BASE_URL", loomwright_url},
              {"LOOMWRIGHT_ENDPOINT_FILE", endpoint_file},
              {"MNEMIX_ENGINE_PORT", engine_port},
              {"MNEMIX_PARENT_PID", pid},
              {"KITEFOLD_MODE", "installed"}},
      .log_file = log_file(p, "engine.log"),
  };
  SpawnResult started = p.launcher.spawn(engine);
  if (!started.child) {
    out.failure = "mnemix-engine spawn failed: " + started.error;
    return out;
  }
  // The engine stays in the list even when the MCP server cannot start, so the exit still checkpoints and
  // ends it.
  out.children.push_back(std::move(started.child));

  fs::path runtime = sidecars / "runtime" / "node";
  if (!is_plain_file(runtime)) {
    out.failure = "The bundled Node.js 20 runtime is missing. Reinstall or repair Mnemix to restore it.";
    return out;
  }
  SpawnRequest mcp{
      .program = display_path(runtime),
      .args = {plain_path_text(sidecars / "mcp-server" / "index.mjs")},
      .env = {{"MNEMIX_BACKEND", "embedded"},
              {"MNEMIX_ENGINE_URL", engine_url},
              {"MNEMIX_API_KEY", tokens.engine_token},
              {"MCP_SECRET", tokens.mcp_token},
              {"MCP_PORT", mcp_port},
              {"MNEMIX_PARENT_PID", pid},
              {"KITEFOLD_MODE", "installed"}},
      .log_file = log_file(p, "mcp-server.log"),
  };
  started = p.launcher.spawn(mcp);
  if (!started.child) {
    out.failure = "mcp-server spawn failed: " + started.error;
    return out;
  }
  out.children.push_back(std::move(started.child));

  Json descriptor = Json::object();
  descriptor["baseUrl"] = engine_url;
  descriptor["mcpUrl"] = mcp_url;
  descriptor["token"] = tokens.engine_token;
  descriptor["mcpToken"] = tokens.mcp_token;
  descriptor["dataRoot"] = plain_path_text(data_dir);
  suite.publish_endpoint_descriptor(std::move(descriptor));
  return out;
}

void stop_sidecars(Platform& p, const MnemixSecurityTokens& tokens, SidecarHandles& handles) {
  std::lock_guard lock(handles.mutex);
  if (handles.children.empty()) return;
  // The engine checkpoints its database; 5 seconds for the whole request, and its outcome does not matter.
  try {
    http::DeadlineRequest request{
        .method = "POST",
        .target = {.host = "127.0.0.1",
                   .port = std::stoi(env_port(p.env, "MNEMIX_ENGINE_PORT", kDefaultEnginePort)),
                   .path = "/api/v1/maintenance/checkpoint"},
        .headers = {{"Authorization", "Bearer " + tokens.engine_token}},
        .content_type = "",
        .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5),
        .max_body_bytes = 1 << 20,
    };
    (void)http::send_with_deadline(request);
  } catch (const std::exception&) {
  }
  std::vector<std::unique_ptr<ChildProcess>> children = std::move(handles.children);
  handles.children.clear();
  for (auto& child : children) p.launcher.stop(*child);
}

}  // namespace mnemix::desktop
