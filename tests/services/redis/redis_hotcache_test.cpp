/*
 * Exercises the Redis hot cache against a live redis-server: URL parsing and its refusals, how
 * memory JSON is stored, the recent-memory sorted set, dedupe markers, database selection, ACL
 * login, and recovery when a private server is killed and restarted. The fixture pairs a RawRedis
 * for direct inspection with the RedisHotcache under test, and keys a test writes are recorded in
 * keys_to_delete so TearDown removes them from the shared server. The cache creates its client
 * lazily on the first operation, and close() drops it so the next call makes a new one. Tests
 * without a server check only parsing and failure paths.
 */
#include "services/redis/redis_hotcache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "support/raw_redis.hpp"
#include "support/temp_dir.hpp"

namespace mnemix {
namespace {

using redis::parse_redis_url;
using testing::RawRedis;

// Builds settings that differ from the defaults only in redis_url; an empty or malformed URL is
// passed through so connect() can refuse it.
SettingsPtr settings_for(const std::string& url) {
  auto s = std::make_shared<MnemixEngineSettings>();
  s->redis_url = url;
  return s;
}

// Tests need the server that scripts/test starts; in CI its absence is a failure, not a skip.
#define REQUIRE_TEST_REDIS(url_var)                                                                 \
  do {                                                                                              \
    url_var = ::mnemix::testing::service_env("MNEMIX_TEST_REDIS_URL");                              \
    if (url_var.empty()) {                                                                          \
      if (std::getenv("CI")) FAIL() << "MNEMIX_TEST_REDIS_URL is not set: redis-server is missing"; \
      GTEST_SKIP() << "redis-server not available (set MNEMIX_TEST_REDIS_URL)";                     \
    }                                                                                               \
  } while (0)

// Each test gets its own RawRedis and RedisHotcache on the shared server's URL; no client exists
// yet after SetUp.
class RedisHotcacheTest : public ::testing::Test {
 protected:
  // When REQUIRE_TEST_REDIS skips or fails, it returns from SetUp before raw and cache are made.
  void SetUp() override {
    REQUIRE_TEST_REDIS(url);
    raw = std::make_unique<RawRedis>(url);
    cache = std::make_unique<RedisHotcache>(settings_for(url));
  }
  void TearDown() override {
    // raw stays null when SetUp skipped or failed, so there is nothing to clean up.
    if (!raw) return;
    for (const auto& k : keys_to_delete) raw->run({"DEL", k});
  }
  // A key of this test alone: tests share one server and run in parallel.
  std::string key(const std::string& name) {
    std::string k = "mnemix-test:" + uuid4() + ":" + name;
    keys_to_delete.push_back(k);
    return k;
  }
  std::string project() {
    // The project id is random, and its recent index is registered for deletion because
    // add_recent_memory creates it under this name.
    std::string p = uuid4();
    keys_to_delete.push_back("mnemix:recent:" + p);
    return p;
  }

  std::string url;
  std::unique_ptr<RawRedis> raw;
  std::unique_ptr<RedisHotcache> cache;
  // Every key here is deleted in TearDown, whether or not the test wrote it.
  std::vector<std::string> keys_to_delete;
};

// Covers percent-decoding (%40 becomes @), the defaults of port 6379 and db 0, a password
// containing @ (the split is at the last @), a bracketed IPv6 host, a query db overriding the path
// db (/0 then db=4 gives 4), and socket paths with query options.
TEST(RedisUrl, ReadsTheUsualForms) {
  auto a = parse_redis_url("redis://127.0.0.1:6380/2");
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, 6380);
  EXPECT_EQ(a.db, 2);
  EXPECT_FALSE(a.password);

  auto b = parse_redis_url("redis://:s3cr%40t@cachehost");
  EXPECT_EQ(b.host, "cachehost");
  EXPECT_EQ(b.port, 6379);
  EXPECT_EQ(b.db, 0);
  EXPECT_FALSE(b.username);
  EXPECT_EQ(b.password, "s3cr@t");

  auto c = parse_redis_url("redis://agent:p@ss@[::1]:7000/0?db=4");
  EXPECT_EQ(c.host, "::1");
  EXPECT_EQ(c.port, 7000);
  EXPECT_EQ(c.username, "agent");
  EXPECT_EQ(c.password, "p@ss");
  EXPECT_EQ(c.db, 4);
  // describe() puts the brackets back around an IPv6 host and leaves out the db and the
  // credentials.
  EXPECT_EQ(c.describe(), "[::1]:7000");

  auto d = parse_redis_url("unix:///run/redis/redis.sock?db=1&password=pw");
  EXPECT_EQ(d.socket_path, "/run/redis/redis.sock");
  EXPECT_EQ(d.db, 1);
  EXPECT_EQ(d.password, "pw");
}

// Each URL is refused for a different reason (no scheme, a foreign scheme, rediss, a non-numeric,
// out-of-range or missing port, a non-numeric db, a relative socket path), and none of the
// messages may contain the password.
TEST(RedisUrl, RefusalsNeverRepeatThePassword) {
  for (const char* bad :
       {"127.0.0.1:6379", "http://:hunter2@host", "rediss://:hunter2@host", "redis://:hunter2@host:notaport",
        "redis://:hunter2@host:6379/x", "redis://:hunter2@host:99999", "unix://:hunter2@relative/path"}) {
    try {
      parse_redis_url(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const RedisError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
}

// connect() fails only on an unusable URL; a well-formed URL to a closed port gives a client whose
// every command throws.
TEST(RedisHotcacheNoServer, ConnectNeedsAUsableUrlButNoServer) {
  RedisHotcache empty(settings_for(""));
  EXPECT_THROW(empty.connect(), RedisError);
  EXPECT_FALSE(empty.has_client());

  RedisHotcache bad(settings_for("memcached://host"));
  EXPECT_THROW(bad.connect(), RedisError);
  EXPECT_FALSE(bad.has_client());

  // Nothing listens on this port: creating the client still succeeds, every command fails.
  RedisHotcache down(settings_for("redis://:hunter2@127.0.0.1:" + std::to_string(testing::free_port())));
  // Connecting does not reach the server, so no error surfaces until a command is sent.
  EXPECT_NO_THROW(down.connect());
  EXPECT_TRUE(down.has_client());
  EXPECT_THROW(down.ping(), RedisError);
  EXPECT_THROW(down.cache_memory("p", Json{{"id", "m"}}, 60), RedisError);
  EXPECT_THROW(down.add_recent_memory("p", "m", "2024-05-01T12:00:00Z"), RedisError);
  try {
    down.dedupe("k", 60);
    ADD_FAILURE() << "dedupe answered without a server";
  } catch (const RedisError& e) {
    // The error from the unreachable server must not contain the URL's password.
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
}

TEST_F(RedisHotcacheTest, FirstPingCreatesTheClient) {
  EXPECT_FALSE(cache->has_client());
  EXPECT_TRUE(cache->ping());
  EXPECT_TRUE(cache->has_client());
}

TEST_F(RedisHotcacheTest, CachesMemoryJsonWithItsExpiry) {
  std::string p = project();
  keys_to_delete.push_back("mnemix:memory:" + p + ":m-1");
  Json m = {
      {"id", "m-1"}, {"content", "caf\u00e9"}, {"importance", 0.5}, {"tags", {"a"}}, {"supersedes", nullptr}};
  cache->cache_memory(p, m, 100);
  EXPECT_EQ(raw->run({"GET", "mnemix:memory:" + p + ":m-1"}),
            R"({"id": "m-1", "content": "caf\u00e9", "importance": 0.5, "tags": ["a"], "supersedes": null})");
  long long ttl = raw->ttl("mnemix:memory:" + p + ":m-1");
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 100);

  // A second write replaces the value and restarts the expiry.
  cache->cache_memory(p, Json{{"id", "m-1"}, {"content", "new"}}, 5000);
  EXPECT_EQ(raw->run({"GET", "mnemix:memory:" + p + ":m-1"}), R"({"id": "m-1", "content": "new"})");
  EXPECT_GT(raw->ttl("mnemix:memory:" + p + ":m-1"), 100);
}

// Zero and -1 are both refused before anything is written, for memories and for dedupe markers
// alike.
TEST_F(RedisHotcacheTest, RefusesZeroOrNegativeExpiry) {
  std::string p = project();
  for (int64_t ttl : {0, -1}) {
    EXPECT_THROW(cache->cache_memory(p, Json{{"id", "m"}}, ttl), RedisError);
    EXPECT_FALSE(raw->exists("mnemix:memory:" + p + ":m"));
    std::string k = key("marker");
    EXPECT_THROW(cache->dedupe(k, ttl), RedisError);
    EXPECT_FALSE(raw->exists(k));
  }
}

// A memory without an "id" throws std::out_of_range and an unparsable timestamp throws
// std::invalid_argument, and neither reaches the server.
TEST_F(RedisHotcacheTest, BadArgumentsSendNothing) {
  std::string p = project();
  EXPECT_THROW(cache->cache_memory(p, Json{{"content", "x"}}, 60), std::out_of_range);
  EXPECT_THROW(cache->add_recent_memory(p, "m", "soon"), std::invalid_argument);
  EXPECT_FALSE(raw->exists("mnemix:recent:" + p));
  // The client exists once an operation has begun.
  EXPECT_TRUE(cache->has_client());
}

TEST_F(RedisHotcacheTest, RecentIndexIsASortedSetWithoutExpiry) {
  std::string p = project();
  cache->add_recent_memory(p, "m", "2024-05-01T12:00:00Z");
  cache->add_recent_memory(p, "n", "2024-05-01T12:00:00.5+02:00");
  cache->add_recent_memory(p, "m", "2024-05-01T12:00:01");  // no offset: UTC
  std::string index = "mnemix:recent:" + p;
  EXPECT_EQ(raw->run({"TYPE", index}), "zset");
  EXPECT_EQ(raw->run({"ZCARD", index}), "2");
  EXPECT_DOUBLE_EQ(std::stod(raw->run({"ZSCORE", index, "m"})), 1714564801.0);
  EXPECT_DOUBLE_EQ(std::stod(raw->run({"ZSCORE", index, "n"})), 1714557600.5);
  // -1 means the key exists with no expiry.
  EXPECT_EQ(raw->ttl(index), -1);
}

// Adding a member trims members more than a day older than it: "old" is 86401 seconds before
// "kept" and leaves, "deleted" is one second before and stays until forget_memory removes it along
// with its memory key.
TEST_F(RedisHotcacheTest, ForgettingAndAgeTakeMembersOutOfTheIndex) {
  std::string p = project();
  const std::string index = "mnemix:recent:" + p;
  for (const char* id : {"old", "deleted", "kept"}) {
    keys_to_delete.push_back("mnemix:memory:" + p + ":" + id);
    cache->cache_memory(p, Json{{"id", id}}, 60);
  }
  cache->add_recent_memory(p, "old", "2024-05-01T12:00:00Z");
  cache->add_recent_memory(p, "deleted", "2024-05-02T12:00:00Z");
  // A day and a second after "old" (the default expiry is a day): its member leaves.
  cache->add_recent_memory(p, "kept", "2024-05-02T12:00:01Z");
  EXPECT_EQ(raw->run({"ZCARD", index}), "2");
  EXPECT_EQ(raw->run({"ZSCORE", index, "old"}), "(nil)");
  cache->forget_memory(p, "deleted");
  EXPECT_FALSE(raw->exists("mnemix:memory:" + p + ":deleted"));
  EXPECT_EQ(raw->run({"ZSCORE", index, "deleted"}), "(nil)");
  EXPECT_TRUE(raw->exists("mnemix:memory:" + p + ":kept"));
  EXPECT_EQ(raw->run({"ZCARD", index}), "1");
}

// dedupe returns false when it sets the marker and true when the marker was already there; the
// second call leaves the first expiry of at most 100 seconds untouched.
TEST_F(RedisHotcacheTest, DedupeIsSetIfAbsentAndKeepsTheFirstExpiry) {
  std::string k = key("seen");
  EXPECT_FALSE(cache->dedupe(k, 100));
  EXPECT_TRUE(cache->dedupe(k, 5000));
  EXPECT_EQ(raw->run({"GET", k}), "1");
  EXPECT_LE(raw->ttl(k), 100);

  // Once the server has expired the marker, the next dedupe sets it afresh.
  raw->run({"PEXPIRE", k, "1"});
  // PEXPIRE of 1 ms is followed by polling for up to five seconds, since the server removes the
  // key on its own schedule.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (raw->exists(k) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(raw->exists(k));
  EXPECT_FALSE(cache->dedupe(k, 100));
  EXPECT_TRUE(cache->dedupe(k, 100));
}

// A memory key already exists, so a dedupe on the same name reports it as seen.
TEST_F(RedisHotcacheTest, MemoriesAndMarkersShareOneKeySpace) {
  std::string p = project();
  keys_to_delete.push_back("mnemix:memory:" + p + ":m");
  cache->cache_memory(p, Json{{"id", "m"}}, 60);
  EXPECT_TRUE(cache->dedupe("mnemix:memory:" + p + ":m", 60));
}

TEST_F(RedisHotcacheTest, CloseDropsTheClientAndTheNextCallMakesANewOne) {
  EXPECT_TRUE(cache->ping());
  cache->close();
  EXPECT_FALSE(cache->has_client());
  // A second close() with no client must not throw.
  cache->close();
  std::string p = project();
  keys_to_delete.push_back("mnemix:memory:" + p + ":m");
  cache->cache_memory(p, Json{{"id", "m"}}, 60);
  EXPECT_TRUE(cache->has_client());
  EXPECT_TRUE(raw->exists("mnemix:memory:" + p + ":m"));
}

// The URL's db picks the database: a marker set through db 3 is visible there, and absent from the
// shared URL's database unless that is also 3.
TEST_F(RedisHotcacheTest, SelectsTheDatabaseOfTheUrl) {
  auto ep = parse_redis_url(url);
  std::string other = "redis://" + ep.describe() + "/3";
  RedisHotcache db3(settings_for(other));
  RawRedis raw3(other);
  std::string k = key("db3");
  EXPECT_FALSE(db3.dedupe(k, 60));
  EXPECT_TRUE(raw3.exists(k));
  if (ep.db != 3) {
    EXPECT_FALSE(raw->exists(k));
  }
  raw3.run({"DEL", k});
}

TEST_F(RedisHotcacheTest, LogsInWithTheUrlsCredentials) {
  std::string user = "mnemix-test-" + uuid4();
  std::string password = "pw-" + random_token_hex(8);
  // A fresh ACL user with a random password and full rights, so the test's credentials are used
  // for the login.
  ASSERT_EQ(raw->run({"ACL", "SETUSER", user, "on", ">" + password, "~*", "+@all"}), "OK");
  auto ep = parse_redis_url(url);
  std::string base = "redis://" + user + ":";
  std::string where = "@" + ep.describe() + "/" + std::to_string(ep.db);

  RedisHotcache good(settings_for(base + password + where));
  EXPECT_TRUE(good.ping());

  RedisHotcache wrong(settings_for(base + "wrong-" + password + where));
  try {
    wrong.ping();
    ADD_FAILURE() << "a wrong password was accepted";
  } catch (const RedisError& e) {
    // The wrong password contains the real one, so finding neither in the message shows the URL's
    // password is not echoed.
    EXPECT_EQ(std::string(e.what()).find(password), std::string::npos) << e.what();
  }
  raw->run({"ACL", "DELUSER", user});
}

// A redis-server of the test's own, for what cannot be done to the shared one: stopping it under a client.
class OwnRedisServer {
 public:
  // start() runs in the constructor body, after dir_ has been constructed, so the temporary
  // directory exists when the child needs it.
  explicit OwnRedisServer(int port) : port_(port) { start(); }
  ~OwnRedisServer() { stop(); }
  void start() {
    // In the child, output goes to /dev/null and the process becomes redis-server on the given
    // port, with no snapshots or append-only file in the temporary directory; _exit(127) ends the
    // child if exec fails. The parent returns at once without waiting for the server.
    pid_ = fork();
    if (pid_ == 0) {
      std::string p = std::to_string(port_);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
      }
      execlp("redis-server", "redis-server", "--port", p.c_str(), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", dir_.path().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Waits until the server answers or the process is gone.
  bool wait_ready() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // A child that has already exited (for example exec failed or the port was taken) is reaped
      // and marked gone, so stop() does not signal it.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      // Each attempt waits up to 200 ms for the TCP connection; the loop gives up after ten
      // seconds.
      timeval tv{0, 200000};
      redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
      bool up = c && !c->err;
      if (c) redisFree(c);
      if (up) return true;
      std::this_thread::yield();
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    // SIGKILL gives the server no chance to close connections cleanly, and waitpid reaps it so the
    // port is free for start() again.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int port_;
  pid_t pid_ = -1;
  testing::TempDir dir_;
};

// One server of its own per test, so killing it does not disturb tests running against the shared
// server.
TEST(RedisHotcacheOwnServer, FailsWhileTheServerIsDownAndRecoversWhenItReturns) {
  std::string shared;
  REQUIRE_TEST_REDIS(shared);  // the same environment provides redis-server
  int port = testing::free_port();
  OwnRedisServer server(port);
  ASSERT_TRUE(server.wait_ready()) << "redis-server did not start";
  RedisHotcache cache(settings_for("redis://127.0.0.1:" + std::to_string(port) + "/0"));
  // The first dedupe sets the marker, which lives only in this server's memory.
  EXPECT_FALSE(cache.dedupe("k", 60));

  server.stop();
  // The open connection is broken now; writing to it must fail the call, not kill the process.
  EXPECT_THROW(cache.cache_memory("p", Json{{"id", "m"}}, 60), RedisError);
  // After the failed write, ping and dedupe must keep throwing rather than report success on a
  // dead connection.
  EXPECT_THROW(cache.ping(), RedisError);
  EXPECT_THROW(cache.dedupe("k", 60), RedisError);

  server.start();
  ASSERT_TRUE(server.wait_ready()) << "redis-server did not restart";
  // A fresh server without persistence: the marker is gone, and the same object reconnects.
  EXPECT_TRUE(cache.ping());
  EXPECT_FALSE(cache.dedupe("k", 60));
}

}  // namespace
}  // namespace mnemix
