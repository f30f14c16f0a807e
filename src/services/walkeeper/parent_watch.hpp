#pragma once
// Noticing that the desktop program that started the engine is gone: its process id from the environment, a
// liveness test, and a watch thread that calls the host's shutdown once the parent has ended.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/env.hpp"

namespace mnemix::walkeeper {

inline constexpr const char* PARENT_PID_ENV = "MNEMIX_PARENT_PID";

// MNEMIX_PARENT_PID (of `env` when given), trimmed: a whole decimal number with an optional sign that is a
// valid process id (greater than 0, within pid_t); none otherwise. Logs nothing.
std::optional<int64_t> parent_pid(const EnvMap* env = nullptr);

// Whether a process with this id exists and has not ended: kill(pid, 0) succeeding or refused with EPERM,
// and the process not a zombie. Ids outside 1..pid_t's maximum are not alive (no signal is sent, since 0 and
// negative ids name process groups).
bool is_process_alive(int64_t pid);

using IsAliveFn = std::function<bool(int64_t pid)>;

struct WatchOptions {
  double interval = 5.0;  // seconds between tests
  // The liveness test. Left empty, the watch holds a pidfd of the parent (so a reused pid cannot look alive)
  // and falls back to is_process_alive where pidfds are unavailable.
  IsAliveFn is_alive = nullptr;
};

// Tests the parent at once and then after every interval; on the first test that finds it gone, logs
// "Desktop shell (pid N) is gone; shutting down", calls `on_gone` once and returns. A stop request ends the
// watch (and any wait) at once without calling `on_gone`. Errors of `is_alive` or `on_gone` propagate.
void watch_parent(std::stop_token stop, int64_t pid, const std::function<void()>& on_gone,
                  const WatchOptions& options = {});

// The watch on a thread of its own; the thread's destructor (or request_stop and join) ends it.
std::jthread start_parent_watch(int64_t pid, std::function<void()> on_gone, WatchOptions options = {});

}  // namespace mnemix::walkeeper
