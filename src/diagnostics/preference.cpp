/*
 * Finds where the crash-report opt-in lives, then reads or writes it. The path helpers build
 * folder names from environment values with the separator of the given platform, so a test can
 * pass its own EnvMap and platform. Reading tries the forcing variable first, then the current
 * file, then the legacy file. Writing creates the parent folders and then hands the text to
 * write_file_private. _parse_preference folds every read or parse failure into none, and
 * read_diagnostics_preference turns none into off.
 */
#include "diagnostics/preference.hpp"

#include <system_error>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace mnemix::diagnostics {
namespace {

constexpr const char* KEY = "crashDiagnosticsEnabled";

// An empty variable counts as unset, so callers fall back to the next source; for example,
// LOCALAPPDATA="" leads to the home folder's AppData\Local.
std::optional<std::string> non_empty(const char* name, const EnvMap* env) {
  auto v = env_value(name, env);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool is_separator(char c, Platform platform) {
  return c == '/' || (platform == Platform::Windows && c == '\\');
}

// A separator is added only when base lacks one, so "/home/a" and "/home/a/" both join with
// ".config" to "/home/a/.config". An empty base yields the name alone, which is a relative path.
std::string join(std::string base, std::string_view name, Platform platform) {
  char sep = platform == Platform::Windows ? '\\' : '/';
  if (base.empty()) return std::string(name);
  if (!is_separator(base.back(), platform)) base += sep;
  return base + std::string(name);
}

// A leading "~" (alone or before a separator) becomes the home folder, "~name" that user's home folder.
std::string expand_user(const std::string& path, const EnvMap* env, Platform platform) {
  return expand_home(path, env, platform == Platform::Windows ? "\\/" : "/");
}

// The error_code overload keeps a failure such as a denied permission from throwing; such a path
// reads as missing.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::string suite_state_dir(const EnvMap* env, Platform platform) {
  if (auto dir = non_empty("KITEFOLD_STATE_DIR", env)) return *dir;
  if (platform == Platform::Windows) {
    std::string base = non_empty("LOCALAPPDATA", env)
                           .value_or(join(join(home_folder(env), "AppData", platform), "Local", platform));
    return join(base, "Kitefold", platform);
  }
  std::string base = non_empty("XDG_CONFIG_HOME", env).value_or(join(home_folder(env), ".config", platform));
  return join(base, "kitefold", platform);
}

std::string diagnostics_preference_path(const EnvMap* env, Platform platform) {
  // The override names the file itself, so nothing is appended to it.
  if (auto path = non_empty("SENTRY_DIAGNOSTICS_PREF_PATH", env)) return expand_user(*path, env, platform);
  return join(join(suite_state_dir(env, platform), "diagnostics", platform), std::string(APP) + ".json",
              platform);
}

std::string _legacy_preference_path(const EnvMap* env, Platform platform) {
  // env_value is used instead of non_empty because an empty MNEMIX_DATA_DIR (the working
  // directory) differs from an unset one (".mnemix-data").
  auto data_dir = env_value("MNEMIX_DATA_DIR", env);
  std::string dir =
      data_dir ? (data_dir->empty() ? std::string(".") : *data_dir) : std::string(".mnemix-data");
  return join(expand_user(dir, env, platform), "diagnostics.json", platform);
}

std::optional<bool> _parse_preference(const std::filesystem::path& path) {
  try {
    std::string text = read_file(path);
    if (!is_valid_utf8(text)) return std::nullopt;
    // The JSON reader would skip a byte-order mark; the preference format does not allow one.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
    Json parsed = parse_json(text);
    if (!parsed.is_object()) return std::nullopt;
    auto it = parsed.find(KEY);
    // Any other value under the key, such as the text "true" or the number 1, gives false rather
    // than none.
    return it != parsed.end() && it->is_boolean() && it->get<bool>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json read_diagnostics_preference(const EnvMap* env) {
  auto answer = [](bool on) { return Json{{KEY, on}}; };
  if (lower_unicode(env_value("SENTRY_DIAGNOSTICS_ENABLED", env).value_or("")) == "true") return answer(true);
  std::string path = diagnostics_preference_path(env);
  // Once the file exists, its content alone decides: a damaged file gives none, which is not true,
  // so the result is off and the legacy file is never consulted.
  if (exists(path)) return answer(_parse_preference(path) == true);
  // When a chosen path does not exist yet, the answer is off; the legacy choice is not adopted
  // into a location the user picked.
  if (non_empty("SENTRY_DIAGNOSTICS_PREF_PATH", env)) return answer(false);
  std::string legacy = _legacy_preference_path(env);
  if (exists(legacy)) {
    bool on = _parse_preference(legacy) == true;
    try {
      // Copying the legacy choice to the current path means the next read finds the current file
      // and stops there.
      write_diagnostics_preference(on, env);
    } catch (const std::exception&) {
      // Adopted again at the next read.
    }
    return answer(on);
  }
  return answer(false);
}

Json write_diagnostics_preference(bool enabled, const EnvMap* env) {
  Json written{{KEY, enabled}};
  std::filesystem::path path = diagnostics_preference_path(env);
  // A bare file name has no parent folder, so nothing is created for it.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  write_file_private(path, _preference_text(enabled));
  return written;
}

std::string _preference_text(bool enabled, Platform platform) {
  const char* eol = platform == Platform::Windows ? "\r\n" : "\n";
  // On Posix, enabled gives "{\n  \"crashDiagnosticsEnabled\": true\n}".
  return std::string("{") + eol + "  \"" + KEY + "\": " + (enabled ? "true" : "false") + eol + "}";
}

}  // namespace mnemix::diagnostics
