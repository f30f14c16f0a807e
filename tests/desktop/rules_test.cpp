// The desktop's pure rules, as tables.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/core/sidecars.hpp"
#include "desktop/core/startup.hpp"
#include "desktop/core/suite_paths.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::desktop {
namespace {

using namespace std::chrono;

// env_port accepts only decimal text from 1 to 65535, with an optional leading plus and leading
// zeros, and returns the number without them: "09091" gives "9091". Spaces, trailing letters, a
// lone sign, zero, out-of-range or overflowing values and non-ASCII bytes all give the default.
TEST(DesktopRules, EnvPortTakesOnlyPlainPortsElseTheDefault) {
  const struct {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "9090"},
      {"", "9090"},
      {"0", "9090"},
      {"65536", "9090"},
      {"-1", "9090"},
      {" 9091", "9090"},
      {"9091x", "9090"},
      {"+", "9090"},
      {"+9091", "9091"},
      {"09091", "9091"},
      {"65535", "65535"},
      {"1", "1"},
      {"99999999999999999999", "9090"},
      {"\xff\x31", "9090"},
  };
  for (const auto& c : cases) {
    fake::FakeEnvironment env;
    if (c.value) env.vars["MNEMIX_ENGINE_PORT"] = *c.value;
    EXPECT_EQ(env_port(env, "MNEMIX_ENGINE_PORT", "9090"), c.expected) << c.value.value_or("(unset)");
  }
  // A variable that is unset returns whatever default is passed in.
  fake::FakeEnvironment env;
  EXPECT_EQ(env_port(env, "MCP_PORT", "3100"), "3100");
}

TEST(DesktopRules, LoopbackUrls) {
  const struct {
    const char* url;
    bool plain;
    bool mcp;
  } cases[] = {
      {"http://127.0.0.1:9090", true, true},
      {"http://127.0.0.1:9090/", true, true},
      {"https://127.0.0.1:9090", true, true},
      {"http://127.0.0.1:+9090", true, true},
      {"http://127.0.0.1:3100/mcp", false, true},
      {"http://127.0.0.1:3100/mcp/", false, false},
      {"http://127.0.0.1:9090/api", false, false},
      {"http://localhost:9090", false, false},
      {"http://127.0.0.2:9090", false, false},
      {"http://[::1]:9090", false, false},
      {"http://127.0.0.1", false, false},
      {"http://127.0.0.1:", false, false},
      {"http://127.0.0.1:0", false, false},
      {"http://127.0.0.1:65536", false, false},
      {"http://127.0.0.1:90a", false, false},
      {"HTTP://127.0.0.1:9090", false, false},
      {"ftp://127.0.0.1:9090", false, false},
      {"http://user@127.0.0.1:9090", false, false},
      {"http://127.0.0.1:9090?x=1", false, false},
      {"http://127.0.0.1:9090#top", false, false},
      {"http://127.0.0.1:9090\\", false, false},
      {"http://127.0.0.1:9090 ", false, false},
      {"http://127.0.0.1:9090\u00a0", false, false},
      {"http://127.0.0.1:9090\u3000", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_url(c.url, false), c.plain) << c.url;
    EXPECT_EQ(is_loopback_url(c.url, true), c.mcp) << c.url << " (mcp allowed)";
  }
}

// The variable is checked first: if it matches a mode after lower-casing, it wins even over the
// file. A variable that does not match, such as " docker" or "podman", is passed over for the
// file. The file's text is trimmed of surrounding whitespace, including non-ASCII spaces, before
// matching. Anything left unmatched gives "embedded".
TEST(DesktopRules, RuntimeModeDecision) {
  const struct {
    std::optional<std::string> env;
    std::optional<std::string> file;
    const char* expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "embedded"}, {"DOCKER", std::nullopt, "docker"},
      {"DOC\u212AER", std::nullopt, "docker"},  // KELVIN SIGN lower-cases to k
      {"Embedded", "docker", "embedded"},       {" docker", std::nullopt, "embedded"},
      {" docker", "docker", "docker"},          {"podman", " Docker \n", "docker"},
      {std::nullopt, "docker\u00a0", "docker"}, {std::nullopt, "embedded", "embedded"},
      {std::nullopt, "dockerd", "embedded"},    {std::nullopt, "", "embedded"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_runtime_mode(c.env, c.file), c.expected)
        << c.env.value_or("(unset)") << " / " << c.file.value_or("(no file)");
}

// Unset, empty and the raw-byte row give nullopt. Otherwise every leading scheme is stripped, even
// a repeated one, along with everything from the first slash after the host. Text with no scheme
// and no path, even bare spaces, comes back unchanged.
TEST(DesktopRules, LoomwrightAddressRule) {
  const struct {
    std::optional<std::string> url;
    std::optional<std::string> address;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"\xc3\x28", std::nullopt},
      {"http://127.0.0.1:5000/api/v1", "127.0.0.1:5000"},
      {"https://127.0.0.1:5000", "127.0.0.1:5000"},
      {"http://https://127.0.0.1:1/x", "127.0.0.1:1"},
      {"loomwright.local", "loomwright.local"},
      {"127.0.0.1:7/", "127.0.0.1:7"},
      {"   ", "   "},
  };
  for (const auto& c : cases) EXPECT_EQ(loomwright_address(c.url), c.address) << c.url.value_or("(unset)");
}

// Fractional seconds appear only when non-zero, using 3, 6 or 9 digits, whichever is the fewest
// that hold the value exactly: 250ms gives .250, 250001µs needs .250001, and 1ns needs all nine.
// The offset is always +00:00.
TEST(DesktopRules, TimeStampsCarryOnlyTheDigitsTheyNeed) {
  const sys_time<nanoseconds> base = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  const struct {
    nanoseconds offset;
    const char* expected;
  } cases[] = {
      {nanoseconds{0}, "2026-03-04T05:06:07+00:00"},
      {milliseconds{250}, "2026-03-04T05:06:07.250+00:00"},
      {microseconds{250001}, "2026-03-04T05:06:07.250001+00:00"},
      {nanoseconds{1}, "2026-03-04T05:06:07.000000001+00:00"},
      {nanoseconds{999999999}, "2026-03-04T05:06:07.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(base + c.offset), c.expected);
  // A default-constructed time point is the epoch and has no fraction.
  EXPECT_EQ(rfc3339_utc(sys_time<nanoseconds>{}), "1970-01-01T00:00:00+00:00");
}

TEST(DesktopRules, PathTextsAndTemporaryNames) {
  const struct {
    std::string path;
    std::string display;
  } cases[] = {
      {"/home/a/mnemix", "/home/a/mnemix"},
      {"\\\\?\\C:\\Users\\a", "C:\\Users\\a"},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\server\\share\\x"},
      {"/tmp/caf\xe9", "/tmp/caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.path), c.display) << c.path;
  EXPECT_EQ(plain_path_text("\\\\?\\C:\\x"), "\\\\?\\C:\\x");

  EXPECT_EQ(protected_temp_path("/r/mnemix-endpoint.json", 77, 0), "/r/mnemix-endpoint.tmp-77-0");
  EXPECT_EQ(protected_temp_path("/r/installs/mnemix.json", 77, 12), "/r/installs/mnemix.tmp-77-12");
  EXPECT_EQ(protected_temp_path("/r/runtime-mode", 5, 1), "/r/runtime-mode.tmp-5-1");
  EXPECT_EQ(protected_temp_path("/r/a.b.json", 5, 1), "/r/a.b.tmp-5-1");
  EXPECT_EQ(protected_temp_path("/r/.hidden", 5, 1), "/r/.hidden.tmp-5-1");
}

// Creates the parent folders, then a file with the given mode, so each PATH entry gets exactly the
// kind of node file its row needs.
void make_file(const fs::path& path, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

// PATH entries are scanned in order, and the result is the first node that is, after following
// links, an executable regular file. A folder, a non-executable file and a dangling link are
// passed over. In the first call a, b and dangling are skipped, so d's link wins over e's file.
TEST(DesktopRules, FindNodeOnPathTakesTheFirstExecutableRegularFile) {
  testing::TempDir t;
  fs::path a = t.file("a"), b = t.file("b"), c = t.file("c"), d = t.file("d"), e = t.file("e");
  fs::create_directories(a / "node");  // a folder named node
  make_file(b / "node", 0644);         // not executable
  make_file(c / "real-node", 0755);
  fs::create_directories(d);
  fs::create_symlink(c / "real-node", d / "node");  // a link to an executable file counts
  make_file(e / "node", 0755);
  fs::create_directories(t.file("dangling"));
  fs::create_symlink(t.file("missing"), t.file("dangling") / "node");

  auto joined = [](std::initializer_list<fs::path> dirs) {
    std::string out;
    for (const auto& p : dirs) out += (out.empty() ? "" : ":") + p.string();
    return out;
  };
  EXPECT_EQ(find_node_on_path(joined({a, b, t.file("dangling"), d, e})), d / "node");
  // Order decides: with e listed first, e's node wins over d's link.
  EXPECT_EQ(find_node_on_path(joined({e, d})), e / "node");
  EXPECT_EQ(find_node_on_path(joined({a, b})), std::nullopt);
  // An unset PATH and an empty PATH both find nothing.
  EXPECT_EQ(find_node_on_path(std::nullopt), std::nullopt);
  EXPECT_EQ(find_node_on_path(""), std::nullopt);

  // Empty entries would mean the current folder; they are skipped even when it holds a node.
  fs::path cwd = fs::current_path();
  // Moving into e, which holds an executable node, shows that empty entries are not read as the
  // current folder.
  fs::current_path(e);
  EXPECT_EQ(find_node_on_path("::" + a.string() + ":"), std::nullopt);
  EXPECT_EQ(find_node_on_path(":" + e.string()), e / "node");
  // The working folder is process-wide, so it is restored for the tests that follow.
  fs::current_path(cwd);
}

}  // namespace
}  // namespace mnemix::desktop
