/*
 * Holds cached memory JSON, dedupe markers and per-project recent indexes in maps under one mutex,
 * with a byte count checked against a settings bound. Each key in kv_ has a slot in order_, ranked
 * by expiry and then arrival, so the entry that expires first sits at the front. Both the sweep
 * and the bound remove from that front. set_locked writes every entry, and erase_locked removes
 * single entries while keeping bytes_, order_ and recent_ in step. Every *_locked helper expects
 * mutex_ to be held already.
 */
#include "services/hotcache/hotcache.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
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

namespace {

// What an entry costs beside its texts (map nodes, the expiry slot), counted so that many small entries are
// bounded too.
constexpr size_t ENTRY_OVERHEAD = 96;
// Each recent-index member is counted as its index key plus its id plus this overhead.
constexpr size_t MEMBER_OVERHEAD = 48;

size_t entry_bytes(const std::string& key, const std::string& value) {
  // Example: a 10-byte key and a 100-byte value cost 20 + 100 + 96 = 216.
  return key.size() * 2 + value.size() + ENTRY_OVERHEAD;  // the key is held by the map and the order
}

}  // namespace

void InProcessHotcache::close() {
  std::lock_guard lock(mutex_);
  kv_.clear();
  order_.clear();
  recent_.clear();
  bytes_ = 0;
}

void InProcessHotcache::unindex_locked(const std::string& recent_key, const std::string& memory_id) {
  auto index = recent_.find(recent_key);
  if (index == recent_.end()) return;
  // Bytes are subtracted only when the member was present, matching the single addition in
  // add_recent_memory.
  if (index->second.erase(memory_id)) bytes_ -= recent_key.size() + memory_id.size() + MEMBER_OVERHEAD;
  if (index->second.empty()) recent_.erase(index);
}

void InProcessHotcache::erase_locked(std::unordered_map<std::string, Entry>::iterator it) {
  // The entry leaves its project index before it is erased, so a memory that is swept or evicted
  // never stays in recent_index.
  if (it->second.indexed) unindex_locked(it->second.indexed->first, it->second.indexed->second);
  bytes_ -= entry_bytes(it->first, it->second.value);
  order_.erase(it->second.slot);
  kv_.erase(it);
}

void InProcessHotcache::set_locked(const std::string& key, std::string value, int64_t ttl_seconds,
                                   double now) {
  std::optional<double> expires_at;
  if (ttl_seconds > 0) expires_at = now + static_cast<double>(ttl_seconds);
  auto it = kv_.find(key);
  if (it == kv_.end()) {
    it = kv_.emplace(key, Entry{}).first;
  } else {
    // On overwrite, the old value's bytes and rank slot go before the new ones are added, so
    // nothing is counted twice; `indexed` is kept.
    bytes_ -= entry_bytes(key, it->second.value);
    order_.erase(it->second.slot);
  }
  bytes_ += entry_bytes(key, value);
  it->second.value = std::move(value);
  it->second.expires_at = expires_at;
  // No ttl ranks at infinity, behind every expiring entry. arrivals_ gives equal expiries distinct
  // slots with the older one first. Example: ttl 60 at now 100 ranks (160, n).
  const Rank rank{expires_at.value_or(std::numeric_limits<double>::infinity()), arrivals_++};
  it->second.slot = order_.emplace(rank, key).first;
  // The new entry may itself be evicted when it ranks first, for instance when it alone exceeds
  // the bound.
  evict_to_bound_locked();
}

void InProcessHotcache::evict_expired_locked(double now) {
  // An entry whose expiry equals the reading has lapsed.
  while (!order_.empty() && order_.begin()->first.first <= now)
    erase_locked(kv_.find(order_.begin()->second));
}

void InProcessHotcache::evict_to_bound_locked() {
  // A negative setting counts as 0, which empties the cache after every write.
  const auto bound = static_cast<size_t>(std::max<int64_t>(settings->recent_cache_max_bytes, 0));
  while (bytes_ > bound && !order_.empty()) erase_locked(kv_.find(order_.begin()->second));
}

void InProcessHotcache::cache_memory(const std::string& project_id, const Json& memory, int64_t ttl_seconds) {
  std::string key = hotcache::memory_key(project_id, memory);
  std::string value = dump_json(memory);
  // The bound counts the text's length; the writer's growth left up to as much room again behind it.
  value.shrink_to_fit();
  std::lock_guard lock(mutex_);
  double now = monotonic_();
  // Sweeping as entries arrive keeps the map from growing with every memory the engine ever wrote.
  evict_expired_locked(now);
  set_locked(key, std::move(value), ttl_seconds, now);
}

void InProcessHotcache::add_recent_memory(const std::string& project_id, const std::string& memory_id,
                                          const std::string& timestamp) {
  double score = hotcache::timestamp_score(timestamp);
  const std::string index_key = hotcache::recent_key(project_id);
  std::lock_guard lock(mutex_);
  // A memory no longer held (lapsed, or pushed out by the bound) has no place in the index.
  auto entry = kv_.find(hotcache::memory_key(project_id, Json{{"id", memory_id}}));
  if (entry == kv_.end()) return;
  auto& members = recent_[index_key];
  // The second field is true only for a new member; a repeat only updates the score, so its bytes
  // are counted once.
  if (members.insert_or_assign(memory_id, score).second)
    bytes_ += index_key.size() + memory_id.size() + MEMBER_OVERHEAD;
  entry->second.indexed.emplace(index_key, memory_id);
  evict_to_bound_locked();
}

void InProcessHotcache::forget_memory(const std::string& project_id, const std::string& memory_id) {
  const std::string key = hotcache::memory_key(project_id, Json{{"id", memory_id}});
  std::lock_guard lock(mutex_);
  if (auto it = kv_.find(key); it != kv_.end()) erase_locked(it);
  // When erase_locked already unindexed the memory, this call finds nothing. It still removes a
  // member whose entry is gone.
  unindex_locked(hotcache::recent_key(project_id), memory_id);
}

bool InProcessHotcache::dedupe(const std::string& key, int64_t ttl_seconds) {
  std::lock_guard lock(mutex_);
  double now = monotonic_();
  evict_expired_locked(now);
  // A present key returns true without refreshing its expiry.
  if (kv_.contains(key)) return true;
  set_locked(key, "1", ttl_seconds, now);
  return false;
}

size_t InProcessHotcache::held_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t InProcessHotcache::entry_count() const {
  std::lock_guard lock(mutex_);
  return kv_.size();
}

std::optional<std::string> InProcessHotcache::value_of(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = kv_.find(key);
  if (it == kv_.end()) return std::nullopt;
  // Being const, this does no sweeping, so it checks the expiry itself; a lapsed entry stays
  // counted until a later write sweeps it.
  if (it->second.expires_at && *it->second.expires_at <= monotonic_()) return std::nullopt;
  return it->second.value;
}

std::map<std::string, double> InProcessHotcache::recent_index(const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  std::map<std::string, double> out;
  auto it = recent_.find(hotcache::recent_key(project_id));
  // The members are copied into a sorted map that the caller reads outside the lock.
  if (it != recent_.end()) out.insert(it->second.begin(), it->second.end());
  return out;
}

}  // namespace mnemix
