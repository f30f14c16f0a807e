#pragma once
// Files that hold memories or secrets: owner-only, written whole.
#include <filesystem>
#include <string>
#include <string_view>

namespace mnemix {

// $XDG_DATA_HOME, else ~/.local/share (the Linux counterpart of Local AppData).
std::filesystem::path xdg_data_home();
// $XDG_CONFIG_HOME, else ~/.config (the Linux counterpart of Roaming AppData).
std::filesystem::path xdg_config_home();

// Creates the folder (and its parents) with mode 0700 where it is new.
void ensure_private_dir(const std::filesystem::path& dir);
// Writes the whole file through a temporary file in the same folder, mode 0600, flushed, then moved over the
// target.
void write_file_private(const std::filesystem::path& path, std::string_view content);
// Sets owner-only permissions (0600) on an existing file.
void make_owner_only(const std::filesystem::path& path);
// The whole file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace mnemix
