// A new memory's vector stored with its row: one transaction, one commit, on the memory store's write
// connection.
#include <stdexcept>

#include "services/litestore/litestore.hpp"
#include "services/litevectors/chunk_reader.hpp"
#include "services/litevectors/store_internal.hpp"

namespace mnemix {
namespace {

[[noreturn]] void refuse_vector() {
  try {
    throw;
  } catch (const std::exception& e) {
    throw VectorWriteRefused(std::current_exception(), e.what());
  }
}

}  // namespace

std::optional<std::vector<std::string>> SqliteVectorStore::upsert_memory_with_row(const VectorWithRow& write,
                                                                                  MemoryWriteStore& rows) {
  auto* memories = dynamic_cast<SqliteMemoryStore*>(&rows);
  if (!memories || memories->db_path() != db_path_) return std::nullopt;
  if (!write.record || write.record->id != write.vector.memory_id)
    throw std::invalid_argument("the vector of memory " + write.vector.memory_id + " given without its row");
  std::lock_guard lock(mutex_);
  std::string packed;
  try {
    open_locked();
    require_same_model();
    packed = pack_vector(write.vector.vector);
  } catch (const std::exception&) {
    refuse_vector();
  }
  const std::string& id = write.vector.memory_id;
  const std::string& table = memory_table_;
  const size_t width = static_cast<size_t>(std::max<int64_t>(embedding_dimensions_, 1));
  std::string stamp;
  std::vector<std::string> archived =
      memories->insert_memory_with(*write.record, write.replaced_ids, write.archived_at, [&](Database& db) {
        try {
          // The memory store's connection writes every memory row and access mark, so no commit of another
          // connection drops its cache between two writes: sized to hold the chunk the vectors go into, it
          // keeps the chunk's pages, which sqlite-vec otherwise reads again from its start up to the new
          // slot.
          litevectors::keep_chunks_cached(db, width);
          try {
            db.prepare_kept("DELETE FROM " + table + " WHERE id = ?")->bind(1, id).run();
            db.prepare_kept("INSERT INTO " + table + "(id, embedding) VALUES (?, ?)")
                ->bind(1, id)
                .bind(2, sql::Blob{packed})
                .run();
          } catch (const sql::SqliteError&) {
            rethrow_vector_write_failure(db, embedding_dimensions_);
          }
          note_unpaired_locked(db, {id}, false);
          stamp = litevectors::CopyKeeper::stamp_change(db);
        } catch (const std::exception&) {
          refuse_vector();
        }
        if (write.before_commit) write.before_commit();
      });
  copy_.apply({{id, std::move(packed)}}, stamp);
  return archived;
}

}  // namespace mnemix
