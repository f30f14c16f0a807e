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
// The openings of the corpus audit's prompts.
inline constexpr std::string_view AUDIT_PAIR_OPENING =
    "Classify the relationship between these two memory entries";
inline constexpr std::string_view AUDIT_GAPS_OPENING = "Analyze this set of memory entries for:";
inline constexpr std::string_view AUDIT_CONFIG_OPENING = "The user's global config rules are:";
inline constexpr std::string_view AUDIT_SKILL_OPENING = "A skill named '";
inline constexpr std::string_view AUDIT_ESCALATION_OPENING = "These are project-scoped memories.";
inline constexpr std::string_view AUDIT_MERGE_OPENING =
    "You are consolidating two similar memory entries into one.";

// The answer text for one generate request, in the form its caller parses:
//   synthesis       -> one plain sentence naming the most frequent content words of the memories
//   patterns        -> {"patterns": [one per memory type present], "summary": "..."}
//   contradictions  -> [{"memory_ids": [a, b], "conflict": "...", "confidence": 0.8}, ...] for every listed
//                      pair that the conflict-check rule calls a conflict
//   audit pairs     -> {"category": "conflict|redundancy|related", ...}: the conflict-check rule, else a word
//                      overlap of at least 0.6, else related
//   audit gaps      -> an improvement per numbered line under five words; a gap per tag that three lines
//   share
//                      when none of them is a pattern
//   audit config and skill checks -> an item per memory (or the skill) that negates, or prefers the opposite
//                      of, a rule sentence sharing words with it
//   audit escalation -> an item per line that says always, never, prefer or use and names no path or branch
//   merge           -> the distinct sentences of the numbered memories, in order
//   conflict check  -> {"outcome": "distinct|conflict|supersedes", "reason": "..."}
//   extraction      -> {"memories": [{"content", "memory_type", "importance", "tags"}, ...]}
//   anything else   -> a short plain-text summary, or {} when strict JSON was asked for.
std::string standin_generate(std::string_view task, std::string_view prompt);

}  // namespace mnemix::loomwright
