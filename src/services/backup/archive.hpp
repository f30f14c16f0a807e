#pragma once
// The archive container: a gzip-compressed tar of six regular-file members under "mnemixpack/", written as
// POSIX ustar (a pax header only for a value ustar cannot hold) with mode 0644, owner and group 0, no owner
// names and the time of each member in whole seconds; and its reading with bounds on everything it holds.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/backup/envelope.hpp"
#include "services/backup/staging.hpp"
#include "services/backup/work_pool.hpp"

namespace mnemix::backup {

inline constexpr const char* ARCHIVE_FOLDER = "mnemixpack/";
// The four data members in archive order, without the folder.
inline constexpr std::array<const char*, 4> DATA_MEMBERS = {"memories.jsonl", "projects.jsonl",
                                                            "audit_runs.jsonl", "vectors.jsonl"};
inline constexpr const char* MANIFEST_MEMBER = "manifest.json";
inline constexpr const char* CHECKSUM_MEMBER = "checksums.sha256";

// Streams a tar.gz to a sink, one member at a time, compressing on the threads of `pool` (null: a pool of its
// own).
class TarGzWriter {
 public:
  explicit TarGzWriter(ByteSink sink, WorkPool* pool = nullptr);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;
  void add_bytes(const std::string& name, std::string_view content);
  // The member's content is the file's; `size` is its length.
  void add_file(const std::string& name, const std::filesystem::path& path, uint64_t size);
  // Writes the end of the archive and of the gzip stream.
  void close();

 private:
  void header(const std::string& name, uint64_t size);
  void data(std::string_view bytes);
  struct State;
  std::unique_ptr<State> state_;
};

// What an import may read of one archive.
struct ArchiveLimits {
  uint64_t max_entries = 1000;
  uint64_t member_bytes = 0;  // the decompressed bytes of all entries together
  uint64_t manifest_bytes = 1 << 20;
  uint64_t checksum_bytes = 64 << 10;
};

// The members of an opened archive, the data members staged in temporary files.
struct ArchiveMembers {
  std::optional<std::string> manifest;
  std::optional<std::string> checksums;
  // By DATA_MEMBERS index; null when the archive has no such member.
  std::array<std::unique_ptr<TempFile>, 4> data;
  std::array<std::string, 4> digests;  // of the staged content, when present
};

// Opens `archive` (a gzip-compressed tar) and stages its known members. Only regular files named exactly
// "mnemixpack/" + one of the six names count; other entries are read past within the budget. A later member
// of one name replaces an earlier one. BackupError for what is not a gzip-compressed tar, a cut stream, and
// every limit passed.
ArchiveMembers read_archive(const std::filesystem::path& archive, const std::filesystem::path& temp_dir,
                            const ArchiveLimits& limits);

}  // namespace mnemix::backup
