#pragma once
// The engine's start-up and shutdown work as a list of named steps: started in order, stopped in reverse,
// each failure logged with its step's name.
#include <functional>
#include <string>
#include <vector>

namespace mnemix::engine {

struct Step {
  std::string name;
  std::function<void()> start;
  // May be empty; runs only for a step whose start succeeded.
  std::function<void()> stop;
  // A required step that fails ends the start (the steps already started are stopped, in reverse); an
  // optional one is logged and skipped.
  bool required = true;
};

class StepList {
 public:
  void add(Step step) { steps_.push_back(std::move(step)); }
  // Starts every step in order. Rethrows the failure of a required step after stopping the started ones.
  void start_all();
  // Stops the started steps in reverse order; a failing stop is logged and the others still run.
  void stop_all();
  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
  std::vector<const Step*> started_;
};

}  // namespace mnemix::engine
