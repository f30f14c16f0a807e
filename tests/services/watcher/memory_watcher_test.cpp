#include "services/watcher/memory_watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mnemix {
namespace {
using watcher::detail::extract_new_content;

TEST(WatcherDiff, NewLinesTable) {
  struct Case {
    std::string previous, current, expected;
  } cases[] = {
      {"", "", ""},
      {"", "a\nb\n", "a\nb"},
      {"a\nb", "a\nb\nc", "c"},
      {"a\nb", "a\nc\nb", "c"},
      {"x\ny", "y\nx", ""},
      {"a", "a\na", "a"},
      {"a\nb", "b\na\na", ""},
      {"a\nb", "a\nb\n\n  c  ", "\n  c  "},
      {"a\nb\nc", "a\nc", ""},
      {"a\nb", "z\nz\nb", "z\nz"},
      // Append case: blank lines and repeats of earlier lines count.
      {"a\n", "a\n\na\n", "\na"},
      // Every boundary kind separates lines; a final boundary adds no empty line.
      {"a",
       "a\r\nb\rc\vd\fe\x1c"
       "f\x1dg\x1eh\xc2\x85i\xe2\x80\xa8j\xe2\x80\xa9k\n",
       "b\nc\nd\ne\nf\ng\nh\ni\nj\nk"},
      // 0x1F and a no-break space are white space but no line boundary.
      {"a",
       "a\nb\x1f"
       "c\xc2\xa0"
       "d",
       "b\x1f"
       "c\xc2\xa0"
       "d"},
      // Comparison is exact: trailing white space makes a different line.
      {"a\nb", "a \nb", "a "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_new_content(c.previous, c.current), c.expected)
        << "previous: " << c.previous << " current: " << c.current;
}

TEST(WatcherNames, SupportedFileNamesAtAnyDepth) {
  WorkspaceMemoryWatcher w({.publish = [](const std::string&, const std::string&) {}});
  for (const char* yes : {"CLAUDE.md", "/a/b/c/CLAUDE.md", "x/MEMORY.md", "AGENTS.md", "GEMINI.md",
                          "AIDER.md", "/w/OPENCLAW.md"})
    EXPECT_TRUE(w.should_watch_path(yes)) << yes;
  for (const char* no :
       {"claude.md", "/a/CLAUDE.md.bak", "CLAUDE.txt", "Claude.md", "/a/CLAUDE.md/", "", "dir\\AGENTS.md"})
    EXPECT_FALSE(w.should_watch_path(no)) << no;
}

// A watcher that records what it publishes; each step gives the time, the text and what it must publish.
class WatcherSequence : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> published;
  WorkspaceMemoryWatcher watcher{{.publish = [this](const std::string& path, const std::string& text) {
    published.emplace_back(path, text);
  }}};

  // Feeds one version and returns what it published (empty when nothing).
  std::string change(int64_t t, const std::string& content, const std::string& path = "/w/CLAUDE.md") {
    size_t before = published.size();
    watcher.handle_content_change(path, content, t);
    EXPECT_LE(published.size(), before + 1);
    return published.size() > before ? published.back().second : "";
  }
};

TEST_F(WatcherSequence, BaselineThenOnlyNewLines) {
  EXPECT_EQ(change(0, std::string(10000, 'x') + "\nmany\nlines\n"), "");
  EXPECT_EQ(change(10000, "short\n"), "short");
  // Removing lines publishes nothing and moves the baseline; putting them back publishes them.
  EXPECT_EQ(change(20000, "short\nkept\nmore\n"), "kept\nmore");
  EXPECT_EQ(change(30000, "short\n"), "");
  EXPECT_EQ(change(40000, "short\nkept\nmore\n"), "kept\nmore");
  // Only white space is new: nothing.
  EXPECT_EQ(change(50000, "short\nkept\nmore\n   \n\t\n"), "");
  EXPECT_EQ(change(60000, "short\nkept\nmore\n   \n\t\n  padded  \n"), "padded");
  EXPECT_EQ(published.size(), 4u);
  EXPECT_EQ(published.front().first, "/w/CLAUDE.md");
}

TEST_F(WatcherSequence, DebounceWindowEdges) {
  change(0, "a\n");
  EXPECT_EQ(change(1000, "a\nb\n"), "b");
  // 499 ms after the last change: inside, held; every change of the burst adds to the held text.
  EXPECT_EQ(change(1499, "a\nb\nc\n"), "");
  EXPECT_EQ(change(1998, "a\nb\nc\nd\n"), "");
  EXPECT_EQ(watcher.state("/w/CLAUDE.md")->pending_diff, "c\nd");
  // Exactly 500 ms: outside; the burst and the flushing change's own line are published together.
  EXPECT_EQ(change(2498, "a\nb\nc\nd\ne\n"), "c\nd\ne");
  EXPECT_FALSE(watcher.state("/w/CLAUDE.md")->pending_diff);
  // A clock set back gives a negative gap: inside.
  EXPECT_EQ(change(1000, "a\nb\nc\nd\ne\nf\n"), "");
  EXPECT_EQ(change(5000, "a\nb\nc\nd\ne\nf\n"), "f");
}

TEST_F(WatcherSequence, HeldTextWaitsForTheNextChangeOutsideTheWindow) {
  change(0, "v\n");
  EXPECT_EQ(change(10000, "v\nw\n"), "w");
  EXPECT_EQ(change(10100, "v\nw\nx\n"), "");
  // A change with nothing new still restarts the window and keeps the held text.
  EXPECT_EQ(change(10400, "v\nw\nx\n"), "");
  EXPECT_EQ(change(10800, "v\nw\nx\n"), "");
  EXPECT_EQ(watcher.state("/w/CLAUDE.md")->pending_diff, "x");
  EXPECT_EQ(change(11300, "v\nw\nx\n"), "x");
  // Other paths have their own windows.
  change(11300, "other\n", "/w/AGENTS.md");
  EXPECT_EQ(change(11400, "other\nnew\n", "/w/AGENTS.md"), "");
  EXPECT_EQ(change(11400, "v\nw\nx\ny\n"), "");
  EXPECT_EQ(published.size(), 2u);
}

TEST_F(WatcherSequence, DeletionDiscardsHeldTextAndRecreationPublishesAtOnce) {
  change(0, "old\n");
  change(1000, "old\nheld\n");
  change(1100, "old\nheld\nheld too\n");
  watcher.handle_deleted("/w/CLAUDE.md");
  auto state = watcher.state("/w/CLAUDE.md");
  EXPECT_FALSE(state->pending_diff);
  EXPECT_FALSE(state->last_event_time_ms);
  EXPECT_TRUE(state->has_baseline);
  // Back with its old text plus one line, 1 ms later: no window applies after a deletion.
  EXPECT_EQ(change(1101, "old\nheld\nheld too\nback\n"), "back");
  watcher.handle_deleted("/w/never-seen/CLAUDE.md");
  EXPECT_FALSE(watcher.state("/w/never-seen/CLAUDE.md"));
}

TEST_F(WatcherSequence, FlushPublishesHeldTextsAndRethrowsAfterTryingAll) {
  change(900, "a\n", "/w/CLAUDE.md");
  change(900, "a\n", "/w/AGENTS.md");
  change(1000, "a\nb\n", "/w/CLAUDE.md");
  change(1000, "a\nc\n", "/w/AGENTS.md");
  change(1100, "a\nb\nb2\n", "/w/CLAUDE.md");
  change(1100, "a\nc\nc2\n", "/w/AGENTS.md");
  EXPECT_TRUE(published.empty());
  watcher.flush_pending(1200);
  ASSERT_EQ(published.size(), 2u);
  std::vector<std::string> texts{published[0].second, published[1].second};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"b\nb2", "c\nc2"}));
  watcher.flush_pending(1300);
  EXPECT_EQ(published.size(), 2u);

  int calls = 0;
  WorkspaceMemoryWatcher failing({.publish = [&](const std::string&, const std::string&) {
    ++calls;
    throw std::runtime_error("bus down");
  }});
  failing.handle_content_change("/w/A/CLAUDE.md", "a", 0);
  failing.handle_content_change("/w/B/CLAUDE.md", "a", 0);
  failing.handle_content_change("/w/A/CLAUDE.md", "a\nb", 100);
  failing.handle_content_change("/w/B/CLAUDE.md", "a\nb", 100);
  EXPECT_THROW(failing.flush_pending(200), std::runtime_error);
  EXPECT_EQ(calls, 2);
  // The state moved on before the publish: the text is not offered again.
  EXPECT_FALSE(failing.state("/w/A/CLAUDE.md")->pending_diff);
}

TEST(WatcherErrors, PublishFailureReachesTheCallerAfterTheStateMoved) {
  WorkspaceMemoryWatcher w(
      {.publish = [](const std::string&, const std::string&) { throw std::runtime_error("bus down"); }});
  w.handle_content_change("CLAUDE.md", "a", 0);
  EXPECT_THROW(w.handle_content_change("CLAUDE.md", "a\nb", 1000), std::runtime_error);
  EXPECT_EQ(w.state("CLAUDE.md")->last_content, "a\nb");
  EXPECT_EQ(w.state("CLAUDE.md")->last_event_time_ms, 1000);
  EXPECT_THROW(WorkspaceMemoryWatcher({}), std::invalid_argument);
}

}  // namespace
}  // namespace mnemix
