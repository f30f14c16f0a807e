#pragma once
// The recent-memory cache kept in the engine's own memory (the embedded mode). Nothing is persisted: the
// cache starts empty at every engine start, and everything it holds can be rebuilt from the memory store.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json_text.hpp"
#include "contracts/recent_cache.hpp"
#include "host/settings.hpp"

namespace mnemix {

namespace hotcache {

// A reading of a monotonic clock in seconds; expiries follow it, so wall-clock changes do not move them.
using MonotonicFn = std::function<double()>;

// steady_clock in seconds.
double monotonic_seconds();

// The shared keys and scores of the recent-memory caches.
using recent_cache::memory_key;
using recent_cache::recent_key;
using recent_cache::timestamp_score;

}  // namespace hotcache

class InProcessHotcache : public RecentMemoryCache {
 public:
  // `monotonic` replaces the clock that expiries follow (tests); null means steady_clock.
  explicit InProcessHotcache(SettingsPtr settings = nullptr, hotcache::MonotonicFn monotonic = nullptr);

  void connect() override {}
  // Forgets every cached memory, marker and index; the cache stays usable.
  void close() override;
  bool ping() override { return true; }

  // A ttl_seconds of 0 or less keeps the entry until close().
  void cache_memory(const std::string& project_id, const Json& memory, int64_t ttl_seconds) override;
  void add_recent_memory(const std::string& project_id, const std::string& memory_id,
                         const std::string& timestamp) override;
  // A present key keeps its value and its expiry; an absent (or lapsed) one is set to "1".
  bool dedupe(const std::string& key, int64_t ttl_seconds) override;

  const SettingsPtr settings;

  // Inspection, for the host's diagnostics and for tests.
  // Entries held, lapsed ones not yet swept included.
  size_t entry_count() const;
  // The text stored under `key` while it has not lapsed.
  std::optional<std::string> value_of(const std::string& key) const;
  // The members and scores of one project's index.
  std::map<std::string, double> recent_index(const std::string& project_id) const;

 private:
  struct Entry {
    std::string value;
    std::optional<double> expires_at;
    std::multimap<double, std::string>::iterator expiry_slot;  // valid only when expires_at is set
  };

  void set_locked(const std::string& key, std::string value, int64_t ttl_seconds, double now);
  void evict_expired_locked(double now);

  hotcache::MonotonicFn monotonic_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> kv_;
  // Keys with an expiry, soonest first: sweeping touches only the entries that have lapsed.
  std::multimap<double, std::string> expiry_order_;
  std::unordered_map<std::string, std::unordered_map<std::string, double>> recent_;
};

}  // namespace mnemix
