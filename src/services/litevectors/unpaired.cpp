// The memories whose vector is in doubt: every change that can leave a memory without its vector, or a
// vector without its memory, notes the memory's id in `vec_unpaired` in its own transaction (the memory
// store's writes through triggers, this store's in its statements), so that the start-up repair looks at
// those ids only instead of comparing the whole memory table with the whole index.
#include "services/litevectors/store_internal.hpp"

#include "common/sqlite_pool.hpp"

namespace mnemix {
namespace {

constexpr const char* UNPAIRED_TABLE = "vec_unpaired";

}  // namespace

bool SqliteVectorStore::track_unpaired() {
  std::lock_guard lock(mutex_);
  Database& db = open_locked();
  sql::WriteScope scope(db, "BEGIN IMMEDIATE");
  // A later note of the same id takes a new sequence number: the repair settles only what it looked at.
  db.exec(std::string("CREATE TABLE IF NOT EXISTS ") + UNPAIRED_TABLE +
          " (seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE)");
  // The memory store's own writes note their ids too, whichever program makes them.
  litestore::note_memory_changes(db, UNPAIRED_TABLE);
  const bool tracked = read_meta(db, "unpaired_tracked").value_or("") == "1";
  scope.commit();
  unpaired_noted_ = true;
  return tracked;
}

void SqliteVectorStore::mark_unpaired_tracked() {
  std::lock_guard lock(mutex_);
  Database& db = open_locked();
  db.execute(std::string("INSERT OR REPLACE INTO ") + META_TABLE +
             "(key, value) VALUES ('unpaired_tracked', '1')");
}

void SqliteVectorStore::forget_unpaired_tracking(Database& db) {
  db.exec(std::string("DELETE FROM ") + META_TABLE + " WHERE key = 'unpaired_tracked'");
}

std::vector<SqliteVectorStore::Unpaired> SqliteVectorStore::unpaired(bool without_memory, int64_t after,
                                                                     int64_t limit) {
  auto read = reader();
  if (!table_exists(read.db(), UNPAIRED_TABLE)) return {};
  auto st = read.db().prepare(std::string("SELECT u.seq, u.id FROM ") + UNPAIRED_TABLE +
                              " AS u WHERE u.seq > ? AND " + (without_memory ? "NOT " : "") +
                              litestore::memory_row_exists("u.id") + " ORDER BY u.seq LIMIT ?");
  st.bind(1, after).bind(2, limit);
  std::vector<Unpaired> out;
  while (st.step()) out.push_back({st.get_int(0), st.get_text(1)});
  return out;
}

void SqliteVectorStore::settle_unpaired(const std::vector<int64_t>& seqs) {
  if (seqs.empty()) return;
  std::lock_guard lock(mutex_);
  Database& db = open_locked();
  auto st = db.prepare(std::string("DELETE FROM ") + UNPAIRED_TABLE + " WHERE seq IN (" +
                       placeholders(seqs.size()) + ")");
  for (size_t i = 0; i < seqs.size(); ++i) st.bind(static_cast<int>(i + 1), seqs[i]);
  st.run();
}

void SqliteVectorStore::note_unpaired_locked(Database& db, const std::vector<std::string>& memory_ids,
                                             bool removed) {
  if (!unpaired_noted_ && !table_exists(db, UNPAIRED_TABLE)) return;
  unpaired_noted_ = true;
  // A vector removed from a memory whose row remains, or stored for one that has none yet (an import
  // stores its vectors before its rows); a vector removed with its row, or stored beside it, leaves nothing.
  auto st = db.prepare(std::string("INSERT OR REPLACE INTO ") + UNPAIRED_TABLE + "(id) SELECT ?1 WHERE " +
                       (removed ? "" : "NOT ") + litestore::memory_row_exists("?1"));
  for (const auto& id : memory_ids) {
    st.reset();
    st.bind(1, id);
    st.run();
  }
}

}  // namespace mnemix
