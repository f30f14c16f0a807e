#pragma once
// The stand-in's "models": deterministic embeddings and rule-based answers, no network, no randomness.
#include <string>
#include <string_view>
#include <vector>

namespace mnemix::loomwright {

// A unit-length vector of `dimensions` components for `text` under `model_id`. The same text and model always
// give the same vector; texts that share words and word pieces give close vectors; different models give
// unrelated vectors. Never all zero, not even for the empty text.
std::vector<double> standin_embedding(std::string_view text, std::string_view model_id, int dimensions = 768);

// The answer text for one generate request, in the form the task's caller parses:
//   conflict check -> {"outcome": "distinct|conflict|supersedes", "reason": "..."}
//   extraction     -> {"memories": [{"content", "memory_type", "importance", "tags"}, ...]}
//   anything else  -> a short plain-text summary, or {} when strict JSON was asked for.
std::string standin_generate(std::string_view task, std::string_view prompt);

}  // namespace mnemix::loomwright
