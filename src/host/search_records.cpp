#include "host/search_records.hpp"

namespace mnemix {

using namespace record_json;

Json SearchResponse::to_json() const {
  Json list = Json::array();
  for (const auto& m : memories) list.push_back(m.to_json());
  Json j = Json::object();
  j["memories"] = std::move(list);
  j["total"] = total;
  j["page"] = page;
  j["page_size"] = page_size;
  j["has_more"] = has_more;
  j["retrieval_mode"] = retrieval_mode;
  return j;
}

SearchResponse SearchResponse::from_json(const Json& j) {
  static const char* R = "SearchResponse";
  if (!j.is_object()) throw RecordError(std::string(R) + ": expected a JSON object");
  SearchResponse r;
  const Json& list = require(j, R, "memories");
  if (!list.is_array()) throw RecordError(std::string(R) + ": field 'memories' must be a list");
  for (const auto& m : list) r.memories.push_back(ScoredMemoryRecord::from_json(m));
  r.total = get_int(j, R, "total", 0);
  r.page = get_int(j, R, "page", 1);
  r.page_size = get_int(j, R, "page_size", 0);
  r.has_more = get_bool(j, R, "has_more", false);
  r.retrieval_mode = get_optional_string(j, "retrieval_mode").value_or("semantic");
  return r;
}

}  // namespace mnemix
