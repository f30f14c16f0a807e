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

// The openings of the reasoning prompts' system prompts, which the stand-in answers under any task.
inline constexpr std::string_view SYNTHESIS_OPENING = "You are a memory synthesis agent.";
inline constexpr std::string_view PATTERNS_OPENING = "You are a pattern-extraction agent.";
inline constexpr std::string_view CONTRADICTIONS_OPENING = "You are a contradiction-detection agent.";

// The answer text for one generate request, in the form its caller parses:
//   synthesis       -> one plain sentence naming the most frequent content words of the memories
//   patterns        -> {"patterns": [one per memory type present], "summary": "..."}
//   contradictions  -> [{"memory_ids": [a, b], "conflict": "...", "confidence": 0.8}, ...] for every listed
//                      pair that the conflict-check rule calls a conflict
//   conflict check  -> {"outcome": "distinct|conflict|supersedes", "reason": "..."}
//   extraction      -> {"memories": [{"content", "memory_type", "importance", "tags"}, ...]}
//   anything else   -> a short plain-text summary, or {} when strict JSON was asked for.
std::string standin_generate(std::string_view task, std::string_view prompt);

}  // namespace mnemix::loomwright
