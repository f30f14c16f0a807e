#pragma once
// The engine and MCP server children of the embedded mode: how they are found, started and stopped.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/platform.hpp"
#include "desktop/core/state.hpp"

namespace mnemix::desktop {

inline constexpr const char* kDefaultEnginePort = "9090";
inline constexpr const char* kDefaultMcpPort = "3100";

// The port in the variable (an optional "+" and digits, 1 to 65535) as plain decimal text, else the default.
std::string env_port(const Environment& env, std::string_view name, std::string_view default_port);

// The first "node" on PATH (split at ":", empty entries skipped) that is a regular file the user may execute.
std::optional<fs::path> find_node_on_path(const std::optional<std::string>& path_value);

struct SidecarStart {
  // The children that were started and must be stopped at exit, engine first.
  std::vector<std::unique_ptr<ChildProcess>> children;
  // Why the start failed; nullopt on success.
  std::optional<std::string> failure;
};

// Records the install, resolves the data directory and starts the engine, then the MCP server, then publishes
// the endpoint descriptor.
SidecarStart spawn_sidecars(Platform& platform, const MnemixSecurityTokens& tokens);

// Asks the engine to checkpoint (its answer ignored), then ends every child in list order; the list is left
// empty. Nothing happens when it is empty.
void stop_sidecars(Platform& platform, const MnemixSecurityTokens& tokens, SidecarHandles& handles);

}  // namespace mnemix::desktop
