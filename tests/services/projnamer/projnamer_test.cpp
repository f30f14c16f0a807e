#include "services/projnamer/projnamer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace mnemix {
namespace {
namespace fs = std::filesystem;
using projnamer::detail::canonical_project_name;

// Writes `text` at `root / rel`, creating the folders on the way.
void put(const fs::path& root, const std::string& rel, const std::string& text) {
  fs::path p = root / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void mkdir(const fs::path& root, const std::string& rel) {
  fs::create_directories(root / rel);
}

CanonicalProjectName path_name(const std::string& name) {
  return {name, PROJECT_KIND_PATH};
}
}  // namespace
void PrintTo(const CanonicalProjectName& n, std::ostream* os) {
  *os << "(\"" << n.name << "\", " << n.kind << ")";
}
namespace {
const CanonicalProjectName kEphemeral{EPHEMERAL_NAME, PROJECT_KIND_EPHEMERAL};

TEST(ProjnamerInput, TextsThatNameNothingOnDisk) {
  const std::vector<fs::path> roots{"/tmp", "/var/tmp"};
  struct Case {
    std::optional<std::string> raw;
    CanonicalProjectName expected;
  } cases[] = {
      {std::nullopt, kEphemeral},
      {"", kEphemeral},
      {"   ", {"   ", PROJECT_KIND_SEMANTIC}},
      {"my-service-that-is-not-here", {"my-service-that-is-not-here", PROJECT_KIND_SEMANTIC}},
      {"/srv/nowhere", path_name("/srv/nowhere")},
      {"/tmp", kEphemeral},
      {"/tmp/mnemix-no-such-thing", kEphemeral},
      {"/var/tmp/a/b/mnemix-no-such-thing", kEphemeral},
      {"/tmpx", path_name("/tmpx")},
      {"C:/work/repo", {"C:/work/repo", PROJECT_KIND_SEMANTIC}},
      // Names nothing: never handed cut short to the file system, which would find "/tmp".
      {std::string("/tmp\0/x", 7), path_name(std::string("/tmp\0/x", 7))},
      {std::string("/srv\0x", 6), path_name(std::string("/srv\0x", 6))},
      {"/" + std::string(5000, 'a'), path_name("/" + std::string(5000, 'a'))},
  };
  for (const auto& c : cases) {
    auto raw = c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt;
    EXPECT_EQ(canonical_project_name(raw, roots), c.expected) << (c.raw ? *c.raw : "<absent>");
  }
}

// A tree of packages, repositories and plain folders; no temporary roots apply to it unless a case names one.
class ProjnamerTree : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());

  CanonicalProjectName name_of(const std::string& rel, const std::vector<fs::path>& roots = {}) {
    std::string raw = (root / rel).string();
    return canonical_project_name(raw, roots);
  }
};

TEST_F(ProjnamerTree, MonorepoDeclarations) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> build;
    const char* query;
    CanonicalProjectName expected;
  } cases[] = {
      {"workspaces list",
       [](const fs::path& r) {
         put(r, "shop/package.json", R"({"workspaces": ["packages/*"]})");
         put(r, "shop/packages/cart/package.json", "{}");
         put(r, "shop/packages/cart/src/index.ts", "x");
       },
       "shop/packages/cart/src/index.ts", path_name("shop")},
      {"workspaces object",
       [](const fs::path& r) {
         put(r, "shop/package.json", R"({"workspaces": {"packages": ["packages/*/"]}})");
         put(r, "shop/packages/cart/package.json", "{}");
       },
       "shop/packages/cart", path_name("shop")},
      {"other members only",
       [](const fs::path& r) {
         put(r, "shop/package.json", R"({"workspaces": ["apps/*"]})");
         put(r, "shop/packages/cart/package.json", "{}");
       },
       "shop/packages/cart", path_name("cart")},
      {"star crosses folders",
       [](const fs::path& r) {
         put(r, "shop/package.json", R"({"workspaces": ["packages/*"]})");
         put(r, "shop/packages/group/app/package.json", "{}");
       },
       "shop/packages/group/app", path_name("shop")},
      {"pnpm declaration wins over package.json",
       [](const fs::path& r) {
         put(r, "shop/pnpm-workspace.yaml", "packages:\n  - 'packages/*'\n");
         put(r, "shop/package.json", R"({"workspaces": ["apps/*"]})");
         put(r, "shop/packages/cart/package.json", "{}");
       },
       "shop/packages/cart", path_name("shop")},
      {"pnpm declaration that lists nothing hides package.json",
       [](const fs::path& r) {
         put(r, "shop/pnpm-workspace.yaml", "name: shop\n");
         put(r, "shop/package.json", R"({"workspaces": ["packages/*"]})");
         put(r, "shop/packages/cart/package.json", "{}");
       },
       "shop/packages/cart", path_name("cart")},
      {"negated glob excludes nothing",
       [](const fs::path& r) {
         put(r, "shop/package.json", R"({"workspaces": ["packages/*", "!packages/legacy"]})");
         put(r, "shop/packages/legacy/package.json", "{}");
       },
       "shop/packages/legacy", path_name("shop")},
      {"glob not normalised",
       [](const fs::path& r) {
         put(r, "shop/package.json", R"({"workspaces": ["./packages/*"]})");
         put(r, "shop/packages/cart/package.json", "{}");
       },
       "shop/packages/cart", path_name("cart")},
      {"each step declared by the next manifest",
       [](const fs::path& r) {
         put(r, "top/package.json", R"({"workspaces": ["mid/shop/packages/*", "mid/shop"]})");
         put(r, "top/mid/package.json", R"({"workspaces": []})");
         put(r, "top/mid/shop/package.json", R"({"workspaces": ["packages/*"]})");
         put(r, "top/mid/shop/packages/cart/package.json", "{}");
       },
       "top/mid/shop/packages/cart", path_name("shop")},
      {"member with its own repository",
       [](const fs::path& r) {
         put(r, "shop/package.json", R"({"workspaces": ["packages/*"]})");
         mkdir(r, "shop/.git");
         put(r, "shop/packages/cart/package.json", "{}");
         mkdir(r, "shop/packages/cart/.git");
       },
       "shop/packages/cart", path_name("cart")},
      {"invalid JSON stops the climb",
       [](const fs::path& r) {
         put(r, "shop/package.json", R"({"workspaces": ["packages/*"],)");
         put(r, "shop/packages/cart/package.json", "{}");
       },
       "shop/packages/cart", path_name("cart")},
      {"package folder alone",
       [](const fs::path& r) { put(r, "tool/package.json", R"({"name": "something-else"})"); }, "tool",
       path_name("tool")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root / "shop");
    fs::remove_all(root / "top");
    fs::remove_all(root / "tool");
    c.build(root);
    EXPECT_EQ(name_of(c.query), c.expected);
  }
}

TEST_F(ProjnamerTree, RepositoriesAndUnownedPaths) {
  mkdir(root, "repo/.git");
  put(root, "repo/src/main.cpp", "int main() {}");
  put(root, "linked/.git", "gitdir: /elsewhere/.git/worktrees/linked\n");
  mkdir(root, "linked/docs");
  put(root, "home/package.json", R"({"name": "home"})");
  mkdir(root, "home/code/.git");
  mkdir(root, "home/code/lib");
  mkdir(root, "loose/folder");
  put(root, "scratch/tmp/notes.md", "x");
  fs::create_directory_symlink(root / "repo", root / "alias");
  fs::create_symlink(root / "loop-a", root / "loop-b");
  fs::create_symlink(root / "loop-b", root / "loop-a");

  EXPECT_EQ(name_of("repo/src/main.cpp"), path_name("repo"));
  EXPECT_EQ(name_of("linked/docs"), path_name("linked"));
  // The nearest manifest comes before any repository.
  EXPECT_EQ(name_of("home/code/lib"), path_name("home"));
  EXPECT_EQ(name_of("loose/folder"), kEphemeral);
  // A link names the folder it resolves to.
  EXPECT_EQ(name_of("alias/src"), path_name("repo"));
  std::string loop = (root / "loop-a").string();
  EXPECT_EQ(canonical_project_name(loop, {}), path_name(loop));
  // Inside a temporary root (given here as a folder of the fixture), whatever lies around.
  EXPECT_EQ(name_of("scratch/tmp/notes.md", {root / "scratch/tmp"}), kEphemeral);
  EXPECT_EQ(name_of("repo/src", {root / "no-such-root", root / "repo"}), kEphemeral);
}

// A manifest that cannot be used declares no members; the name falls back to the folder below it.
TEST_F(ProjnamerTree, UnusableManifestsNeverFailNaming) {
  struct Case {
    const char* label;
    std::string manifest_name;
    std::string text;
  } cases[] = {
      {"JSON array at top level", "package.json", R"(["packages/*"])"},
      {"JSON text at top level", "package.json", R"("packages/*")"},
      {"package.json not UTF-8", "package.json", "{\"workspaces\": [\"packages/*\"], \"x\": \"\xff\"}"},
      {"package.json over the limit", "package.json",
       R"({"workspaces": ["packages/*"], "pad": ")" + std::string(projnamer::MAX_MANIFEST_BYTES, 'x') +
           "\"}"},
      {"pnpm not UTF-8", "pnpm-workspace.yaml", "packages:\n  - packages/*\n  - \xc3\x28\n"},
      {"pnpm over the limit", "pnpm-workspace.yaml",
       "packages:\n  - packages/*\n#" + std::string(projnamer::MAX_MANIFEST_BYTES, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root / "shop");
    put(root, "shop/" + c.manifest_name, c.text);
    if (c.manifest_name != "package.json") put(root, "shop/package.json", "{}");
    put(root, "shop/packages/cart/package.json", "{}");
    EXPECT_EQ(name_of("shop/packages/cart"), path_name("cart"));
  }
  // A folder named like a manifest is no manifest; a FIFO is never opened.
  fs::remove_all(root / "shop");
  mkdir(root, "shop/package.json");
  put(root, "shop/packages/cart/package.json", "{}");
  ASSERT_EQ(::mkfifo((root / "shop/packages/cart/pnpm-workspace.yaml").c_str(), 0600), 0);
  EXPECT_EQ(name_of("shop/packages/cart"), path_name("cart"));
}

TEST(ProjnamerGlobs, PnpmDeclarationLines) {
  struct Case {
    std::string yaml;
    std::vector<std::string> globs;
  } cases[] = {
      {"packages:\n  - 'packages/*'\n  - \"apps/*\"\n", {"packages/*", "apps/*"}},
      {"packages: ['inline/*']\n  - listed/*\n", {"listed/*"}},
      {"packages:\n\n  # members\n  - a/*  # note\n  - ''\n  -   \n  - after\n", {"a/*  # note", ""}},
      {"packages:\n  - a\n  -\n  - b\n", {"a"}},
      {"packages:\n  - a\nname: x\n  - b\npackages:\n  - c\n", {"a", "c"}},
      {"  - before\npackages:\r\n  - crlf\r  - cr\n", {"crlf", "cr"}},
      {"packages:\n  - '\"both\"'\n", {"both"}},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    put(dir.path(), "pnpm-workspace.yaml", c.yaml);
    EXPECT_EQ(projnamer::detail::workspace_globs(dir.path()), c.globs) << c.yaml;
  }
  put(dir.path(), "pnpm-workspace.yaml", "");
  fs::remove(dir.path() / "pnpm-workspace.yaml");
  put(dir.path(), "package.json", R"({"workspaces": ["a", 1, true, null]})");
  EXPECT_EQ(projnamer::detail::workspace_globs(dir.path()),
            (std::vector<std::string>{"a", "1", "True", "None"}));
}

TEST(ProjnamerPaths, AncestorsAndComponentComparison) {
  EXPECT_EQ(projnamer::detail::ancestors("/a/b"), (std::vector<fs::path>{"/a/b", "/a", "/"}));
  EXPECT_EQ(projnamer::detail::ancestors("/"), (std::vector<fs::path>{"/"}));
  testing::TempDir dir;
  mkdir(dir.path(), "shop/packages-extra/cart");
  put(dir.path(), "shop/package.json", R"({"workspaces": ["packages*"]})");
  // "packages-extra/cart" is matched by "packages*" (stars cross "/"), but "shop2" is not inside "shop".
  EXPECT_TRUE(projnamer::detail::workspace_declares_member(dir.path() / "shop",
                                                           dir.path() / "shop/packages-extra/cart"));
  EXPECT_FALSE(
      projnamer::detail::workspace_declares_member(dir.path() / "shop", dir.path() / "shop2/packages"));
}

TEST_F(ProjnamerTree, RelativeInputFromTheWorkingFolder) {
  put(root, "shop/package.json", R"({"workspaces": ["packages/*"]})");
  put(root, "shop/packages/cart/package.json", "{}");
  fs::path before = fs::current_path();
  fs::current_path(root);
  auto member = canonical_project_name("shop/packages/cart", {});
  auto plain = canonical_project_name("not-here", {});
  fs::current_path(before);
  EXPECT_EQ(member, path_name("shop"));
  EXPECT_EQ(plain, (CanonicalProjectName{"not-here", PROJECT_KIND_SEMANTIC}));
}

// The public function applies the real temporary roots, where every test folder lies.
TEST(ProjnamerRealRoots, TemporaryFoldersAreEphemeral) {
  testing::TempDir dir;
  put(dir.path(), "shop/package.json", "{}");
  EXPECT_EQ(mnemix::canonical_project_name((dir.path() / "shop").string()), kEphemeral);
  EXPECT_EQ(mnemix::canonical_project_name(std::string("/var/tmp/mnemix-none/x")), kEphemeral);
  auto roots = projnamer::detail::tmp_roots();
  ASSERT_GE(roots.size(), 2u);
  EXPECT_EQ(roots[0], "/tmp");
  EXPECT_EQ(roots[1], "/var/tmp");
}

}  // namespace
}  // namespace mnemix
