/*
 * Builds the engine settings either from environment variables or from a chosen data directory.
 * from_environment starts from the struct's defaults and settles the data directory first.
 * place_files then derives both database paths under that directory, and only after that may
 * explicit path variables replace them, so the order of those steps matters. Small helpers read
 * trimmed text, the first nonblank of several names, numbers that must parse in full, and a
 * checked bare peer host. A value that cannot be parsed or checked leaves the existing setting in
 * place.
 */
#include "host/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/fs.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace mnemix {
namespace {

template <typename T>
void read_number(std::string_view name, T& field, const EnvMap* env) {
  // When env_nonblank yields nothing, field keeps its current value.
  auto v = env_nonblank(name, env);
  if (!v) return;
  T parsed{};
  // from_chars must consume the whole value and stay in T's range, so "90x", "+5" or an int
  // overflow leave field untouched. For an int field, "9090" sets it to 9090.
  auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), parsed);
  if (ec == std::errc() && ptr == v->data() + v->size()) field = parsed;
}

void read_text(std::string_view name, std::string& field, const EnvMap* env) {
  // Any value env_value returns replaces field after trimming. A variable set to only spaces can
  // therefore clear a default to empty, unlike read_number and read_first.
  if (auto v = env_value(name, env)) field = trim(*v);
}

void read_first(std::initializer_list<std::string_view> names, std::string& field, const EnvMap* env) {
  // Names are tried in order, and the first nonblank one wins and is stored untrimmed. In each
  // call here the MNEMIX_ name comes first, so it wins over the generic one; if none is set, field
  // is left alone.
  for (auto n : names) {
    if (auto v = env_nonblank(n, env)) {
      field = *v;
      return;
    }
  }
}

bool all_of(std::string_view text, std::string_view allowed_punctuation) {
  // The unsigned char cast keeps bytes above 127 out of isalnum's undefined negative range.
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && allowed_punctuation.find(c) == std::string_view::npos)
      return false;
  // Empty text is false, which lets bare_host read value.front() only after all_of has passed.
  return !text.empty();
}

// A host name, an IPv4 address or an IPv6 address (bracketed or not, returned bracketed); nullopt for
// anything with a scheme, port, path, user info or white space.
std::optional<std::string> bare_host(std::string_view value) {
  // A bracketed value needs at least one colon inside: "[::1]" is returned as is, while
  // "[example.com]" is refused.
  if (value.size() > 2 && value.front() == '[' && value.back() == ']') {
    auto inner = value.substr(1, value.size() - 2);
    if (all_of(inner, ":.") && inner.find(':') != std::string_view::npos) return std::string(value);
    return std::nullopt;
  }
  // Two or more colons mark an unbracketed IPv6 address, so "::1" becomes "[::1]". "host:8080" has
  // one colon, fails this test, and then fails the next one too, because ':' is not allowed there.
  if (std::count(value.begin(), value.end(), ':') >= 2 && all_of(value, ":."))
    return "[" + std::string(value) + "]";
  if (value.size() <= 253 && all_of(value, ".-_") && value.front() != '.' && value.front() != '-')
    return std::string(value);
  return std::nullopt;
}

void place_files(MnemixEngineSettings& s) {
  // Both database files sit directly in data_dir.
  s.sqlite_db_path = s.data_dir / "mnemix.db";
  s.connections_db_path = s.data_dir / "connections.db";
}

}  // namespace

MnemixEngineSettings MnemixEngineSettings::for_data_dir(const std::filesystem::path& dir) {
  // Nothing is read from the environment; every other member keeps its default.
  MnemixEngineSettings s;
  s.data_dir = dir;
  place_files(s);
  return s;
}

MnemixEngineSettings MnemixEngineSettings::from_environment(const EnvMap* env) {
  MnemixEngineSettings s;
  // Lowercased, so "Docker" is stored as "docker".
  if (auto b = env_nonblank("MNEMIX_BACKEND", env)) s.backend = to_lower_ascii(*b);
  read_text("MNEMIX_API_KEY", s.api_key, env);
  read_text("KITEFOLD_MODE", s.kitefold_mode, env);

  // Taken as given: the desktop passes the folder it created and published, spaces and all.
  if (auto d = env_value("MNEMIX_DATA_DIR", env); d && !strip_whitespace(*d).empty())
    s.data_dir = *d;
  else
    s.data_dir = xdg_data_home() / "com.quorvane.mnemix" / "data";
  // This must run after data_dir is settled and before the two path overrides below, so that
  // explicit paths win.
  place_files(s);
  if (auto p = env_nonblank("MNEMIX_SQLITE_DB_PATH", env)) s.sqlite_db_path = *p;
  if (auto p = env_nonblank("MNEMIX_CONNECTIONS_DB_PATH", env)) s.connections_db_path = *p;
  read_text("MNEMIX_SQLITE_VEC_PATH", s.sqlite_vec_path, env);
  read_text("KITEFOLD_DB_BACKUPS", s.db_backups_dir, env);

  read_number("MNEMIX_ENGINE_PORT", s.engine_port, env);

  if (auto v = env_value("MNEMIX_PEER_HOST", env); v && !trim(*v).empty()) {
    if (auto host = bare_host(*v))
      s.peer_host = *host;
    else
      module_logger("settings")
          ->warn("MNEMIX_PEER_HOST is not a bare host name, keeping {}: {}", s.peer_host, *v);
  }

  read_text("LOOMWRIGHT_BASE_URL", s.loomwright_base_url, env);
  read_text("LOOMWRIGHT_API_TOKEN", s.loomwright_api_token, env);
  read_text("LOOMWRIGHT_ENDPOINT_FILE", s.loomwright_endpoint_file, env);
  read_number("LOOMWRIGHT_REQUEST_TIMEOUT_SECONDS", s.loomwright_request_timeout_seconds, env);
  // read_number needs a plain double, so the value is copied out, possibly replaced, and stored
  // back. The optional holds 3.0 here because s was just default-built.
  double health = *s.loomwright_health_timeout_seconds;
  read_number("LOOMWRIGHT_HEALTH_TIMEOUT_SECONDS", health, env);
  s.loomwright_health_timeout_seconds = health;
  if (auto m = env_nonblank("MNEMIX_EMBED_MODEL", env)) {
    s.embed_model = *m;
    // Lets later code tell a chosen model from the default, even when the two names are the same.
    s.embed_model_explicit = true;
  }

  read_number("MNEMIX_VECTOR_MEMORY_MB", s.vector_memory_mb, env);
  read_number("MNEMIX_EVENT_QUEUE_MAX_BYTES", s.event_queue_max_bytes, env);
  read_number("MNEMIX_WRITE_DEDUP_THRESHOLD", s.write_dedup_threshold, env);
  read_number("MNEMIX_CONFLICT_SIMILARITY_THRESHOLD", s.conflict_similarity_threshold, env);

  read_first({"MNEMIX_REDIS_URL", "REDIS_URL"}, s.redis_url, env);
  read_number("MNEMIX_REDIS_MEMORY_TTL_SECONDS", s.redis_memory_ttl_seconds, env);
  read_number("MNEMIX_RECENT_CACHE_MAX_BYTES", s.recent_cache_max_bytes, env);
  read_first({"MNEMIX_DATABASE_URL", "DATABASE_URL"}, s.database_url, env);
  read_number("MNEMIX_DATABASE_POOL_TIMEOUT_SECONDS", s.database_pool_timeout_seconds, env);
  read_first({"MNEMIX_QDRANT_URL", "QDRANT_URL"}, s.qdrant_url, env);
  read_text("MNEMIX_QDRANT_API_KEY", s.qdrant_api_key, env);
  read_number("MNEMIX_QDRANT_TIMEOUT_SECONDS", s.qdrant_timeout_seconds, env);
  read_first({"MNEMIX_NATS_URL", "NATS_URL"}, s.nats_url, env);
  read_number("MNEMIX_NATS_CONNECT_TIMEOUT_SECONDS", s.nats_connect_timeout_seconds, env);

  read_number("MNEMIX_ARTIFACT_PROJECT_QUOTA", s.artifact_project_quota, env);
  read_number("MNEMIX_ARTIFACT_GLOBAL_QUOTA", s.artifact_global_quota, env);
  read_text("MNEMIX_WATCH_PATHS", s.watch_paths, env);
  return s;
}

// settings is moved out rather than copied, so a caller's non-null settings are shared. Null gives
// a new default set whose data_dir and database paths are empty, since only for_data_dir and
// from_environment fill those in.
SettingsPtr settings_or_default(SettingsPtr settings) {
  return settings ? std::move(settings) : std::make_shared<MnemixEngineSettings>();
}

}  // namespace mnemix
