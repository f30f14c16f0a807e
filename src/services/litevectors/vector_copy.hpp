#pragma once
// An in-memory copy of one vector table: its rows in one of the row forms (float32, or 8-bit codes whose
// shortlist is ranked again from the exact rows), with their ids, norms and places in the order of entry,
// searched by a cosine scan; optionally kept on disk beside the database as well, so that a start reads it
// back. Searches may run side by side; a change must run alone (the vector store holds the copy's lock
// exclusively for changes and shared for searches).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sqlite.hpp"
#include "contracts/types.hpp"
#include "services/litevectors/chunk_reader.hpp"
#include "services/litevectors/copy_files.hpp"
#include "services/litevectors/id_slots.hpp"
#include "services/litevectors/row_forms.hpp"
#include "services/litevectors/shared_pass.hpp"

namespace mnemix::litevectors {

// Thrown by a fill that its stop token ended.
struct LoadStopped : std::exception {
  const char* what() const noexcept override { return "the copy's load was stopped"; }
};

// Thrown by a read of a row that its file no longer holds as it was written (the copy must not answer).
struct CopyDamaged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A committed change of a vector table: a vector stored (its float32 form) or, with none, removed.
struct RowChange {
  std::string id;
  std::string packed;
};

class VectorCopy {
 public:
  bool loaded() const { return loaded_; }
  size_t size() const { return ids_.size(); }
  size_t width() const { return width_; }
  // Bytes the full form would take for `count` vectors of `width`.
  static uint64_t bytes_for(int64_t count, int64_t width) {
    return static_cast<uint64_t>(count) * static_cast<uint64_t>(width) * sizeof(float);
  }

  // The compact form: 8-bit rows, about a quarter of the memory, each value the nearest of 255 steps over
  // the row's largest magnitude, with the exact float32 rows in a file. Its answers are the full form's:
  // every row whose distance, within the bound of its rounding, may still be among the nearest is ranked
  // again from its exact row.
  static uint64_t compact_bytes_for(int64_t count, int64_t width) {
    return static_cast<uint64_t>(count) * (static_cast<uint64_t>(width) + COMPACT_ROW_EXTRA);
  }
  // What a compact row costs beside its codes: the id (twice, in the list and the map), the step and bound,
  // the norm, the place in the order of entry and the archive mark.
  static constexpr uint64_t COMPACT_ROW_EXTRA = 161;
  bool compact() const { return form_ && !form_->exact(); }
  // Bytes the copy's files take for `count` vectors of `width`.
  static uint64_t file_bytes_for(uint64_t count, size_t width, bool compact);

  // An empty, loaded copy of this width, filled by upserts: with `files`, kept in them (what they held is
  // forgotten); compact with `exact_dir` (its exact rows in a file of no name there, unless `files` hold
  // them) or with `files`.
  void start(size_t width, bool compact, CopyFiles* files, const std::filesystem::path* exact_dir,
             std::string table = {});
  // Adds every row of `table` (id, embedding), each chunk of sqlite-vec's read once where it can; rows of
  // another width are refused. `expected`: about how many.
  // A stop requested of `stop` ends it with LoadStopped.
  void fill(sql::Database& db, const std::string& table, size_t expected = 0, std::stop_token stop = {});
  // The same for a full-form copy just started without files, on several connections at once, each of
  // which must see the table in the same state (their read transactions begun while nothing wrote), the
  // vectors of different chunks read side by side; false, with nothing added, for a copy or a table it
  // does not fill so (the caller then fills it with fill()). LoadStopped as fill() throws it.
  bool fill_in_parts(const std::vector<sql::Database*>& readers, const std::string& table,
                     std::stop_token stop = {});
  // start() and fill(); with `exact_dir`, in the compact form.
  void load(sql::Database& db, const std::string& table, size_t width, size_t expected = 0,
            const std::filesystem::path* exact_dir = nullptr);
  void load_empty(size_t width, const std::filesystem::path* exact_dir = nullptr) {
    start(width, exact_dir != nullptr, nullptr, exact_dir);
  }
  // Reads the copy back from files whose header (`header`, read by the caller) it has checked against the
  // database; false, with the copy cleared and the reason in `why`, when they do not hold a whole, sound
  // copy: the rows file of the same pair and moment, every record and (at full width) every row as hashed.
  // A compact copy's rows are checked as they are read (CopyDamaged).
  bool restore(CopyFiles& files, const CopyFiles::Header& header, std::string& why);
  // The sum of the hashes of the ids held (CopyFiles::id_hash), to compare with the table's.
  uint64_t id_digest() const;
  // After a change: the files' header names `stamp` (the table's change that the copy now holds) and they
  // give back what removed rows held. Nothing without files.
  void commit(const std::string& stamp);
  // A full-form copy filled without files has its rows and records written to `files` (what they held is
  // forgotten), leaving the copy as it is: it runs beside searches, and the copy must not change until
  // adopt_files() takes in what it wrote. Its header comes with the next commit().
  struct FilesWritten {
    CopyFiles* files = nullptr;
    std::string pair;
    size_t rows = 0;
    std::vector<uint64_t> row_hashes;
    uint64_t rows_sum = 0, records_sum = 0;
  };
  FilesWritten write_files(CopyFiles& files) const;
  void adopt_files(FilesWritten written);
  // What the files hold reaches the disk, and the header says so (they then count after a power loss).
  void sync_files();
  // Whether the copy is kept in files that a start can read back.
  bool persisted() const { return files_ != nullptr; }
  void clear();

  // `packed` is the stored float32 form of the vector. A failed write of the files leaves the copy in
  // memory as it was.
  void upsert(const std::string& id, std::string_view packed);
  // In constant time: the last row moves into the freed slot.
  void remove(const std::string& id);
  // The stored vector of `id`, or none when the copy holds none. CopyDamaged when the row read back from the
  // files is not the one written.
  std::optional<Embedding> vector_of(const std::string& id) const;
  // The same in its stored float32 form.
  std::optional<std::string> packed_of(const std::string& id) const;
  bool contains(const std::string& id) const { return ids_.find(id).has_value(); }

  // Whether the memory of a row is known to be archived; a row enters as not known to be. A search for
  // active memories only passes over the rows known to be archived, so a row must never be marked so while
  // its memory is active; one left unmarked costs only its place among the nearest, which the caller's
  // check of the memory table then gives up.
  void set_archived(std::string_view id, bool archived);
  // The last change of the archive state that the marks take in (a number of the vector store's notes).
  int64_t archive_seen() const { return archive_seen_; }
  void set_archive_seen(int64_t seq) { archive_seen_ = seq; }
  // Whether the marks are kept in step with the memory table at all (else searches pass over no row).
  bool archive_marked() const { return archive_marked_; }
  void set_archive_marked(bool marked) { archive_marked_ = marked; }

  // The k nearest by cosine distance, nearest first, ties in the order the vectors entered; similarity is
  // 1 minus the distance, exactly as the full form computes it. A zero query finds nothing, and stored zero
  // vectors are never among the nearest. Safe to call from several threads at once (nothing else may
  // change the index meanwhile). Below SHARED_MIN_PARTS each search scans on its own, beside the others,
  // split over threads when the block is large enough. From there the block is scanned one pass at a time,
  // in parts on several threads, and the searches that arrive during a pass are answered together by the
  // next (SharedPasses). With `among`, only the rows of those ids are answered, on a pass of their own. With
  // `active_only`, rows marked archived are passed over.
  std::vector<VectorHit> nearest(std::string_view packed_query, int64_t k,
                                 const std::vector<std::string>* among = nullptr,
                                 bool active_only = false) const;

  // The k nearest as nearest() would answer them once `later` (changes committed after the copy's state, in
  // order) were applied to it, the copy left as it is: the changed ids as the changes leave them, each in
  // the place in the order of entry the change would give it.
  std::vector<VectorHit> nearest_after(std::string_view packed_query, int64_t k,
                                       std::span<const RowChange> later) const;

  // Below this many floats per part (vectors times width) a scan stays on one thread. The scan's threads wait
  // in a pool (ScanPool) and the caller never waits for one the machine holds back, so a split pays where
  // waking threads costs less than the rows they take: 768-wide vectors split over up to 8 threads of the
  // pool scanned 1.1 to 1.4 times as fast at 2,000 of them, 1.9 to 2 times at 10,000, and 0.8 times as fast
  // at 1,000 (bench/vectorscan, load 11 to 12 on 8 cores).
  static constexpr size_t PARALLEL_MIN_FLOATS = size_t{1} << 19;
  static constexpr size_t MAX_SCAN_THREADS = 8;
  void set_parallel_min_floats(size_t floats) { parallel_min_floats_ = floats; }
  // Searches share passes from an index this many parts large (about 5,500 vectors of 768): below it,
  // passes side by side answer more (bench/vectorscan, eight threads searching, load 11 to 14: shared passes
  // answer 0.4 to 0.6 times as many at 1,000 and 2,000 vectors, 1.1 times at 5,000, 1.8 to 2 times at
  // 10,000, 2.5 times at 20,000 to 100,000).
  static constexpr size_t SHARED_MIN_PARTS = 8;
  void set_shared_min_parts(size_t parts) { shared_min_parts_ = parts; }
  // At most this many searches share one pass; 1 runs every search on a pass of its own.
  static constexpr size_t MAX_BATCH = SharedPasses::MAX_BATCH;
  void set_max_batch(size_t searches) { max_batch_ = searches < 1 ? 1 : searches; }

  VectorCopy() = default;
  ~VectorCopy();
  VectorCopy(const VectorCopy&) = delete;
  VectorCopy& operator=(const VectorCopy&) = delete;

 private:
  struct Search;
  // Runs one pass for `batch` (at least one search) and fills in each one's shortlist.
  void scan(std::span<Search* const> batch) const;
  std::vector<VectorHit> answer(const Search& search) const;
  // How many parts the block would be scanned in, before the cores are counted.
  size_t split_parts() const;
  // The record of a row as the files keep it, and its hash there.
  void record_of(size_t slot, char* out) const { record_of(slot, out, row_hashes_[slot]); }
  void record_of(size_t slot, char* out, uint64_t row_hash) const;
  uint64_t record_hash_of(size_t slot) const;
  // Every row goes, the copy left started and empty.
  void forget_rows();
  // The row's values, checked against its hash where they are read back from the files.
  void checked_values(size_t slot, float* out) const;
  // The ids kept aside (longer than a record's field), as the index file keeps them after the records.
  std::string long_ids_bytes() const;
  static bool read_long_ids(const std::string& bytes, std::unordered_map<size_t, std::string>& out);
  void write_record(size_t slot);
  // Before the first change after the files were synced: their header says they are not, on disk first.
  void unsync_files();
  void write_header(bool synced);

  bool loaded_ = false;
  size_t width_ = 0;
  std::unique_ptr<RowForm> form_;
  // The exact rows: in `files_`, or in a file of no name for a compact copy without them.
  ExactRows* exact_ = nullptr;
  std::unique_ptr<ExactRows> nameless_;
  CopyFiles* files_ = nullptr;
  bool synced_ = false;  // the files' header on disk says they were synced
  std::string table_;
  std::string stamp_;
  std::string pair_;
  size_t record_bytes_ = 0;
  // With files: each row's hash by slot, and the sums over rows' and records' hashes their headers carry.
  std::vector<uint64_t> row_hashes_;
  uint64_t rows_sum_ = 0, records_sum_ = 0;
  bool long_dirty_ = false;  // the ids kept aside changed since they were written
  size_t written_rows_ = 0;  // the rows the index file ends after

  IdSlots ids_;
  std::vector<float> norms_;
  // Each row's place in the order of entry: rows move when another is removed, their order does not.
  std::vector<uint64_t> orders_;
  uint64_t next_order_ = 0;
  // Per slot: 0 where the row's memory is known to be archived.
  std::vector<uint8_t> active_;
  int64_t archive_seen_ = 0;
  bool archive_marked_ = false;
  std::vector<float> scratch_;  // for a change, under the exclusive hold
  size_t parallel_min_floats_ = PARALLEL_MIN_FLOATS;
  size_t max_batch_ = MAX_BATCH;
  size_t shared_min_parts_ = SHARED_MIN_PARTS;
  // Searches over every row, and searches that pass over the rows marked archived.
  mutable SharedPasses passes_[2];
};

}  // namespace mnemix::litevectors
