#pragma once
// Pruning: archives stale memories (old, of low importance, seldom recalled) and near-duplicates (a memory
// whose embedding is almost that of another), or only reports them in a dry run. Nothing is deleted: a pruned
// memory is archived in the memory store and its vector marked archived in the vector store.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "contracts/memory_store.hpp"
#include "contracts/types.hpp"
#include "contracts/vector_store.hpp"
#include "host/records.hpp"

namespace mnemix::pruner {

// The parameters of one run, with their defaults.
struct PruneOptions {
  int64_t min_age_days = 30;                // stale: created more than this many days before the scan
  double min_importance = 0.0;              // stale: importance at least this (inclusive)
  double max_importance = 0.25;             // stale: importance at most this (inclusive)
  int64_t max_access_count = 1;             // stale: recalled at most this many times
  double dedup_threshold = 0.97;            // duplicates: similarity at least this (inclusive)
  bool dry_run = false;                     // find and report only
  std::optional<std::string> project_id{};  // restricts both scans to one project
  std::optional<std::vector<std::string>> include_tags{};  // stale: carries one of these; none or empty: any
};

// Two near-identical memories: the one that stays, the one to archive, and their similarity.
struct DupePair {
  std::string keep_id;
  std::string drop_id;
  double similarity = 0.0;
  bool operator==(const DupePair&) const = default;
};

struct PruneResult {
  std::vector<std::string> archived_stale;  // real run: archived stale ids; dry run: every stale id
  std::vector<std::string> archived_dupes;  // real run: archived drop ids; dry run: every pair's drop id
  bool dry_run = false;
  std::vector<StoredMemoryRecord> stale_records;                // in scan order
  std::vector<DupePair> dupe_pairs;                             // in the order found
  std::map<std::string, StoredMemoryRecord> dupe_record_map{};  // pair members that are not stale
  // Memories the duplicate scan skipped because their embedding failed (not part of the report).
  int64_t embedding_failures = 0;

  // The report: {"dry_run", "archived_stale_count", "archived_dupes_count", "archived_stale_ids",
  // "archived_dupes_ids", "stale_previews", "dupe_previews"}, in this order.
  Json to_json() const;
};

// {"id", "content", "memory_type", "importance", "created_at", "last_accessed_at", "access_count", "tags",
// "project_id"}: the record's fields unchanged, the whole content included.
Json _memory_preview(const StoredMemoryRecord& record);

// A timestamp as a UTC instant: "Z" and offsets applied, a time without offset taken as UTC; text that cannot
// be read gives `now`.
TimePoint _parse_dt(std::string_view text, TimePoint now);

// `value` rounded to `digits` decimal places, correctly (from its exact binary value).
double round_to_places(double value, int digits);

class PruneService {
 public:
  // `now` is the clock of the stale cutoff and the archive time; `generate_id` is kept but not used.
  PruneService(std::shared_ptr<BackupStore> memory_store, std::shared_ptr<VectorStore> vector_store,
               EmbedFn embed_query, GenerateIdFn generate_id, NowFn now = nullptr);

  // One run: the stale scan, the duplicate scan, the describing records, then (unless a dry run) the archive
  // calls one at a time. Failures of the stores end the run with their error; a failed embedding only skips
  // its memory.
  PruneResult run(const PruneOptions& options = {});

 private:
  std::vector<StoredMemoryRecord> find_stale(const PruneOptions& options);
  // True when the two memories' texts differ only in the tags of their secrets' markers; `other` is read by
  // its id when it is not given.
  bool differs_only_in_secrets(const StoredMemoryRecord& m, const StoredMemoryRecord* other,
                               const std::string& other_id);
  std::vector<DupePair> find_dupes(double dedup_threshold, const std::optional<std::string>& project_id,
                                   int64_t& embedding_failures);

  std::shared_ptr<BackupStore> memory_store_;
  std::shared_ptr<VectorStore> vector_store_;
  EmbedFn embed_query_;
  GenerateIdFn generate_id_;
  NowFn now_;
};

}  // namespace mnemix::pruner
