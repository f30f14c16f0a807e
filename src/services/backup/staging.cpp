/*
 * Implements the backup's private temporary files: the folder's location, removal of leftovers,
 * TempFile for staging data with a size and an optional SHA-256, and LineReader for reading staged
 * files back line by line. TempFile writes through a raw descriptor and reads with pread, so reads
 * at an offset do not move the write position. LineReader keeps a sliding buffer refilled 64 KiB
 * at a time. It also records the file offset of the buffer's start so it can report where each
 * line begins.
 */
#include "services/backup/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/fs.hpp"
#include "services/backup/backup_error.hpp"

namespace mnemix::backup {
namespace fs = std::filesystem;

namespace {
[[noreturn]] void io_fail(const std::string& what, const fs::path& path) {
  // errno is read here, so this must be called right after the failing call, before anything else
  // can change it.
  throw std::system_error(errno, std::generic_category(), "cannot " + what + " " + path.string());
}
}  // namespace

fs::path backup_temp_dir(const fs::path& data_dir) {
  return data_dir / "backups" / "tmp";
}

size_t remove_leftover_temp_files(const fs::path& temp_dir, const std::vector<fs::path>& keep) {
  std::error_code ec;
  if (!fs::is_directory(temp_dir, ec)) return 0;
  size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(temp_dir)) {
    const std::string name = entry.path().filename().string();
    // Matching is by name prefix, so a kept file "j1" also keeps "j1.part".
    if (std::any_of(keep.begin(), keep.end(),
                    [&](const fs::path& k) { return name.starts_with(k.filename().string()); }))
      continue;
    // Entries are counted, not files: a removed folder counts once however much it held.
    removed += fs::remove_all(entry.path()) > 0 ? 1 : 0;
  }
  return removed;
}

TempFile::TempFile(const fs::path& dir, std::string_view label, Digest digest)
    : digest_(digest == Digest::KEEP ? std::make_unique<Sha256Stream>() : nullptr) {
  ensure_own_dir(dir);
  // O_EXCL makes creation fail on an existing name. An EEXIST clash retries with a fresh random
  // token, up to 100 times; any other error throws at once.
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    path_ = dir / (std::string(label) + "-" + random_token_hex(8) + ".tmp");
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno != EEXIST) io_fail("create", path_);
  }
  // Reached after 100 clashes, with errno still EEXIST.
  if (fd_ < 0) io_fail("create", path_);
  ::fchmod(fd_, 0600);
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

void TempFile::write(std::string_view bytes) {
  // The count and digest are updated before the bytes reach the file.
  if (digest_) digest_->update(bytes);
  size_ += bytes.size();
  // ::write may write fewer bytes than asked. The loop goes on from where it stopped and retries
  // after EINTR.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      io_fail("write", path_);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TempFile::truncate() {
  // Later writes go to the descriptor's position, so without the seek back to 0 they would land
  // past a hole at the old end.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) io_fail("empty", path_);
  size_ = 0;
  if (digest_) digest_ = std::make_unique<Sha256Stream>();
}

std::string TempFile::finish_digest() {
  if (!digest_) throw std::logic_error("this staged file keeps no digest");
  std::string hex = digest_->hex_digest();
  // Only the digest restarts; the file's contents and size_ stay as they are.
  digest_ = std::make_unique<Sha256Stream>();
  return hex;
}

std::string TempFile::read_at(uint64_t offset, size_t length) const {
  std::string out(length, '\0');
  size_t done = 0;
  while (done < length) {
    // pread leaves the descriptor's position alone, so reads do not disturb where the next write
    // goes.
    ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      io_fail("read", path_);
    }
    // A read of 0 bytes is the end of the file, and the string is cut to what was read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

LineReader::LineReader(const fs::path& path, std::string_view member, size_t max_line)
    : member_(member), max_line_(max_line) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) io_fail("read", path);
}

LineReader::~LineReader() {
  if (file_) std::fclose(file_);
}

// Drops the consumed prefix [0, pos_) before reading and moves buf_offset_ on by its length, then
// resets pos_ to 0. Any caller holding buffer indices must therefore keep them relative to pos_,
// as next does with rel.
bool LineReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_offset_ += pos_;
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[1 << 16];
  size_t n = std::fread(chunk, 1, sizeof chunk, file_);
  // ferror tells a read error apart from the end of the file.
  if (n == 0) {
    if (std::ferror(file_)) throw std::runtime_error("cannot read the staged " + member_);
    eof_ = true;
    return false;
  }
  buf_.append(chunk, n);
  return true;
}

bool LineReader::next(std::string& line, uint64_t& offset) {
  size_t scan = pos_;
  while (true) {
    // A CR is looked for only before the next LF: find_first_of would look each byte up in the set of two.
    size_t end = buf_.find('\n', scan);
    const size_t before = (end == std::string::npos ? buf_.size() : end) - scan;
    if (const void* cr = std::memchr(buf_.data() + scan, '\r', before))
      end = static_cast<size_t>(static_cast<const char*>(cr) - buf_.data());
    if (end != std::string::npos) {
      // A CR at the very end of the buffer may be the first half of a CRLF.
      if (buf_[end] == '\r' && end + 1 == buf_.size() && !eof_) {
        // Saved relative to pos_, because fill() shifts the buffer and resets pos_.
        size_t rel = end - pos_;
        fill();
        scan = pos_ + rel;
        continue;
      }
      // With max_line 4, "abcde\n" throws, while "abcd\n" is returned.
      if (end - pos_ > max_line_)
        throw BackupError(member_ + " has a line longer than " + limit_text(max_line_));
      offset = buf_offset_ + pos_;
      line.assign(buf_, pos_, end - pos_);
      pos_ = end + 1;
      // A CR followed by an LF is one line ending. If the CR was the buffer's last byte, the
      // buffer is refilled first so the LF can be seen.
      if (buf_[end] == '\r') {
        if (pos_ == buf_.size() && !eof_) fill();
        if (pos_ < buf_.size() && buf_[pos_] == '\n') ++pos_;
      }
      return true;
    }
    // With no line end in sight, an unread tail already longer than max_line throws without
    // further reads. This bounds the buffer to about max_line plus one chunk.
    if (buf_.size() - pos_ > max_line_)
      throw BackupError(member_ + " has a line longer than " + limit_text(max_line_));
    size_t rel = buf_.size() - pos_;
    // At the end of the file, unterminated text is the last line; an empty remainder means there
    // are no more lines.
    if (!fill()) {
      if (pos_ >= buf_.size()) return false;
      offset = buf_offset_ + pos_;
      line.assign(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      return true;
    }
    scan = pos_ + rel;
  }
}

}  // namespace mnemix::backup
