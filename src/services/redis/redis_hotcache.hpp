#pragma once
// The recent-memory cache kept in a Redis server (the container mode): the same keys, values and scores as
// the in-process cache, with the server enforcing the expiries. The URL may carry a password; nothing here
// ever writes the URL or the password into a message or a log line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json_text.hpp"
#include "contracts/recent_cache.hpp"
#include "host/settings.hpp"

namespace mnemix {

// A Redis URL that cannot be used, a server that cannot be reached, a broken connection or an error reply.
class RedisError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace redis {

// Where and how to reach the server, read from "redis://[[user]:password@]host[:port][/db][?db=N&password=P]"
// or "unix://[[user]:password@]/path/to/socket[?db=N&password=P]".
struct RedisEndpoint {
  std::string host;  // empty for a Unix socket
  int port = 6379;
  std::string socket_path;  // set for a Unix socket
  std::optional<std::string> username;
  std::optional<std::string> password;
  int64_t db = 0;

  // "host:port" or the socket path: what a message may name.
  std::string describe() const;
};

// Throws RedisError for a URL it cannot use; the message never repeats the URL.
RedisEndpoint parse_redis_url(std::string_view url);

// The shared keys and scores of the recent-memory caches.
using recent_cache::memory_key;
using recent_cache::recent_key;
using recent_cache::timestamp_score;

}  // namespace redis

class RedisHotcache : public RecentMemoryCache {
 public:
  // Reads settings->redis_url when connecting.
  explicit RedisHotcache(SettingsPtr settings = nullptr);
  ~RedisHotcache() override;
  RedisHotcache(const RedisHotcache&) = delete;
  RedisHotcache& operator=(const RedisHotcache&) = delete;

  // Creates the client from redis_url when there is none; sends nothing (the connection opens with the
  // first command). A URL it cannot use throws RedisError and leaves no client.
  void connect() override;
  // Closes and drops the client; the next operation creates a new one.
  void close() override;
  // PING: true when the server answers PONG. An unreachable server throws, it does not answer false.
  bool ping() override;
  // The memory write's calls below wait at most half a second for the server; after a failure they throw
  // RedisError at once for a few seconds, without asking it, so that writes never wait in turn on a server
  // that is down or hung.
  // SETEX: a ttl_seconds of 0 or less is refused by the server (RedisError) and stores nothing.
  void cache_memory(const std::string& project_id, const Json& memory, int64_t ttl_seconds) override;
  // ZADD with no option: a new member is added, an existing member's score replaced; members whose score
  // (creation time) is more than redis_memory_ttl_seconds before the new one's leave, as their memories
  // have.
  void add_recent_memory(const std::string& project_id, const std::string& memory_id,
                         const std::string& timestamp) override;
  // DEL of the memory's key, ZREM of its member.
  void forget_memory(const std::string& project_id, const std::string& memory_id) override;
  // SET key "1" EX ttl NX: false when the server set the key, true when it was already present.
  bool dedupe(const std::string& key, int64_t ttl_seconds) override;

  // True while a client exists (after connect, before close).
  bool has_client() const;

  const SettingsPtr settings;

  class Client;

 private:
  void connect_locked();
  Client& connected_client_locked();
  void write_or_skip(const std::function<void(Client&)>& commands);

  mutable std::mutex mutex_;
  std::unique_ptr<Client> client_;
  std::chrono::steady_clock::time_point skip_until_{};
};

}  // namespace mnemix
