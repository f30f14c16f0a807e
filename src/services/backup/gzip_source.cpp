/*
 * Inflates a gzip file member by member, checking each header, CRC-32 and length trailer, and
 * allowing only zero bytes after the last member. GzipSource::next runs a stage machine (header,
 * body, trailer, between members, trailing bytes) over one refillable input buffer; each view it
 * returns points into its output buffer until the next call. InflateAhead calls GzipSource::next
 * on a worker thread and copies the pieces into at most four queued strings, which the caller
 * takes under a mutex and condition variable. A worker failure is rethrown only after the pieces
 * queued before it.
 */
#include "services/backup/gzip_source.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace mnemix::backup {
namespace fs = std::filesystem;

GzipSource::GzipSource(const fs::path& path, uint64_t budget)
    : file_(path, std::ios::binary), budget_(budget) {
  if (!file_) throw std::runtime_error("cannot read the archive");
}

std::string_view GzipSource::next() {
  while (true) {
    switch (stage_) {
      case Stage::HEADER:
        read_header();
        isal_inflate_init(&state_);
        // The decoder parses no header itself, since read_header has consumed it, but still keeps
        // the CRC-32 that the trailer stage compares.
        state_.crc_flag = ISAL_GZIP_NO_HDR;  // the checksum of the output, checked against the trailer here
        stage_ = Stage::BODY;
        break;
      case Stage::BODY:
        if (auto out = inflate_some(); !out.empty()) return out;
        break;
      case Stage::TRAILER: {
        // The trailer is the CRC-32 and then the inflated length, each four bytes little-endian; a
        // file that ends inside them counts as cut short.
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
        // Any byte but the magic's first starts the check that everything left is zero padding.
        stage_ = in_[pos_] == 0x1f ? Stage::HEADER : Stage::TRAILING;
        break;
      case Stage::TRAILING:
        // have(1) compacts and refills the buffer, so each pass scans one more bufferful until the
        // file ends.
        while (have(1)) {
          for (; pos_ < end_; ++pos_)
            if (in_[pos_] != 0) throw BackupError("archive has data after its gzip stream");
        }
        return {};
    }
  }
}

BackupError GzipSource::cut_short() {
  return BackupError("archive is cut short: its gzip stream ends early");
}

bool GzipSource::have(size_t count) {
  // Consumed bytes before pos_ are moved out first; the buffer doubles only when one field needs
  // more than its whole size.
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

uint32_t GzipSource::little_endian(size_t at) const {
  return static_cast<uint32_t>(in_[at]) | static_cast<uint32_t>(in_[at + 1]) << 8 |
         static_cast<uint32_t>(in_[at + 2]) << 16 | static_cast<uint32_t>(in_[at + 3]) << 24;
}

void GzipSource::read_header() {
  if (!have(10)) throw cut_short();
  if (in_[pos_] != 0x1f || in_[pos_ + 1] != 0x8b)
    throw BackupError("archive is damaged: incorrect header check");
  if (in_[pos_ + 2] != 8) throw BackupError("archive is damaged: unknown compression method");
  const unsigned flags = in_[pos_ + 3];
  // Bits 5 to 7 are reserved in gzip, so a header that sets any of them is refused.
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

std::string_view GzipSource::inflate_some() {
  // An empty buffer at the end of the file means the deflate data stopped before its final block.
  if (pos_ == end_ && !have(1)) throw cut_short();
  state_.next_in = in_.data() + pos_;
  state_.avail_in = static_cast<uint32_t>(end_ - pos_);
  state_.next_out = output_.data();
  state_.avail_out = static_cast<uint32_t>(output_.size());
  const int rc = isal_inflate(&state_);
  pos_ = end_ - state_.avail_in;
  const size_t made = output_.size() - state_.avail_out;
  produced_ += made;
  // Checked before the return code and counted across all members, so an over-budget stream fails
  // on its size even when it is also damaged.
  if (produced_ > budget_) throw members_over_budget(budget_);
  if (rc < 0) throw BackupError(std::string("archive is damaged: ") + inflate_error(rc));
  if (state_.block_state == ISAL_BLOCK_FINISH) {
    // The whole bytes the decoder read ahead of the deflate data's end are the trailer's first ones: they
    // go back in front of what the buffer still holds.
    uint64_t ahead = state_.read_in >> (state_.read_in_length % 8);
    // Example: with 21 bits held, the low 5 are the padding of the last deflate byte and are
    // shifted out, leaving 2 whole bytes to put back.
    const size_t bytes = static_cast<size_t>(std::max(state_.read_in_length, 0)) / 8;
    unsigned char back[8];
    for (size_t i = 0; i < bytes; ++i, ahead >>= 8) back[i] = static_cast<unsigned char>(ahead);
    if (pos_ >= bytes) {
      pos_ -= bytes;
    } else {
      // After a compaction by have(), fewer than `bytes` positions may precede pos_, so room for
      // the missing ones is opened at the front.
      in_.insert(in_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes - pos_, 0);
      end_ += bytes - pos_;
      pos_ = 0;
    }
    std::memcpy(in_.data() + pos_, back, bytes);
    stage_ = Stage::TRAILER;
  }
  return {reinterpret_cast<const char*>(output_.data()), made};
}

const char* GzipSource::inflate_error(int rc) {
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

InflateAhead::InflateAhead(GzipSource& source) : source_(source) {
  try {
    // A failed thread start leaves thread_ unjoinable, which next() takes as the sign to inflate
    // on the caller's thread.
    thread_ = std::thread([this] { produce(); });
  } catch (const std::system_error&) {
  }
}

InflateAhead::~InflateAhead() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a producer waiting for room wakes and returns instead of blocking
    // the join.
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string_view InflateAhead::next() {
  if (!thread_.joinable()) return source_.next();
  std::unique_lock lock(mutex_);
  // The previous piece is recycled here, so a returned view stays valid only until the next call.
  if (!current_.empty()) spare_.push_back(std::move(current_));
  current_.clear();
  changed_.notify_all();
  changed_.wait(lock, [this] { return !ready_.empty() || failure_ || finished_; });
  // Queued pieces go out before a failure or the end is reported.
  if (!ready_.empty()) {
    current_ = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return current_;
  }
  if (failure_) std::rethrow_exception(failure_);
  return {};
}

void InflateAhead::finish() {
  while (!next().empty()) {
  }
}

void InflateAhead::produce() {
  try {
    while (true) {
      // Called without the lock so the caller can take queued pieces meanwhile; the view is copied
      // before the next call overwrites it.
      std::string_view piece = source_.next();
      std::unique_lock lock(mutex_);
      if (piece.empty()) {
        finished_ = true;
        break;
      }
      changed_.wait(lock, [this] { return ready_.size() < AHEAD || stopping_; });
      if (stopping_) return;
      std::string buffer;
      // A string the caller gave back keeps its capacity, so steady reading allocates little.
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
    // Budget and damage errors alike are stored here for next() to rethrow on the caller's thread.
    failure_ = std::current_exception();
  }
  changed_.notify_all();
}

}  // namespace mnemix::backup
