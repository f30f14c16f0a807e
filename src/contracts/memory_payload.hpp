#pragma once
// The metadata stored with a memory's vector, which the vector stores that keep it filter on.
#include "common/json_text.hpp"
#include "host/records.hpp"

namespace mnemix {

// {"memory_type", "project_id", "source_agent", "importance", "created_at", "is_archived", "supersedes",
// "tags"} of the record, in this order; "is_archived" is always false, since vectors are written for memories
// that are (or are being made) active.
Json memory_vector_payload(const StoredMemoryRecord& record);

}  // namespace mnemix
