#pragma once
// The Linux forms of the autostart value and the link-scheme registration: XDG desktop entries.
#include <optional>
#include <string>

#include "desktop/core/platform.hpp"
#include "desktop/core/window.hpp"
#include "desktop/platform/linux/linux_platform.hpp"

namespace mnemix::desktop {

// One argument of an Exec line: in double quotes, with '"', '`', '$' and '\' escaped by a backslash.
std::string exec_quote(const std::string& argument);
// A desktop entry's string value: '\' doubled, line breaks, tabs and carriage returns as \n, \t, \r, a
// leading space as \s; and '%' doubled as Exec wants (do not use on a field code).
std::string entry_string(const std::string& value);
std::string double_percent(const std::string& value);

// The autostart entry's text: runs "<executable>" --minimized.
std::string autostart_entry_text(const std::string& executable_text);
// The link handler's text: runs "<executable>" %u for x-scheme-handler/mnemix.
std::string link_entry_text(const std::string& executable_text);

// <config home>/autostart/mnemix.desktop; it counts as enabled when it exists and is not marked Hidden=true.
class XdgAutostartEntry : public AutostartEntry {
 public:
  XdgAutostartEntry(const XdgFolders& folders, ProtectedFiles& files) : folders_(folders), files_(files) {}
  std::optional<fs::path> path() const;
  bool enabled() override;
  std::optional<std::string> enable(const std::string& executable_text) override;
  std::optional<std::string> disable() override;

 private:
  const XdgFolders& folders_;
  ProtectedFiles& files_;
};

// Writes <data home>/applications/mnemix.desktop and makes it the default handler of mnemix: links with
// xdg-mime. Every failure is ignored.
void register_link_handler(const XdgFolders& folders, ProtectedFiles& files, ProcessLauncher& launcher,
                           const std::string& executable_text);

}  // namespace mnemix::desktop
