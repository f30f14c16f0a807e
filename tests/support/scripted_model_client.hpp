#pragma once
// A model client for tests: generate answers a scripted text (or fails as if the model service were down) and
// keeps every request; embedding is not used.
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "contracts/model_client.hpp"

namespace mnemix::testing {

class ScriptedClient : public ModelClient {
 public:
  std::string answer = R"({"memories":[]})";
  bool unavailable = false;
  struct Call {
    std::string task, prompt;
    std::optional<std::string> system_prompt, output_format;
  };
  std::vector<Call> calls;

  Embedding embed(const std::string&) override { throw LoomwrightClientError("not used"); }
  std::string generate(const std::string& task, const std::string& prompt,
                       const std::optional<std::string>& system_prompt,
                       const std::optional<std::string>& output_format) override {
    calls.push_back({task, prompt, system_prompt, output_format});
    if (unavailable) throw LoomwrightClientError("Loomwright is not running");
    return answer;
  }
};

}  // namespace mnemix::testing
