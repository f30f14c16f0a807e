#include "services/litevectors/copy_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace mnemix::litevectors {
namespace {

constexpr char HEADER_MAGIC[8] = {'M', 'N', 'X', 'C', 'O', 'P', 'Y', '1'};
// The header's bytes; records follow from RECORDS_AT.
constexpr size_t HEADER_BYTES = 512;
constexpr off_t RECORDS_AT = 4096;
constexpr size_t TEXT_FIELD = 96;

// Bytes at `at` through pread or pwrite, however many calls it takes.
template <typename Bytes, typename Io>
void whole(Io io, int fd, Bytes bytes, size_t size, off_t at, const char* what) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = io(fd, bytes + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), what);
    done += static_cast<size_t>(n);
  }
}

void write_whole(int fd, const char* bytes, size_t size, off_t at, const char* what) {
  if (const int error = ExactRows::injected_error())
    throw std::system_error(error, std::generic_category(), what);
  whole(::pwrite, fd, bytes, size, at, what);
}

uint64_t fnv1a(const char* bytes, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) {
    h ^= static_cast<unsigned char>(bytes[i]);
    h *= 1099511628211ull;
  }
  return h;
}

void put_text(char* at, const std::string& text) {
  std::memset(at, 0, TEXT_FIELD);
  std::memcpy(at, text.data(), std::min(text.size(), TEXT_FIELD - 1));
}

std::string get_text(const char* at) {
  return std::string(at, strnlen(at, TEXT_FIELD));
}

int open_file(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

ExactRows::ExactRows(int fd, size_t width, bool owned)
    : fd_(fd), owned_(owned), row_bytes_(width * sizeof(float)) {
  void* at = ::mmap(nullptr, MAPPED_BYTES, PROT_READ, MAP_SHARED | MAP_NORESERVE, fd_, 0);
  if (at != MAP_FAILED) mapped_ = static_cast<const char*>(at);
}

ExactRows::~ExactRows() {
  if (mapped_) ::munmap(const_cast<char*>(mapped_), MAPPED_BYTES);
  if (owned_ && fd_ >= 0) ::close(fd_);
}

std::unique_ptr<ExactRows> ExactRows::nameless(const std::filesystem::path& dir, size_t width) {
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
  write_whole(fd_, bytes, count * row_bytes_, static_cast<off_t>(first * row_bytes_),
              "cannot write an exact vector");
}

void ExactRows::read_rows(size_t first, size_t count, char* bytes) const {
  if (mapped_ && (first + count) * row_bytes_ <= MAPPED_BYTES) {
    std::memcpy(bytes, mapped_ + first * row_bytes_, count * row_bytes_);
    return;
  }
  whole(::pread, fd_, bytes, count * row_bytes_, static_cast<off_t>(first * row_bytes_),
        "cannot read an exact vector");
}

void ExactRows::read_ahead(size_t first, size_t count) const {
  ::posix_fadvise(fd_, static_cast<off_t>(first * row_bytes_), static_cast<off_t>(count * row_bytes_),
                  POSIX_FADV_WILLNEED);
}

bool ExactRows::settle_if_resident(size_t rows) {
  if (!mapped_) return false;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t bytes = std::min(rows * row_bytes_, MAPPED_BYTES);
  constexpr size_t PIECE = size_t{64} << 20;
  std::vector<unsigned char> in_cache(PIECE / page + 1);
  for (size_t at = 0; at < bytes; at += PIECE) {
    const size_t length = std::min(PIECE, bytes - at);
    if (::mincore(const_cast<char*>(mapped_) + at, length, in_cache.data()) != 0) return false;
    for (size_t p = 0; p < (length + page - 1) / page; ++p)
      if (!(in_cache[p] & 1)) return false;
  }
  cold_ = false;
  return true;
}

size_t ExactRows::rows() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || row_bytes_ == 0) return 0;
  return static_cast<size_t>(st.st_size) / row_bytes_;
}

void ExactRows::keep(size_t rows) {
  if (::ftruncate(fd_, static_cast<off_t>(rows * row_bytes_)) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot shorten the file of exact vectors");
}

CopyFiles::CopyFiles(int index_fd, int rows_fd, std::filesystem::path index_path,
                     std::filesystem::path rows_path)
    : index_fd_(index_fd),
      rows_fd_(rows_fd),
      index_path_(std::move(index_path)),
      rows_path_(std::move(rows_path)) {}

CopyFiles::~CopyFiles() {
  exact_.reset();
  ::close(rows_fd_);
  ::close(index_fd_);  // and with it the lock
}

std::unique_ptr<CopyFiles> CopyFiles::open(const std::filesystem::path& db_path) {
  std::filesystem::path index_path = db_path.string() + ".vectors-index";
  std::filesystem::path rows_path = db_path.string() + ".vectors";
  const int index_fd = open_file(index_path);
  if (index_fd < 0) return nullptr;
  if (::flock(index_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(index_fd);
    return nullptr;
  }
  const int rows_fd = open_file(rows_path);
  if (rows_fd < 0) {
    ::close(index_fd);
    return nullptr;
  }
  return std::unique_ptr<CopyFiles>(
      new CopyFiles(index_fd, rows_fd, std::move(index_path), std::move(rows_path)));
}

std::string CopyFiles::current_boot() {
  static const std::string boot = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (in) std::getline(in, id);
    return id;
  }();
  return boot;
}

std::optional<CopyFiles::Header> CopyFiles::header() const {
  char bytes[HEADER_BYTES];
  try {
    whole(::pread, index_fd_, bytes, HEADER_BYTES, 0, "cannot read the copy's header");
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  uint64_t sum;
  std::memcpy(&sum, bytes + HEADER_BYTES - 8, 8);
  if (std::memcmp(bytes, HEADER_MAGIC, 8) != 0 || sum != fnv1a(bytes, HEADER_BYTES - 8)) return std::nullopt;
  Header h;
  uint32_t form, synced;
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
  if (form > 1) return std::nullopt;
  h.form = static_cast<Form>(form);
  h.synced = synced != 0;
  at = 64;
  h.table = get_text(bytes + at);
  h.stamp = get_text(bytes + at + TEXT_FIELD);
  h.boot = get_text(bytes + at + 2 * TEXT_FIELD);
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
  put_text(bytes + 64, h.table);
  put_text(bytes + 64 + TEXT_FIELD, h.stamp);
  put_text(bytes + 64 + 2 * TEXT_FIELD, h.boot);
  const uint64_t sum = fnv1a(bytes, HEADER_BYTES - 8);
  std::memcpy(bytes + HEADER_BYTES - 8, &sum, 8);
  write_whole(index_fd_, bytes, HEADER_BYTES, 0, "cannot write the copy's header");
}

void CopyFiles::forget() {
  char bytes[HEADER_BYTES] = {};
  write_whole(index_fd_, bytes, HEADER_BYTES, 0, "cannot write the copy's header");
}

ExactRows& CopyFiles::exact(size_t width) {
  if (!exact_ || exact_->row_bytes() != width * sizeof(float))
    exact_ = std::make_unique<ExactRows>(rows_fd_, width, false);
  return *exact_;
}

void CopyFiles::write_record(size_t slot, const char* record, size_t bytes) {
  write_whole(index_fd_, record, bytes, RECORDS_AT + static_cast<off_t>(slot * bytes),
              "cannot write the copy's index");
}

void CopyFiles::read_records(size_t first, size_t count, size_t bytes, char* out) const {
  whole(::pread, index_fd_, out, count * bytes, RECORDS_AT + static_cast<off_t>(first * bytes),
        "cannot read the copy's index");
}

void CopyFiles::keep(size_t rows, size_t record_bytes) {
  if (::ftruncate(index_fd_, RECORDS_AT + static_cast<off_t>(rows * record_bytes)) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot shorten the copy's index");
  if (exact_) exact_->keep(rows);
}

void CopyFiles::sync() {
  if (::fdatasync(rows_fd_) != 0 || ::fdatasync(index_fd_) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot sync the copy's files");
}

}  // namespace mnemix::litevectors
