#include "services/watcher/watcher_service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "common/logging.hpp"
#include "contracts/bus.hpp"
#include "redact/redact.hpp"
#include "support/temp_dir.hpp"

namespace mnemix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void append_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

// The service over real folders and real notifications, with a clock the test sets. Every step that should
// be handled is followed by sync(), which waits until the notification thread has handled everything before
// it: notifications are handled in order, and the sentinel's line is published whatever the clock says,
// because its file is deleted and written again each time.
class WatcherService : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path root = dir.path() / "workspace";
  fs::path sentinel = root / ".sentinel" / "MEMORY.md";
  std::atomic<int64_t> clock{1'000'000};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<MnemixEventModel> events;  // sentinel events left out
  std::vector<std::string> subjects;
  std::vector<std::string> sentinel_lines;
  int syncs = 0;
  std::unique_ptr<WorkspaceWatcherService> service;

  void SetUp() override { write_file(sentinel, "sentinel\n"); }

  void make(std::vector<std::string> paths = {},
            std::function<void(const MnemixEventModel&)> extra = nullptr) {
    if (paths.empty()) paths = {root.string()};
    service = std::make_unique<WorkspaceWatcherService>(WorkspaceWatcherOptions{
        .watched_paths = paths,
        .publish =
            [this, extra](const std::string& subject, const MnemixEventModel& e) {
              if (extra) extra(e);
              std::lock_guard lock(mu);
              if (e.metadata.value("watched_path", "") == sentinel.string())
                sentinel_lines.push_back(e.content);
              else
                events.push_back(e), subjects.push_back(subject);
              cv.notify_all();
            },
        .now_ms = [this] { return clock.load(); },
    });
  }

  void sync() {
    std::string line = "sync-" + std::to_string(++syncs);
    std::string text = "sentinel\n";
    for (int i = 1; i <= syncs; ++i) text += "sync-" + std::to_string(i) + "\n";
    fs::remove(sentinel);
    write_file(sentinel, text);
    std::unique_lock lock(mu);
    bool seen =
        cv.wait_for(lock, 10s, [&] { return !sentinel_lines.empty() && sentinel_lines.back() == line; });
    ASSERT_TRUE(seen) << "the notification thread did not reach " << line;
  }

  // Sets the clock, runs the step, waits until it was handled.
  void at(int64_t t, const std::function<void()>& step) {
    clock = t;
    step();
    sync();
  }

  std::vector<std::string> contents() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.content);
    return out;
  }
};

TEST_F(WatcherService, FirstStartPublishesNothingThenAnAppendIsOneEvent) {
  write_file(root / "CLAUDE.md", "# Notes\n- existing rule\n");
  write_file(root / "deep/er/AGENTS.md", "agents\n");
  make();
  service->start();
  ASSERT_TRUE(service->is_running());
  sync();
  EXPECT_TRUE(contents().empty());

  at(2'000'000, [&] { append_file(root / "CLAUDE.md", "- prefer small commits\n- review it\n"); });
  at(2'001'000, [&] { write_file(root / "claude.md", "not watched\n"); });
  ASSERT_EQ(contents().size(), 1u);
  const MnemixEventModel& e = events[0];
  EXPECT_EQ(subjects[0], SUBJECT_INGEST_FILEWATCHER);
  EXPECT_TRUE(std::regex_match(
      e.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(e.source, "filewatcher");
  EXPECT_EQ(e.event_type, "ingest");
  EXPECT_EQ(e.content, "- prefer small commits\n- review it");
  EXPECT_EQ(e.content_hash, sha256_hex(e.content));
  EXPECT_EQ(e.token_count, 10);  // 7 words
  EXPECT_TRUE(e.timestamp.ends_with("Z"));
  EXPECT_NO_THROW(parse_iso8601(e.timestamp));
  const std::string file = (root / "CLAUDE.md").string();
  EXPECT_EQ(e.metadata.dump(), Json({{"project", "default"},
                                     {"source_session", "workspace-watcher"},
                                     {"watched_path", file},
                                     {"filename", "CLAUDE.md"},
                                     {"ingest_source", "workspace_file"}})
                                   .dump());
  service->stop();
  EXPECT_FALSE(service->is_running());
}

TEST_F(WatcherService, EditorSavesPublishOnlyTheNewLinesOnce) {
  const fs::path file = root / "CLAUDE.md";
  write_file(file, "one\ntwo\n");
  make();
  service->start();

  // Truncated and rewritten in two chunks through one descriptor; the notification thread catches up between
  // the steps, so a watch that read before the close would see the half-written file.
  at(2'000'000, [&] {
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    sync();
    ASSERT_EQ(::write(fd, "one\ntw", 6), 6);
    sync();
    ASSERT_EQ(::write(fd, "o\nthree\n", 8), 8);
    ::close(fd);
  });
  // Written beside it, then renamed over it.
  at(2'001'000, [&] {
    write_file(root / "CLAUDE.md.tmp", "one\ntwo\nthree\nfour\n");
    fs::rename(root / "CLAUDE.md.tmp", file);
  });
  // Renamed away as a backup, then written anew.
  at(2'002'000, [&] {
    fs::rename(file, root / "CLAUDE.md~");
    write_file(file, "one\ntwo\nthree\nfour\nfive\n");
  });
  // A later save that changes nothing flushes whatever may have been held.
  at(2'003'000, [&] { append_file(file, ""); });
  EXPECT_EQ(contents(), (std::vector<std::string>{"three", "four", "five"}));
}

TEST_F(WatcherService, FoldersThatAppearOrMoveStayWatched) {
  make();
  service->start();
  // A new subfolder. Its file appears whole (written beside it, then renamed): the folder's watch may begin
  // between a plain write's open and its data, and a file first seen empty has its first text as a change.
  at(2'000'000, [&] {
    write_file(root / "new/CLAUDE.md.tmp", "base\n");
    fs::rename(root / "new/CLAUDE.md.tmp", root / "new/CLAUDE.md");
  });
  at(2'001'000, [&] { append_file(root / "new/CLAUDE.md", "added\n"); });
  // A folder with a file made elsewhere and moved in: its file is read on arrival.
  testing::TempDir outside;
  write_file(outside.path() / "pkg/sub/AGENTS.md", "outside base\n");
  at(2'002'000, [&] { fs::rename(outside.path() / "pkg", root / "pkg"); });
  at(2'003'000, [&] { append_file(root / "pkg/sub/AGENTS.md", "after move in\n"); });
  // A renamed folder: its files are known under the new path.
  at(2'004'000, [&] { fs::rename(root / "pkg", root / "renamed"); });
  at(2'005'000, [&] { append_file(root / "renamed/sub/AGENTS.md", "after rename\n"); });
  EXPECT_EQ(contents(), (std::vector<std::string>{"added", "after move in", "after rename"}));
  EXPECT_EQ(events.back().metadata["watched_path"], (root / "renamed/sub/AGENTS.md").string());
  auto old_state = service->watch_state((root / "pkg/sub/AGENTS.md").string());
  ASSERT_TRUE(old_state);
  EXPECT_FALSE(old_state->last_event_time_ms);
}

TEST_F(WatcherService, MovesAndDeletions) {
  const std::string claude = (root / "CLAUDE.md").string();
  write_file(root / "CLAUDE.md", "kept\n");
  write_file(root / "notes.txt", "plain\n");
  make();
  service->start();
  // Held inside the window, then the file moves away: the held text is discarded.
  at(2'000'000, [&] { append_file(root / "CLAUDE.md", "first\n"); });
  at(2'000'100, [&] { append_file(root / "CLAUDE.md", "held\n"); });
  EXPECT_EQ(service->watch_state(claude)->pending_diff, "held");
  at(2'000'200, [&] { fs::rename(root / "CLAUDE.md", root / "sub-AGENTS.txt"); });
  EXPECT_FALSE(service->watch_state(claude)->pending_diff);
  EXPECT_FALSE(service->watch_state(claude)->last_event_time_ms);
  // A file moved to a watched name is read as a change of that name: first sight.
  at(2'000'300, [&] { fs::rename(root / "notes.txt", root / "AGENTS.md"); });
  EXPECT_EQ(service->watch_state((root / "AGENTS.md").string())->last_content, "plain\n");
  // Deleted, then back with its old text and one line: published at once, whatever the clock.
  at(2'000'400, [&] { fs::remove(root / "AGENTS.md"); });
  at(2'000'450, [&] { write_file(root / "AGENTS.md", "plain\nback\n"); });
  EXPECT_EQ(contents(), (std::vector<std::string>{"first", "back"}));
}

TEST_F(WatcherService, UnusableFilesAreSkippedWithAWarningAndTheRestGoesOn) {
  LogCapture log;
  write_file(root / "a/CLAUDE.md", "bad \xff\xfe bytes\n");
  write_file(root / "b/CLAUDE.md", std::string(MAX_WATCHED_FILE_BYTES + 1, 'x'));
  fs::create_directories(root / "c");
  ASSERT_EQ(::mkfifo((root / "c/CLAUDE.md").c_str(), 0600), 0);
  write_file(root / "d/CLAUDE.md", "good\n");
  make();
  service->start();
  for (const char* bad : {"a/CLAUDE.md", "b/CLAUDE.md", "c/CLAUDE.md"}) {
    EXPECT_TRUE(log.contains("Skipping workspace file " + (root / bad).string())) << bad;
    EXPECT_FALSE(service->watch_state((root / bad).string())) << bad;
  }
  EXPECT_FALSE(log.contains("bad "));
  const std::string good = (root / "d/CLAUDE.md").string();
  ASSERT_TRUE(service->watch_state(good));
  // A bad version of a known file leaves its state; the next good one is compared with the last good one.
  at(2'000'000, [&] { write_file(good, "good\nnew \xc3\x28\n"); });
  EXPECT_EQ(service->watch_state(good)->last_content, "good\n");
  at(2'001'000, [&] { write_file(good, "good\nfixed\n"); });
  EXPECT_EQ(contents(), (std::vector<std::string>{"fixed"}));
}

TEST_F(WatcherService, LinksAreReadOnlyInsideTheirFolder) {
  LogCapture log;
  testing::TempDir outside;
  write_file(outside.path() / "credentials", "aws_secret=abc\n");
  write_file(root / "CLAUDE.md", "inside\n");
  fs::create_symlink(outside.path() / "credentials", root / "MEMORY.md");
  fs::create_symlink(root / "CLAUDE.md", root / "AGENTS.md");
  make();
  service->start();
  EXPECT_FALSE(service->watch_state((root / "MEMORY.md").string()));
  EXPECT_TRUE(log.contains("Skipping workspace file " + (root / "MEMORY.md").string()));
  EXPECT_EQ(service->watch_state((root / "AGENTS.md").string())->last_content, "inside\n");
}

TEST_F(WatcherService, FailuresSecretsAndRestarts) {
  LogCapture log;
  write_file(root / "CLAUDE.md", "base\n");
  make({}, [](const MnemixEventModel& e) {
    if (e.content.find("boom") != std::string::npos) throw std::runtime_error("bus refused");
  });
  service->start();
  at(2'000'000, [&] { append_file(root / "CLAUDE.md", "boom\n"); });
  EXPECT_TRUE(log.contains("bus refused"));
  at(2'001'000, [&] { append_file(root / "CLAUDE.md", "deploy with AKIAABCDEFGHIJKLMNOP today\n"); });
  ASSERT_EQ(contents().size(), 1u);
  EXPECT_EQ(without_redaction_tags(events[0].content), "deploy with [REDACTED:aws_access_key] today");
  EXPECT_EQ(events[0].content_hash, sha256_hex(events[0].content));
  EXPECT_EQ(events[0].token_count, 6);

  // A held text is published at stop; lines added while stopped are published by the next start's scan.
  at(2'002'000, [&] { append_file(root / "CLAUDE.md", "published\n"); });
  at(2'002'100, [&] { append_file(root / "CLAUDE.md", "held at stop\n"); });
  service->stop();
  EXPECT_FALSE(service->is_running());
  append_file(root / "CLAUDE.md", "while stopped\n");
  clock = 3'000'000;
  service->start();
  std::vector<std::string> published = contents();
  for (std::string& text : published) text = without_redaction_tags(text);
  EXPECT_EQ(published, (std::vector<std::string>{"deploy with [REDACTED:aws_access_key] today", "published",
                                                 "held at stop", "while stopped"}));
}

// An agent that writes a key in two appends has each half published on its own: neither carries the key's
// body.
TEST_F(WatcherService, AKeyWrittenInTwoAppendsIsPublishedWithoutItsBody) {
  const std::vector<std::string> body = {"TWFkZVVwS2V5Qm9keUZvclRoZVdhdGNoZXJUZXN0T25seTAxMjM0NTY3ODlBQkNE",
                                         "RUZHSElKS0xNTk9QUVJTVFVWV1hZWmFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6",
                                         "MDEyMzQ1Njc4OStfTWFkZVVwS2V5Qm9keVRhaWw="};
  write_file(root / "CLAUDE.md", "base\n");
  make();
  service->start();
  sync();
  at(2'000'000, [&] {
    append_file(root / "CLAUDE.md",
                "-----BEGIN OPENSSH PRIVATE KEY-----\n" + body[0] + "\n" + body[1] + "\n");
  });
  at(2'001'000, [&] { append_file(root / "CLAUDE.md", body[2] + "\n-----END OPENSSH PRIVATE KEY-----\n"); });
  at(2'002'000, [&] { append_file(root / "CLAUDE.md", "key added\n"); });
  service->stop();
  const std::vector<std::string> published = contents();
  ASSERT_GE(published.size(), 2u);
  for (const std::string& text : published)
    for (const std::string& line : body) EXPECT_EQ(text.find(line), std::string::npos) << text;
  EXPECT_NE(published[0].find("[REDACTED:private_key#"), std::string::npos) << published[0];
  EXPECT_NE(published[1].find("[REDACTED:private_key#"), std::string::npos) << published[1];
}

TEST(WatcherServiceStart, FoldersCreatedSkippedAndKept) {
  LogCapture log;
  testing::TempDir dir;
  auto publish = [](const std::string&, const MnemixEventModel&) {};
  WorkspaceWatcherService none({.watched_paths = {}, .publish = publish});
  none.start();
  EXPECT_FALSE(none.is_running());

  std::ofstream(dir.path() / "a-file") << "x";
  const std::string file = (dir.path() / "a-file").string();
  WorkspaceWatcherService only_file({.watched_paths = {file + "/"}, .publish = publish});
  only_file.start();
  EXPECT_FALSE(only_file.is_running());
  EXPECT_EQ(only_file.watched_paths(), std::vector<std::string>{file});
  EXPECT_TRUE(log.contains("Skipping workspace watch path " + file + ": "));

  const std::string missing = (dir.path() / "x/y/z").string();
  WorkspaceWatcherService mixed(
      {.watched_paths = {dir.path().string() + "//x/./y/z/", file, dir.path().string()}, .publish = publish});
  EXPECT_EQ(mixed.watched_paths()[0], missing);
  mixed.start();
  EXPECT_TRUE(mixed.is_running());
  EXPECT_TRUE(fs::is_directory(missing));
  EXPECT_EQ(mixed.watched_paths(), (std::vector<std::string>{missing, dir.path().string()}));
  mixed.start();  // already running: nothing
  mixed.stop();
  mixed.stop();
  EXPECT_FALSE(mixed.is_running());
  EXPECT_THROW(WorkspaceWatcherService({.watched_paths = {file}}), std::invalid_argument);
}

TEST(WatcherServicePaths, PathFormAndTokenEstimate) {
  using watcher::detail::path_form;
  EXPECT_EQ(path_form(""), ".");
  EXPECT_EQ(path_form("."), ".");
  EXPECT_EQ(path_form("/"), "/");
  EXPECT_EQ(path_form("//a//b/./c/"), "/a/b/c");
  EXPECT_EQ(path_form("a/../b/"), "a/../b");
  EXPECT_EQ(path_form("./a"), "a");
  using watcher::detail::estimate_token_count;
  EXPECT_EQ(estimate_token_count(""), 1);
  EXPECT_EQ(estimate_token_count("one"), 2);
  EXPECT_EQ(estimate_token_count("two words"), 3);
  EXPECT_EQ(estimate_token_count("a b c d e f g h i j"), 13);
}

}  // namespace
}  // namespace mnemix
