// The parent's pid from the environment, liveness of real processes, and the watch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "common/logging.hpp"
#include "services/walkeeper/parent_watch.hpp"
#include "support/processes.hpp"

namespace mnemix::walkeeper {
namespace {

using testing::WaitingChild;

std::vector<std::string> watch_warnings(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& l : capture.lines())
    if (l.logger == "walkeeper" && l.level == spdlog::level::warn) out.push_back(l.message);
  return out;
}

TEST(ParentWatchTest, ParentPidIsAPositiveProcessIdOrNone) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {" 4242 ", 4242},
      {"+17", 17},
      {"\xc2\xa0"
       "42\xe3\x80\x80",
       42},  // no-break and ideographic spaces
      {"\t1\n", 1},
      {"2147483647", 2147483647},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {std::nullopt, std::nullopt},
      {"42.0", std::nullopt},
      {"4_242", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  LogCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EnvMap env;
    if (c.value) env[PARENT_PID_ENV] = *c.value;
    EXPECT_EQ(parent_pid(&env), c.expected);
  }
  EXPECT_TRUE(capture.lines().empty());
}

TEST(ParentWatchTest, LivenessOfRealProcesses) {
  EXPECT_TRUE(is_process_alive(::getpid()));
  // 0 and negative ids name process groups, for which kill(pid, 0) succeeds; beyond pid_t there is no
  // process.
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{-2}, int64_t{std::numeric_limits<pid_t>::max()} + 1,
                      std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(is_process_alive(pid));
  }
  WaitingChild child;
  EXPECT_TRUE(is_process_alive(child.pid()));
  child.end();
  child.wait_exited();
  EXPECT_FALSE(is_process_alive(child.pid()));  // a zombie has ended
  child.reap();
  EXPECT_FALSE(is_process_alive(child.pid()));
}

TEST(ParentWatchTest, AProcessOfAnotherUserIsAlive) {
  if (::geteuid() != 0) {
    // kill(1, 0) is refused with EPERM unless pid 1 is ours; alive either way.
    EXPECT_TRUE(is_process_alive(1));
    return;
  }
  // As root, a child that has dropped to the nobody user tests pid 1, which it may not signal.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    errno = 0;
    bool refused = ::kill(1, 0) != 0 && errno == EPERM;
    ::_exit(!refused ? 3 : is_process_alive(1) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop to nobody, 3: kill was not refused, 1: not alive";
}

TEST(ParentWatchTest, ScriptedTestTrueTrueFalseEndsTheWatchOnce) {
  LogCapture capture;
  std::vector<bool> answers = {true, true, false};
  int calls = 0, gone = 0;
  WatchOptions options{.interval = 0.01, .is_alive = [&](int64_t pid) {
                         EXPECT_EQ(pid, 4242);
                         return answers.at(static_cast<size_t>(calls++));
                       }};
  watch_parent(
      std::stop_token{}, 4242, [&] { ++gone; }, options);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(watch_warnings(capture),
            (std::vector<std::string>{"Desktop shell (pid 4242) is gone; shutting down"}));
}

TEST(ParentWatchTest, AParentGoneAtTheStartEndsTheWatchWithoutWaiting) {
  int calls = 0, gone = 0;
  // An hour's interval: any wait would hold the test up.
  watch_parent(std::stop_token{}, 4242, [&] { ++gone; },
               {.interval = 3600, .is_alive = [&](int64_t) { return ++calls, false; }});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(gone, 1);

  // Without a test of its own the watch finds a reaped child gone when it opens the pidfd.
  WaitingChild child;
  child.end();
  child.reap();
  watch_parent(std::stop_token{}, child.pid(), [&] { ++gone; }, {.interval = 3600});
  EXPECT_EQ(gone, 2);
}

TEST(ParentWatchTest, AStoppedWatchNeverCallsOnGone) {
  std::atomic<int> calls{0}, gone{0};
  {
    std::jthread watch = start_parent_watch(
        4242, [&] { ++gone; }, {.interval = 3600, .is_alive = [&](int64_t) { return ++calls, true; }});
    while (calls == 0) std::this_thread::yield();
  }  // the destructor asks the watch to stop and joins it
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(gone, 0);

  // Stopped before the parent is gone, even a gone parent is not reported.
  std::stop_source stopped;
  stopped.request_stop();
  watch_parent(stopped.get_token(), 4242, [&] { ++gone; }, {.is_alive = [](int64_t) { return false; }});
  EXPECT_EQ(gone, 0);
}

TEST(ParentWatchTest, TheWatchSeesARealChildEndWhileItIsStillAZombie) {
  WaitingChild child;
  std::mutex m;
  std::condition_variable cv;
  bool gone = false;
  LogCapture capture;
  std::jthread watch = start_parent_watch(child.pid(),
                                          [&] {
                                            std::lock_guard lock(m);
                                            gone = true;
                                            cv.notify_all();
                                          },
                                          {.interval = 0.02});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(gone);
  }
  child.end();
  child.wait_exited();  // not reaped: the pid still names a zombie
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return gone; }));
  lock.unlock();
  watch.join();
  EXPECT_EQ(watch_warnings(capture),
            (std::vector<std::string>{"Desktop shell (pid " + std::to_string(child.pid()) +
                                      ") is gone; shutting down"}));
}

}  // namespace
}  // namespace mnemix::walkeeper
