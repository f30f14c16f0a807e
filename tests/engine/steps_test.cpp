#include "engine/steps.hpp"

#include <gtest/gtest.h>

#include "common/logging.hpp"

namespace mnemix::engine {
namespace {

TEST(StepList, StartsInOrderStopsInReverseAndNamesFailures) {
  std::vector<std::string> trail;
  auto step = [&](std::string name, bool fail_start, bool required = true) {
    return Step{.name = name,
                .start =
                    [&trail, name, fail_start] {
                      if (fail_start) throw std::runtime_error("no " + name);
                      trail.push_back("start " + name);
                    },
                .stop =
                    [&trail, name] {
                      trail.push_back("stop " + name);
                      if (name == "b") throw std::runtime_error("b stuck");
                    },
                .required = required};
  };
  LogCapture log;
  {
    StepList steps;
    steps.add(step("a", false));
    steps.add(step("optional", true, false));
    steps.add(step("b", false));
    steps.add(step("c", false));
    steps.start_all();
    steps.stop_all();
    steps.stop_all();  // a second stop does nothing
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b", "stop a"}));
  EXPECT_TRUE(log.contains("start-up step 'optional' failed, continuing without it: no optional"));
  EXPECT_TRUE(log.contains("shutdown step 'b' failed: b stuck"));

  // A required step's failure stops what had started and reaches the caller.
  trail.clear();
  StepList steps;
  steps.add(step("a", false));
  steps.add(step("broken", true));
  steps.add(step("c", false));
  EXPECT_THROW(steps.start_all(), std::runtime_error);
  EXPECT_EQ(trail, (std::vector<std::string>{"start a", "stop a"}));
  EXPECT_TRUE(log.contains("start-up step 'broken' failed: no broken"));
}

}  // namespace
}  // namespace mnemix::engine
