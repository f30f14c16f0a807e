/*
 * Routes named commands to registered handlers. Each handler is registered with argument specs and
 * a choice of running on the main thread or on a worker pool. invoke checks the arguments against
 * the specs. It then either calls the handler at once or queues a job; a worker runs that job and
 * posts the reply to the main loop. Handler exceptions and every rejected call are answered as
 * failure results through `reply`, never thrown. Workers share one mutex-guarded queue and
 * condition variable. The destructor requests a stop on all of them and joins them by clearing the
 * jthreads.
 */
#include "desktop/core/commands.hpp"

namespace mnemix::desktop {
namespace {

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::kString:
      return "a string";
    case ArgType::kBool:
      return "a boolean";
    case ArgType::kInteger:
      return "an integer";
    case ArgType::kNumber:
      return "a number";
    case ArgType::kObject:
      return "an object";
    case ArgType::kArray:
      return "an array";
    case ArgType::kAny:
      break;
  }
  // Reached for kAny and for any value outside the listed cases.
  return "a value";
}

bool has_type(const Json& v, ArgType type) {
  switch (type) {
    case ArgType::kString:
      return v.is_string();
    case ArgType::kBool:
      return v.is_boolean();
    case ArgType::kInteger:
      // JSON 3.0 parses as a floating-point number, so it fails kInteger but passes kNumber.
      return v.is_number_integer();
    case ArgType::kNumber:
      return v.is_number();
    case ArgType::kObject:
      return v.is_object();
    case ArgType::kArray:
      return v.is_array();
    case ArgType::kAny:
      return true;
  }
  return false;
}

CommandResult run_handler(const CommandHandler& handler, const CommandCall& call) {
  try {
    // Only std::exception is caught; its message becomes the failure text.
    return handler(call);
  } catch (const std::exception& e) {
    return CommandResult::failure(e.what());
  }
}

}  // namespace

std::string unknown_command_message(const std::string& name) {
  return "unknown command " + name;
}

CommandRouter::CommandRouter(MainLoop& loop, size_t workers) : loop_(loop) {
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this](std::stop_token st) { worker_loop(st); });
}

CommandRouter::~CommandRouter() {
  // Stop is requested on every worker before waking them. A worker still takes any queued jobs and
  // exits only once the queue is empty, so pending jobs run before clear() joins.
  for (auto& w : workers_) w.request_stop();
  wake_.notify_all();
  workers_.clear();
}

void CommandRouter::add(std::string name, Execution execution, std::vector<ArgSpec> args,
                        CommandHandler handler) {
  // Adding a name that already exists replaces the earlier command.
  commands_[std::move(name)] = Command{execution, std::move(args), std::move(handler)};
}

Json CommandRouter::describe() const {
  Json out = Json::array();
  for (const auto& [name, command] : commands_) {
    Json args = Json::object();
    for (const ArgSpec& a : command.args)
      args[a.name] = std::string(type_name(a.type)) + (a.required ? "" : ", optional");
    Json entry = Json::object();
    entry["command"] = name;
    entry["args"] = std::move(args);
    out.push_back(std::move(entry));
  }
  return out;
}

void CommandRouter::invoke(const std::string& name, Json args, std::string window, CommandReply reply) {
  auto it = commands_.find(name);
  // Each rejection answers through `reply` and returns at once, so later checks are skipped.
  if (it == commands_.end()) return reply(CommandResult::failure(unknown_command_message(name)));
  const Command& command = it->second;
  // Null arguments count as an empty object, so a command that takes no arguments may be called
  // with null.
  if (args.is_null()) args = Json::object();
  if (!args.is_object())
    return reply(CommandResult::failure("command " + name + ": arguments must be an object"));
  for (const ArgSpec& spec : command.args) {
    // An explicit null counts as absent, so a required argument set to null is reported as
    // missing.
    bool present = args.contains(spec.name) && !args[spec.name].is_null();
    if (!present) {
      if (spec.required)
        return reply(CommandResult::failure("command " + name + ": missing required argument " + spec.name));
      continue;
    }
    if (!has_type(args[spec.name], spec.type))
      return reply(CommandResult::failure("command " + name + ": argument " + spec.name + " must be " +
                                          type_name(spec.type)));
    if (spec.check) {
      if (std::optional<std::string> why = spec.check(args[spec.name]))
        return reply(CommandResult::failure("command " + name + ": argument " + spec.name + " " + *why));
    }
  }
  CommandCall call{std::move(args), std::move(window)};
  if (command.execution == Execution::kMainThread) return reply(run_handler(command.handler, call));
  // The handler is copied into the job, so a later add that replaces this command leaves the
  // queued job intact.
  CommandHandler handler = command.handler;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back([this, handler, call = std::move(call), reply = std::move(reply)]() mutable {
      // The handler runs on the worker thread; only delivering the result is posted to the main
      // loop.
      auto result = std::make_shared<CommandResult>(run_handler(handler, call));
      loop_.post([reply = std::move(reply), result] { reply(std::move(*result)); });
    });
  }
  wake_.notify_one();
}

void CommandRouter::worker_loop(std::stop_token stop) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // The wait ends when a job is queued or a stop is requested. Because jobs left at stop are
      // still taken, the queue drains before the thread ends.
      wake_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // The job runs outside the lock, so invoke and other workers can use the queue meanwhile.
    job();
  }
}

}  // namespace mnemix::desktop
