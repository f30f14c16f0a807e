#pragma once
// One page of memory search results, as the API layer answers it.
#include <cstdint>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "host/records.hpp"

namespace mnemix {

struct SearchResponse {
  std::vector<ScoredMemoryRecord> memories;
  int64_t total = 0;  // recall's count before its cut, not a count of every matching memory
  int64_t page = 1;   // counted from 1
  int64_t page_size = 0;
  bool has_more = false;
  std::string retrieval_mode = "semantic";  // or "keyword"

  // {"memories", "total", "page", "page_size", "has_more", "retrieval_mode"} in this order.
  Json to_json() const;
  static SearchResponse from_json(const Json& j);
};

}  // namespace mnemix
