#pragma once
// Task ids that model requests carry, so the model service can route each kind of work.
namespace mnemix {
inline constexpr const char* TASK_EMBEDDING = "mnemix.embedding";
inline constexpr const char* TASK_CONFLICT_CHECK = "mnemix.conflict_check";
inline constexpr const char* TASK_EXTRACTION = "mnemix.extraction";
inline constexpr const char* TASK_CONTEXT_SUMMARY = "mnemix.context_summary";
}  // namespace mnemix
