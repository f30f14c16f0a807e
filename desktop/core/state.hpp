#pragma once
// The desktop's process-wide state. The tokens never change; each other part has one lock, and no code holds
// two of them at once.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/core/platform.hpp"

namespace mnemix::desktop {

// The two per-launch tokens, 64 lowercase hexadecimal characters each.
struct MnemixSecurityTokens {
  const std::string engine_token;
  const std::string mcp_token;
};

struct AppState {
  mutable std::mutex mutex;
  std::string compose_file;
};

// The started children, engine first; empty until a sidecar start succeeded (or in docker mode).
struct SidecarHandles {
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<ChildProcess>> children;
};

}  // namespace mnemix::desktop
