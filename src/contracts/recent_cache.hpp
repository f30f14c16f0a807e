#pragma once
// The recent-memory cache: the memories just written, each under "mnemix:memory:" + project id + ":" + memory
// id (its JSON, with an expiry), and a per-project index "mnemix:recent:" + project id of memory ids scored
// by creation time in epoch seconds (no expiry). Kept in process or in Redis; both derive from
// RecentMemoryCache. Safe to call from several threads; each call is atomic.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace mnemix {

// What the memory write needs of the recent-memory cache.
class CacheStore {
 public:
  virtual ~CacheStore() = default;
  // Stores the JSON text of `memory` under "mnemix:memory:" + project_id + ":" + memory["id"], replacing an
  // earlier entry. A ttl_seconds of 0 or less means no expiry in process (the Redis cache refuses it).
  // Throws when `memory` has no "id".
  virtual void cache_memory(const std::string& project_id, const Json& memory, int64_t ttl_seconds) = 0;
  // Sets memory_id's score in the project's index to `timestamp` (ISO-8601) in epoch seconds; an existing
  // member's score is replaced. Throws std::invalid_argument when the timestamp does not parse.
  virtual void add_recent_memory(const std::string& project_id, const std::string& memory_id,
                                 const std::string& timestamp) = 0;
  // Takes the memory and its place in the project's index out, for a memory deleted or archived.
  virtual void forget_memory(const std::string& project_id, const std::string& memory_id) = 0;
};

// The whole contract, as the engine host uses it.
class RecentMemoryCache : public CacheStore {
 public:
  // Opens what the cache needs; the in-process cache needs nothing.
  virtual void connect() = 0;
  // Releases the connection, or empties the in-process maps; the cache stays usable afterwards.
  virtual void close() = 0;
  // True when the cache answers.
  virtual bool ping() = 0;
  // Set-if-absent marker "1" under `key` with an expiry: true when the key was already present (seen before),
  // false when it was absent and has now been set.
  virtual bool dedupe(const std::string& key, int64_t ttl_seconds) = 0;
};

// The keys and scores both caches use.
namespace recent_cache {

// Seconds since the Unix epoch of an ISO-8601 time (date alone = midnight, fraction and offset optional);
// a time without an offset is UTC. Throws InvalidTimeError (an std::invalid_argument) for any other text.
double timestamp_score(std::string_view timestamp);

// "mnemix:memory:" + project_id + ":" + the memory's "id" (text as is, an integer in decimal).
// Throws std::invalid_argument when `memory` is not an object or its id is neither, std::out_of_range when
// it has no "id".
std::string memory_key(const std::string& project_id, const Json& memory);

// "mnemix:recent:" + project_id.
std::string recent_key(const std::string& project_id);

}  // namespace recent_cache

}  // namespace mnemix
