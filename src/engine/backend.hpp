#pragma once
// The two backends of the engine: "embedded" (one SQLite file, the bus and the recent-memory cache in the
// process) and "docker", the container mode (PostgreSQL, Qdrant, Redis and a NATS JetStream bus, each named
// by a URL setting). The checks run before anything is built, so a mistake ends the start at once.
#include <stdexcept>
#include <string>

#include "host/settings.hpp"

namespace mnemix::engine {

inline constexpr const char* BACKEND_EMBEDDED = "embedded";
inline constexpr const char* BACKEND_DOCKER = "docker";

// Settings the engine cannot start with. The program exits 2 with its message, which names settings and
// reasons but never repeats a URL (they carry passwords and tokens).
class BackendSettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for the container mode.
bool is_container_mode(const MnemixEngineSettings& settings);

// Throws BackendSettingsError for an unknown backend, for the container mode's URL settings that are not
// set (all named in one message), or for a malformed URL among those the mode uses (the Redis URL in both
// modes when it is set).
void check_backend_settings(const MnemixEngineSettings& settings);

// Why `url` cannot be used for the service, or empty when it can. Never repeats the URL.
std::string database_url_problem(const std::string& url);
std::string qdrant_url_problem(const std::string& url);
std::string nats_url_problem(const std::string& url);

}  // namespace mnemix::engine
