/*
 * Builds the keys and index scores that both recent-memory caches share, so an entry and its index
 * slot are found under the same names whichever cache holds them.
 */
#include "contracts/recent_cache.hpp"

#include <stdexcept>

#include "common/isotime.hpp"

namespace mnemix::recent_cache {

double timestamp_score(std::string_view timestamp) {
  return to_epoch_seconds(parse_iso8601_utc_z_as_offset(timestamp));
}

std::string memory_key(const std::string& project_id, const Json& memory) {
  if (!memory.is_object()) throw std::invalid_argument("memory must be a JSON object");
  auto it = memory.find("id");
  if (it == memory.end()) throw std::out_of_range("memory has no \"id\"");
  std::string id;
  // A string id is used as is and an integer id through dump, so 42 ends the key in ":42"; a
  // float, boolean or null id is refused.
  if (it->is_string())
    id = it->get<std::string>();
  else if (it->is_number_integer())
    id = it->dump();
  else
    throw std::invalid_argument("memory \"id\" must be text or an integer");
  return "mnemix:memory:" + project_id + ":" + id;
}

std::string recent_key(const std::string& project_id) {
  return "mnemix:recent:" + project_id;
}

}  // namespace mnemix::recent_cache
