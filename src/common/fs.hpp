#pragma once
// Files that hold memories or secrets: owner-only, written whole.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/env.hpp"

namespace mnemix {

// The user's home folder: HOME when it is set and not empty, else the home folder that the password database
// gives the process's user. Throws std::invalid_argument when neither names one.
std::string home_folder(const EnvMap* env = nullptr);
// `path` with a leading "~" expanded: "~" alone or before a separator is the user's home folder
// (home_folder),
// "~name" the home folder of the user `name` in the password database; a path that does not begin with "~"
// comes back unchanged. `separators` are the characters that end the "~" part. Throws std::invalid_argument,
// naming the "~" part, when its home folder is not known.
std::string expand_home(std::string_view path, const EnvMap* env = nullptr,
                        std::string_view separators = "/");

// $XDG_DATA_HOME, else ~/.local/share (the Linux counterpart of Local AppData); "~" as home_folder says.
std::filesystem::path xdg_data_home();
// $XDG_CONFIG_HOME, else ~/.config (the Linux counterpart of Roaming AppData).
std::filesystem::path xdg_config_home();

// Creates the folder (and its parents) with mode 0700 where it is new, whatever the umask.
void ensure_private_dir(const std::filesystem::path& dir);
// Writes the whole file through a temporary file in the same folder, mode 0600, flushed, then moved over the
// target. Failures are std::system_error with the errno.
void write_file_private(const std::filesystem::path& path, std::string_view content);
// Writes `content` over the bytes of an existing regular file at least that long (cutting what is left), mode
// 0600, flushed: for a disk too full to hold a second copy. Not atomic: a crash can leave old and new bytes
// mixed. Failures are std::system_error (ENOSPC when the file is missing its room), or std::runtime_error for
// a file that open_own_file refuses.
void overwrite_file_in_place(const std::filesystem::path& path, std::string_view content);
// Sets owner-only permissions (0600) on an existing file.
void make_owner_only(const std::filesystem::path& path);
// Opens a file the engine keeps, to write it: never through a symbolic link, without stalling on a FIFO, and
// only when it is a regular file of this process's user that its owner may write and that has no other name
// (a write to a hard link lands in another file too). `flags` holds O_RDWR or O_WRONLY and may add O_CREAT (a
// new file is owner-only) and O_TRUNC (applied once the file passed). The descriptor, or -1 with the reason
// in `why` ("<path> is a symbolic link", "... is a folder", ...).
int open_own_file(const std::filesystem::path& path, int flags, std::string& why);
// The same, throwing std::runtime_error with the reason.
int open_own_file(const std::filesystem::path& path, int flags);
// Makes `dir` a folder of the engine's own where it keeps files it may later remove: created with mode 0700
// (and its parents as ensure_private_dir makes them) when missing, else required to be a folder, not a
// symbolic link, of this process's user, and set to 0700. Throws std::runtime_error naming the reason
// otherwise.
void ensure_own_dir(const std::filesystem::path& dir);
// The whole file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The whole of a file read with plain reads to its end, or nothing when it cannot be opened or a read fails
// (missing, no access, a folder). Fit for files the kernel writes as they are read (/proc/<pid>/stat and the
// like, which report no size): a process ending while its files are read makes the read fail with ESRCH,
// which callers take as the process being gone.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// What read_regular_file found at a path.
enum class FileReadStatus {
  ok,           // `content` holds the whole file
  missing,      // nothing there (a dangling link, a link loop or a name holding a NUL byte included)
  not_regular,  // a folder, FIFO, socket or device: never read
  too_large,    // more than the limit
  outside,      // the file the path leads to lies outside the required folder
  failed,       // opening or reading failed otherwise (`error` says why)
};
struct FileRead {
  FileReadStatus status = FileReadStatus::failed;
  std::string content;
  std::error_code error;  // the system error behind missing and failed
};
// Opens `path` without blocking (a FIFO or a device never stalls the caller) and reads it whole when it is a
// regular file of at most `max_bytes` bytes. With `inside` (a real path, links resolved), the real path of
// the opened descriptor must lie in that folder; the test runs on the open file, so swapping the path after
// the test cannot make it read something else.
FileRead read_regular_file(const std::filesystem::path& path, size_t max_bytes,
                           const std::filesystem::path* inside = nullptr);
// Text for a status, such as "not a regular file", for warnings.
std::string describe(const FileRead& read);

// True when `path` equals `root` or lies inside it, compared component by component ("/a/bc" is not under
// "/a/b"); both are taken as written, so callers resolve them first.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace mnemix
