#include "engine/workspaces.hpp"

#include <gtest/gtest.h>

#include "common/logging.hpp"

namespace mnemix::engine {
namespace {

TEST(EngineWorkspaces, WatchPathsSetting) {
  struct Case {
    std::string value;
    std::vector<std::string> folders;
  } cases[] = {
      {"", {}},
      {"::/x::", {"/x"}},
      {"/a:/b", {"/a", "/b"}},
      {"/a:/a/b", {"/a"}},
      {"/a/b:/a", {"/a"}},
      {"/a:/a", {"/a"}},
      {"/a/:/a/./", {"/a/"}},
      {"/ab:/a", {"/ab", "/a"}},
      {"relative:./dot:/abs", {"/abs"}},
      {"/a/../b/c:/b", {"/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_watch_paths(c.value), c.folders) << c.value;
  LogCapture log;
  parse_watch_paths("rel:/w:/w/inner");
  EXPECT_TRUE(log.contains("Skipping workspace watch path rel: not an absolute path"));
  EXPECT_TRUE(log.contains("Skipping workspace watch path /w/inner: it lies inside another watched path"));
}

}  // namespace
}  // namespace mnemix::engine
