#pragma once
// Private temporary files of the backup: one folder under the data directory (backups/tmp, 0700), files
// 0600 with names of our own, each removed when its owner goes; lines read back from them with a bound.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"

namespace mnemix::backup {

// The temporary folder of the backup under a data directory: <data_dir>/backups/tmp.
std::filesystem::path backup_temp_dir(const std::filesystem::path& data_dir);
// Removes what an earlier run of the engine left in the temporary folder, except the files of `keep` and
// their side files (names that begin with a kept file's name); returns how many entries went. A missing
// folder is no error.
size_t remove_leftover_temp_files(const std::filesystem::path& temp_dir,
                                  const std::vector<std::filesystem::path>& keep = {});

// A new, empty file in the folder (created 0700 when missing), open for reading and writing, removed with
// the object. Writes keep a count and, unless told otherwise, a SHA-256 of what was written since the last
// truncate().
class TempFile {
 public:
  enum class Digest { KEEP, NONE };
  TempFile(const std::filesystem::path& dir, std::string_view label, Digest digest = Digest::KEEP);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void write(std::string_view bytes);
  // Empties the file and restarts the digest.
  void truncate();
  // The digest of what was written since the last truncate() (the digest restarts for later writes); only for
  // a file that keeps one.
  std::string finish_digest();
  uint64_t size() const { return size_; }
  // Reads `length` bytes at `offset` (fewer at the end of the file).
  std::string read_at(uint64_t offset, size_t length) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::unique_ptr<Sha256Stream> digest_;
};

// The lines of a file: they end at LF, CR or CRLF; a line longer than `max_line` bytes is a BackupError.
class LineReader {
 public:
  LineReader(const std::filesystem::path& path, std::string_view member, size_t max_line);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // The next line without its end, and the offset of its first byte; false at the end of the file.
  bool next(std::string& line, uint64_t& offset);

 private:
  bool fill();
  std::FILE* file_ = nullptr;
  std::string member_;
  size_t max_line_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t buf_offset_ = 0;  // file offset of buf_[0]
  bool eof_ = false;
};

}  // namespace mnemix::backup
