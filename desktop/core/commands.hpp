#pragma once
// The command router: the web UI calls a command by name with JSON arguments; the router checks the arguments
// and runs the handler on the main thread (synchronous commands) or on a worker (asynchronous ones), whose
// answer is then posted back to the main thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.hpp"
#include "desktop/core/platform.hpp"

namespace mnemix::desktop {

enum class Execution { kMainThread, kWorker };
enum class ArgType { kString, kBool, kInteger, kNumber, kObject, kArray, kAny };

struct ArgSpec {
  std::string name;
  ArgType type = ArgType::kAny;
  bool required = true;  // an optional argument may be absent or null
  // A closer look at a present value of the right type: why it is refused, or nullopt.
  std::function<std::optional<std::string>(const Json&)> check = nullptr;
};

struct CommandCall {
  Json args;           // a JSON object
  std::string window;  // the label of the calling window
};

// A command's answer: a JSON value, or one message.
struct CommandResult {
  bool ok = true;
  Json value;
  std::string error;
  static CommandResult success(Json value) { return {true, std::move(value), {}}; }
  static CommandResult failure(std::string message) { return {false, nullptr, std::move(message)}; }
};

using CommandHandler = std::function<CommandResult(const CommandCall&)>;
using CommandReply = std::function<void(CommandResult)>;

class CommandRouter {
 public:
  // Answers of worker commands are posted to `loop`; `workers` threads run them.
  explicit CommandRouter(MainLoop& loop, size_t workers = 4);
  // Waits for the running worker commands; queued ones still run.
  ~CommandRouter();
  CommandRouter(const CommandRouter&) = delete;
  CommandRouter& operator=(const CommandRouter&) = delete;

  void add(std::string name, Execution execution, std::vector<ArgSpec> args, CommandHandler handler);
  bool has(const std::string& name) const { return commands_.count(name) != 0; }
  // Every command by name with its arguments: [{"command", "args": {name: "a boolean" or "..., optional"}}].
  Json describe() const;

  // Called on the main thread. `reply` runs on the main thread: at once for a main-thread command or a
  // refused call, later for a worker command. A handler that throws answers with its message.
  void invoke(const std::string& name, Json args, std::string window, CommandReply reply);

 private:
  struct Command {
    Execution execution;
    std::vector<ArgSpec> args;
    CommandHandler handler;
  };
  void worker_loop(std::stop_token stop);

  MainLoop& loop_;
  std::map<std::string, Command> commands_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> workers_;
};

// Where events for the web UI go (the window's page, or the harness's output).
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Safe from any thread.
  virtual void emit(const std::string& name, const Json& payload) = 0;
};

// The router's own refusals.
std::string unknown_command_message(const std::string& name);

}  // namespace mnemix::desktop
