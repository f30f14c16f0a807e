// Memory rows of the PostgreSQL store: one memory by hash or id, writes, marks, archive and delete.
#include "services/postgres/store_internal.hpp"

#include <map>
#include <set>

namespace mnemix {

using namespace pgstore;

namespace {

// Only ASCII letters are lowered, which is enough to compare caller ids with uuid text, since
// PostgreSQL prints uuids in lowercase hex.
std::string lower_ascii(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// No is_archived condition is applied, so an archived memory is found too. If several rows share a
// hash, LIMIT 1 returns any one of them.
std::optional<StoredMemoryRecord> PostgresMemoryStore::find_by_hash(std::string_view content_hash) {
  return select_first(
      std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE content_hash = $1 LIMIT 1",
      {text(content_hash)}, named_memory);
}

void PostgresMemoryStore::insert_memory(const StoredMemoryRecord& m) {
  auto params = memory_row_params(m);  // times are parsed before anything is sent
  run([&](Connection& c) { c.exec(INSERT_MEMORY, params); });
}

std::vector<std::string> PostgresMemoryStore::insert_replacing_memories(
    const StoredMemoryRecord& m, const std::vector<std::string>& replaced_ids, std::string_view archived_at) {
  auto params = memory_row_params(m);
  // The statement refers to these as $17 and $18, so memory_row_params must supply exactly the
  // first sixteen parameters.
  params.push_back(text_array(replaced_ids));
  params.push_back(naive(archived_at));
  std::set<std::string> changed;
  // One statement: the archives and the insert land together or, when any is refused, none does.
  run([&](Connection& c) {
    changed.clear();
    // A data-modifying CTE runs even though its RETURNING is never read, so the insert happens.
    // Only memories that were still active are archived and reported.
    auto r = c.exec(std::string("WITH archived AS (UPDATE memories SET is_archived = true, "
                                "updated_at = $18::timestamp WHERE id = ANY($17::uuid[]) AND NOT is_archived "
                                "RETURNING id), inserted AS (") +
                        INSERT_MEMORY + " RETURNING id) SELECT id::text AS id FROM archived",
                    params);
    for (int i = 0; i < r.rows(); ++i) changed.insert(r.text(i, "id"));
  });
  std::vector<std::string> archived;
  // Results follow the caller's order, and erase makes each id appear once even when it is listed
  // twice.
  for (const auto& id : replaced_ids)
    if (changed.erase(id)) archived.push_back(id);
  return archived;
}

KeptMemory PostgresMemoryStore::keep_replacing_memories(std::string_view kept_id,
                                                        const std::vector<std::string>& replaced_ids,
                                                        std::string_view at) {
  Param when = naive(at);
  bool restored = false;
  std::set<std::string> changed;
  // One statement: the restore and the archives land together or not at all.
  run([&](Connection& c) {
    restored = false;
    changed.clear();
    // The kept id is excluded from the archive step, so listing it among the replaced ids does not
    // archive it. It is reported as restored only if it was archived before.
    auto r = c.exec(
        "WITH restored AS (UPDATE memories SET is_archived = false, updated_at = $3::timestamp "
        "WHERE id = $1::uuid AND is_archived RETURNING id), "
        "archived AS (UPDATE memories SET is_archived = true, updated_at = $3::timestamp "
        "WHERE id = ANY($2::uuid[]) AND id <> $1::uuid AND NOT is_archived RETURNING id) "
        "SELECT 'restored' AS kind, id::text AS id FROM restored "
        "UNION ALL SELECT 'archived', id::text FROM archived",
        {text(kept_id), text_array(replaced_ids), when});
    for (int i = 0; i < r.rows(); ++i) {
      if (r.text(i, "kind") == "restored")
        restored = true;
      else
        changed.insert(r.text(i, "id"));
    }
  });
  // restored is false when the kept memory was already active or does not exist.
  KeptMemory kept{.restored = restored};
  for (const auto& id : replaced_ids)
    if (changed.erase(id)) kept.archived.push_back(id);
  return kept;
}

void PostgresMemoryStore::set_memory_supersedes(std::string_view memory_id, std::string_view supersedes) {
  run([&](Connection& c) {
    // The result is not inspected, so a missing memory_id passes without notice.
    c.exec("UPDATE memories SET supersedes = $2::uuid WHERE id = $1::uuid",
           {text(memory_id), text(supersedes)});
  });
}

std::optional<StoredMemoryRecord> PostgresMemoryStore::find_memory_by_id(std::string_view memory_id) {
  return select_first(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE id = $1::uuid LIMIT 1",
                      {text(memory_id)}, named_memory);
}

std::vector<StoredMemoryRecord> PostgresMemoryStore::get_memories_by_ids(
    const std::vector<std::string>& memory_ids) {
  // An empty list returns at once, without a query.
  if (memory_ids.empty()) return {};
  std::map<std::string, StoredMemoryRecord> by_id;
  run([&](Connection& c) {
    auto r = c.exec(std::string("SELECT ") + MEMORY_COLUMNS + " FROM memories WHERE id = ANY($1::uuid[])",
                    {text_array(memory_ids)});
    for (auto& m : memory_records(r, "read by ids")) {
      std::string id = m.id;
      by_id.emplace(std::move(id), std::move(m));
    }
  });
  std::vector<StoredMemoryRecord> out;
  // Results follow the caller's order. A repeated id gives a repeated record, and ids that were
  // not found or were left out as unreadable are skipped.
  for (const auto& id : memory_ids)
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
  return out;
}

void PostgresMemoryStore::touch_memories(const std::vector<std::string>& memory_ids,
                                         std::string_view accessed_at) {
  if (memory_ids.empty()) return;
  Param when = naive(accessed_at);
  run([&](Connection& c) {
    // Each row is updated once per statement, so an id listed twice still gains only one access.
    c.exec(
        "UPDATE memories SET last_accessed_at = $2::timestamp, updated_at = $2::timestamp, "
        "access_count = access_count + 1 WHERE id = ANY($1::uuid[])",
        {text_array(memory_ids), when});
  });
}

bool PostgresMemoryStore::archive_memory(std::string_view memory_id, std::string_view archived_at) {
  Param when = naive(archived_at);
  bool changed = false;
  run([&](Connection& c) {
    auto r = c.exec("UPDATE memories SET is_archived = true, updated_at = $2::timestamp WHERE id = $1::uuid",
                    {text(memory_id), when});
    // The update has no is_archived condition, so an already archived memory still reports true
    // and gets a new updated_at.
    changed = r.changed() == 1;
  });
  return changed;
}

bool PostgresMemoryStore::restore_memory(std::string_view memory_id, std::string_view restored_at) {
  Param when = naive(restored_at);
  bool changed = false;
  run([&](Connection& c) {
    auto r = c.exec(
        "UPDATE memories SET is_archived = false, updated_at = $2::timestamp "
        "WHERE id = $1::uuid AND is_archived = true",
        {text(memory_id), when});
    // A memory that is already active, or missing, reports false and is left unchanged.
    changed = r.changed() == 1;
  });
  return changed;
}

std::vector<std::string> PostgresMemoryStore::delete_memories(const std::vector<std::string>& memory_ids) {
  std::set<std::string> removed;
  run([&](Connection& c) {
    // One statement: a malformed id refuses the whole call and deletes nothing.
    auto r = c.exec("DELETE FROM memories WHERE id = ANY($1::uuid[]) RETURNING id", {text_array(memory_ids)});
    for (int i = 0; i < r.rows(); ++i) removed.insert(r.text(i, "id"));
  });
  std::vector<std::string> out;
  std::set<std::string> reported;
  // Matching is by lowercase form. Example: if the caller passes the same uuid in upper and lower
  // case, it is reported once, under the spelling that came first.
  for (const auto& id : memory_ids) {
    std::string key = lower_ascii(id);
    if (removed.count(key) && reported.insert(key).second) out.push_back(id);
  }
  return out;
}

bool PostgresMemoryStore::holds_memories() {
  bool held = false;
  run([&](Connection& c) {
    // EXISTS also sees archived and unreadable rows.
    held = c.exec("SELECT EXISTS (SELECT 1 FROM memories) AS held").boolean(0, "held");
  });
  return held;
}

int64_t PostgresMemoryStore::count_active_memories() {
  int64_t n = 0;
  run([&](Connection& c) {
    auto r = c.exec("SELECT count(*)::int AS n FROM memories WHERE NOT is_archived");
    if (r.rows() > 0) n = r.integer(0, "n");
  });
  return n;
}

int64_t PostgresMemoryStore::count_unreadable_memories() {
  int64_t n = 0;
  run([&](Connection& c) {
    auto r = c.exec(std::string("SELECT count(*)::int AS n FROM memories WHERE NOT ") + READABLE_MEMORY);
    if (r.rows() > 0) n = r.integer(0, "n");
  });
  return n;
}

int64_t PostgresMemoryStore::count_source_agents() {
  int64_t n = 0;
  run([&](Connection& c) {
    // Empty agents are excluded by the condition, and count(DISTINCT) skips NULLs.
    auto r = c.exec(
        "SELECT count(DISTINCT source_agent)::int AS n FROM memories "
        "WHERE NOT is_archived AND source_agent <> ''");
    if (r.rows() > 0) n = r.integer(0, "n");
  });
  return n;
}

}  // namespace mnemix
