#pragma once
// Reads a gzip file back: the inflated bytes, the stream checked on the way, and a reader that inflates them
// ahead on a thread of its own. The other direction is parallel_gzip.hpp.
#include <isa-l/igzip_lib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "services/backup/backup_error.hpp"

namespace mnemix::backup {

// The tar bytes of a gzip file, inflated once as they are asked for, the stream checked on the way: it must
// be complete gzip (members with their checksums, nothing after them but zero bytes) and expand to no more
// than `budget` bytes. On the heap: the decoder's state is about 85 KiB.
class GzipSource {
 public:
  GzipSource(const std::filesystem::path& path, uint64_t budget);
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // The next inflated bytes; empty at the end of the stream. Throws BackupError for a stream that is not
  // whole or expands too far.
  std::string_view next();

 private:
  enum class Stage { HEADER, BODY, TRAILER, BETWEEN, TRAILING };
  static constexpr size_t CHUNK = 1 << 16;

  static BackupError cut_short();
  // Whether `count` bytes from pos_ on are in the buffer, reading more as needed; false at the end of the
  // file.
  bool have(size_t count);
  uint32_t little_endian(size_t at) const;
  // A member's header: magic, method, flags, time, extra flags, system, then the optional fields the flags
  // announce.
  void read_header();
  std::string_view inflate_some();
  static const char* inflate_error(int rc);

  std::ifstream file_;
  uint64_t budget_;
  inflate_state state_{};
  std::vector<unsigned char> in_ = std::vector<unsigned char>(CHUNK);
  size_t pos_ = 0, end_ = 0;
  std::vector<unsigned char> output_ = std::vector<unsigned char>(4 * CHUNK);
  uint64_t produced_ = 0;
  Stage stage_ = Stage::HEADER;
  bool eof_ = false;
};

// The source's bytes, inflated ahead on a thread of its own while the caller reads and stages what came
// before (inflating is about as much work as all the rest of reading an archive). At most a few pieces wait;
// a failure of the source is passed on in its place in the stream. Without a thread to be had, the caller
// inflates.
class InflateAhead {
 public:
  explicit InflateAhead(GzipSource& source);
  ~InflateAhead();
  InflateAhead(const InflateAhead&) = delete;
  InflateAhead& operator=(const InflateAhead&) = delete;

  // As GzipSource::next.
  std::string_view next();
  // Reads to the end of the stream: the tar reader stops at the end-of-archive blocks and would take a stream
  // cut after them for a whole one.
  void finish();

 private:
  static constexpr size_t AHEAD = 4;

  void produce();

  GzipSource& source_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> ready_;
  std::vector<std::string> spare_;
  std::string current_;  // the piece the caller holds
  bool finished_ = false, stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace mnemix::backup
