/*
 * Turns whatever a client gives as its project into the name and kind under which the project is
 * filed. A value that names nothing on disk stays a plain name or a path. A path that exists is
 * resolved, and a path under a temporary root becomes ephemeral. For any other existing path the
 * code climbs its ancestors: starting at the nearest folder with a package.json, it moves up while
 * the next package folder's workspace patterns, from pnpm-workspace.yaml or package.json, match
 * the folder chosen so far and both share one git root. Without a package folder the git
 * repository folder names the project. File-system calls report errors through error codes, and
 * such errors count as absence.
 */
#include "services/projnamer/projnamer.hpp"

#include <fnmatch.h>

#include <system_error>

#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace mnemix {
namespace fs = std::filesystem;

namespace projnamer::detail {
namespace {

// Text with a NUL cannot be passed to the file system in full, so callers treat it as naming
// nothing or as matching nothing.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Anything at `path`, links followed; what cannot be examined (a dangling link, a loop, a name too long)
// counts as nothing.
bool exists_on_disk(std::string_view raw) {
  if (has_nul(raw)) return false;
  std::error_code ec;
  return fs::exists(fs::path(raw), ec) && !ec;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// None when the file cannot be read as a regular file within MAX_MANIFEST_BYTES, or when its bytes
// are not valid UTF-8.
std::optional<std::string> read_manifest(const fs::path& path) {
  FileRead read = read_regular_file(path, MAX_MANIFEST_BYTES);
  if (read.status != FileReadStatus::ok || !is_valid_utf8(read.content)) return std::nullopt;
  return std::move(read.content);
}

std::string_view strip_quotes(std::string_view text) {
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string> pnpm_globs(const std::string& text) {
  std::vector<std::string> globs;
  bool in_packages = false;
  std::string normal = normalize_newlines(text);
  std::string_view rest = normal;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = strip_whitespace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("packages:")) {
      in_packages = true;
    } else if (in_packages && line.starts_with("- ")) {
      globs.emplace_back(strip_quotes(strip_whitespace(line.substr(2))));
    } else if (in_packages && !line.empty() && !line.starts_with("#")) {
      in_packages = false;
    }
  }
  return globs;
}

// A member pattern as text: strings as written, other scalars as a script would print them.
std::string glob_text(const nlohmann::json& value) {
  // true gives "True" and null gives "None"; numbers, arrays and objects give their JSON text, so
  // 3 gives "3".
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return value.dump();
}

// "workspaces" may be an array of patterns or an object with a "packages" array. Malformed JSON, a
// document that is not an object, or any other shape gives no patterns.
std::vector<std::string> package_json_globs(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = parse_json(text);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  if (!doc.is_object()) return {};
  auto it = doc.find("workspaces");
  if (it == doc.end()) return {};
  const nlohmann::json* list = nullptr;
  if (it->is_array()) {
    list = &*it;
  } else if (it->is_object()) {
    auto packages = it->find("packages");
    if (packages != it->end() && packages->is_array()) list = &*packages;
  }
  std::vector<std::string> globs;
  if (list)
    for (const auto& element : *list) globs.push_back(glob_text(element));
  return globs;
}

CanonicalProjectName ephemeral() {
  return {EPHEMERAL_NAME, PROJECT_KIND_EPHEMERAL};
}

// The last component of a folder; the root of the file system has none and names nothing.
CanonicalProjectName named_after(const fs::path& folder) {
  std::string name = folder.filename().string();
  if (name.empty()) return ephemeral();
  return {name, PROJECT_KIND_PATH};
}

}  // namespace

// The system folder is normalized first, so "/tmp/" loses its trailing empty component, becomes
// "/tmp" and is not added twice.
std::vector<fs::path> tmp_roots() {
  std::vector<fs::path> roots{"/tmp", "/var/tmp"};
  std::error_code ec;
  fs::path system = fs::temp_directory_path(ec);
  if (!ec && !system.empty()) {
    system = fs::absolute(system, ec).lexically_normal();
    if (!ec && system.has_parent_path() && !system.has_filename()) system = system.parent_path();
    if (!ec && system != roots[0] && system != roots[1]) roots.push_back(system);
  }
  return roots;
}

// For "/a/b" this gives /a/b, /a and /. It stops when a parent is empty, which ends a relative
// path, or equals itself, which is the root.
std::vector<fs::path> ancestors(const fs::path& path) {
  std::vector<fs::path> out;
  fs::path current = path;
  for (;;) {
    out.push_back(current);
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = parent;
  }
  return out;
}

std::optional<fs::path> git_root(const fs::path& path) {
  for (const fs::path& folder : ancestors(path)) {
    std::error_code ec;
    if (fs::exists(folder / ".git", ec)) return folder;
  }
  return std::nullopt;
}

// When pnpm-workspace.yaml is a regular file, it alone decides, even if it yields nothing;
// package.json is then not read.
std::vector<std::string> workspace_globs(const fs::path& parent) {
  if (is_regular(parent / "pnpm-workspace.yaml")) {
    auto text = read_manifest(parent / "pnpm-workspace.yaml");
    return text ? pnpm_globs(*text) : std::vector<std::string>{};
  }
  if (is_regular(parent / "package.json")) {
    auto text = read_manifest(parent / "package.json");
    return text ? package_json_globs(*text) : std::vector<std::string>{};
  }
  return {};
}

// For parent /repo and child /repo/packages/app the relative text is "packages/app". Trailing
// slashes are dropped from each pattern, and without FNM_PATHNAME a "*" may also cross "/".
bool workspace_declares_member(const fs::path& parent, const fs::path& child) {
  if (!path_is_under(child, parent)) return false;
  std::string relative = child.lexically_relative(parent).generic_string();
  for (std::string glob : workspace_globs(parent)) {
    while (!glob.empty() && glob.back() == '/') glob.pop_back();
    // A NUL byte would cut the pattern short; no path holds one, so such a pattern matches nothing.
    if (has_nul(glob)) continue;
    if (::fnmatch(glob.c_str(), relative.c_str(), FNM_NOESCAPE) == 0) return true;
  }
  return false;
}

CanonicalProjectName canonical_project_name(std::optional<std::string_view> raw,
                                            const std::vector<fs::path>& roots) {
  if (!raw || raw->empty()) return ephemeral();
  const std::string_view text = *raw;
  const bool looks_like_path = text.front() == '/';
  std::optional<fs::path> path;
  if (exists_on_disk(text)) {
    std::error_code ec;
    fs::path resolved = fs::canonical(fs::path(text), ec);
    if (!ec) path = std::move(resolved);  // vanished since: counts as nothing
  }
  if (!path) {
    // Text that does not start with "/" and names nothing, such as "my-app" or "./gone", is used
    // as given.
    if (!looks_like_path) return {std::string(text), PROJECT_KIND_SEMANTIC};
    // A textual match on whole components: "/tmp" and "/tmp/x" are ephemeral, but "/tmpfoo" stays
    // a path.
    for (const fs::path& root : roots) {
      const std::string& root_text = root.native();
      if (text == root_text ||
          (text.starts_with(root_text) && text.size() > root_text.size() && text[root_text.size()] == '/'))
        return ephemeral();
    }
    return {std::string(text), PROJECT_KIND_PATH};
  }

  // The resolved path is compared with resolved roots, so a root reached through a link still
  // matches. A root that cannot be resolved is skipped.
  for (const fs::path& root : roots) {
    std::error_code ec;
    fs::path resolved_root = fs::canonical(root, ec);
    if (ec) continue;
    if (path_is_under(*path, resolved_root)) return ephemeral();
  }

  std::error_code ec;
  // A file, or a path whose kind cannot be read, starts from its parent folder.
  const fs::path start_dir = fs::is_directory(*path, ec) ? *path : path->parent_path();

  std::vector<fs::path> with_package;
  for (const fs::path& folder : ancestors(start_dir))
    if (is_regular(folder / "package.json")) with_package.push_back(folder);

  if (!with_package.empty()) {
    fs::path chosen = with_package.front();
    const auto chosen_git_root = git_root(chosen);
    for (size_t i = 1; i < with_package.size(); ++i) {
      const fs::path& parent = with_package[i];
      if (!workspace_declares_member(parent, chosen)) break;
      if (git_root(parent) != chosen_git_root) break;
      chosen = parent;
    }
    return named_after(chosen);
  }
  // No package.json on the way up: the nearest folder holding .git names the project, else it is
  // ephemeral.
  if (auto repo = git_root(start_dir)) return named_after(*repo);
  return ephemeral();
}

}  // namespace projnamer::detail

// The temporary roots are read again on every call.
CanonicalProjectName canonical_project_name(std::optional<std::string_view> raw) {
  return projnamer::detail::canonical_project_name(raw, projnamer::detail::tmp_roots());
}

}  // namespace mnemix
