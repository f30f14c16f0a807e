#include "services/hotcache/hotcache.hpp"

#include <chrono>
#include <stdexcept>

#include "common/isotime.hpp"

namespace mnemix {
namespace hotcache {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace hotcache

InProcessHotcache::InProcessHotcache(SettingsPtr settings, hotcache::MonotonicFn monotonic)
    : settings(settings_or_default(std::move(settings))),
      monotonic_(monotonic ? std::move(monotonic) : hotcache::MonotonicFn(hotcache::monotonic_seconds)) {}

void InProcessHotcache::close() {
  std::lock_guard lock(mutex_);
  kv_.clear();
  expiry_order_.clear();
  recent_.clear();
}

void InProcessHotcache::set_locked(const std::string& key, std::string value, int64_t ttl_seconds,
                                   double now) {
  std::optional<double> expires_at;
  if (ttl_seconds > 0) expires_at = now + static_cast<double>(ttl_seconds);
  auto it = kv_.find(key);
  if (it == kv_.end()) {
    it = kv_.emplace(key, Entry{}).first;
  } else if (it->second.expires_at) {
    expiry_order_.erase(it->second.expiry_slot);
  }
  it->second.value = std::move(value);
  it->second.expires_at = expires_at;
  if (expires_at) it->second.expiry_slot = expiry_order_.emplace(*expires_at, key);
}

void InProcessHotcache::evict_expired_locked(double now) {
  // An entry whose expiry equals the reading has lapsed.
  while (!expiry_order_.empty() && expiry_order_.begin()->first <= now) {
    kv_.erase(expiry_order_.begin()->second);
    expiry_order_.erase(expiry_order_.begin());
  }
}

void InProcessHotcache::cache_memory(const std::string& project_id, const Json& memory, int64_t ttl_seconds) {
  std::string key = hotcache::memory_key(project_id, memory);
  std::string value = dump_json(memory);
  std::lock_guard lock(mutex_);
  double now = monotonic_();
  // Sweeping as entries arrive keeps the map from growing with every memory the engine ever wrote.
  evict_expired_locked(now);
  set_locked(key, std::move(value), ttl_seconds, now);
}

void InProcessHotcache::add_recent_memory(const std::string& project_id, const std::string& memory_id,
                                          const std::string& timestamp) {
  double score = hotcache::timestamp_score(timestamp);
  std::lock_guard lock(mutex_);
  recent_[hotcache::recent_key(project_id)][memory_id] = score;
}

bool InProcessHotcache::dedupe(const std::string& key, int64_t ttl_seconds) {
  std::lock_guard lock(mutex_);
  double now = monotonic_();
  evict_expired_locked(now);
  if (kv_.contains(key)) return true;
  set_locked(key, "1", ttl_seconds, now);
  return false;
}

size_t InProcessHotcache::entry_count() const {
  std::lock_guard lock(mutex_);
  return kv_.size();
}

std::optional<std::string> InProcessHotcache::value_of(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = kv_.find(key);
  if (it == kv_.end()) return std::nullopt;
  if (it->second.expires_at && *it->second.expires_at <= monotonic_()) return std::nullopt;
  return it->second.value;
}

std::map<std::string, double> InProcessHotcache::recent_index(const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  std::map<std::string, double> out;
  auto it = recent_.find(hotcache::recent_key(project_id));
  if (it != recent_.end()) out.insert(it->second.begin(), it->second.end());
  return out;
}

}  // namespace mnemix
