/*
 * Turns a caller's memory filter into an ordered list of vector-store conditions and writes that
 * list as JSON, with std::nullopt standing for no filter at both ends.
 */
#include "services/query/vector_filter.hpp"

namespace mnemix {
namespace {

// An absent or empty text counts as unset, so an empty memory_type, project_id or source_agent
// adds no condition.
bool is_set(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty();
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::optional<VectorFilter> build_memory_filter(const std::optional<MemoryFilterModel>& filter_model,
                                                bool include_archived) {
  VectorFilter conditions;
  if (!include_archived) conditions.push_back(VectorCondition::equals("is_archived", false));
  if (filter_model) {
    const MemoryFilterModel& f = *filter_model;
    if (is_set(f.memory_type)) conditions.push_back(VectorCondition::equals("memory_type", *f.memory_type));
    if (is_set(f.project_id)) conditions.push_back(VectorCondition::equals("project_id", *f.project_id));
    if (is_set(f.source_agent))
      conditions.push_back(VectorCondition::equals("source_agent", *f.source_agent));
    if (f.min_importance)
      conditions.push_back(VectorCondition::range("importance", Json(*f.min_importance), std::nullopt));
    if (f.date_range)
      conditions.push_back(VectorCondition::range("created_at", optional_text(f.date_range->from_date),
                                                  optional_text(f.date_range->to_date)));
    if (!f.tags.empty()) conditions.push_back(VectorCondition::any_of("tags", f.tags));
  }
  // Reached with include_archived true and no field set, for example with no filter model; the
  // caller then gets no filter instead of an empty list.
  if (conditions.empty()) return std::nullopt;
  return conditions;
}

Json vector_filter_to_json(const std::optional<VectorFilter>& filter) {
  if (!filter) return Json(nullptr);
  Json list = Json::array();
  for (const auto& c : *filter) {
    Json j = Json::object();
    j["key"] = c.key;
    // A condition is written as match, any or a range, checked in that order, so match wins if
    // several are set.
    if (c.match) {
      j["match"] = *c.match;
    } else if (c.any) {
      j["any"] = *c.any;
    } else {
      if (c.gte) j["gte"] = *c.gte;
      if (c.lte) j["lte"] = *c.lte;
    }
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace mnemix
