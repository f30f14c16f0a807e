#pragma once
// The user's opt-in to crash reports: a small JSON file in the suite state directory that every application
// of the suite keeps in the same place and form, {"crashDiagnosticsEnabled": true|false}. Off unless the user
// turned it on. Nothing here logs. Every operation reads the environment from `env` when given, else from the
// process.
#include <filesystem>
#include <optional>
#include <string>

#include "common/env.hpp"
#include "common/json_text.hpp"

namespace mnemix::diagnostics {

inline constexpr const char* APP = "mnemix";

// The path rules of Windows (LOCALAPPDATA, "Kitefold", backslashes, CR LF) or of everything else
// (XDG_CONFIG_HOME, "kitefold").
enum class Platform { Posix, Windows };
inline constexpr Platform CURRENT_PLATFORM = Platform::Posix;

// KITEFOLD_STATE_DIR when not empty (unchanged), else LOCALAPPDATA (Windows) or XDG_CONFIG_HOME, or the home
// folder's AppData\Local or .config, then "Kitefold" or "kitefold". The home folder is HOME, else the
// password database's entry. Creates nothing.
std::string suite_state_dir(const EnvMap* env = nullptr, Platform platform = CURRENT_PLATFORM);
// SENTRY_DIAGNOSTICS_PREF_PATH when not empty ("~" expanded), else <suite state dir>/diagnostics/mnemix.json.
std::string diagnostics_preference_path(const EnvMap* env = nullptr, Platform platform = CURRENT_PLATFORM);
// Where earlier engines kept the choice: MNEMIX_DATA_DIR (empty: the working directory) or ".mnemix-data",
// "~" expanded, then "diagnostics.json".
std::string _legacy_preference_path(const EnvMap* env = nullptr, Platform platform = CURRENT_PLATFORM);

// true or false for a file holding a JSON object (true only for the literal true under
// "crashDiagnosticsEnabled"); none when the file is missing or unreadable, not UTF-8, begins with a
// byte-order mark, is not JSON or not an object. Never throws for such causes.
std::optional<bool> _parse_preference(const std::filesystem::path& path);

// {"crashDiagnosticsEnabled": bool}: SENTRY_DIAGNOSTICS_ENABLED=true (any case) forces it on; else the
// preference file when something exists there (a damaged file is off); else off when
// SENTRY_DIAGNOSTICS_PREF_PATH is set; else the legacy file, adopted once by writing its choice to the
// preference file (a failed write is ignored); else off.
Json read_diagnostics_preference(const EnvMap* env = nullptr);

// Writes {"crashDiagnosticsEnabled": enabled} (folders created as needed) through a temporary file and a
// rename, so an interrupted write never leaves a truncated file; returns the map written. Errors propagate.
Json write_diagnostics_preference(bool enabled, const EnvMap* env = nullptr);

// The written form: three lines ("{", two spaces and the member, "}"), no final line break; CR LF on Windows.
std::string _preference_text(bool enabled, Platform platform = CURRENT_PLATFORM);

}  // namespace mnemix::diagnostics
