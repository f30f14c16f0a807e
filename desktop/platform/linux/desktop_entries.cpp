/*
 * Builds XDG desktop entry texts and writes them: one in the autostart folder that starts the
 * program minimized at login, and one in the applications folder that makes the program the
 * handler of its link scheme. The executable text passes through three escapes in a fixed order.
 * exec_quote quotes it for the Exec line, double_percent keeps any '%' from being read as a field
 * code, and entry_string applies the string escapes of the entry format. Folders come from
 * XdgFolders, and writes go through ProtectedFiles.
 */
#include "desktop/platform/linux/desktop_entries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace mnemix::desktop {

std::string exec_quote(const std::string& argument) {
  std::string out = "\"";
  for (char c : argument) {
    // These four characters keep a special meaning inside Exec double quotes: a$b becomes "a\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string entry_string(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Backslashes added by exec_quote are doubled again here. A path a\b becomes "a\\b" after
    // exec_quote and "a\\\\b" in the file.
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == ' ' && i == 0)
      out += "\\s";
    else
      out += c;
  }
  return out;
}

std::string double_percent(const std::string& value) {
  std::string out;
  for (char c : value) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

std::string autostart_entry_text(const std::string& executable_text) {
  // The flag is joined before escaping, so it sits inside the escaped Exec value as a second
  // argument after the quoted path.
  return "[Desktop Entry]\nType=Application\nName=Mnemix\nExec=" +
         entry_string(double_percent(exec_quote(executable_text) + " --minimized")) +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::string link_entry_text(const std::string& executable_text) {
  // " %u" is added after double_percent and entry_string, so it stays a single-percent field code,
  // while any '%' in the path becomes '%%'.
  return "[Desktop Entry]\nType=Application\nName=Mnemix\nExec=" +
         entry_string(double_percent(exec_quote(executable_text))) +
         " %u\nMimeType=x-scheme-handler/mnemix;\nNoDisplay=true\nTerminal=false\n";
}

std::optional<fs::path> XdgAutostartEntry::path() const {
  std::optional<fs::path> config = folders_.config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / "mnemix.desktop";
}

bool XdgAutostartEntry::enabled() {
  std::optional<fs::path> file = path();
  if (!file) return false;
  std::ifstream in(*file);
  // A missing or unreadable file counts as disabled.
  if (!in) return false;
  std::string line;
  bool in_main_group = false;
  while (std::getline(in, line)) {
    // Each line starting with '[' opens a group, and only lines inside [Desktop Entry] are checked
    // for the exact text Hidden=true.
    if (!line.empty() && line.front() == '[') in_main_group = line == "[Desktop Entry]";
    if (in_main_group && line == "Hidden=true") return false;
  }
  // A readable file without Hidden=true in the main group counts as enabled, even when it is
  // empty.
  return true;
}

std::optional<std::string> XdgAutostartEntry::enable(const std::string& executable_text) {
  const std::string prefix = "could not write the autostart entry: ";
  std::optional<fs::path> file = path();
  // Every error text begins with the same prefix, followed by the reason.
  if (!file) return prefix + "the configuration folder cannot be determined";
  if (std::error_code ec = files_.create_dirs(file->parent_path())) return prefix + ec.message();
  if (std::error_code ec = files_.write_file_protected(*file, autostart_entry_text(executable_text)))
    return prefix + ec.message();
  return std::nullopt;
}

std::optional<std::string> XdgAutostartEntry::disable() {
  std::optional<fs::path> file = path();
  // With no configuration folder there is nothing to remove, so this counts as success.
  if (!file) return std::nullopt;
  // An entry that is already gone counts as disabled; any other unlink error is reported with its
  // errno text.
  if (::unlink(file->c_str()) != 0 && errno != ENOENT)
    return std::string("could not remove the autostart entry: ") + std::strerror(errno);
  return std::nullopt;
}

void register_link_handler(const XdgFolders& folders, ProtectedFiles& files, ProcessLauncher& launcher,
                           const std::string& executable_text) {
  std::optional<fs::path> data = folders.data_home();
  if (!data) return;
  fs::path dir = *data / "applications";
  // A non-zero error_code is true, so any failure to create the folder or write the file ends here
  // silently.
  if (files.create_dirs(dir)) return;
  // xdg-mime runs only once the entry file is written, and its outcome is discarded.
  if (files.write_file_protected(dir / "mnemix.desktop", link_entry_text(executable_text))) return;
  (void)launcher.run_captured("xdg-mime", {"default", "mnemix.desktop", "x-scheme-handler/mnemix"});
}

}  // namespace mnemix::desktop
