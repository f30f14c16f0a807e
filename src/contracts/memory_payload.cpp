/*
 * Builds the JSON metadata stored beside a memory's vector from the record's own fields, with the
 * archived flag taken from the caller, not the record.
 */
#include "contracts/memory_payload.hpp"

namespace mnemix {

Json memory_vector_payload(const StoredMemoryRecord& record, bool is_archived) {
  Json p = Json::object();
  p["memory_type"] = record.memory_type;
  p["project_id"] = record.project_id;
  p["source_agent"] = record.source_agent;
  p["importance"] = record.importance;
  p["created_at"] = record.created_at;
  p["is_archived"] = is_archived;
  p["supersedes"] = record_json::optional_to_json(record.supersedes);
  p["tags"] = record.tags;
  return p;
}

}  // namespace mnemix
