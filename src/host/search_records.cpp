/*
 * Converts one page of search results to and from JSON. from_json takes any missing field from the
 * struct's own initial values.
 */
#include "host/search_records.hpp"

namespace mnemix {

using namespace record_json;

Json SearchResponse::to_json() const {
  Json j = Json::object();
  j["memories"] = list_to_json(memories);
  j["total"] = total;
  j["page"] = page;
  j["page_size"] = page_size;
  j["has_more"] = has_more;
  j["retrieval_mode"] = retrieval_mode;
  return j;
}

SearchResponse SearchResponse::from_json(const Json& j) {
  static const char* R = "SearchResponse";
  require_object(j, R);
  SearchResponse r;
  r.memories = get_record_list<ScoredMemoryRecord>(j, R, "memories");
  r.total = get_int(j, R, "total", 0);
  r.page = get_int(j, R, "page", 1);
  r.page_size = get_int(j, R, "page_size", 0);
  r.has_more = get_bool(j, R, "has_more", false);
  // A missing retrieval_mode is read as "semantic", the same value a default-built response
  // carries.
  r.retrieval_mode = get_optional_string(j, "retrieval_mode").value_or("semantic");
  return r;
}

}  // namespace mnemix
