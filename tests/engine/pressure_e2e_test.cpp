// The real engine under pressure: another program holding the database's write lock, a database on a
// read-only file system, bodies of very many keys, and a system clock that jumps while sessions hold leases.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "common/sqlite.hpp"
#include "support/engine_client.hpp"
#include "support/engine_process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineAnswer;
using testing::EngineClient;
using testing::EngineProcess;

class UnderPressure : public ::testing::Test {
 protected:
  void SetUp() override { standin_.start(0); }
  // An engine on `dir` whose start the test waits for.
  std::unique_ptr<EngineProcess> start(const fs::path& dir, std::vector<std::string> env = {}) {
    port_ = testing::free_port();
    auto engine = std::make_unique<EngineProcess>(dir.string(), port_, standin_.base_url(), std::move(env),
                                                  (dir / "engine.log").string());
    EXPECT_TRUE(engine->wait_ready()) << engine->log();
    return engine;
  }
  EngineClient client() { return EngineClient(port_); }

  loomwright::LoomwrightStandin standin_;
  int port_ = 0;
};

// Writes while another program holds the write lock answer 503 with the reason and a Retry-After once the
// busy timeout has passed, and go in when tried again after the lock is let go; an event taken meanwhile is
// written once the lock is gone.
TEST_F(UnderPressure, WritesMeetingAnotherProgramsWriteLockAnswer503WithRetryAfter) {
  testing::TempDir dir;
  auto engine = start(dir.path());
  EngineClient c = client();
  const std::string kept =
      c.post("/api/v1/memories", {{"content", "Kept until the lock is gone"}, {"memory_type", "fact"}},
             201)["memory_id"];
  c.post(
      "/api/v1/memories",
      {{"content", "Currently rewriting the checkout flow"}, {"memory_type", "context"}, {"project", "shop"}},
      201);
  const Json run = c.post("/api/v1/audit/runs", {{"scope", "project"}, {"project", "shop"}}, 201);
  std::string stale;
  for (const auto& f : run["findings"])
    if (f["category"] == "staleness") stale = f["id"];
  ASSERT_FALSE(stale.empty()) << run;
  const std::string apply = "/api/v1/audit/runs/" + run["run_id"].get<std::string>() + "/apply";
  struct Write {
    const char* name;
    std::function<EngineAnswer(EngineClient&)> send;
    int done;  // the status once the lock is gone
  } writes[] = {
      {"a memory write",
       [](EngineClient& w) {
         return w.post("/api/v1/memories",
                       Json{{"content", "Written while the lock was held"}, {"memory_type", "fact"}});
       },
       201},
      {"a delete", [&](EngineClient& w) { return w.del("/api/v1/memories/" + kept); }, 200},
      {"a project seen for the first time",
       [](EngineClient& w) { return w.get("/api/v1/projects/resolve?name=locked-out"); }, 200},
      {"an audit's finding applied",
       [&](EngineClient& w) {
         return w.post(apply, Json{{"finding_ids", {stale}}});
       },
       200},
  };

  sql::Database holder((dir.path() / "mnemix.db").string());
  holder.set_busy_timeout(5s);
  holder.exec("BEGIN IMMEDIATE");
  std::vector<std::future<EngineAnswer>> answers;
  for (auto& w : writes)
    answers.push_back(std::async(std::launch::async, [&, port = port_] {
      EngineClient own(port);
      return w.send(own);
    }));
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(writes[i].name);
    EngineAnswer a = answers[i].get();
    EXPECT_EQ(a.status, 503) << a.raw;
    EXPECT_EQ(a.header("Retry-After"), "2");
    EXPECT_EQ(a.body["error"],
              "the database is busy: another program holds its write lock; try again shortly");
  }
  // The event is taken, and its write, which meets the lock too, goes in once the lock is gone.
  const std::string event_text = "Invoices go out on the first working day of each month";
  c.post("/api/v1/events",
         {{"source", "codex"},
          {"content", event_text},
          {"subject", "mnemix.memory.write"},
          {"metadata", {{"memory_type", "fact"}}}},
         202);
  EXPECT_TRUE(testing::eventually(
      [&] { return engine->log().find("met a busy database") != std::string::npos; }, 60s));
  holder.exec("ROLLBACK");

  for (auto& w : writes) {
    SCOPED_TRACE(w.name);
    EngineAnswer a = w.send(c);
    EXPECT_EQ(a.status, w.done) << a.raw;
    if (a.body.contains("duplicate")) EXPECT_FALSE(a.body["duplicate"].get<bool>());
    if (a.body.contains("results")) EXPECT_EQ(a.body["results"][0]["action"], "archived") << a.raw;
  }
  EXPECT_TRUE(testing::eventually(
      [&] {
        const Json listed = c.get("/api/v1/memories?limit=20", 200);
        for (const auto& m : listed["memories"])
          if (m["content"] == event_text) return true;
        return false;
      },
      60s))
      << engine->log();
  EXPECT_EQ(engine->terminate(), 0);
}

// A mount namespace of the engine's own where `folder` is read-only (root in a user namespace may remount),
// or none where user namespaces are not allowed.
std::optional<std::string> read_only_launcher(const fs::path& dir) {
  if (std::system("unshare --user --map-root-user --mount true >/dev/null 2>&1") != 0) return std::nullopt;
  const fs::path script = dir / "read-only.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                           "exec unshare --user --map-root-user --mount sh -c "
                           "'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$1\"' "
                           "\"$READ_ONLY_FOLDER\" \"$ENGINE_PROGRAM\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

// An engine whose database is on a read-only file system refuses to start, naming the file, whether the data
// folder is read-only with it or the database lies elsewhere.
TEST_F(UnderPressure, ADatabaseOnAReadOnlyFileSystemRefusesTheStartNamingTheFile) {
  testing::TempDir dir;
  auto launcher = read_only_launcher(dir.path());
  if (!launcher) {
    if (std::getenv("CI")) FAIL() << "unshare cannot make a user and mount namespace here";
    GTEST_SKIP() << "unshare cannot make a user and mount namespace here";
  }
  const fs::path data = dir.path() / "data", elsewhere = dir.path() / "elsewhere";
  fs::create_directories(data);
  fs::create_directories(elsewhere);
  // Databases an engine made and left, in both places.
  for (const auto& env :
       {std::vector<std::string>{},
        std::vector<std::string>{"MNEMIX_SQLITE_DB_PATH=" + (elsewhere / "mnemix.db").string()}}) {
    auto engine = start(data, env);
    EXPECT_EQ(engine->terminate(), 0);
  }
  struct Case {
    const char* name;
    fs::path read_only;
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {"the data folder",
       data,
       {},
       "cannot open " + (data / "engine.lock").string() + ": Read-only file system"},
      {"the database's own folder",
       elsewhere,
       {"MNEMIX_SQLITE_DB_PATH=" + (elsewhere / "mnemix.db").string()},
       "the database " + (elsewhere / "mnemix.db").string() + " cannot be written: Read-only file system"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.env.push_back("READ_ONLY_FOLDER=" + c.read_only.string());
    c.env.push_back(std::string("ENGINE_PROGRAM=") + MNEMIX_ENGINE_BINARY);
    const fs::path log = dir.path() / "read-only.log";
    EngineProcess engine(data.string(), testing::free_port(), standin_.base_url(), c.env, log.string(),
                         *launcher);
    EXPECT_NE(engine.wait_exit(30s), 0);
    EXPECT_NE(engine.log().find(c.line), std::string::npos) << engine.log();
  }
}

// An ext4 file system of its own, on a loop device and mounted with errors=remount-ro, in which the kernel is
// told to find an error: it turns read-only under the files the engine holds open, as it does when its disk
// fails. (A bind mount cannot be made read-only while a file under it is open for writing.) Root only.
class FailingDisk {
 public:
  explicit FailingDisk(const fs::path& dir) : mount_point_(dir / "disk") {
    if (::geteuid() != 0) {
      error_ = "mounting an ext4 image on a loop device needs root";
      return;
    }
    const fs::path image = dir / "disk.img";
    fs::create_directories(mount_point_);
    const std::string mount = "PATH=/usr/sbin:/sbin:$PATH; truncate -s 64M '" + image.string() +
                              "' && mkfs.ext4 -q -F '" + image.string() +
                              "' >/dev/null 2>&1 && mount -o loop,errors=remount-ro '" + image.string() +
                              "' '" + mount_point_.string() + "' 2>&1";
    if (std::system(mount.c_str()) != 0) {
      error_ = "cannot mount an ext4 image on a loop device";
      return;
    }
    mounted_ = true;
    std::ifstream mounts("/proc/self/mounts");
    std::string device, at, rest;
    while (mounts >> device >> at && std::getline(mounts, rest))
      if (at == mount_point_.string())
        trigger_ = "/sys/fs/ext4/" + fs::path(device).filename().string() + "/trigger_fs_error";
    if (trigger_.empty() || !fs::exists(trigger_)) error_ = "the kernel offers no trigger_fs_error for ext4";
  }
  ~FailingDisk() {
    if (mounted_) std::system(("umount '" + mount_point_.string() + "'").c_str());
  }
  bool usable() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return mount_point_; }
  // The error is found, and the file system turns read-only at once.
  void fail() const { std::ofstream(trigger_) << "mnemix test\n"; }

 private:
  fs::path mount_point_;
  fs::path trigger_;
  bool mounted_ = false;
  std::string error_;
};

// A file system that turns read-only under a running engine: every write answers 503 with the reason, an
// event taken once a write has found it so is refused rather than dropped after its 202, reads and recall
// still answer, the engine stops cleanly, and the next start is refused naming the file.
TEST_F(UnderPressure, WritesOnAFileSystemThatTurnsReadOnlyAnswer503AndReadsGoOn) {
  testing::TempDir dir;
  FailingDisk disk(dir.path());
  if (!disk.usable()) GTEST_SKIP() << disk.error();
  const fs::path data = disk.path() / "data";
  // The log stays off the failing disk.
  port_ = testing::free_port();
  auto engine =
      std::make_unique<EngineProcess>(data.string(), port_, standin_.base_url(), std::vector<std::string>{},
                                      (dir.path() / "engine.log").string());
  ASSERT_TRUE(engine->wait_ready()) << engine->log();
  EngineClient c = client();
  const std::string kept =
      c.post("/api/v1/memories", {{"content", "Deploys wait for the canary"}, {"memory_type", "fact"}},
             201)["memory_id"];

  disk.fail();
  struct Write {
    const char* name;
    std::function<EngineAnswer(EngineClient&)> send;
  } writes[] = {
      {"a memory write",
       [](EngineClient& w) {
         return w.post("/api/v1/memories",
                       Json{{"content", "Written after the disk failed"}, {"memory_type", "fact"}});
       }},
      {"a delete", [&](EngineClient& w) { return w.del("/api/v1/memories/" + kept); }},
      {"a project seen for the first time",
       [](EngineClient& w) { return w.get("/api/v1/projects/resolve?name=read-only"); }},
      {"an event",
       [](EngineClient& w) {
         return w.post("/api/v1/events", Json{{"source", "codex"}, {"content", "user: we ship on Fridays"}});
       }},
  };
  for (auto& w : writes) {
    SCOPED_TRACE(w.name);
    EngineAnswer a = w.send(c);
    EXPECT_EQ(a.status, 503) << a.raw;
    EXPECT_EQ(a.body.value("error", ""),
              "the database cannot be written: its file or file system is read-only")
        << a.raw;
  }
  const Json listed = c.get("/api/v1/memories", 200);
  ASSERT_EQ(listed["memories"].size(), 1u) << listed;
  EXPECT_EQ(listed["memories"][0]["id"], kept);
  const Json recalled = c.post("/api/v1/memories/recall", {{"query", "canary deploys"}}, 200);
  ASSERT_FALSE(recalled["memories"].empty()) << recalled;
  EXPECT_EQ(recalled["memories"][0]["id"], kept);
  EXPECT_EQ(engine->terminate(), 0) << engine->log();
  EXPECT_EQ(engine->log().find("internal error"), std::string::npos) << engine->log();

  EngineProcess again(data.string(), testing::free_port(), standin_.base_url(), {},
                      (dir.path() / "again.log").string());
  EXPECT_EQ(again.wait_exit(30s), 1);
  EXPECT_NE(again.log().find("cannot open " + (data / "engine.lock").string() + ": Read-only file system"),
            std::string::npos)
      << again.log();
}

// A body of one object with 90,000 keys, and an event with 90,000 metadata texts, are read and answered (the
// reader's time per key is bench_json_read's).
TEST_F(UnderPressure, BodiesOfVeryManyKeysAreReadAndAnswered) {
  testing::TempDir dir;
  auto engine = start(dir.path());
  EngineClient c = client();
  std::string keys;
  for (int i = 0; i < 90000; ++i)
    keys += ", \"key" + std::to_string(i) + "\": \"text " + std::to_string(i) + "\"";
  struct Body {
    const char* path;
    std::string body;
  } bodies[] = {
      {"/api/v1/memories", R"({"content": "A body of many keys", "memory_type": "fact")" + keys + "}"},
      {"/api/v1/events", R"({"source": "s", "content": "c", "metadata": {"project": "wide")" + keys + "}}"},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.path);
    EngineAnswer a = c.post_text(b.path, b.body);
    EXPECT_GT(a.status, 0);
    EXPECT_LT(a.status, 500) << a.raw;
  }
}

// libfaketime's library, where the system has it.
std::optional<std::string> faketime_library() {
  for (const char* path :
       {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
        "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1", "/usr/lib/faketime/libfaketimeMT.so.1"})
    if (fs::exists(path)) return path;
  return std::nullopt;
}

// A 10-minute lease outlives a jump of the system clock by 2 hours: it stays active, and its renewal keeps
// its start.
TEST_F(UnderPressure, ALeaseOutlivesAJumpOfTheSystemClock) {
  auto library = faketime_library();
  if (!library) {
    if (std::getenv("CI")) FAIL() << "libfaketime is missing: scripts/setup installs it";
    GTEST_SKIP() << "libfaketime is missing: scripts/setup installs it";
  }
  testing::TempDir dir;
  const fs::path offset = dir.path() / "faketime";
  std::ofstream(offset) << "+0\n";
  auto engine = start(dir.path(), {"LD_PRELOAD=" + *library, "FAKETIME_TIMESTAMP_FILE=" + offset.string(),
                                   "FAKETIME_NO_CACHE=1", "DONT_FAKE_MONOTONIC=1"});
  EngineClient c = client();
  const Json lease = {{"project", dir.path().string()}, {"session_id", "s1"}, {"ttl_seconds", 600}};
  const Json taken = c.post("/api/v1/leases", lease, 200);

  std::ofstream(offset) << "+2h\n";
  const Json listed = c.get("/api/v1/leases?project=" + dir.path().string(), 200);
  ASSERT_EQ(listed["active"].size(), 1u) << dump_json(listed);
  EXPECT_TRUE(listed["active"][0]["active"].get<bool>());
  EXPECT_GT(listed["active"][0]["expires_at"].get<std::string>(), taken["expires_at"].get<std::string>())
      << "the expiry is shown on the clock as it is now";
  const Json renewed = c.post("/api/v1/leases/heartbeat", lease, 200);
  EXPECT_EQ(renewed["started_at"], taken["started_at"]);
  EXPECT_EQ(engine->terminate(), 0);
}

}  // namespace
}  // namespace mnemix
