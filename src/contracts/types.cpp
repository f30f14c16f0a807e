#include "contracts/types.hpp"

namespace mnemix {

Json VectorCondition::to_json() const {
  Json j = Json::object();
  j["key"] = key;
  if (match) {
    j["match"] = *match;
  } else if (any) {
    j["any"] = *any;
  } else {
    j["gte"] = gte ? *gte : Json(nullptr);
    j["lte"] = lte ? *lte : Json(nullptr);
  }
  return j;
}

}  // namespace mnemix
