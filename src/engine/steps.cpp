/*
 * Runs the steps in the order they were added and records each one that started, so that stop_all
 * can undo them in reverse. A required step that throws stops the started ones and rethrows; an
 * optional one is logged and skipped.
 */
#include "engine/steps.hpp"

#include <exception>

#include "common/logging.hpp"

namespace mnemix::engine {
namespace {
auto steps_log() {
  return module_logger("engine");
}
}  // namespace

void StepList::start_all() {
  for (const auto& step : steps_) {
    try {
      if (step.start) step.start();
      // Only a step recorded here is stopped later; a step with no start function still counts as
      // started.
      started_.push_back(&step);
    } catch (const std::exception& e) {
      if (!step.required) {
        steps_log()->warn("start-up step '{}' failed, continuing without it: {}", step.name, e.what());
        continue;
      }
      steps_log()->error("start-up step '{}' failed: {}", step.name, e.what());
      stop_all();
      throw;
    }
  }
}

void StepList::stop_all() {
  while (!started_.empty()) {
    const Step* step = started_.back();
    started_.pop_back();
    if (!step->stop) continue;
    try {
      step->stop();
    } catch (const std::exception& e) {
      steps_log()->error("shutdown step '{}' failed: {}", step->name, e.what());
    } catch (...) {
      steps_log()->error("shutdown step '{}' failed", step->name);
    }
  }
}

}  // namespace mnemix::engine
