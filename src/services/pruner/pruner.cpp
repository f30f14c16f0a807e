/*
 * Finds memories to archive, stale ones and near-duplicates, and either archives them or, on a dry
 * run, only reports them. run first asks the store for stale candidates within the option bounds
 * and re-checks each one here. It then embeds up to 500 recent memories, in order of falling
 * importance, and searches the vector store for close live neighbours to form keep/drop pairs,
 * leaving out pairs whose texts differ only in redacted values. Previews are loaded for pair
 * members that are not stale. On a live run stale memories are archived first, then the drop side
 * of each pair that neither earlier archive touched, and each archived id is also marked in the
 * vector store. PruneResult::to_json shapes the outcome.
 */
#include "services/pruner/pruner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/isotime.hpp"
#include "common/literal.hpp"
#include "common/logging.hpp"
#include "redact/redact.hpp"

namespace mnemix::pruner {
namespace {

// Limits both the stale listing and the listing that run() reads for pair previews.
constexpr int64_t STALE_SCAN_LIMIT = 2000;  // also the describing list
constexpr int64_t DUPE_SCAN_LIMIT = 500;
// Neighbours asked for per memory; a hit that is the memory itself is skipped.
constexpr int64_t NEIGHBOURS = 5;
// Similarities are reported to this many decimals: 0.923456 gives 0.9235.
constexpr int SIMILARITY_PLACES = 4;

auto logger() {
  return module_logger("pruner");
}

// The plain text forms of the scan's log lines: None, 0.25, ['agent-stack'].
std::string text_of(const std::optional<std::string>& value) {
  return value ? *value : "None";
}
std::string text_of(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += quoted_literal(values[i]);
  }
  return out + "]";
}
std::string text_of(const std::optional<std::vector<std::string>>& values) {
  return values ? text_of(*values) : "None";
}

// True when any tag of the memory is in `wanted`; a memory with no tags never matches.
bool shares_a_tag(const std::vector<std::string>& tags, const std::vector<std::string>& wanted) {
  for (const auto& t : tags)
    if (std::find(wanted.begin(), wanted.end(), t) != wanted.end()) return true;
  return false;
}

MemoryFilterModel project_filter(const std::optional<std::string>& project_id) {
  MemoryFilterModel f;
  f.project_id = project_id;
  return f;
}

}  // namespace

Json _memory_preview(const StoredMemoryRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["content"] = r.content;
  j["memory_type"] = r.memory_type;
  j["importance"] = r.importance;
  j["created_at"] = r.created_at;
  j["last_accessed_at"] = r.last_accessed_at ? Json(*r.last_accessed_at) : Json(nullptr);
  j["access_count"] = r.access_count;
  j["tags"] = r.tags;
  j["project_id"] = r.project_id;
  return j;
}

// Every "Z" becomes "+00:00" before parsing. Text that cannot be parsed gives `now`, which is
// never before a cutoff when min_age_days is zero or more, so find_stale drops such a row.
TimePoint _parse_dt(std::string_view text, TimePoint now) {
  std::string replaced;
  for (char c : text) {
    if (c == 'Z')
      replaced += "+00:00";
    else
      replaced.push_back(c);
  }
  auto parsed = try_parse_iso8601(replaced);
  return parsed ? parsed->utc() : now;
}

// Rounds to decimal digits through printf and reads them back; NaN and infinities are returned
// unchanged. 512 bytes hold "%.4f" of any finite double, the largest having 309 integer digits.
double round_to_places(double value, int digits) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value; reading the digits back gives the nearest double to them.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return std::strtod(buf, nullptr);
}

// Leaves out the preview of any pair that touches an id in archived_stale. A keep or drop preview
// is added only when run() loaded that record.
Json PruneResult::to_json() const {
  std::unordered_set<std::string> stale(archived_stale.begin(), archived_stale.end());
  Json stale_previews = Json::array();
  for (const auto& r : stale_records) stale_previews.push_back(_memory_preview(r));
  Json dupe_previews = Json::array();
  for (const auto& p : dupe_pairs) {
    if (stale.count(p.keep_id) || stale.count(p.drop_id)) continue;
    Json entry = Json::object();
    entry["keep_id"] = p.keep_id;
    entry["drop_id"] = p.drop_id;
    entry["similarity"] = round_to_places(p.similarity, SIMILARITY_PLACES);
    if (auto it = dupe_record_map.find(p.keep_id); it != dupe_record_map.end())
      entry["keep"] = _memory_preview(it->second);
    if (auto it = dupe_record_map.find(p.drop_id); it != dupe_record_map.end())
      entry["drop"] = _memory_preview(it->second);
    dupe_previews.push_back(std::move(entry));
  }
  Json j = Json::object();
  j["dry_run"] = dry_run;
  j["archived_stale_count"] = archived_stale.size();
  j["archived_dupes_count"] = archived_dupes.size();
  j["archived_stale_ids"] = archived_stale;
  j["archived_dupes_ids"] = archived_dupes;
  j["stale_previews"] = std::move(stale_previews);
  j["dupe_previews"] = std::move(dupe_previews);
  return j;
}

PruneService::PruneService(std::shared_ptr<BackupStore> memory_store,
                           std::shared_ptr<VectorStore> vector_store, EmbedFn embed_query,
                           GenerateIdFn generate_id, NowFn now)
    : memory_store_(std::move(memory_store)),
      vector_store_(std::move(vector_store)),
      embed_query_(std::move(embed_query)),
      generate_id_(std::move(generate_id)),
      now_(now ? std::move(now) : NowFn(now_utc)) {}

// With min_age_days of 30, only memories created strictly more than 30 days before now qualify.
// Each bound is checked again on the rows that come back: importance inclusive at both ends,
// access count inclusive, and a creation time that cannot be parsed excludes the row.
std::vector<StoredMemoryRecord> PruneService::find_stale(const PruneOptions& o) {
  TimePoint now = now_();
  TimePoint cutoff = now - std::chrono::days(o.min_age_days);
  // The store applies the bounds before its order and limit, so the 2,000 rows are the best candidates, not
  // the corpus's most important memories; the tests below still decide each row.
  MemoryFilterModel band = project_filter(o.project_id);
  band.min_importance = o.min_importance;
  auto listed = memory_store_->list_recent_memories({.limit = STALE_SCAN_LIMIT,
                                                     .filter_model = band,
                                                     .include_archived = false,
                                                     .max_importance = o.max_importance,
                                                     .created_before = format_iso8601(cutoff),
                                                     .max_access_count = o.max_access_count});
  logger()->info(
      "prune_stale_scan project_id={} min_age_days={} min_importance={} max_importance={} "
      "max_access_count={} include_tags={} loaded={}",
      text_of(o.project_id), o.min_age_days, format_float(o.min_importance), format_float(o.max_importance),
      o.max_access_count, text_of(o.include_tags), listed.size());
  // An absent or empty include_tags list applies no tag test.
  bool tagged = o.include_tags && !o.include_tags->empty();
  std::vector<StoredMemoryRecord> stale;
  for (auto& m : listed) {
    if (!(_parse_dt(m.created_at, now) < cutoff)) continue;
    if (!(o.min_importance <= m.importance && m.importance <= o.max_importance)) continue;
    if (!(m.access_count <= o.max_access_count)) continue;
    if (tagged && !shares_a_tag(m.tags, *o.include_tags)) continue;
    stale.push_back(std::move(m));
  }
  std::vector<std::string> sample;
  for (size_t i = 0; i < stale.size() && i < 5; ++i) sample.push_back(stale[i].id);
  logger()->info("prune_stale_results project_id={} matched={} sample_ids={}", text_of(o.project_id),
                 stale.size(), text_of(sample));
  return stale;
}

// Only when m holds a redaction marker is the other text compared. The other record is read from
// the store when it was not loaded, and a missing record counts as no difference. Identical texts
// return false, so exact copies still pair.
bool PruneService::differs_only_in_secrets(const StoredMemoryRecord& m, const StoredMemoryRecord* other,
                                           const std::string& other_id) {
  // Texts that are the same but for the values their markers stand for embed alike, yet they hold different
  // secrets: neither is a duplicate of the other.
  if (m.content.find("[REDACTED:") == std::string::npos) return false;
  std::optional<StoredMemoryRecord> read;
  if (!other) {
    read = memory_store_->find_memory_by_id(other_id);
    if (!read) return false;
    other = &*read;
  }
  return other->content != m.content && same_apart_from_redactions(other->content, m.content);
}

std::vector<DupePair> PruneService::find_dupes(double dedup_threshold,
                                               const std::optional<std::string>& project_id,
                                               int64_t& embedding_failures) {
  auto listed = memory_store_->list_recent_memories(
      {.limit = DUPE_SCAN_LIMIT, .filter_model = project_filter(project_id), .include_archived = false});
  // Memories of higher importance embed first; ties keep the store's order, which decides which
  // side of a pair is found first.
  std::stable_sort(
      listed.begin(), listed.end(),
      [](const StoredMemoryRecord& a, const StoredMemoryRecord& b) { return a.importance > b.importance; });
  std::unordered_map<std::string, const StoredMemoryRecord*> loaded;
  // Pointers into `listed`, which is not changed again, so they stay valid until the function
  // returns.
  for (const auto& m : listed) loaded.emplace(m.id, &m);

  // Hits must be live memories of the run's project: archived ones are no duplicates to archive again, and a
  // run for one project leaves the others alone.
  VectorFilter live = {VectorCondition::equals("is_archived", false)};
  if (project_id && !project_id->empty()) live.push_back(VectorCondition::equals("project_id", *project_id));

  std::vector<DupePair> pairs;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& m : listed) {
    Embedding vector;
    try {
      // An embedding that throws is counted and that memory is skipped; the others still run.
      vector = embed_query_(m.content);
    } catch (...) {
      ++embedding_failures;
      continue;
    }
    auto hits = vector_store_->search_memory_embeddings(
        {.vector = std::move(vector), .limit = NEIGHBOURS, .query_filter = live});
    for (const auto& hit : hits) {
      // The threshold is inclusive: a hit at exactly dedup_threshold pairs.
      if (hit.id == m.id || hit.similarity < dedup_threshold) continue;
      // The pair key is ordered, so A finding B and B later finding A count once; the first memory
      // to find it decides the pair.
      auto key = std::minmax(hit.id, m.id);
      if (!seen.emplace(key.first, key.second).second) continue;
      auto other = loaded.find(hit.id);
      if (differs_only_in_secrets(m, other != loaded.end() ? other->second : nullptr, hit.id)) continue;
      // The more important memory is kept. On a tie, or when the hit was not among the loaded
      // memories, the memory being scanned is kept and the hit dropped.
      if (other != loaded.end() && other->second->importance > m.importance)
        pairs.push_back({hit.id, m.id, hit.similarity});
      else
        pairs.push_back({m.id, hit.id, hit.similarity});
    }
  }
  return pairs;
}

PruneResult PruneService::run(const PruneOptions& options) {
  PruneResult result;
  result.dry_run = options.dry_run;
  result.stale_records = find_stale(options);
  result.dupe_pairs = find_dupes(options.dedup_threshold, options.project_id, result.embedding_failures);

  std::vector<std::string> stale_ids;
  for (const auto& r : result.stale_records) stale_ids.push_back(r.id);
  std::unordered_set<std::string> stale_set(stale_ids.begin(), stale_ids.end());
  std::unordered_set<std::string> described;
  // Stale members already have previews in stale_records; only the remaining ids need records.
  for (const auto& p : result.dupe_pairs) {
    for (const auto* id : {&p.keep_id, &p.drop_id})
      if (!stale_set.count(*id)) described.insert(*id);
  }
  if (!described.empty()) {
    // Reads up to 2,000 recent live memories of every project and keeps those named in pairs; a
    // member outside that window gets no preview.
    auto records = memory_store_->list_recent_memories(
        {.limit = STALE_SCAN_LIMIT, .filter_model = MemoryFilterModel{}, .include_archived = false});
    for (auto& r : records)
      if (described.count(r.id)) result.dupe_record_map.emplace(r.id, std::move(r));
  }

  // A dry run writes nothing and reports every stale id and every pair's drop id, including drops
  // that also appear among the stale ids or in several pairs.
  if (options.dry_run) {
    result.archived_stale = stale_ids;
    for (const auto& p : result.dupe_pairs) result.archived_dupes.push_back(p.drop_id);
    return result;
  }

  // One archive time is shared by every memory archived in this run.
  std::string archived_at = format_iso8601(now_(), IsoSuffix::PlusZero);
  std::unordered_set<std::string> skip;
  for (const auto& id : stale_ids) {
    // A memory the store does not archive is left out of the result and not marked in the vector
    // store.
    if (!memory_store_->archive_memory(id, archived_at)) continue;
    result.archived_stale.push_back(id);
    skip.insert(id);
    vector_store_->mark_memory_archived(id);
  }
  for (const auto& p : result.dupe_pairs) {
    // A pair is skipped when either side was archived this run. With pairs A keeps B and B keeps
    // C, B is archived first, so C survives.
    if (skip.count(p.drop_id) || skip.count(p.keep_id)) continue;
    if (!memory_store_->archive_memory(p.drop_id, archived_at)) continue;
    result.archived_dupes.push_back(p.drop_id);
    skip.insert(p.drop_id);
    vector_store_->mark_memory_archived(p.drop_id);
  }
  return result;
}

}  // namespace mnemix::pruner
