#include "services/litestore/shared_tables.hpp"

#include <limits>
#include <stdexcept>

#include "common/isotime.hpp"
#include "common/json_text.hpp"
#include "services/litestore/store_internal.hpp"

namespace mnemix::litestore {
namespace {

using litestore_detail::placeholders;

// A name spliced into a statement: lower-case letters, digits and underscores only.
const std::string& plain_name(const std::string& name) {
  bool plain = !name.empty();
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) plain = false;
  if (!plain) throw std::invalid_argument("not a plain table name: \"" + name + "\"");
  return name;
}

// Whether the JSON tags of a memory row (column `column` of `st`) share one with `wanted`; empty or null
// tags share none.
bool carries_a_tag(const sql::Statement& st, int column, const std::unordered_set<std::string>& wanted) {
  if (st.is_null(column)) return false;
  const std::string raw = st.get_text(column);
  if (raw.empty()) return false;
  const Json tags = parse_json(raw);
  if (!tags.is_array()) return false;
  for (const auto& t : tags)
    if (t.is_string() && wanted.count(t.get<std::string>())) return true;
  return false;
}

// Binds the conditions' values from parameter `first` on, steps `st` (ids in column 0, tags in column 1) and
// hands on each row that carries one of the wanted tags, or every row when none is wanted.
template <typename Keep>
void each_passing(sql::Statement& st, int first, const MemoryConditions& conditions, Keep&& keep) {
  for (const auto& p : conditions.params) st.bind(first++, p);
  const std::unordered_set<std::string> wanted(conditions.tags.begin(), conditions.tags.end());
  while (st.step())
    if (wanted.empty() || carries_a_tag(st, 1, wanted)) keep(st);
}

bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

sql::Value json_to_value(std::string_view key, const Json& v) {
  if (v.is_null()) return sql::Null{};
  if (v.is_boolean()) return static_cast<int64_t>(v.get<bool>() ? 1 : 0);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return static_cast<double>(u);
  }
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  throw std::invalid_argument("vector filter value for \"" + std::string(key) +
                              "\" must be a text, number or bool");
}

}  // namespace

bool is_condition_column(std::string_view column) {
  return column == "is_archived" || column == "memory_type" || column == "project_id" ||
         column == "source_agent" || column == "importance" || column == "created_at";
}

MemoryConditions memory_conditions(const std::optional<VectorFilter>& filter) {
  MemoryConditions out;
  if (!filter) return out;
  for (const auto& c : *filter) {
    if (c.key == "tags" && c.any) {
      out.tags = *c.any;
      continue;
    }
    if (!is_condition_column(c.key)) continue;
    if (c.match) {
      out.clauses.push_back(c.key + " = ?");
      if (c.key == "is_archived")
        out.params.emplace_back(static_cast<int64_t>(truthy(*c.match) ? 1 : 0));
      else
        out.params.push_back(json_to_value(c.key, *c.match));
      continue;
    }
    if (c.gte && !c.gte->is_null()) {
      out.clauses.push_back(c.key + " >= ?");
      out.params.push_back(condition_bound(c.key, *c.gte));
    }
    if (c.lte && !c.lte->is_null()) {
      out.clauses.push_back(c.key + " <= ?");
      out.params.push_back(condition_bound(c.key, *c.lte));
    }
  }
  return out;
}

sql::Value condition_bound(std::string_view key, const Json& value) {
  if (key == "created_at" && value.is_string())
    return format_naive_utc(parse_iso8601_utc_z_as_offset(value.get<std::string>()));
  return json_to_value(key, value);
}

void each_memory_passing(sql::Database& db, const std::vector<std::string>& ids,
                         const MemoryConditions& conditions, std::string_view columns,
                         const std::function<void(const sql::Statement&)>& visit) {
  std::string text = "SELECT id, tags";
  if (!columns.empty()) text += ", " + std::string(columns);
  text += " FROM memories WHERE id IN (" + placeholders(ids.size()) + ")";
  // The unary plus keeps SQLite from answering through the column's own index (is_archived, project_id, ...):
  // without statistics it prefers that index to the primary key and then walks every memory of, say, the
  // non-archived ones, where the primary key needs one lookup per candidate.
  for (const auto& clause : conditions.clauses) text += " AND +" + clause;
  // Recall checks about as many candidates under the same filter every time: the statement is kept.
  auto kept = db.prepare_kept(text);
  auto& st = *kept;
  int i = 1;
  for (const auto& id : ids) st.bind(i++, id);
  each_passing(st, i, conditions, visit);
}

std::unordered_set<std::string> memory_ids_passing(sql::Database& db, const std::vector<std::string>& ids,
                                                   const MemoryConditions& conditions) {
  std::unordered_set<std::string> allowed;
  each_memory_passing(db, ids, conditions, {},
                      [&](const sql::Statement& st) { allowed.insert(st.get_text(0)); });
  return allowed;
}

std::vector<std::string> all_memory_ids_passing(sql::Database& db, const MemoryConditions& conditions) {
  std::string text = "SELECT id, tags FROM memories";
  // Without statistics SQLite answers "is_archived = 0" through that column's index, which then walks
  // nearly every memory (0.53 s at a million, for a project that has none); kept off the index, the
  // project's or type's index answers when the conditions name one, a plain scan when not (5 ms).
  for (size_t c = 0; c < conditions.clauses.size(); ++c) {
    const std::string& clause = conditions.clauses[c];
    text += (c ? " AND " : " WHERE ") + (clause.rfind("is_archived", 0) == 0 ? "+" + clause : clause);
  }
  auto st = db.prepare(text);
  std::vector<std::string> ids;
  each_passing(st, 1, conditions, [&](const sql::Statement& row) { ids.push_back(row.get_text(0)); });
  return ids;
}

std::vector<std::string> active_memories_missing_from(sql::Database& db, const std::string& table,
                                                      const std::string& after, int64_t limit) {
  // The other table's ids are listed once for the whole statement: a lookup per memory makes sqlite-vec read
  // the vector chunk of each one (3 s of reads at 10,000 memories, right when the engine starts).
  auto st = db.prepare(
      "SELECT m.id FROM memories AS m WHERE m.is_archived = 0 AND m.id > ? AND m.id NOT IN "
      "(SELECT v.id FROM " +
      plain_name(table) + " AS v WHERE v.id IS NOT NULL) ORDER BY m.id LIMIT ?");
  st.bind(1, after).bind(2, limit);
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.get_text(0));
  return ids;
}

std::vector<std::string> ids_without_memory(sql::Database& db, const std::string& table) {
  // One pass over the other table's ids, each looked up in the memories' primary key.
  auto st = db.prepare("SELECT v.id FROM " + plain_name(table) +
                       " AS v WHERE v.id IS NOT NULL AND v.id NOT IN (SELECT m.id FROM memories AS m)");
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.get_text(0));
  return ids;
}

int64_t count_memories(sql::Database& db) {
  return db.query_int("SELECT count(*) FROM memories").value_or(0);
}

void each_memory_hash(sql::Database& db, bool with_content, const MemoryHashVisitor& visit) {
  auto st = db.prepare(with_content ? "SELECT id, content_hash, content FROM memories ORDER BY id"
                                    : "SELECT id, content_hash FROM memories ORDER BY id");
  while (st.step()) visit(st.get_text(0), st.get_text(1), with_content ? st.get_text(2) : std::string());
}

std::string memory_row_exists(std::string_view id_expression) {
  return "EXISTS (SELECT 1 FROM memories AS m WHERE m.id = " + std::string(id_expression) + ")";
}

void note_memory_changes(sql::Database& db, const std::string& notes_table) {
  const std::string& notes = plain_name(notes_table);
  // A new row has no vector yet; a deleted row may leave one; a memory brought back from the archive needs
  // one again.
  const std::string note = " BEGIN INSERT OR REPLACE INTO " + notes + "(id) VALUES (";
  db.exec("CREATE TRIGGER IF NOT EXISTS " + notes + "_after_insert AFTER INSERT ON memories" + note +
          "new.id); END");
  db.exec("CREATE TRIGGER IF NOT EXISTS " + notes + "_after_delete AFTER DELETE ON memories" + note +
          "old.id); END");
  db.exec("CREATE TRIGGER IF NOT EXISTS " + notes +
          "_after_restore AFTER UPDATE OF is_archived ON memories "
          "WHEN new.is_archived = 0 AND old.is_archived <> 0" +
          note + "new.id); END");
}

void note_archive_changes(sql::Database& db, const std::string& notes_table) {
  const std::string& notes = plain_name(notes_table);
  const std::string note = " BEGIN INSERT OR REPLACE INTO " + notes + "(id) VALUES (";
  db.exec("CREATE TRIGGER IF NOT EXISTS " + notes +
          "_after_update AFTER UPDATE OF is_archived ON memories "
          "WHEN new.is_archived IS NOT old.is_archived" +
          note + "new.id); END");
  db.exec("CREATE TRIGGER IF NOT EXISTS " + notes +
          "_after_insert AFTER INSERT ON memories WHEN new.is_archived <> 0" + note + "new.id); END");
  db.exec("CREATE TRIGGER IF NOT EXISTS " + notes +
          "_after_delete AFTER DELETE ON memories WHEN old.is_archived <> 0" + note + "old.id); END");
}

std::vector<std::string> archived_memory_ids(sql::Database& db) {
  // Through the column's index: the archived are the few.
  auto st = db.prepare("SELECT id FROM memories WHERE is_archived = 1");
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.get_text(0));
  return ids;
}

std::vector<ArchiveNote> archive_notes_after(sql::Database& db, const std::string& notes_table,
                                             int64_t after) {
  // Every search asks, and nearly always finds none: the statement is kept.
  auto kept =
      db.prepare_kept("SELECT n.seq, n.id, coalesce(m.is_archived, 0) FROM " + plain_name(notes_table) +
                      " AS n LEFT JOIN memories AS m ON m.id = n.id WHERE n.seq > ? ORDER BY n.seq");
  auto& st = *kept;
  st.bind(1, after);
  std::vector<ArchiveNote> notes;
  while (st.step()) notes.push_back({st.get_int(0), st.get_text(1), st.get_int(2) != 0});
  return notes;
}

std::unordered_set<std::string> live_cache_ids(sql::Database& db, const std::vector<std::string>& ids,
                                               const std::string& model, int64_t context_depth,
                                               const std::string& now_naive) {
  auto st = db.prepare("SELECT id FROM semantic_cache WHERE id IN (" + placeholders(ids.size()) +
                       ") AND model = ? AND context_depth = ? AND expires_at > ?");
  int i = 1;
  for (const auto& id : ids) st.bind(i++, id);
  st.bind(i++, model);
  st.bind(i++, context_depth);
  st.bind(i++, now_naive);
  std::unordered_set<std::string> live;
  while (st.step()) live.insert(st.get_text(0));
  return live;
}

void clear_cache_rows(sql::Database& db) {
  db.exec("DELETE FROM semantic_cache");
}

}  // namespace mnemix::litestore
