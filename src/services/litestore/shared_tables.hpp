#pragma once
// What a store sharing the memory store's SQLite file (the embedded vector store) reads and notes of the
// memory store's tables `memories` and `semantic_cache`, on a connection of its own: the statements live
// here, beside the schema that makes the tables, so that no other folder writes SQL against them. The memory
// store's schema step creates the tables; every call fails with SQLite's missing-table error before it has
// run.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json_text.hpp"
#include "common/sqlite.hpp"
#include "contracts/types.hpp"

namespace mnemix::litestore {

// Conditions on memory rows: SQL clauses, each naming one column that is_condition_column() accepts and one
// "?" placeholder, the values bound to them in order, and tags of which a row must carry at least one (none:
// no tag condition).
struct MemoryConditions {
  std::vector<std::string> clauses;
  std::vector<sql::Value> params;
  std::vector<std::string> tags;
};

// The columns of `memories` a condition may name ("tags" is tested on the decoded list instead).
bool is_condition_column(std::string_view column);

// A vector filter as conditions on memory rows: a match or range on a column that is_condition_column()
// accepts becomes clauses with their values (is_archived matched by truth, created_at bounds in the stored
// form), the last any-of on "tags" gives the tags, and other keys and forms restrict nothing. A value that is
// not a text, number or bool is refused (std::invalid_argument).
MemoryConditions memory_conditions(const std::optional<VectorFilter>& filter);
// A range bound as bound for `key`: "created_at" text becomes the store's naive UTC form; others unchanged.
sql::Value condition_bound(std::string_view key, const Json& value);

// Steps the memory rows among `ids` that pass the conditions, in no particular order, handing each to
// `visit` with its id in column 0, its tags in column 1 and then `columns` (further columns or expressions of
// `memories`, comma-separated; empty for none).
void each_memory_passing(sql::Database& db, const std::vector<std::string>& ids,
                         const MemoryConditions& conditions, std::string_view columns,
                         const std::function<void(const sql::Statement&)>& visit);
// The ids among `ids` of memory rows that pass the conditions.
std::unordered_set<std::string> memory_ids_passing(sql::Database& db, const std::vector<std::string>& ids,
                                                   const MemoryConditions& conditions);
// The ids of every memory row that passes the conditions, in no particular order.
std::vector<std::string> all_memory_ids_passing(sql::Database& db, const MemoryConditions& conditions);

// `table` is the name of a table of the same file with a text column `id` (checked to be a plain name).
// Ids of active (not archived) memories that no row of `table` bears, in id order after `after`, at most
// `limit`.
std::vector<std::string> active_memories_missing_from(sql::Database& db, const std::string& table,
                                                      const std::string& after, int64_t limit);
// Ids of `table` that no memory row bears, in no particular order.
std::vector<std::string> ids_without_memory(sql::Database& db, const std::string& table);

int64_t count_memories(sql::Database& db);

// Every memory row's id and content hash (and content, when `with_content`), in id order.
using MemoryHashVisitor = std::function<void(std::string id, std::string content_hash, std::string content)>;
void each_memory_hash(sql::Database& db, bool with_content, const MemoryHashVisitor& visit);

// The SQL condition that a memory row with the id that `id_expression` gives exists.
std::string memory_row_exists(std::string_view id_expression);
// From here on, every memory row added or deleted, and every memory brought back from the archive, by
// whichever connection or program, notes its id in `notes_table` (a table with a unique text column `id`
// whose other columns have defaults), in the transaction of the change. Idempotent.
void note_memory_changes(sql::Database& db, const std::string& notes_table);

// From here on, every memory row that becomes archived or stops being archived (an update of is_archived, a
// row inserted archived, an archived row deleted), by whichever connection or program, notes its id in
// `notes_table` (a table with an increasing integer key `seq` and a unique text column `id` whose other
// columns have defaults), in the transaction of the change. Idempotent.
void note_archive_changes(sql::Database& db, const std::string& notes_table);
// The ids of the archived memory rows, in no particular order.
std::vector<std::string> archived_memory_ids(sql::Database& db);
// The notes of `notes_table` after `after`, in order, each with whether its memory is archived now (false
// for a row that is gone).
struct ArchiveNote {
  int64_t seq;
  std::string id;
  bool archived;
};
std::vector<ArchiveNote> archive_notes_after(sql::Database& db, const std::string& notes_table,
                                             int64_t after);

// The ids among `ids` of semantic-cache rows of exactly this model and context depth that expire after
// `now_naive` (the store's naive UTC text).
std::unordered_set<std::string> live_cache_ids(sql::Database& db, const std::vector<std::string>& ids,
                                               const std::string& model, int64_t context_depth,
                                               const std::string& now_naive);
// Deletes every semantic-cache row (in the caller's transaction, if any).
void clear_cache_rows(sql::Database& db);

}  // namespace mnemix::litestore
