/*
 * Implements the steerable fakes declared alongside: each one records the calls it gets in public
 * members and answers from maps or flags the test sets beforehand. FakeLauncher keeps two kinds of
 * state. The spawn and run lists take no lock and belong to the test thread. The exit map and the
 * stopped list are guarded by exits_mutex_, so end_child may run on one thread while exit_status
 * is asked on another. ManualLoop queues posted tasks under its mutex and runs them only when the
 * test calls run_pending, so the test decides when main-thread work happens.
 */
#include "desktop/platform/fake/fake_platform.hpp"

#include <algorithm>

namespace mnemix::desktop::fake {

// vars compares with std::less<>, so find takes the string_view directly without building a
// std::string.
std::optional<std::string> FakeEnvironment::get(std::string_view name) const {
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

std::pair<std::optional<fs::path>, std::string> FakeSelf::resource_dir() const {
  if (resources) return {resources, {}};
  return {std::nullopt, resource_error};
}

SpawnResult FakeLauncher::spawn(const SpawnRequest& request) {
  spawned.push_back(request);
  SpawnResult result;
  // Matches on the file name alone, so "/usr/bin/tool" and "./tool" both hit failing["tool"]. A
  // failed start gets no pid and leaves next_pid alone: a success, a failure, then a success give
  // pids 1000 and 1001.
  if (auto it = failing.find(request.program.filename().string()); it != failing.end())
    result.error = it->second;
  else
    result.child = std::make_unique<FakeChild>(next_pid++);
  return result;
}

void FakeLauncher::stop(ChildProcess& child) {
  std::lock_guard lock(exits_mutex_);
  stopped.push_back(child.pid());
}

std::optional<ChildExit> FakeLauncher::exit_status(ChildProcess& child) {
  std::lock_guard lock(exits_mutex_);
  // A stopped child reports no exit even when end_child recorded one for its pid.
  if (std::find(stopped.begin(), stopped.end(), child.pid()) != stopped.end()) return std::nullopt;
  auto it = exits_.find(child.pid());
  if (it == exits_.end()) return std::nullopt;
  return it->second;
}

void FakeLauncher::end_child(int64_t pid, ChildExit how) {
  std::lock_guard lock(exits_mutex_);
  exits_[pid] = how;
}

CapturedRun FakeLauncher::run_captured(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> call{program};
  call.insert(call.end(), args.begin(), args.end());
  ran.push_back(call);
  // Looks up the first argument, not the program; a call with no arguments looks up the empty
  // string. An unknown key answers as a program that could not be started.
  auto it = runs.find(args.empty() ? std::string() : args.front());
  if (it == runs.end()) return CapturedRun{.started = false, .error = "No such file or directory"};
  return it->second;
}

std::optional<std::string> FakeRandom::bytes(size_t count) {
  if (fail) return std::nullopt;
  std::string out;
  // next carries over between calls and wraps from 255 to 0 as an unsigned char: bytes(2) twice
  // gives 0,1 and then 2,3.
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(next++));
  return out;
}

void ManualLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex at once.
  cv_.notify_all();
}

void ManualLoop::request_exit() {
  std::lock_guard lock(mutex_);
  // Only counts the request; no queued task is dropped and run_pending still runs them.
  ++exit_requests;
}

// The lock is released while a task runs, so a task may post more; those run in this same call
// before it returns.
size_t ManualLoop::run_pending() {
  size_t ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

bool ManualLoop::wait_for_task(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns true at once when a task is already queued, false when the timeout passes with the
  // queue still empty.
  return cv_.wait_for(lock, timeout, [&] { return !tasks_.empty(); });
}

bool FakeWindowHost::show_window(const std::string& label) {
  calls.push_back("show:" + label);
  // The call is recorded even for an unknown label; the result is true only for labels listed in
  // windows.
  return std::find(windows.begin(), windows.end(), label) != windows.end();
}

std::optional<std::string> FakeAutostart::enable(const std::string& executable_text) {
  calls.push_back("enable:" + executable_text);
  // On a steered failure the entry stays as it was.
  if (fail_enable) return fail_enable;
  entry = executable_text;
  return std::nullopt;
}

std::optional<std::string> FakeAutostart::disable() {
  calls.push_back("disable");
  if (fail_disable) return fail_disable;
  entry.reset();
  return std::nullopt;
}

}  // namespace mnemix::desktop::fake
