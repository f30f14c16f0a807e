// The command router: argument checks before the handler, main-thread and worker commands.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/core/commands.hpp"
#include "desktop/platform/fake/fake_platform.hpp"

namespace mnemix::desktop {
namespace {

using namespace std::chrono_literals;

// set_channel requires a string channel and takes an optional boolean force and an optional
// integer count. The table shows that null counts as missing for a required argument but is
// accepted for an optional one. Unknown members are ignored, while a non-object argument set or an
// unknown command fails. runs counts handler calls, so the final check proves the handler never
// ran for a rejected call.
TEST(CommandRouter, ChecksArgumentsBeforeTheHandlerRuns) {
  fake::ManualLoop loop;
  CommandRouter router(loop, 1);
  int runs = 0;
  router.add(
      "set_channel", Execution::kMainThread,
      {{"channel", ArgType::kString}, {"force", ArgType::kBool, false}, {"count", ArgType::kInteger, false}},
      [&](const CommandCall& call) {
        ++runs;
        return CommandResult::success(call.args["channel"]);
      });
  const struct {
    std::string command;
    Json args;
    bool ok;
    std::string error;
  } cases[] = {
      {"set_channel", Json::parse(R"({"channel": "beta"})"), true, ""},
      {"set_channel", Json::parse(R"({"channel": "beta", "force": null, "extra": 1})"), true, ""},
      {"set_channel", Json::object(), false, "command set_channel: missing required argument channel"},
      {"set_channel", Json::parse(R"({"channel": null})"), false,
       "command set_channel: missing required argument channel"},
      {"set_channel", Json::parse(R"({"channel": 3})"), false,
       "command set_channel: argument channel must be a string"},
      {"set_channel", Json::parse(R"({"channel": "b", "force": "yes"})"), false,
       "command set_channel: argument force must be a boolean"},
      {"set_channel", Json::parse(R"({"channel": "b", "count": 1.5})"), false,
       "command set_channel: argument count must be an integer"},
      {"set_channel", Json::array(), false, "command set_channel: arguments must be an object"},
      {"no_such_command", Json::object(), false, "unknown command no_such_command"},
  };
  int expected_runs = 0;
  for (const auto& c : cases) {
    std::optional<CommandResult> got;
    // Main-thread commands and rejected calls answer before invoke returns: got is checked
    // straight after, with no loop run.
    router.invoke(c.command, c.args, "main", [&](CommandResult r) { got = std::move(r); });
    ASSERT_TRUE(got) << c.args.dump();
    EXPECT_EQ(got->ok, c.ok) << c.args.dump();
    EXPECT_EQ(got->error, c.error) << c.args.dump();
    // The handler echoes channel, and every accepted row uses "beta".
    if (c.ok) EXPECT_EQ(got->value, "beta");
    expected_runs += c.ok ? 1 : 0;
  }
  EXPECT_EQ(runs, expected_runs);
}

// Worker handlers run off the main thread, and their replies are posted to the loop. An exception
// thrown by a handler becomes a failed result carrying its what() text.
TEST(CommandRouter, WorkerCommandsAnswerOnTheMainLoop) {
  fake::ManualLoop loop;
  CommandRouter router(loop, 2);
  const std::thread::id main_thread = std::this_thread::get_id();
  std::thread::id handler_thread;
  router.add("slow", Execution::kWorker, {}, [&](const CommandCall& call) {
    handler_thread = std::this_thread::get_id();
    // call.window is the third argument given to invoke, so the reply names the calling window,
    // here "settings".
    return CommandResult::success(Json(call.window));
  });
  router.add("broken", Execution::kWorker, {},
             [](const CommandCall&) -> CommandResult { throw std::runtime_error("it broke"); });

  std::vector<std::pair<bool, Json>> answers;
  std::vector<std::thread::id> reply_threads;
  auto record = [&](CommandResult r) {
    reply_threads.push_back(std::this_thread::get_id());
    answers.emplace_back(r.ok, r.ok ? r.value : Json(r.error));
  };
  router.invoke("slow", Json::object(), "settings", record);
  router.invoke("broken", Json::object(), "main", record);
  EXPECT_TRUE(answers.empty());  // nothing answers before the main loop runs the posted replies
  // The two workers finish in either order and may post separately, so the loop runs until both
  // answers are in. wait_for_task fails the test if no task arrives within 5s.
  while (answers.size() < 2) {
    ASSERT_TRUE(loop.wait_for_task(5s));
    loop.run_pending();
  }
  // Sorting on ok puts the failure first, whichever worker finished first.
  std::sort(answers.begin(), answers.end(), [](auto& a, auto& b) { return a.first < b.first; });
  EXPECT_EQ(answers[0], (std::pair<bool, Json>{false, "it broke"}));
  EXPECT_EQ(answers[1], (std::pair<bool, Json>{true, "settings"}));
  EXPECT_NE(handler_thread, main_thread);
  // Every reply ran on the test thread, the one driving the loop.
  for (auto id : reply_threads) EXPECT_EQ(id, main_thread);
}

}  // namespace
}  // namespace mnemix::desktop
