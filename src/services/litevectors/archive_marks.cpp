// The copy's marks of archived memories: read from the memory table when the copy goes into use, then kept
// in step through notes that the memory table's own triggers write whenever a memory's archive state
// changes, by whichever connection or program. A search for active memories passes over the marked rows,
// so the memories nearest to a query being all archived costs it nothing.
#include "common/logging.hpp"
#include "services/litestore/shared_tables.hpp"
#include "services/litevectors/store_internal.hpp"

namespace mnemix {
namespace {

constexpr const char* ARCHIVE_NOTES = "vec_archive_notes";

}  // namespace

bool litevectors::excludes_archived(const ParsedFilter& conditions) {
  for (size_t c = 0; c < conditions.clauses.size() && c < conditions.params.size(); ++c) {
    const auto* value = std::get_if<int64_t>(&conditions.params[c]);
    if (conditions.clauses[c] == "is_archived = ?" && value && *value == 0) return true;
  }
  return false;
}

void SqliteVectorStore::mark_archived_rows(Database& db, litevectors::VectorCopy& copy) {
  // Without the memory store's table (not made yet) there is nothing to mark, and searches look at every row.
  if (!table_exists(db, "memories")) return;
  try {
    // In one transaction: every change after the ids read here is noted after the last note read here.
    sql::WriteScope scope(db, "BEGIN IMMEDIATE");
    // Numbers are never given twice (AUTOINCREMENT), so a note is never taken for one already read.
    db.exec(std::string("CREATE TABLE IF NOT EXISTS ") + ARCHIVE_NOTES +
            " (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE)");
    litestore::note_archive_changes(db, ARCHIVE_NOTES);
    const int64_t seen =
        db.query_int(std::string("SELECT coalesce(max(seq), 0) FROM ") + ARCHIVE_NOTES).value_or(0);
    for (const auto& id : litestore::archived_memory_ids(db)) copy.set_archived(id, true);
    scope.commit();
    copy.set_archive_seen(seen);
    copy.set_archive_marked(true);
  } catch (const std::exception& e) {
    module_logger("litevectors")
        ->warn("archived memories are looked up in the memory table alone: {}", e.what());
  }
}

bool SqliteVectorStore::catch_up_archived(Database& db, const std::shared_ptr<CopyLive>& live) const {
  if (!live) return false;
  int64_t seen = 0;
  {
    std::shared_lock hold(live->lock);
    if (!live->copy.loaded() || !live->copy.archive_marked()) return false;
    seen = live->copy.archive_seen();
  }
  std::vector<litestore::ArchiveNote> notes;
  try {
    notes = litestore::archive_notes_after(db, ARCHIVE_NOTES, seen);
  } catch (const std::exception&) {
    return false;  // the marks cannot be brought in step: this search looks at every row
  }
  if (notes.empty()) return true;
  std::unique_lock exclusive(live->lock);
  // Another search may have taken in as much, or more, meanwhile: what it read is at least as new.
  if (!live->copy.loaded() || notes.back().seq <= live->copy.archive_seen()) return live->copy.loaded();
  for (const auto& note : notes) live->copy.set_archived(note.id, note.archived);
  live->copy.set_archive_seen(notes.back().seq);
  return true;
}

void SqliteVectorStore::take_in_archive_changes() {
  // Only where a copy is in use: the store is open then, and nothing is opened for the hook.
  auto live = copy_.in_use();
  if (!live) return;
  try {
    auto read = reader();
    catch_up_archived(read.db(), live);
  } catch (const std::exception&) {
    // The next search tries again.
  }
}

void SqliteVectorStore::mark_memory_archived(const std::string&) {
  take_in_archive_changes();
}

void SqliteVectorStore::mark_memory_restored(const std::string&) {
  take_in_archive_changes();
}

}  // namespace mnemix
