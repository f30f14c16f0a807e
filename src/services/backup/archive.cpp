#include "services/backup/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "services/backup/backup_error.hpp"
#include "services/backup/parallel_gzip.hpp"

namespace mnemix::backup {
namespace fs = std::filesystem;

namespace {

constexpr size_t ARCHIVE_CHUNK = 1 << 16;

struct EntryPtr {
  archive_entry* e = archive_entry_new();
  ~EntryPtr() { archive_entry_free(e); }
};

std::string error_text(archive* a) {
  const char* msg = archive_error_string(a);
  return msg ? msg : "unknown archive error";
}

}  // namespace

struct TarGzWriter::State {
  std::unique_ptr<WorkPool> own_pool;
  archive* a = nullptr;
  std::unique_ptr<ParallelGzip> gzip;
  std::exception_ptr sink_error;
  bool closed = false;
};

TarGzWriter::TarGzWriter(ByteSink sink, WorkPool* pool) : state_(std::make_unique<State>()) {
  if (!pool) {
    state_->own_pool = std::make_unique<WorkPool>();
    pool = state_->own_pool.get();
  }
  // Level 1: the members are JSON text of floats, which the faster levels shrink nearly as much.
  state_->gzip = std::make_unique<ParallelGzip>(std::move(sink), 1, *pool);
  state_->a = archive_write_new();
  if (!state_->a) throw std::runtime_error("cannot create an archive writer");
  auto* a = state_->a;
  // The tar goes out uncompressed to the gzip writer above, each piece as it comes (no block buffer to copy
  // it through), and no zero bytes after the archive's end.
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK)
    throw std::runtime_error("cannot set up the archive writer: " + error_text(a));
  auto write_cb = [](archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
    auto* st = static_cast<State*>(ctx);
    try {
      st->gzip->write(std::string_view(static_cast<const char*>(buf), n));
    } catch (...) {
      st->sink_error = std::current_exception();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open2(a, state_.get(), nullptr, write_cb, nullptr, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("cannot open the archive writer: " + error_text(a));
}

TarGzWriter::~TarGzWriter() {
  if (state_->a) archive_write_free(state_->a);  // without close() a failed export leaves the sink's affair
}

void TarGzWriter::header(const std::string& name, uint64_t size) {
  EntryPtr entry;
  archive_entry_set_pathname(entry.e, name.c_str());
  archive_entry_set_filetype(entry.e, AE_IFREG);
  archive_entry_set_perm(entry.e, 0644);
  archive_entry_set_size(entry.e, static_cast<la_int64_t>(size));
  archive_entry_set_uid(entry.e, 0);
  archive_entry_set_gid(entry.e, 0);
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  archive_entry_set_mtime(entry.e, static_cast<time_t>(now), 0);
  if (archive_write_header(state_->a, entry.e) != ARCHIVE_OK) {
    if (state_->sink_error) std::rethrow_exception(state_->sink_error);
    throw std::runtime_error("cannot write archive member " + name + ": " + error_text(state_->a));
  }
}

void TarGzWriter::data(std::string_view bytes) {
  while (!bytes.empty()) {
    la_ssize_t n = archive_write_data(state_->a, bytes.data(), bytes.size());
    if (n <= 0) {
      if (state_->sink_error) std::rethrow_exception(state_->sink_error);
      throw std::runtime_error("cannot write archive data: " + error_text(state_->a));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TarGzWriter::add_bytes(const std::string& name, std::string_view content) {
  header(name, content.size());
  data(content);
}

void TarGzWriter::add_file(const std::string& name, const fs::path& path, uint64_t size) {
  header(name, size);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the staged " + name);
  std::vector<char> buf(ARCHIVE_CHUNK);
  uint64_t left = size;
  while (left > 0) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, ARCHIVE_CHUNK)));
    auto got = static_cast<size_t>(in.gcount());
    if (got == 0) throw std::runtime_error("the staged " + name + " is shorter than written");
    data(std::string_view(buf.data(), got));
    left -= got;
  }
}

void TarGzWriter::close() {
  if (state_->closed) return;
  state_->closed = true;
  if (archive_write_close(state_->a) != ARCHIVE_OK) {
    if (state_->sink_error) std::rethrow_exception(state_->sink_error);
    throw std::runtime_error("cannot finish the archive: " + error_text(state_->a));
  }
  state_->gzip->finish();
}

// ---- reading

namespace {

struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
};

std::string mib(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The tar bytes of a gzip file, inflated once as they are asked for, the stream checked on the way: it must
// be complete gzip (members with their checksums, nothing after them but zero bytes) and expand to no more
// than `budget` bytes.
class GzipSource {
 public:
  GzipSource(const fs::path& path, uint64_t budget) : file_(path, std::ios::binary), budget_(budget) {
    if (!file_) throw std::runtime_error("cannot read the archive");
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // The next inflated bytes; empty at the end of the stream. Throws BackupError for a stream that is not
  // whole or expands too far.
  std::string_view next() {
    while (true) {
      switch (stage_) {
        case Stage::HEADER:
          read_header();
          isal_inflate_init(&state_);
          state_.crc_flag = ISAL_GZIP_NO_HDR;  // the checksum of the output, checked against the trailer here
          stage_ = Stage::BODY;
          break;
        case Stage::BODY:
          if (auto out = inflate_some(); !out.empty()) return out;
          break;
        case Stage::TRAILER: {
          if (!have(8)) throw cut_short();
          const uint32_t crc = little_endian(pos_), length = little_endian(pos_ + 4);
          pos_ += 8;
          if (crc != state_.crc) throw BackupError("archive is damaged: incorrect data check");
          if (length != state_.total_out) throw BackupError("archive is damaged: incorrect length check");
          stage_ = Stage::BETWEEN;
          break;
        }
        case Stage::BETWEEN:
          // Another member, or nothing but zero bytes to the end.
          if (!have(1)) return {};
          stage_ = in_[pos_] == 0x1f ? Stage::HEADER : Stage::TRAILING;
          break;
        case Stage::TRAILING:
          while (have(1)) {
            for (; pos_ < end_; ++pos_)
              if (in_[pos_] != 0) throw BackupError("archive has data after its gzip stream");
          }
          return {};
      }
    }
  }

 private:
  enum class Stage { HEADER, BODY, TRAILER, BETWEEN, TRAILING };

  static BackupError cut_short() { return BackupError("archive is cut short: its gzip stream ends early"); }

  // Whether `count` bytes from pos_ on are in the buffer, reading more as needed; false at the end of the
  // file.
  bool have(size_t count) {
    while (end_ - pos_ < count) {
      if (eof_) return false;
      if (pos_ > 0) {
        std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      if (end_ == in_.size()) in_.resize(in_.size() * 2);  // a long header field
      file_.read(reinterpret_cast<char*>(in_.data() + end_), static_cast<std::streamsize>(in_.size() - end_));
      const auto got = static_cast<size_t>(file_.gcount());
      if (got == 0) eof_ = true;
      end_ += got;
    }
    return true;
  }

  uint32_t little_endian(size_t at) const {
    return static_cast<uint32_t>(in_[at]) | static_cast<uint32_t>(in_[at + 1]) << 8 |
           static_cast<uint32_t>(in_[at + 2]) << 16 | static_cast<uint32_t>(in_[at + 3]) << 24;
  }

  // A member's header: magic, method, flags, time, extra flags, system, then the optional fields the flags
  // announce.
  void read_header() {
    if (!have(10)) throw cut_short();
    if (in_[pos_] != 0x1f || in_[pos_ + 1] != 0x8b)
      throw BackupError("archive is damaged: incorrect header check");
    if (in_[pos_ + 2] != 8) throw BackupError("archive is damaged: unknown compression method");
    const unsigned flags = in_[pos_ + 3];
    if (flags & 0xe0) throw BackupError("archive is damaged: unknown header flags set");
    pos_ += 10;
    if (flags & 4) {  // extra field
      if (!have(2)) throw cut_short();
      const size_t extra = in_[pos_] | static_cast<size_t>(in_[pos_ + 1]) << 8;
      pos_ += 2;
      if (!have(extra)) throw cut_short();
      pos_ += extra;
    }
    for (unsigned text : {8u, 16u}) {  // name, comment: each ends at a zero byte
      if (!(flags & text)) continue;
      while (true) {
        if (!have(1)) throw cut_short();
        if (in_[pos_++] == 0) break;
      }
    }
    if (flags & 2) {  // header checksum
      if (!have(2)) throw cut_short();
      pos_ += 2;
    }
  }

  std::string_view inflate_some() {
    if (pos_ == end_ && !have(1)) throw cut_short();
    state_.next_in = in_.data() + pos_;
    state_.avail_in = static_cast<uint32_t>(end_ - pos_);
    state_.next_out = output_.data();
    state_.avail_out = static_cast<uint32_t>(output_.size());
    const int rc = isal_inflate(&state_);
    pos_ = end_ - state_.avail_in;
    const size_t made = output_.size() - state_.avail_out;
    produced_ += made;
    if (produced_ > budget_)
      throw BackupError("archive members expand beyond " + mib(budget_) +
                        ", more than this archive may hold");
    if (rc < 0) throw BackupError(std::string("archive is damaged: ") + inflate_error(rc));
    if (state_.block_state == ISAL_BLOCK_FINISH) {
      // The whole bytes the decoder read ahead of the deflate data's end are the trailer's first ones: they
      // go back in front of what the buffer still holds.
      uint64_t ahead = state_.read_in >> (state_.read_in_length % 8);
      const size_t bytes = static_cast<size_t>(std::max(state_.read_in_length, 0)) / 8;
      unsigned char back[8];
      for (size_t i = 0; i < bytes; ++i, ahead >>= 8) back[i] = static_cast<unsigned char>(ahead);
      if (pos_ >= bytes) {
        pos_ -= bytes;
      } else {
        in_.insert(in_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes - pos_, 0);
        end_ += bytes - pos_;
        pos_ = 0;
      }
      std::memcpy(in_.data() + pos_, back, bytes);
      stage_ = Stage::TRAILER;
    }
    return {reinterpret_cast<const char*>(output_.data()), made};
  }

  static const char* inflate_error(int rc) {
    switch (rc) {
      case ISAL_INVALID_BLOCK:
        return "invalid block";
      case ISAL_INVALID_SYMBOL:
        return "invalid code";
      case ISAL_INVALID_LOOKBACK:
        return "invalid distance too far back";
      default:
        return "gzip data error";
    }
  }

  std::ifstream file_;
  uint64_t budget_;
  inflate_state state_{};
  std::vector<unsigned char> in_ = std::vector<unsigned char>(ARCHIVE_CHUNK);
  size_t pos_ = 0, end_ = 0;
  std::vector<unsigned char> output_ = std::vector<unsigned char>(4 * ARCHIVE_CHUNK);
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
  explicit InflateAhead(GzipSource& source) : source_(source) {
    try {
      thread_ = std::thread([this] { produce(); });
    } catch (const std::system_error&) {
    }
  }
  ~InflateAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  InflateAhead(const InflateAhead&) = delete;
  InflateAhead& operator=(const InflateAhead&) = delete;

  // As GzipSource::next.
  std::string_view next() {
    if (!thread_.joinable()) return source_.next();
    std::unique_lock lock(mutex_);
    if (!current_.empty()) spare_.push_back(std::move(current_));
    current_.clear();
    changed_.notify_all();
    changed_.wait(lock, [this] { return !ready_.empty() || failure_ || finished_; });
    if (!ready_.empty()) {
      current_ = std::move(ready_.front());
      ready_.pop_front();
      changed_.notify_all();
      return current_;
    }
    if (failure_) std::rethrow_exception(failure_);
    return {};
  }

  // Reads to the end of the stream: the tar reader stops at the end-of-archive blocks and would take a stream
  // cut after them for a whole one.
  void finish() {
    while (!next().empty()) {
    }
  }

 private:
  static constexpr size_t AHEAD = 4;

  void produce() {
    try {
      while (true) {
        std::string_view piece = source_.next();
        std::unique_lock lock(mutex_);
        if (piece.empty()) {
          finished_ = true;
          break;
        }
        changed_.wait(lock, [this] { return ready_.size() < AHEAD || stopping_; });
        if (stopping_) return;
        std::string buffer;
        if (!spare_.empty()) {
          buffer = std::move(spare_.back());
          spare_.pop_back();
        }
        buffer.assign(piece);
        ready_.push_back(std::move(buffer));
        changed_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
    }
    changed_.notify_all();
  }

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

// Hands the tar reader the source's bytes; a failure of the source waits in `failure` while the reader
// gives up.
struct SourceFeed {
  InflateAhead* source;
  std::exception_ptr failure;
  static la_ssize_t read(archive*, void* self, const void** buffer) {
    auto* feed = static_cast<SourceFeed*>(self);
    try {
      std::string_view bytes = feed->source->next();
      *buffer = bytes.data();
      return static_cast<la_ssize_t>(bytes.size());
    } catch (...) {
      feed->failure = std::current_exception();
      return ARCHIVE_FATAL;
    }
  }
};

}  // namespace

ArchiveMembers read_archive(const fs::path& path, const fs::path& temp_dir, const ArchiveLimits& limits) {
  {
    std::ifstream probe(path, std::ios::binary);
    char magic[2] = {0, 0};
    probe.read(magic, 2);
    if (probe.gcount() != 2 || static_cast<unsigned char>(magic[0]) != 0x1f ||
        static_cast<unsigned char>(magic[1]) != 0x8b)
      throw BackupError("archive is not a gzip-compressed tar");
  }
  // On the heap: the decoder's state is about 85 KiB.
  auto gzip = std::make_unique<GzipSource>(path, limits.member_bytes);
  InflateAhead source(*gzip);
  SourceFeed feed{&source, nullptr};
  Reader r;
  auto* a = r.a;
  archive_read_support_format_tar(a);
  // A failure of the gzip stream is the reason, whatever the tar reader made of its end.
  auto failed = [&](const std::string& what) {
    if (feed.failure) std::rethrow_exception(feed.failure);
    return BackupError(what + error_text(a));
  };
  if (archive_read_open(a, &feed, nullptr, &SourceFeed::read, nullptr) != ARCHIVE_OK)
    throw failed("archive is not a gzip-compressed tar: ");

  ArchiveMembers out;
  uint64_t entries = 0;
  uint64_t used = 0;
  std::vector<char> buf(ARCHIVE_CHUNK);
  auto over_budget = [&]() {
    return BackupError("archive members expand beyond " + mib(limits.member_bytes) +
                       ", more than this archive may hold");
  };
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) throw failed("archive is damaged or not a tar: ");
    if (++entries > limits.max_entries)
      throw BackupError("archive has more than " + std::to_string(limits.max_entries) + " entries");

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    const bool regular = archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry) &&
                         !archive_entry_symlink(entry);
    // Which of our members this entry is: 0-3 data, 4 manifest, 5 checksums, -1 none.
    int which = -1;
    if (regular && name.rfind(ARCHIVE_FOLDER, 0) == 0) {
      std::string_view bare = std::string_view(name).substr(std::string_view(ARCHIVE_FOLDER).size());
      for (size_t i = 0; i < DATA_MEMBERS.size(); ++i)
        if (bare == DATA_MEMBERS[i]) which = static_cast<int>(i);
      if (bare == MANIFEST_MEMBER) which = 4;
      if (bare == CHECKSUM_MEMBER) which = 5;
    }
    const uint64_t cap = which == 4 ? limits.manifest_bytes : which == 5 ? limits.checksum_bytes : UINT64_MAX;
    const char* capped = which == 4 ? MANIFEST_MEMBER : CHECKSUM_MEMBER;
    if (archive_entry_size_is_set(entry) && static_cast<uint64_t>(archive_entry_size(entry)) > cap)
      throw BackupError(std::string(capped) + " is larger than " + mib(cap));

    std::string small;
    TempFile* staged = nullptr;
    if (which >= 0 && which < 4) {
      auto& slot = out.data[static_cast<size_t>(which)];
      if (!slot)
        slot = std::make_unique<TempFile>(temp_dir, std::string("import-") + std::to_string(which));
      else
        slot->truncate();
      staged = slot.get();
    }
    while (true) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) throw failed("archive is damaged or cut short: ");
      used += static_cast<uint64_t>(n);
      if (used > limits.member_bytes) throw over_budget();
      std::string_view piece(buf.data(), static_cast<size_t>(n));
      if (staged) {
        staged->write(piece);
      } else if (which >= 4) {
        if (small.size() + piece.size() > cap)
          throw BackupError(std::string(capped) + " is larger than " + mib(cap));
        small += piece;
      }
    }
    if (staged) out.digests[static_cast<size_t>(which)] = staged->finish_digest();
    if (which == 4) out.manifest = std::move(small);
    if (which == 5) out.checksums = std::move(small);
  }
  source.finish();
  return out;
}

}  // namespace mnemix::backup
