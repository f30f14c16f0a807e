/*
 * Writes and reads the gzip-compressed tar archives of backups through libarchive. TarGzWriter
 * takes the tar bytes from libarchive's write callback and streams them into ParallelGzip. It
 * holds any exception from that sink until the failing libarchive call can rethrow it, and close()
 * must run to write the tar's end and finish the gzip stream. read_archive checks the gzip magic
 * and feeds libarchive the decompressed bytes from GzipSource through InflateAhead. It recognises
 * the known members by name, stages data members in temp files with digests and keeps the manifest
 * and checksums as text, all within entry and byte limits.
 */
#include "services/backup/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "services/backup/backup_error.hpp"
#include "services/backup/gzip_source.hpp"
#include "services/backup/parallel_gzip.hpp"

namespace mnemix::backup {
namespace fs = std::filesystem;

namespace {

// 64 KiB, the chunk size for reading staged files and archive data.
constexpr size_t ARCHIVE_CHUNK = 1 << 16;

// Owns the entry so it is freed even when writing the header throws.
struct EntryPtr {
  archive_entry* e = archive_entry_new();
  ~EntryPtr() { archive_entry_free(e); }
};

std::string error_text(archive* a) {
  const char* msg = archive_error_string(a);
  return msg ? msg : "unknown archive error";
}

}  // namespace

// Held through a pointer, so the address handed to libarchive as the callback context stays fixed
// for the writer's life. own_pool is declared before gzip, so it is destroyed after it.
struct TarGzWriter::State {
  std::unique_ptr<WorkPool> own_pool;
  archive* a = nullptr;
  std::unique_ptr<ParallelGzip> gzip;
  // The callback cannot let an exception cross libarchive's C frames. It stores the exception
  // here, and the libarchive call that fails next rethrows it.
  std::exception_ptr sink_error;
  // Makes close() run at most once.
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
  // A lambda without captures converts to the plain function pointer libarchive needs. Returning
  // -1 makes libarchive report a failure.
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
  // No open or close callbacks are given; close() finishes the gzip stream itself.
  if (archive_write_open2(a, state_.get(), nullptr, write_cb, nullptr, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("cannot open the archive writer: " + error_text(a));
}

TarGzWriter::~TarGzWriter() {
  if (state_->a) archive_write_free(state_->a);  // without close() a failed export leaves the sink's affair
}

// Every member is written as a regular file with mode 0644, owner and group 0, and the current
// time as its modification time.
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
    // A failure of the sink takes precedence over libarchive's generic message.
    if (state_->sink_error) std::rethrow_exception(state_->sink_error);
    throw std::runtime_error("cannot write archive member " + name + ": " + error_text(state_->a));
  }
}

void TarGzWriter::data(std::string_view bytes) {
  while (!bytes.empty()) {
    // libarchive may accept fewer bytes than offered, so the loop repeats until all are written.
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
  // Copies exactly `size` bytes, the size already declared in the header. Extra bytes in the file
  // are ignored, and a shorter file throws.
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
  // `closed` is already set, so a failing close is not attempted again. The gzip stream is
  // finished only after the tar's end has been written.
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

// Hands the tar reader the source's bytes; a failure of the source waits in `failure` while the reader
// gives up.
struct SourceFeed {
  // Borrowed pointer; the InflateAhead in read_archive outlives the reader.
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
      // ARCHIVE_FATAL stops libarchive. The stored exception is rethrown later by `failed`.
      return ARCHIVE_FATAL;
    }
  }
};

}  // namespace

ArchiveMembers read_archive(const fs::path& path, const fs::path& temp_dir, const ArchiveLimits& limits) {
  {
    // 0x1f 0x8b is the gzip magic. An empty or one-byte file also fails this check.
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
  // Only the tar format is enabled with no filters, because GzipSource has already inflated the
  // bytes libarchive receives.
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
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are accepted; only codes below ARCHIVE_WARN are failures.
    if (rc < ARCHIVE_WARN) throw failed("archive is damaged or not a tar: ");
    // Every entry counts toward the limit, including the ones that are ignored.
    if (++entries > limits.max_entries)
      throw BackupError("archive has more than " + std::to_string(limits.max_entries) + " entries");

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    // Only plain regular files can fill a member; hard links and symlinks are skipped.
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
    // Only the manifest and checksums have their own cap; data members fall under the shared
    // budget at 829. For unknown entries the cap is UINT64_MAX, so the declared-size check never
    // fires.
    const uint64_t cap = which == 4 ? limits.manifest_bytes : which == 5 ? limits.checksum_bytes : UINT64_MAX;
    const char* capped = which == 4 ? MANIFEST_MEMBER : CHECKSUM_MEMBER;
    if (archive_entry_size_is_set(entry) && static_cast<uint64_t>(archive_entry_size(entry)) > cap)
      throw BackupError(std::string(capped) + " is larger than " + limit_text(cap));

    std::string small;
    TempFile* staged = nullptr;
    // A repeated data member truncates its temp file, so the last copy wins. The same holds for
    // the manifest and checksums, whose text is reassigned.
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
      // Bytes of every entry are counted, ignored ones included, so all data read together stays
      // within member_bytes.
      used += static_cast<uint64_t>(n);
      if (used > limits.member_bytes) throw members_over_budget(limits.member_bytes);
      std::string_view piece(buf.data(), static_cast<size_t>(n));
      if (staged) {
        staged->write(piece);
      } else if (which >= 4) {
        // Checked again while reading, because an entry may not declare its size.
        if (small.size() + piece.size() > cap)
          throw BackupError(std::string(capped) + " is larger than " + limit_text(cap));
        small += piece;
      }
    }
    if (staged) out.digests[static_cast<size_t>(which)] = staged->finish_digest();
    if (which == 4) out.manifest = std::move(small);
    if (which == 5) out.checksums = std::move(small);
  }
  // Reached only after a clean tar end. Any exception from finish() passes to the caller and no
  // members are returned.
  source.finish();
  return out;
}

}  // namespace mnemix::backup
