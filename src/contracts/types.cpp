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
    // Only the bounds the condition holds; a bound held as null is written as null.
    if (gte) j["gte"] = *gte;
    if (lte) j["lte"] = *lte;
  }
  return j;
}

}  // namespace mnemix
