#pragma once
// The engine's settings, read from the environment once at start; components keep a shared pointer to one.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/env.hpp"

namespace mnemix {

struct MnemixEngineSettings {
  // Mode and identity.
  std::string backend = "embedded";  // MNEMIX_BACKEND: "embedded" or "docker"
  std::string api_key;               // MNEMIX_API_KEY: the engine token; empty makes a per-launch one
  std::string kitefold_mode;         // KITEFOLD_MODE, e.g. "installed"

  // Files.
  std::filesystem::path data_dir;  // MNEMIX_DATA_DIR untrimmed, else <data home>/com.quorvane.mnemix/data
  std::filesystem::path sqlite_db_path;       // MNEMIX_SQLITE_DB_PATH, else data_dir/mnemix.db
  std::filesystem::path connections_db_path;  // MNEMIX_CONNECTIONS_DB_PATH, else data_dir/connections.db
  std::string sqlite_vec_path;                // MNEMIX_SQLITE_VEC_PATH: vec0.so; empty finds it
  std::string db_backups_dir;                 // KITEFOLD_DB_BACKUPS: the launch-backup folder

  // HTTP API.
  std::string engine_host = "127.0.0.1";
  int engine_port = 9090;  // MNEMIX_ENGINE_PORT

  // Peers of the suite: the host they are probed on (MNEMIX_PEER_HOST, a bare host name or address).
  std::string peer_host = "127.0.0.1";

  // Model service.
  std::string loomwright_base_url;                                // LOOMWRIGHT_BASE_URL
  std::string loomwright_api_token;                               // LOOMWRIGHT_API_TOKEN
  std::string loomwright_endpoint_file;                           // LOOMWRIGHT_ENDPOINT_FILE
  double loomwright_request_timeout_seconds = 30.0;               // LOOMWRIGHT_REQUEST_TIMEOUT_SECONDS
  std::optional<double> loomwright_health_timeout_seconds = 3.0;  // LOOMWRIGHT_HEALTH_TIMEOUT_SECONDS
  std::string embed_model = "nomic-embed-text";                   // MNEMIX_EMBED_MODEL
  bool embed_model_explicit = false;                              // true when MNEMIX_EMBED_MODEL is set

  // Vector search: the in-memory copy of the memory vectors is kept while it fits in this many MiB
  // (MNEMIX_VECTOR_MEMORY_MB); beyond it searches go through sqlite-vec.
  int64_t vector_memory_mb = 1024;

  // Events waiting in the in-process bus, candidates of their extraction included, may hold this many bytes
  // (MNEMIX_EVENT_QUEUE_MAX_BYTES); past it new events are refused until the queue drains.
  int64_t event_queue_max_bytes = 64 * 1024 * 1024;

  // Memory write and conflicts.
  double write_dedup_threshold = 0.95;          // MNEMIX_WRITE_DEDUP_THRESHOLD
  double conflict_similarity_threshold = 0.85;  // MNEMIX_CONFLICT_SIMILARITY_THRESHOLD

  // Caches.
  std::string redis_url;  // MNEMIX_REDIS_URL (or REDIS_URL); empty keeps the cache in process
  int64_t redis_memory_ttl_seconds = 86400;  // MNEMIX_REDIS_MEMORY_TTL_SECONDS
  // What the in-process recent-memory cache may hold (MNEMIX_RECENT_CACHE_MAX_BYTES); past it the entries
  // nearest their expiry go first.
  int64_t recent_cache_max_bytes = 16 * 1024 * 1024;

  // Container mode.
  std::string database_url;              // MNEMIX_DATABASE_URL (or DATABASE_URL)
  std::string qdrant_url;                // MNEMIX_QDRANT_URL (or QDRANT_URL)
  std::string qdrant_api_key;            // MNEMIX_QDRANT_API_KEY: sent as "api-key"; never logged
  double qdrant_timeout_seconds = 30.0;  // MNEMIX_QDRANT_TIMEOUT_SECONDS; snapshots get ten times as long
  std::string nats_url;                  // MNEMIX_NATS_URL (or NATS_URL): a server with JetStream
  // MNEMIX_NATS_CONNECT_TIMEOUT_SECONDS: how long the start keeps trying to reach the bus.
  double nats_connect_timeout_seconds = 30.0;
  // MNEMIX_DATABASE_POOL_TIMEOUT_SECONDS: how long an operation waits for a pooled database connection.
  double database_pool_timeout_seconds = 30.0;

  // Context artifacts.
  int64_t artifact_project_quota = 1000;  // MNEMIX_ARTIFACT_PROJECT_QUOTA
  int64_t artifact_global_quota = 10000;  // MNEMIX_ARTIFACT_GLOBAL_QUOTA

  // Housekeeping reads MNEMIX_WAL_CHECKPOINT_SECONDS and MNEMIX_PARENT_PID itself (services/walkeeper).

  // Workspace sources.
  std::string watch_paths;  // MNEMIX_WATCH_PATHS: absolute folders separated by ":"; empty watches nothing

  // Reads every variable from `env` (or the process environment); a malformed number keeps its default.
  static MnemixEngineSettings from_environment(const EnvMap* env = nullptr);
  // Defaults with the data directory (and the paths under it) moved to `dir`.
  static MnemixEngineSettings for_data_dir(const std::filesystem::path& dir);
};

using SettingsPtr = std::shared_ptr<MnemixEngineSettings>;

// The given settings, or a default-constructed set when null.
SettingsPtr settings_or_default(SettingsPtr settings);

}  // namespace mnemix
