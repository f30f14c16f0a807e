#pragma once
// The metadata stored with a memory's vector, which the vector stores that keep it filter on.
#include "common/json_text.hpp"
#include "host/records.hpp"

namespace mnemix {

// {"memory_type", "project_id", "source_agent", "importance", "created_at", "is_archived", "supersedes",
// "tags"} of the record, in this order, with `is_archived` as given: a vector written for a memory that is
// (or is being made) active says false, a copy of a stored memory's vector says what its row says.
Json memory_vector_payload(const StoredMemoryRecord& record, bool is_archived);

}  // namespace mnemix
