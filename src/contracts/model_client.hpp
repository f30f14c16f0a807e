#pragma once
// What the engine needs of a model client: one text in, one vector out; a task and a prompt in, text out.
// Every failure is a LoomwrightClientError (common/errors.hpp) whose message tells the user what to do,
// except errors an embedding observer raises (such as EmbedModelMismatch), which pass through unchanged.
// Implementations are safe to call from several threads.
#include <optional>
#include <string>

#include "contracts/types.hpp"

namespace mnemix {

// The optional parts of a generate request with a time limit.
struct GenerateOptions {
  std::optional<std::string> system_prompt = std::nullopt;
  std::optional<std::string> output_format = std::nullopt;
  // The limit in seconds on the whole exchange (connecting, sending and reading together); past it the
  // request is abandoned. None: the client's own per-request limit.
  std::optional<double> timeout_seconds = std::nullopt;
};

class ModelClient {
 public:
  virtual ~ModelClient() = default;

  // The embedding of `text`, exactly as given (not trimmed). The result is the caller's own copy.
  virtual Embedding embed(const std::string& text) = 0;

  // Generated text for `prompt` under the task id `task` (see host/tasks.hpp). A non-empty `system_prompt` is
  // placed before the prompt; `output_format` "json" asks for strict JSON. The text is returned untrimmed and
  // always holds a non-whitespace character.
  virtual std::string generate(const std::string& task, const std::string& prompt,
                               const std::optional<std::string>& system_prompt = std::nullopt,
                               const std::optional<std::string>& output_format = std::nullopt) = 0;

  // As the form above, bounded by `options.timeout_seconds`: when the time runs out the request is abandoned
  // (its connection closed, no thread left waiting on it) and the call throws LoomwrightClientError. The
  // default suits clients that answer without I/O: it calls the form above.
  virtual std::string generate(const std::string& task, const std::string& prompt,
                               const GenerateOptions& options) {
    return generate(task, prompt, options.system_prompt, options.output_format);
  }
};

// The client's embed operation as the function that the memory write, recall, caches and pruning take.
// The client must outlive the function.
inline EmbedFn embed_fn_of(ModelClient& client) {
  return [&client](const std::string& text) { return client.embed(text); };
}

// The client's generate operation as the function that the conflict resolver takes.
// The client must outlive the function.
inline GenerateFn generate_fn_of(ModelClient& client) {
  return [&client](const std::string& task, const std::string& prompt,
                   const std::optional<std::string>& system_prompt,
                   const std::optional<std::string>& output_format) {
    return client.generate(task, prompt, system_prompt, output_format);
  };
}

}  // namespace mnemix
