#pragma once
// The backend-neutral vector filter made from a caller's memory filter.
#include <optional>

#include "common/json_text.hpp"
#include "contracts/types.hpp"
#include "host/records.hpp"

namespace mnemix {

// Conditions in the order is_archived, memory_type, project_id, source_agent, importance, created_at, tags;
// std::nullopt instead of an empty list. Values are passed on unchanged. `include_archived` decides the
// archive condition; the filter model's own flag is not read. The importance range has a lower bound only;
// the created_at range always carries both bounds, null where the date range holds none.
std::optional<VectorFilter> build_memory_filter(const std::optional<MemoryFilterModel>& filter_model,
                                                bool include_archived);

// The filter's JSON form: a list of {"key", "match"}, {"key", "gte"[, "lte"]} or {"key", "any"} objects, a
// range member written only when the condition holds it; null for no filter.
Json vector_filter_to_json(const std::optional<VectorFilter>& filter);

}  // namespace mnemix
