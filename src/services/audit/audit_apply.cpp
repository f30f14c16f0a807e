// Applying stored findings (archive or merge) and merging memories. Only active memories are touched; a
// memory is retired by archiving it in the memory store and then marking its vector archived. A merge
// archives its originals in the transaction that stores (or makes active) the memory that holds the merged
// text.
#include <algorithm>
#include <unordered_map>

#include "common/crypto.hpp"
#include "common/disk_full.hpp"
#include "common/errors.hpp"
#include "common/logging.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "contracts/memory_write.hpp"
#include "services/audit/audit_service.hpp"
#include "services/postgres/errors.hpp"

namespace mnemix {

namespace {

constexpr int64_t HOLLOW_LIMIT = 150;
constexpr const char* NOTHING_TO_APPLY =
    "Nothing to apply: the finding's memories are archived or no longer exist";
constexpr const char* MIXED_PROJECTS = "Memories of different projects cannot be merged";
constexpr const char* VECTOR_PENDING =
    "stored without its vector for now: found by keyword until the model service gives it one";
const std::string MERGE_PROMPT =
    "You are consolidating two similar memory entries into one. Produce a single concise memory "
    "that captures all distinct information from both. Do not include meta-commentary, just "
    "the consolidated memory content.";

// A database that takes no write now (another program holds its write lock, its file system is read-only or
// full) is no fault of one finding: the whole application fails, saying so, and a retry does the rest (what
// was done stays done; applying a finding again repeats its fix).
void rethrow_if_database_unavailable(const std::exception& error) {
  const auto* sqlite = dynamic_cast<const sql::SqliteError*>(&error);
  if ((sqlite && (sqlite->is_busy() || sqlite->is_read_only())) || is_disk_full(error) ||
      dynamic_cast<const postgres::PostgresLockTimeout*>(&error) ||
      dynamic_cast<const postgres::PostgresConnectionError*>(&error))
    throw;
}

Json entry(const std::string& finding_id, const char* action, const std::vector<std::string>& memory_ids,
           const std::string& detail) {
  Json e = Json::object();
  e["finding_id"] = finding_id;
  e["action"] = action;
  e["memory_ids"] = memory_ids;
  e["detail"] = detail;
  return e;
}

// The unarchived memories among these ids, each once, in the order of the ids.
std::vector<StoredMemoryRecord> active_only(const std::vector<StoredMemoryRecord>& fetched) {
  std::vector<StoredMemoryRecord> out;
  for (const auto& m : fetched) {
    if (m.is_archived) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.id == m.id; })) continue;
    out.push_back(m);
  }
  return out;
}

// The memory a merge falls back on: the most important, then the longest, then the latest updated, then the
// earliest in the list.
const StoredMemoryRecord& fallback_pick(const std::vector<StoredMemoryRecord>& memories) {
  const StoredMemoryRecord* best = &memories.front();
  for (const auto& m : memories) {
    if (m.importance != best->importance) {
      if (m.importance > best->importance) best = &m;
      continue;
    }
    size_t lm = code_point_count(m.content), lb = code_point_count(best->content);
    if (lm != lb) {
      if (lm > lb) best = &m;
      continue;
    }
    if (m.updated_at > best->updated_at) best = &m;
  }
  return *best;
}

std::vector<std::string> ids_of(const std::vector<StoredMemoryRecord>& memories) {
  std::vector<std::string> out;
  for (const auto& m : memories) out.push_back(m.id);
  return out;
}

}  // namespace

std::string AuditService::merge_prompt(const std::vector<StoredMemoryRecord>& memories) {
  std::string prompt = MERGE_PROMPT + "\n\n";
  for (size_t i = 0; i < memories.size(); ++i) {
    if (i) prompt += "\n\n---\n\n";
    prompt += "Memory " + std::to_string(i + 1) + ":\n" + memories[i].content;
  }
  return prompt;
}

std::vector<std::string> AuditService::archive_active(const std::vector<std::string>& memory_ids,
                                                      const std::string& at,
                                                      std::vector<std::string>* archived_so_far) {
  std::vector<std::string> archived;
  for (const auto& m : active_only(memory_store_->get_memories_by_ids(memory_ids))) {
    if (memory_store_->archive_memory(m.id, at)) {
      vector_store_->mark_memory_archived(m.id);
      if (on_archived_) on_archived_(m);
      archived.push_back(m.id);
      if (archived_so_far) archived_so_far->push_back(m.id);
    }
  }
  return archived;
}

Json AuditService::apply_one(const std::string& finding_id, const std::optional<AuditFinding>& found) {
  if (!found) return entry(finding_id, "skipped", {}, "Finding ID not found in run");
  const AuditFinding& f = *found;
  const std::vector<std::string>& ids = f.memory_ids;
  std::vector<std::string> archived_before_error;
  try {
    if (f.category == "redundancy" && ids.size() >= 2) {
      std::vector<StoredMemoryRecord> active;
      bool hollow = false;
      try {
        active = active_only(memory_store_->get_memories_by_ids(ids));
        hollow = std::all_of(active.begin(), active.end(),
                             [](const auto& m) { return audit::stripped_length(m.content) < HOLLOW_LIMIT; });
      } catch (const std::exception&) {
        hollow = false;
      }
      if (active.size() < 2 && !active.empty()) return entry(finding_id, "skipped", ids, NOTHING_TO_APPLY);
      if (hollow && !active.empty()) {
        // One copy stays, so the cluster's shared information does not leave the corpus.
        const std::string kept = fallback_pick(active).id;
        std::vector<std::string> others;
        for (const auto& m : active)
          if (m.id != kept) others.push_back(m.id);
        std::vector<std::string> archived = archive_active(others, now_text(), &archived_before_error);
        std::vector<std::string> listed{kept};
        listed.insert(listed.end(), archived.begin(), archived.end());
        return entry(finding_id, "archived", listed,
                     "Archived " + std::to_string(archived.size()) + " hollow duplicate(s) (content < " +
                         std::to_string(HOLLOW_LIMIT) + " chars); skipped merge to avoid cascade");
      }
      try {
        MergeOutcome merged = merge_locked(ids);
        std::vector<std::string> listed{merged.memory_id};
        listed.insert(listed.end(), merged.archived_ids.begin(), merged.archived_ids.end());
        std::string detail = "Merged into " + merged.memory_id + "; archived " +
                             std::to_string(merged.archived_ids.size()) + " originals";
        if (merged.vector_pending) detail += "; " + std::string(VECTOR_PENDING);
        return entry(finding_id, "merged", listed, detail);
      } catch (const AuditInputError& e) {
        if (std::string(e.what()) == "Need at least two memories to merge")
          return entry(finding_id, "skipped", ids, NOTHING_TO_APPLY);
        return entry(finding_id, "skipped", ids, std::string("Merge failed: ") + e.what());
      } catch (const std::exception& e) {
        rethrow_if_database_unavailable(e);
        return entry(finding_id, "skipped", ids, std::string("Merge failed: ") + e.what());
      }
    }
    if ((f.category == "staleness" || f.category == "size") && !ids.empty()) {
      std::vector<std::string> archived = archive_active(ids, now_text(), &archived_before_error);
      if (archived.empty()) return entry(finding_id, "skipped", ids, NOTHING_TO_APPLY);
      return entry(finding_id, "archived", archived,
                   "Archived " + std::to_string(archived.size()) + " memory(s) (" + f.category + ")");
    }
  } catch (const std::exception& e) {
    rethrow_if_database_unavailable(e);
    return entry(finding_id, "skipped", archived_before_error, std::string("Archive failed: ") + e.what());
  }
  return entry(finding_id, "skipped", ids, "Category '" + f.category + "' has no automated fix");
}

std::vector<Json> AuditService::apply_findings(const std::string& run_id,
                                               const std::vector<std::string>& finding_ids) {
  std::lock_guard lock(*apply_lock_);
  std::optional<AuditRunRecord> run = memory_store_->get_audit_run(run_id);
  if (!run) throw AuditInputError("Audit run '" + run_id + "' not found");
  std::unordered_map<std::string, AuditFinding> index;
  try {
    if (!run->findings.is_array()) throw RecordError("findings is not a list");
    for (const auto& stored : run->findings) {
      AuditFinding f = AuditFinding::from_json(stored);
      index[f.id] = std::move(f);
    }
  } catch (const std::exception& e) {
    throw AuditStoredRunError("Audit run '" + run_id + "' holds findings that cannot be read: " + e.what());
  }
  std::vector<Json> entries;
  for (const auto& id : finding_ids) {
    check_stop();
    auto it = index.find(id);
    entries.push_back(
        apply_one(id, it == index.end() ? std::nullopt : std::optional<AuditFinding>(it->second)));
  }
  return entries;
}

MergeOutcome AuditService::merge_memories(const std::vector<std::string>& memory_ids) {
  std::lock_guard lock(*apply_lock_);
  return merge_locked(memory_ids);
}

MergeOutcome AuditService::merge_locked(const std::vector<std::string>& memory_ids) {
  std::vector<StoredMemoryRecord> memories = active_only(memory_store_->get_memories_by_ids(memory_ids));
  if (memories.size() < 2) throw AuditInputError("Need at least two memories to merge");
  const std::string& project_id = memories.front().project_id;
  for (const auto& m : memories)
    if (m.project_id != project_id) throw AuditInputError(MIXED_PROJECTS);

  std::string merged;
  try {
    std::string answer = model_client_->generate(task_, merge_prompt(memories),
                                                 GenerateOptions{.timeout_seconds = llm_timeout_seconds_});
    merged = std::string(strip_whitespace(answer));
    if (merged.empty()) throw LoomwrightClientError("blank merge answer");
  } catch (const std::exception&) {
    merged = std::string(strip_whitespace(fallback_pick(memories).content));
  }
  // What the memory store archived, once committed, is told to the vector store (whose mark the memory
  // store's archive state overrules: a vector store that misses it still answers the original's vector, and
  // recall then drops the memory by its row) and to whoever forgets archived memories.
  auto after_archive = [&](const std::vector<std::string>& archived) {
    for (const auto& m : memories) {
      if (std::find(archived.begin(), archived.end(), m.id) == archived.end()) continue;
      try {
        vector_store_->mark_memory_archived(m.id);
      } catch (const std::exception& e) {
        module_logger("audit")->warn("memory {} is archived, but its vector was not marked so: {}", m.id,
                                     e.what());
      }
      if (on_archived_) on_archived_(m);
    }
  };
  // The memory that holds the merged text survives: it must be of the same project, and is made active in
  // the transaction that archives the others.
  auto survive = [&](const StoredMemoryRecord& survivor) {
    if (survivor.project_id != project_id) throw AuditInputError(MIXED_PROJECTS);
    KeptMemory kept = memory_store_->keep_replacing_memories(survivor.id, ids_of(memories), now_text());
    if (kept.restored) {
      try {
        vector_store_->mark_memory_restored(survivor.id);
      } catch (const std::exception& e) {
        module_logger("audit")->warn("memory {} is restored, but its vector was not marked so: {}",
                                     survivor.id, e.what());
      }
    }
    after_archive(kept.archived);
    return MergeOutcome{survivor.id, std::move(kept.archived)};
  };

  StoredMemoryRecord record;
  record.id = uuid4();
  record.content = merged;
  record.memory_type = memories.front().memory_type;
  record.importance = std::max_element(memories.begin(), memories.end(), [](const auto& a, const auto& b) {
                        return a.importance < b.importance;
                      })->importance;
  record.source_agent = "audit-merge";
  record.project_id = project_id;
  for (const auto& m : memories)
    for (const auto& tag : m.tags)
      if (std::find(record.tags.begin(), record.tags.end(), tag) == record.tags.end())
        record.tags.push_back(tag);
  record.created_at = now_text();
  record.updated_at = record.created_at;
  // Its vector is stored under its id, now or once the model service gives it.
  record.embedding_id = record.id;
  // Recall finds the merged memory by meaning once its originals are archived. Without the model service it
  // is stored all the same, found by keyword until the repair gives it its vector, and the answer says so.
  // The originals are archived in the transaction that stores the merged memory: a merge that fails half-way
  // leaves the originals active and no merged memory, and its retry merges whole.
  MemoryWriteRoad road(*memory_store_, *vector_store_, {.note_missing_vector = note_missing_vector_});
  MemoryWriteOutcome written = road.write(
      record, [&](const std::string& text) { return model_client_->embed(text); }, VectorNeed::MAY_FOLLOW,
      ReplacedMemories{ids_of(memories), now_text()});
  if (written.held) return survive(*written.held);
  after_archive(written.archived);
  MergeOutcome outcome{written.memory_id, std::move(written.archived)};
  outcome.vector_pending = !written.vector_stored;
  return outcome;
}

}  // namespace mnemix
