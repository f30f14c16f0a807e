#pragma once
// The memory write: one "mnemix.memory.write" event in, one stored memory (or a duplicate of one) out.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/json_text.hpp"
#include "contracts/conflict_resolver.hpp"
#include "contracts/memory_store.hpp"
#include "contracts/memory_write.hpp"
#include "contracts/recent_cache.hpp"
#include "contracts/types.hpp"
#include "contracts/vector_store.hpp"
#include "host/ingest_records.hpp"
#include "host/records.hpp"
#include "host/settings.hpp"
#include "redact/redact.hpp"

namespace mnemix {

// Publishes a conflict notice, given as the JSON object of its event.
using ConflictPublishFn = std::function<void(const std::string& subject, const Json& event)>;

// A conflict publisher that hands the notice to `publish` as an event. A publish that fails is logged as a
// warning with the notice's type and id and goes no further.
ConflictPublishFn conflict_publisher(PublishFn publish);

struct MemoryIngestOptions {
  std::shared_ptr<MemoryStore> memory_store;            // required
  std::shared_ptr<VectorStore> vector_store;            // required
  std::shared_ptr<CacheStore> cache_store;              // required: the recent-memory cache
  EmbedFn embed_text;                                   // required: the model client's embed
  SettingsPtr settings;                                 // null: default settings
  GenerateIdFn generate_id;                             // null: random version-4 UUIDs
  NowIsoFn now_iso;                                     // null: the UTC clock with "+00:00"
  std::shared_ptr<ConflictResolver> conflict_resolver;  // null: near-identical writes become duplicates
  ConflictPublishFn publish_conflict_event;             // null: conflicts are acted on but not published
  // Called right after a new memory's vector is committed, before its row is written; a fault injected here
  // shows what a crash between the two leaves behind. Null in normal use.
  std::function<void()> between_vector_and_row;
};

// Keeps no state between events and logs nothing; safe to call from several threads at once.
class MemoryIngestConsumer {
 public:
  // Throws std::invalid_argument when a required collaborator is missing.
  explicit MemoryIngestConsumer(MemoryIngestOptions options);

  // Stores the event's memory, or answers the memory it repeats, through the write road (memory_write.hpp).
  // The content is cleaned of secrets first and its hash taken over the cleaned text, which is what is
  // stored, looked up and embedded. A new memory's row and vector are both stored or, when the write fails,
  // neither; a superseded memory is archived in the same transaction as the new row, and a conflict is
  // published only once the new memory is stored. Errors of the collaborators pass through (the resolver's
  // LoomwrightClientError excepted); metadata that does not validate throws RecordError.
  IngestResult process_event(const MnemixEventModel& event);
  // Embeds a stored memory's content and stores its vector (for a memory whose vector a crash lost). Errors
  // of the embed function pass through.
  void restore_vector(const StoredMemoryRecord& stored);

  const std::shared_ptr<MemoryStore> memory_store;
  const std::shared_ptr<VectorStore> vector_store;
  const std::shared_ptr<CacheStore> cache_store;
  const EmbedFn embed_text;
  const SettingsPtr settings;
  const GenerateIdFn generate_id;
  const NowIsoFn now_iso;
  const std::shared_ptr<ConflictResolver> conflict_resolver;
  const ConflictPublishFn publish_conflict_event;

  // Takes a deleted or archived memory out of the recent-memory cache; a failure is counted and logged.
  void forget_recent(const StoredMemoryRecord& memory);
  // Recent-cache calls that failed (a cache down or slow): the memory was stored all the same.
  int64_t recent_cache_failures() const { return recent_cache_failures_.load(); }

 private:
  struct Settled {
    StoredMemoryRecord existing;
    ConflictDecision decision;
    double similarity = 0.0;
  };

  IngestResult repeat_of(const StoredMemoryRecord& stored, bool secrets_stripped);
  // Runs a recent-cache call; a failure is logged and counted, never passed on.
  void on_recent_cache(const char* what, const std::function<void()>& call);
  std::atomic<int64_t> recent_cache_failures_{0};
  // True when the stored memory's text is the cleaned text but for the tags of its secrets' markers.
  static bool differs_only_in_secrets(const StoredMemoryRecord& hit, const CleanedText& cleaned);
  std::optional<Settled> settle_conflicts(const Embedding& embedding, const MemoryWriteMetadata& metadata,
                                          const std::string& content_hash, const std::string& cleaned);
  MemoryWriteRoad road_;
};

}  // namespace mnemix
