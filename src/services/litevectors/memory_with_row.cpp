// A new memory's vector stored with its row: one transaction, one commit, on the memory store's write
// connection.
#include <stdexcept>

#include "services/litestore/litestore.hpp"
#include "services/litevectors/chunk_reader.hpp"
#include "services/litevectors/store_internal.hpp"

namespace mnemix {

void SqliteVectorStore::upsert_memory_embedding_with_row(const MemoryEmbeddingUpsert& upsert,
                                                         SqliteMemoryStore& rows,
                                                         const StoredMemoryRecord& record) {
  if (rows.db_path() != db_path_)
    throw std::invalid_argument("the memory store keeps its rows in another database than the vectors");
  if (record.id != upsert.memory_id)
    throw std::invalid_argument("the vector of memory " + upsert.memory_id + " given with the row of " +
                                record.id);
  std::lock_guard lock(mutex_);
  open_locked();
  require_same_model();
  std::string packed = pack_vector(upsert.vector);
  const std::string& table = memory_table_;
  const size_t width = static_cast<size_t>(std::max<int64_t>(embedding_dimensions_, 1));
  std::string stamp;
  rows.insert_memory_with(record, [&](Database& db) {
    // The memory store's connection writes every memory row and access mark, so no commit of another
    // connection drops its cache between two writes: sized to hold the chunk the vectors go into, it keeps
    // the chunk's pages, which sqlite-vec otherwise reads again from its start up to the new slot.
    litevectors::keep_chunks_cached(db, width);
    try {
      db.prepare_kept("DELETE FROM " + table + " WHERE id = ?")->bind(1, upsert.memory_id).run();
      db.prepare_kept("INSERT INTO " + table + "(id, embedding) VALUES (?, ?)")
          ->bind(1, upsert.memory_id)
          .bind(2, sql::Blob{packed})
          .run();
    } catch (const sql::SqliteError&) {
      rethrow_vector_write_failure(db, embedding_dimensions_);
    }
    note_unpaired_locked(db, {upsert.memory_id}, false);
    stamp = litevectors::CopyKeeper::stamp_change(db);
  });
  copy_.apply({{upsert.memory_id, std::move(packed)}}, stamp);
}

}  // namespace mnemix
