#pragma once
// The Linux forms of the places every program of the suite shares on this machine: the process environment,
// the XDG folders (the suite root among them) and owner-only files. The desktop's platform layer and the
// stand-ins of the suite's other programs both build on these.
#include <atomic>
#include <string_view>
#include <system_error>

#include "desktop/core/platform.hpp"

namespace mnemix::desktop {

class LinuxEnvironment : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
  int64_t process_id() const override;
};

// Data home $XDG_DATA_HOME (else ~/.local/share), config home $XDG_CONFIG_HOME (else ~/.config); a variable
// counts only when it holds an absolute path. Suite root <config home>/kitefold; application data and local
// data <data home>/com.quorvane.mnemix; settings <config home>/mnemix.
class XdgFolders : public KnownFolders {
 public:
  explicit XdgFolders(const Environment& env) : env_(env) {}
  std::optional<fs::path> data_home() const;
  std::optional<fs::path> config_home() const;
  std::optional<fs::path> suite_root() const override;
  std::optional<fs::path> app_data_dir() const override;
  std::optional<fs::path> app_local_data_dir() const override;
  std::optional<fs::path> settings_dir() const override;
  // $XDG_CACHE_HOME, else ~/.cache.
  std::optional<fs::path> user_cache_dir() const override;

 private:
  std::optional<fs::path> base(const char* variable, const char* fallback) const;
  const Environment& env_;
};

// Protected writes through "<name>.tmp-<pid>-<n>" created O_EXCL|O_NOFOLLOW with mode 0600, flushed, renamed
// over the target, then the folder flushed; the temporary file is removed on every failure after creation.
class OwnerOnlyFiles : public ProtectedFiles {
 public:
  explicit OwnerOnlyFiles(int64_t pid) : pid_(pid) {}
  std::error_code write_file_protected(const fs::path& target, std::string_view bytes) override;
  std::error_code create_dirs(const fs::path& dir) override;
  std::error_code write_in_place(const fs::path& target, std::string_view bytes) override;

 private:
  int64_t pid_;
  std::atomic<uint64_t> counter_{0};
};

// Writes all of `bytes` to the descriptor, again after EINTR and short writes.
std::error_code write_whole(int fd, std::string_view bytes);

}  // namespace mnemix::desktop
