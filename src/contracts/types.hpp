#pragma once
// Types and function shapes that cross the engine's contracts.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/isotime.hpp"
#include "common/json_text.hpp"
#include "host/records.hpp"

namespace mnemix {

// An embedding: one double per component (stored as 32-bit floats by the vector stores).
using Embedding = std::vector<double>;

// One condition of a VectorFilter. Exactly one form is used:
//   {"key", "match"}        equality            -> match set
//   {"key", "gte", "lte"}   inclusive range     -> is_range true; a bound may be absent (no member) or null
//   {"key": "tags", "any"}  at least one tag    -> any set
struct VectorCondition {
  std::string key;
  std::optional<Json> match;
  bool is_range = false;
  std::optional<Json> gte;
  std::optional<Json> lte;
  std::optional<std::vector<std::string>> any;

  static VectorCondition equals(std::string key, Json value) {
    VectorCondition c;
    c.key = std::move(key);
    c.match = std::move(value);
    return c;
  }
  static VectorCondition range(std::string key, std::optional<Json> gte, std::optional<Json> lte) {
    VectorCondition c;
    c.key = std::move(key);
    c.is_range = true;
    c.gte = std::move(gte);
    c.lte = std::move(lte);
    return c;
  }
  static VectorCondition any_of(std::string key, std::vector<std::string> values) {
    VectorCondition c;
    c.key = std::move(key);
    c.any = std::move(values);
    return c;
  }
  // {"key": ..., "match": ...} / {"key": ..., "gte": ..., "lte": ...} / {"key": ..., "any": [...]}
  Json to_json() const;
  bool operator==(const VectorCondition&) const = default;
};

// Conditions joined by AND; an absent filter (std::nullopt) restricts nothing.
using VectorFilter = std::vector<VectorCondition>;

// One memory-search hit, best first in result lists.
struct VectorHit {
  std::string id;
  double similarity = 0.0;
  bool operator==(const VectorHit&) const = default;
};

// One cache-search hit; the local store always gives an empty payload object.
struct CacheVectorHit {
  std::string id;
  double similarity = 0.0;
  Json payload = Json::object();
};

// Functions handed to components instead of the objects behind them.
using EmbedFn = std::function<Embedding(const std::string& text)>;
using GenerateFn = std::function<std::string(const std::string& task, const std::string& prompt,
                                             const std::optional<std::string>& system_prompt,
                                             const std::optional<std::string>& output_format)>;
using PublishFn = std::function<void(const std::string& subject, const MnemixEventModel& event)>;
using NowFn = std::function<TimePoint()>;
using NowIsoFn = std::function<std::string()>;
using GenerateIdFn = std::function<std::string()>;

}  // namespace mnemix
