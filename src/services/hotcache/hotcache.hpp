#pragma once
// The recent-memory cache kept in the engine's own memory (the embedded mode). Nothing is persisted: the
// cache starts empty at every engine start, and everything it holds can be rebuilt from the memory store.
// It holds at most settings->recent_cache_max_bytes of keys and values; past that the entries nearest their
// expiry (those without one last) leave first. A memory that leaves takes its place in its project's index
// with it.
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
  void forget_memory(const std::string& project_id, const std::string& memory_id) override;
  // A present key keeps its value and its expiry; an absent (or lapsed) one is set to "1".
  bool dedupe(const std::string& key, int64_t ttl_seconds) override;

  const SettingsPtr settings;

  // Inspection, for the host's diagnostics and for tests.
  // Entries held, lapsed ones not yet swept included.
  size_t entry_count() const;
  // The bytes of keys, values and index members counted against the bound.
  size_t held_bytes() const;
  // The text stored under `key` while it has not lapsed.
  std::optional<std::string> value_of(const std::string& key) const;
  // The members and scores of one project's index.
  std::map<std::string, double> recent_index(const std::string& project_id) const;

 private:
  // Where an entry stands in the order of leaving: its expiry (infinity for none), then its arrival.
  using Rank = std::pair<double, uint64_t>;
  struct Entry {
    std::string value;
    std::optional<double> expires_at;
    std::map<Rank, std::string>::iterator slot;
    // The project index (its key) and member that name this memory, once add_recent_memory filed it.
    std::optional<std::pair<std::string, std::string>> indexed;
  };

  void set_locked(const std::string& key, std::string value, int64_t ttl_seconds, double now);
  void erase_locked(std::unordered_map<std::string, Entry>::iterator it);
  void unindex_locked(const std::string& recent_key, const std::string& memory_id);
  void evict_expired_locked(double now);
  void evict_to_bound_locked();

  hotcache::MonotonicFn monotonic_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> kv_;
  // Every key in the order of leaving: sweeping touches only the entries that have lapsed, and the bound
  // takes the entries nearest their expiry.
  std::map<Rank, std::string> order_;
  uint64_t arrivals_ = 0;
  size_t bytes_ = 0;
  std::unordered_map<std::string, std::unordered_map<std::string, double>> recent_;
};

}  // namespace mnemix
