/*
 * Lays out and reaches the two files of the copy kept beside the database: a rows file of exact
 * float32 rows by slot and an index file of fixed-size records by slot, each after a 4096-byte
 * region that starts with a 512-byte header. ExactRows reads a row range from a read-only mapping
 * when the range ends within it, else through pread; every write goes through pwrite and throws
 * std::system_error on failure or on an injected test error. CopyFiles holds both files under an
 * exclusive flock on the index file and reads and writes both headers, each sealed with an XXH3
 * hash of its first 504 bytes. A zeroed header, which forget writes, fails the magic and seal
 * check, so header() then reports no copy.
 */
#include "services/litevectors/copy_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "common/fs.hpp"

namespace mnemix::litevectors {
namespace {

// The two magics tell an index header from a rows header; read_sealed rejects a header whose first
// 8 bytes are not the one expected.
constexpr char HEADER_MAGIC[8] = {'M', 'N', 'X', 'C', 'O', 'P', 'Y', '2'};
constexpr char ROWS_MAGIC[8] = {'M', 'N', 'X', 'R', 'O', 'W', 'S', '2'};
// A header's bytes, its hash in the last 8; records and rows follow from RECORDS_AT and ROWS_AT.
constexpr size_t HEADER_BYTES = 512;
// Each text of a header takes a fixed, zero-padded field. The three texts and the 16-byte pair end
// at 128 + 3 * 96 + 16 = 432, below the hash at 504.
constexpr size_t TEXT_FIELD = 96;
// Where the index header's texts begin.
constexpr size_t TEXTS_AT = 128;

// Bytes at `at` through pread or pwrite, however many calls it takes.
template <typename Bytes, typename Io>
void whole(Io io, int fd, Bytes bytes, size_t size, off_t at, const char* what) {
  // A short transfer goes on from where it stopped, and EINTR retries the same range. A return of
  // 0 becomes EIO, so a read past the end of a file fails instead of looping forever.
  for (size_t done = 0; done < size;) {
    const ssize_t n = io(fd, bytes + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), what);
    done += static_cast<size_t>(n);
  }
}

// The injected error is checked before each write, so tests see the same throw a failing pwrite
// would give.
void write_whole(int fd, const char* bytes, size_t size, off_t at, const char* what) {
  if (const int error = ExactRows::injected_error())
    throw std::system_error(error, std::generic_category(), what);
  whole(::pwrite, fd, bytes, size, at, what);
}

// Gives the file `size` bytes. Most writes leave it at that length already, and a truncation costs the file
// system an inode change and a walk of the page cache (a seventh of a memory write at 10,000).
void set_length(int fd, size_t size, const char* what) {
  // If fstat fails, the sizes are not compared and ftruncate still runs.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == size) return;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
    throw std::system_error(errno, std::generic_category(), what);
}

void seal(char* header) {
  // The hash covers everything but its own last 8 bytes, and it is stored in the machine's byte
  // order.
  const uint64_t sum = XXH3_64bits(header, HEADER_BYTES - 8);
  std::memcpy(header + HEADER_BYTES - 8, &sum, 8);
}

// Whether `fd`'s first bytes are a whole header of `magic`, read into `bytes`.
bool read_sealed(int fd, const char (&magic)[8], char* bytes) {
  try {
    // A read error or a file shorter than a header (a newly created one) gives false, not a throw,
    // so header() reports no copy.
    whole(::pread, fd, bytes, HEADER_BYTES, 0, "cannot read the copy's header");
  } catch (const std::system_error&) {
    return false;
  }
  uint64_t sum;
  std::memcpy(&sum, bytes + HEADER_BYTES - 8, 8);
  // Both the magic and the hash must match; a single changed byte anywhere in the first 504 fails
  // the hash.
  return std::memcmp(bytes, magic, 8) == 0 && sum == XXH3_64bits(bytes, HEADER_BYTES - 8);
}

void put_text(char* at, const std::string& text) {
  std::memset(at, 0, TEXT_FIELD);
  // Keeps at most 95 bytes of a text, so the field always ends in a zero and get_text finds the
  // end.
  std::memcpy(at, text.data(), std::min(text.size(), TEXT_FIELD - 1));
}

std::string get_text(const char* at) {
  // Stops at the first zero or after 96 bytes, whichever comes first.
  return std::string(at, strnlen(at, TEXT_FIELD));
}

}  // namespace

ExactRows::ExactRows(int fd, size_t width, bool owned, size_t base)
    : fd_(fd), owned_(owned), row_bytes_(width * sizeof(float)), base_(base) {
  // MAP_NORESERVE with 64 GiB takes address space, not memory. If the mapping fails, mapped_ stays
  // null and every read goes through pread.
  void* at = ::mmap(nullptr, MAPPED_BYTES, PROT_READ, MAP_SHARED | MAP_NORESERVE, fd_, 0);
  if (at != MAP_FAILED) mapped_ = static_cast<const char*>(at);
}

ExactRows::~ExactRows() {
  if (mapped_) ::munmap(const_cast<char*>(mapped_), MAPPED_BYTES);
  if (owned_ && fd_ >= 0) ::close(fd_);
}

std::unique_ptr<ExactRows> ExactRows::nameless(const std::filesystem::path& dir, size_t width) {
  // O_TMPFILE gives a file with no name. Where it fails, a file made by mkostemp is unlinked at
  // once, so either file goes away with its descriptor.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = (dir / ".mnemix-vectors-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
      throw std::system_error(errno, std::generic_category(),
                              "cannot create the file of exact vectors in " + dir.string());
    ::unlink(name.c_str());
  }
  return std::make_unique<ExactRows>(fd, width);
}

void ExactRows::write_rows(size_t first, size_t count, const char* bytes) {
  // Offset is base_ + first * row_bytes_. For example, at width 768 a row is 3072 bytes, so slot 2
  // in the rows file (base 4096) starts at 4096 + 6144 = 10240.
  write_whole(fd_, bytes, count * row_bytes_, static_cast<off_t>(base_ + first * row_bytes_),
              "cannot write an exact vector");
}

void ExactRows::read_rows(size_t first, size_t count, char* bytes) const {
  // The mapping is used only when the whole range ends within 64 GiB; a range reaching past that
  // is read with pread.
  if (mapped_ && base_ + (first + count) * row_bytes_ <= MAPPED_BYTES) {
    std::memcpy(bytes, mapped_ + base_ + first * row_bytes_, count * row_bytes_);
    return;
  }
  whole(::pread, fd_, bytes, count * row_bytes_, static_cast<off_t>(base_ + first * row_bytes_),
        "cannot read an exact vector");
}

// Advice only: its result is ignored, and the call does not wait for the read.
void ExactRows::read_ahead(size_t first, size_t count) const {
  ::posix_fadvise(fd_, static_cast<off_t>(base_ + first * row_bytes_), static_cast<off_t>(count * row_bytes_),
                  POSIX_FADV_WILLNEED);
}

bool ExactRows::settle_if_resident(size_t rows) {
  if (!mapped_) return false;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Covers the region before the rows as well, and is capped at the mapping, so rows past 64 GiB
  // are never checked. With no rows and base 0, nothing is checked and the call gives true.
  const size_t bytes = std::min(base_ + rows * row_bytes_, MAPPED_BYTES);
  constexpr size_t PIECE = size_t{64} << 20;
  // mincore fills one byte for each page of a 64 MiB piece; with 4096-byte pages that is 16384
  // bytes, plus one spare.
  std::vector<unsigned char> in_cache(PIECE / page + 1);
  for (size_t at = 0; at < bytes; at += PIECE) {
    const size_t length = std::min(PIECE, bytes - at);
    if (::mincore(const_cast<char*>(mapped_) + at, length, in_cache.data()) != 0) return false;
    // Bit 0 of each byte says the page is resident. A single missing page leaves cold_ as it was
    // and gives false.
    for (size_t p = 0; p < (length + page - 1) / page; ++p)
      if (!(in_cache[p] & 1)) return false;
  }
  cold_ = false;
  return true;
}

size_t ExactRows::rows() const {
  struct stat st {};
  // A trailing partial row is not counted, and a file shorter than base_ holds 0 rows.
  if (::fstat(fd_, &st) != 0 || row_bytes_ == 0 || static_cast<size_t>(st.st_size) < base_) return 0;
  return (static_cast<size_t>(st.st_size) - base_) / row_bytes_;
}

void ExactRows::keep(size_t rows) {
  set_length(fd_, base_ + rows * row_bytes_, "cannot shorten the file of exact vectors");
}

CopyFiles::CopyFiles(int index_fd, int rows_fd, std::filesystem::path index_path,
                     std::filesystem::path rows_path)
    : index_fd_(index_fd),
      rows_fd_(rows_fd),
      index_path_(std::move(index_path)),
      rows_path_(std::move(rows_path)) {}

CopyFiles::~CopyFiles() {
  // exact_ was made without owning rows_fd_, so it is destroyed first and the descriptors are
  // closed here.
  exact_.reset();
  ::close(rows_fd_);
  ::close(index_fd_);  // and with it the lock
}

std::unique_ptr<CopyFiles> CopyFiles::open(const std::filesystem::path& db_path, std::string* why) {
  std::filesystem::path index_path = db_path.string() + ".vectors-index";
  std::filesystem::path rows_path = db_path.string() + ".vectors";
  std::string reason;
  // Closes the descriptor it is given, if any, and hands back the reason collected so far.
  auto refuse = [&](int fd) -> std::unique_ptr<CopyFiles> {
    if (fd >= 0) ::close(fd);
    if (why) *why = reason;
    return nullptr;
  };
  const int index_fd = open_own_file(index_path, O_RDWR | O_CREAT, reason);
  if (index_fd < 0) return refuse(-1);
  // LOCK_NB makes a second store get a refusal at once instead of blocking; the lock goes when the
  // destructor closes index_fd.
  if (::flock(index_fd, LOCK_EX | LOCK_NB) != 0) return refuse(index_fd);  // another store's
  const int rows_fd = open_own_file(rows_path, O_RDWR | O_CREAT, reason);
  // The rows file is opened only after the lock is held.
  if (rows_fd < 0) return refuse(index_fd);
  return std::unique_ptr<CopyFiles>(
      new CopyFiles(index_fd, rows_fd, std::move(index_path), std::move(rows_path)));
}

uint64_t CopyFiles::row_hash(const char* row, size_t bytes) {
  return XXH3_64bits(row, bytes);
}

uint64_t CopyFiles::record_hash(size_t slot, const char* record, size_t bytes) {
  // The slot is the seed, so the same record bytes hash differently at another slot, and a record
  // found at the wrong slot fails its check.
  return XXH3_64bits_withSeed(record, bytes, static_cast<XXH64_hash_t>(slot));
}

std::string CopyFiles::new_pair() {
  std::random_device random;
  std::string pair(PAIR_BYTES, '\0');
  // Fills the 16 bytes in four 32-bit draws.
  for (size_t i = 0; i < PAIR_BYTES; i += 4) {
    const uint32_t bits = random();
    std::memcpy(pair.data() + i, &bits, 4);
  }
  return pair;
}

std::string CopyFiles::current_boot() {
  // Read once for each process; without the file the boot is the empty string.
  static const std::string boot = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (in) std::getline(in, id);
    return id;
  }();
  return boot;
}

// The index file's header: the magic, then form, synced, width, rows, next order, record bytes, the sums
// over rows and records, the size and hash of the ids kept after the records, then from TEXTS_AT the table,
// the stamp and the boot as texts, the pair; the rows file's:
// the magic, then width, rows, the sum over rows, then from 64 the stamp and the pair.
std::optional<CopyFiles::Header> CopyFiles::header() const {
  char bytes[HEADER_BYTES];
  if (!read_sealed(index_fd_, HEADER_MAGIC, bytes)) return std::nullopt;
  Header h;
  uint32_t form, synced;
  // Fields are read in the order and widths that write_header puts them, unaligned through memcpy,
  // ending at byte 76.
  size_t at = 8;
  auto take = [&](auto& field) {
    std::memcpy(&field, bytes + at, sizeof field);
    at += sizeof field;
  };
  take(form);
  take(synced);
  take(h.width);
  take(h.rows);
  take(h.next_order);
  take(h.record_bytes);
  take(h.rows_sum);
  take(h.records_sum);
  take(h.long_bytes);
  take(h.long_sum);
  // Only the form values 0 and 1 are taken; any other value rejects the header.
  if (form > 1) return std::nullopt;
  h.form = static_cast<Form>(form);
  h.synced = synced != 0;
  h.table = get_text(bytes + TEXTS_AT);
  h.stamp = get_text(bytes + TEXTS_AT + TEXT_FIELD);
  h.boot = get_text(bytes + TEXTS_AT + 2 * TEXT_FIELD);
  // Always 16 bytes: a shorter pair was written into a zeroed buffer.
  h.pair.assign(bytes + TEXTS_AT + 3 * TEXT_FIELD, PAIR_BYTES);
  return h;
}

std::optional<CopyFiles::RowsHeader> CopyFiles::rows_header() const {
  char bytes[HEADER_BYTES];
  if (!read_sealed(rows_fd_, ROWS_MAGIC, bytes)) return std::nullopt;
  RowsHeader h;
  // The rows header has fixed offsets: width 8, rows 16, sum 24, stamp 64, pair 160.
  std::memcpy(&h.width, bytes + 8, 8);
  std::memcpy(&h.rows, bytes + 16, 8);
  std::memcpy(&h.rows_sum, bytes + 24, 8);
  h.stamp = get_text(bytes + 64);
  h.pair.assign(bytes + 64 + TEXT_FIELD, PAIR_BYTES);
  return h;
}

void CopyFiles::write_header(const Header& h) {
  char bytes[HEADER_BYTES] = {};
  std::memcpy(bytes, HEADER_MAGIC, 8);
  size_t at = 8;
  auto put = [&](const auto& field) {
    std::memcpy(bytes + at, &field, sizeof field);
    at += sizeof field;
  };
  put(static_cast<uint32_t>(h.form));
  put(static_cast<uint32_t>(h.synced ? 1 : 0));
  put(h.width);
  put(h.rows);
  put(h.next_order);
  put(h.record_bytes);
  put(h.rows_sum);
  put(h.records_sum);
  put(h.long_bytes);
  put(h.long_sum);
  put_text(bytes + TEXTS_AT, h.table);
  put_text(bytes + TEXTS_AT + TEXT_FIELD, h.stamp);
  put_text(bytes + TEXTS_AT + 2 * TEXT_FIELD, h.boot);
  std::memcpy(bytes + TEXTS_AT + 3 * TEXT_FIELD, h.pair.data(), std::min(h.pair.size(), PAIR_BYTES));
  seal(bytes);

  // The rows header is written before the index header, so a failed rows write throws while the
  // index header is still unchanged.
  char rows[HEADER_BYTES] = {};
  std::memcpy(rows, ROWS_MAGIC, 8);
  std::memcpy(rows + 8, &h.width, 8);
  std::memcpy(rows + 16, &h.rows, 8);
  std::memcpy(rows + 24, &h.rows_sum, 8);
  put_text(rows + 64, h.stamp);
  std::memcpy(rows + 64 + TEXT_FIELD, h.pair.data(), std::min(h.pair.size(), PAIR_BYTES));
  seal(rows);
  write_whole(rows_fd_, rows, HEADER_BYTES, 0, "cannot write the copy's header");
  write_whole(index_fd_, bytes, HEADER_BYTES, 0, "cannot write the copy's header");
}

void CopyFiles::forget() {
  char bytes[HEADER_BYTES] = {};
  // Both headers are zeroed, the index one first; the records and rows after them stay in place.
  write_whole(index_fd_, bytes, HEADER_BYTES, 0, "cannot write the copy's header");
  write_whole(rows_fd_, bytes, HEADER_BYTES, 0, "cannot write the copy's header");
}

ExactRows& CopyFiles::exact(size_t width) {
  // A width change replaces the object, which unmaps the old one, so references to it taken
  // earlier are no longer valid.
  if (!exact_ || exact_->row_bytes() != width * sizeof(float))
    exact_ = std::make_unique<ExactRows>(rows_fd_, width, false, ROWS_AT);
  return *exact_;
}

void CopyFiles::write_record(size_t slot, const char* record, size_t bytes) {
  // For example, record_bytes_for(100) = (72 + 100 + 7) / 8 * 8 = 176, so slot 3 starts at 4096 +
  // 528 = 4624.
  write_whole(index_fd_, record, bytes, static_cast<off_t>(RECORDS_AT + slot * bytes),
              "cannot write the copy's index");
}

void CopyFiles::write_records(size_t first, size_t count, size_t bytes, const char* records) {
  write_whole(index_fd_, records, count * bytes, static_cast<off_t>(RECORDS_AT + first * bytes),
              "cannot write the copy's index");
}

void CopyFiles::read_records(size_t first, size_t count, size_t bytes, char* out) const {
  whole(::pread, index_fd_, out, count * bytes, static_cast<off_t>(RECORDS_AT + first * bytes),
        "cannot read the copy's index");
}

void CopyFiles::write_after_records(size_t rows, size_t record_bytes, const std::string& bytes) {
  // The ids kept aside start right after the last record, at RECORDS_AT + rows * record_bytes.
  write_whole(index_fd_, bytes.data(), bytes.size(), static_cast<off_t>(RECORDS_AT + rows * record_bytes),
              "cannot write the copy's index");
}

std::string CopyFiles::read_after_records(size_t rows, size_t record_bytes, size_t size) const {
  std::string out(size, '\0');
  whole(::pread, index_fd_, out.data(), size, static_cast<off_t>(RECORDS_AT + rows * record_bytes),
        "cannot read the copy's index");
  return out;
}

size_t CopyFiles::records(size_t bytes) const {
  struct stat st {};
  // Any bytes after the records count toward the quotient.
  if (::fstat(index_fd_, &st) != 0 || bytes == 0 || static_cast<size_t>(st.st_size) < RECORDS_AT) return 0;
  return (static_cast<size_t>(st.st_size) - RECORDS_AT) / bytes;
}

void CopyFiles::keep(size_t rows, size_t record_bytes) {
  // Anything after the records is cut off. The rows file is cut only if exact() has made an
  // ExactRows over it.
  set_length(index_fd_, RECORDS_AT + rows * record_bytes, "cannot shorten the copy's index");
  if (exact_) exact_->keep(rows);
}

uint64_t CopyFiles::bytes() const {
  uint64_t total = 0;
  for (const int fd : {index_fd_, rows_fd_}) {
    struct stat st {};
    // A file whose fstat fails adds nothing.
    if (::fstat(fd, &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

std::optional<CopyFiles::Room> CopyFiles::room() const {
  struct statvfs st {};
  if (::fstatvfs(rows_fd_, &st) != 0) return std::nullopt;
  // f_bavail is the room left to unprivileged writers; both values are counted in fragments of
  // f_frsize.
  return Room{static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
              static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

std::optional<CopyFiles::Room> CopyFiles::room_at(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return Room{static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
              static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

void CopyFiles::sync() {
  // The rows file is synced first. If that fails, the index file is not synced, and the error
  // reported is that of the failing call.
  if (::fdatasync(rows_fd_) != 0 || ::fdatasync(index_fd_) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot sync the copy's files");
}

}  // namespace mnemix::litevectors
