#pragma once
// The name under which a project is filed, from whatever a client gives as its project: a plain name, or the
// path of a workspace folder or of a file inside it. A folder inside a package monorepo is named after the
// workspace root that declares it, a folder inside a git repository without a package manifest after the
// repository folder, and temporary or unowned paths share one ephemeral name. Keeps no state: every call
// reads the file system afresh. Never fails over what it finds on disk.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mnemix {

inline constexpr const char* EPHEMERAL_NAME = "_ephemeral";

inline constexpr const char* PROJECT_KIND_SEMANTIC = "semantic";    // a plain name, used as given
inline constexpr const char* PROJECT_KIND_PATH = "path";            // named after a path
inline constexpr const char* PROJECT_KIND_EPHEMERAL = "ephemeral";  // EPHEMERAL_NAME

struct CanonicalProjectName {
  std::string name;
  std::string kind;  // one of the PROJECT_KIND_ texts
  bool operator==(const CanonicalProjectName&) const = default;
};

// Absent or empty input is ephemeral. Input that names nothing on disk is a plain name ("semantic"), or a
// path ("path") when it starts with "/" (ephemeral inside a temporary folder). An existing path is named
// after its package workspace root or package folder, else its git repository folder, else it is ephemeral.
CanonicalProjectName canonical_project_name(std::optional<std::string_view> raw);

namespace projnamer {

// Manifests ("package.json", "pnpm-workspace.yaml") larger than this declare no members.
inline constexpr size_t MAX_MANIFEST_BYTES = 1024 * 1024;

namespace detail {

// canonical_project_name with the temporary roots given (tests use folders that lie in the real ones).
CanonicalProjectName canonical_project_name(std::optional<std::string_view> raw,
                                            const std::vector<std::filesystem::path>& tmp_roots);
// "/tmp", "/var/tmp", then the system's temporary folder when it is neither.
std::vector<std::filesystem::path> tmp_roots();
// `path` itself, then each parent up to "/", nearest first.
std::vector<std::filesystem::path> ancestors(const std::filesystem::path& path);
// The nearest of `path` and its ancestors that holds an entry ".git" (file or folder).
std::optional<std::filesystem::path> git_root(const std::filesystem::path& path);
// The member patterns that the workspace declaration of `parent` names: "pnpm-workspace.yaml" when present,
// else the "workspaces" of "package.json". Empty when there is none or it cannot be used.
std::vector<std::string> workspace_globs(const std::filesystem::path& parent);
// True when a workspace glob of `parent` matches the path of `child` relative to it ("packages/app").
bool workspace_declares_member(const std::filesystem::path& parent, const std::filesystem::path& child);

}  // namespace detail
}  // namespace projnamer
}  // namespace mnemix
