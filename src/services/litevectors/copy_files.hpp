#pragma once
// The files of the in-memory copy: the exact float32 rows by slot, and the copy kept beside the database so
// that a start reads it back instead of every row of the vector table.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mnemix::litevectors {

// Float32 rows of one width by slot in a file, read and written with pread and pwrite. A failed write throws
// std::system_error with the error of the write (ENOSPC on a full disk) and leaves the other rows as they
// were.
class ExactRows {
 public:
  // Takes `fd` over (closes it) when `owned`. Rows start `base` bytes into the file.
  ExactRows(int fd, size_t width, bool owned = true, size_t base = 0);
  ~ExactRows();
  ExactRows(const ExactRows&) = delete;
  ExactRows& operator=(const ExactRows&) = delete;

  // A file of no name in `dir`, gone with its descriptor (where the file system has no such files, a named
  // one unlinked at once).
  static std::unique_ptr<ExactRows> nameless(const std::filesystem::path& dir, size_t width);

  size_t row_bytes() const { return row_bytes_; }
  void write(size_t slot, const char* bytes) { write_rows(slot, 1, bytes); }
  void write_rows(size_t first, size_t count, const char* bytes);
  void read(size_t slot, char* bytes) const { read_rows(slot, 1, bytes); }
  void read_rows(size_t first, size_t count, char* bytes) const;
  // Cuts the file to `rows` rows, giving back what the rows past them held.
  void keep(size_t rows);
  // Asks the kernel to read these rows into the page cache, and returns at once.
  void read_ahead(size_t first, size_t count) const;
  // Whether the page cache may lack some of the rows (a file read back at a start, which other work may
  // have pushed out of it): readers then ask for the rows they are about to read ahead of reading them.
  bool cold() const { return cold_.load(std::memory_order_relaxed); }
  void mark_cold() { cold_ = true; }
  // Whether the page cache holds the first `rows` rows (where the file is mapped); the file is no longer
  // cold once it does.
  bool settle_if_resident(size_t rows);
  // How many whole rows the file holds.
  size_t rows() const;

  // Makes every later write of the copy's files fail with `error` (0: none), as a full disk would; tests
  // only.
  static void fail_writes_for_testing(int error) { injected_error_ = error; }
  static int injected_error() { return injected_error_; }

 private:
  int fd_;
  bool owned_;
  size_t row_bytes_;
  size_t base_;
  // The file mapped for reading, so that ranking a row again reads it straight from the page cache (a
  // pread is a system call a row); none where it cannot be mapped. Rows are only read below the end the
  // copy's own writes gave the file, which changes only while no search reads.
  const char* mapped_ = nullptr;
  std::atomic<bool> cold_{false};
  static constexpr size_t MAPPED_BYTES = size_t{64} << 30;
  static inline std::atomic<int> injected_error_{0};
};

// The copy kept beside the database, in two files: "<database>.vectors" a header and the exact rows by slot,
// "<database>.vectors-index" a header and, by slot, each row's record: its id, place in the order of entry,
// norm, the hash of its exact row and the form's own payload. Both headers name the pair they belong to (made
// anew whenever the files are written from scratch) and the stamp of the table's last change that the files
// hold; the index's header also the vector table, and sums over the rows' hashes and over the records. The
// store writes a new stamp into the database with every change of the table, so files that missed one (a
// crash between the two, another program's write, a restored database), a file of another pair or of another
// moment, and damaged contents are told apart and read again from the table. Files written since the last
// sync count only within the same boot of the machine: after a power loss their pages may have reached the
// disk in any order.
//
// One store at a time holds them, by an exclusive lock on the index file; another gets none. They are only
// ever regular files of this user's, opened without following a link.
class CopyFiles {
 public:
  enum class Form : uint32_t { full = 0, bytes = 1 };
  struct Header {
    Form form = Form::full;
    uint64_t width = 0;
    uint64_t rows = 0;
    uint64_t next_order = 0;
    uint32_t record_bytes = 0;
    bool synced = false;
    std::string table;
    std::string stamp;
    std::string boot;
    std::string pair;  // PAIR_BYTES bytes
    uint64_t rows_sum = 0;
    uint64_t records_sum = 0;
    // The ids too long for a record's field, kept after the records: their bytes and hash.
    uint64_t long_bytes = 0;
    uint64_t long_sum = 0;
  };
  // What the rows file's own header says.
  struct RowsHeader {
    uint64_t width = 0;
    uint64_t rows = 0;
    std::string stamp;
    std::string pair;
    uint64_t rows_sum = 0;
  };
  static constexpr size_t PAIR_BYTES = 16;
  // Bytes of a record ahead of the form's payload: the id's length and bytes, the order, the norm and the
  // exact row's hash.
  static constexpr size_t RECORD_HEAD = 72;
  static constexpr size_t ID_AT = 0, ORDER_AT = 48, NORM_AT = 56, ROW_HASH_AT = 64;
  static uint32_t record_bytes_for(size_t payload) {
    return static_cast<uint32_t>((RECORD_HEAD + payload + 7) / 8 * 8);
  }
  // Where the records of the index file and the rows of the rows file begin.
  static constexpr size_t RECORDS_AT = 4096;
  static constexpr size_t ROWS_AT = 4096;

  // The hash the files keep of an exact row (or any bytes), of a record at its slot, and of an id.
  static uint64_t row_hash(const char* row, size_t bytes);
  static uint64_t id_hash(std::string_view id) { return row_hash(id.data(), id.size()); }
  static uint64_t record_hash(size_t slot, const char* record, size_t bytes);
  // A new pair's name.
  static std::string new_pair();

  ~CopyFiles();
  CopyFiles(const CopyFiles&) = delete;
  CopyFiles& operator=(const CopyFiles&) = delete;

  // The files of the database at `db_path`, made when missing; none when another store holds them or they
  // cannot be kept (something other than a regular file of this user's in their place, a link, a folder
  // that refuses them), with the reason in `why` (empty when another store holds them). The copy then keeps
  // its exact rows in a file of no name.
  static std::unique_ptr<CopyFiles> open(const std::filesystem::path& db_path, std::string* why = nullptr);
  // This boot of the machine, as the system names it ("" where it does not).
  static std::string current_boot();

  // The headers, when the files hold whole ones.
  std::optional<Header> header() const;
  std::optional<RowsHeader> rows_header() const;
  // Writes both headers.
  void write_header(const Header& header);
  // Marks the files as holding no copy (written first when they are rewritten).
  void forget();

  // The exact rows of `width`; the same object until the width changes.
  ExactRows& exact(size_t width);
  void write_record(size_t slot, const char* record, size_t bytes);
  // `count` records of `bytes` each, from slot `first` on.
  void write_records(size_t first, size_t count, size_t bytes, const char* records);
  void read_records(size_t first, size_t count, size_t bytes, char* out) const;
  // What follows `rows` records of `record_bytes` in the index file (the ids kept aside).
  void write_after_records(size_t rows, size_t record_bytes, const std::string& bytes);
  std::string read_after_records(size_t rows, size_t record_bytes, size_t size) const;
  // How many whole records of `bytes` the index file holds (with what follows them, if it is as long).
  size_t records(size_t bytes) const;
  // Both files cut to `rows` rows (and what followed the records dropped).
  void keep(size_t rows, size_t record_bytes);
  // What was written reaches the disk.
  void sync();
  // The bytes both files take, and the file system that holds them: its room left and its size (none:
  // unknown).
  uint64_t bytes() const;
  struct Room {
    uint64_t free = 0, total = 0;
  };
  std::optional<Room> room() const;
  static std::optional<Room> room_at(const std::filesystem::path& folder);

  const std::filesystem::path& index_path() const { return index_path_; }
  const std::filesystem::path& rows_path() const { return rows_path_; }

 private:
  CopyFiles(int index_fd, int rows_fd, std::filesystem::path index_path, std::filesystem::path rows_path);

  int index_fd_;
  int rows_fd_;
  std::filesystem::path index_path_, rows_path_;
  std::unique_ptr<ExactRows> exact_;
};

}  // namespace mnemix::litevectors
