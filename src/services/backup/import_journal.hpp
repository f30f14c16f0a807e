#pragma once
// The undo journal of one import's vector writes. The vector store commits each batch of an import on its
// own, before the import's rows are committed in one transaction; a crash in between would leave vectors of
// memories that do not exist and held memories carrying the archive's vectors. So before a batch is written,
// the journal records on disk what every id of the batch held, and whoever finds the journal afterwards (the
// import itself on a failure, or the next start of the engine after a crash) puts that back. The journal
// carries the import's id, which the import's row transaction records in the memory store as its last write:
// when the store holds it, the rows were committed and the vectors stay. The undo puts back only a vector
// that still holds what the import wrote, so a change another writer made since is kept.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "contracts/memory_store.hpp"
#include "contracts/vector_store.hpp"

namespace mnemix::backup {

class ImportJournal {
 public:
  // The import's vector writes to one memory: its id, the vector it held before them (or none) and what
  // they wrote, in order.
  struct Entry {
    std::string id;
    std::optional<Embedding> held;
    std::vector<Embedding> written;
  };

  // A new journal in the folder (created 0700 when missing) under a fresh import id, on disk when the
  // constructor returns.
  explicit ImportJournal(const std::filesystem::path& dir);
  struct Existing {};
  // A journal that an earlier run left behind.
  ImportJournal(const std::filesystem::path& path, Existing);
  // Closes the journal; its file stays until remove().
  ~ImportJournal();
  ImportJournal(const ImportJournal&) = delete;
  ImportJournal& operator=(const ImportJournal&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Records these writes, on disk when it returns.
  void record(const std::vector<Entry>& entries);
  bool empty();
  // The id under which the import's rows record their commit; none in a journal cut off while it was made.
  std::optional<std::string> import_id();
  // The writes, an entry per memory (in no set order).
  void for_each(const std::function<void(const Entry&)>& fn);
  // Closes the journal and deletes its files; throws when one stays.
  void remove();

 private:
  std::filesystem::path path_;
  sql::Database db_;
  bool has_tables_ = true;
};

// Whether a file of the temporary folder is an import's journal (the database's own side files are not).
bool is_import_journal(const std::filesystem::path& path);

// Puts back, for every id of the journal whose vector is still one that the import wrote, what it held before
// the import: its old vector (with the payload of its memory's row, for a store that filters recall on it) or
// no vector. An id whose vector changed since is left as it is. `batch` ids per store call.
void undo_vector_writes(ImportJournal& journal, BackupStore& store, VectorBackupStore& vectors, size_t batch);

// Whether a vector read back from a store is the one written to it: the same 32-bit values, or, from a
// store that keeps vectors at length one, the written one scaled so.
bool same_stored_vector(const Embedding& stored, const Embedding& written);

}  // namespace mnemix::backup
