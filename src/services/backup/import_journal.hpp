#pragma once
// The undo journal of one import's vector writes. The vector store commits each batch of an import on its
// own, before the import's rows are committed in one transaction; a crash in between would leave vectors of
// memories that do not exist and held memories carrying the archive's vectors. So before a batch is written,
// the journal records on disk what every id of the batch held, and whoever finds the journal afterwards (the
// import itself on a failure, or the next start of the engine after a crash) puts that back. The journal
// also names one memory that the import inserts: when that row exists, the rows were committed and the
// vectors stay.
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
  struct Witness {
    std::string memory_id;
    std::string content_hash;
  };
  using Held = std::pair<std::string, std::optional<Embedding>>;  // an id and its vector, or none

  // A new journal in the folder (created 0700 when missing), on disk when the constructor returns.
  ImportJournal(const std::filesystem::path& dir, const std::optional<Witness>& witness);
  // A journal that an earlier run left behind.
  explicit ImportJournal(const std::filesystem::path& path);
  // Closes the journal; its file stays until remove().
  ~ImportJournal();
  ImportJournal(const ImportJournal&) = delete;
  ImportJournal& operator=(const ImportJournal&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Records what these ids held, on disk when it returns; only the first record of an id counts, so the
  // journal keeps what the id held before the import.
  void record(const std::vector<Held>& held);
  bool empty();
  std::optional<Witness> witness();
  // The records in the order written.
  void for_each(const std::function<void(const Held&)>& fn);
  // Closes the journal and deletes its files; a file that cannot be deleted is left.
  void remove() noexcept;

 private:
  std::filesystem::path path_;
  sql::Database db_;
  bool has_tables_ = true;
};

// Whether a file of the temporary folder is an import's journal (the database's own side files are not).
bool is_import_journal(const std::filesystem::path& path);

// Puts back, for every id of the journal, what it held before the import: its old vector (with the payload
// of its memory's row, for a store that filters recall on it) or no vector. `batch` ids per store call.
void undo_vector_writes(ImportJournal& journal, BackupStore& store, VectorBackupStore& vectors, size_t batch);

}  // namespace mnemix::backup
