/*
 * Tests build_memory_filter, which turns an optional MemoryFilterModel and an include_archived
 * argument into an optional list of VectorCondition. The list is checked both as compact JSON text
 * and field by field. When no condition applies, the result renders as null. When archives are
 * excluded, the is_archived condition comes first, and the model fields follow in a fixed order.
 */
#include "services/query/vector_filter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mnemix {
namespace {

// Compares exact text, so key order and number formatting such as 0.0 are part of each
// expectation.
std::string filter_text(const std::optional<MemoryFilterModel>& model, bool include_archived) {
  return dump_json_compact(vector_filter_to_json(build_memory_filter(model, include_archived)));
}

// Sets every field. The +02:00 upper bound shows that date text is passed through unchanged.
MemoryFilterModel full_model() {
  MemoryFilterModel f;
  f.memory_type = "decision";
  f.project_id = "00000000-0000-4000-a000-000000000001";
  f.source_agent = "claude";
  f.min_importance = 0.7;
  f.date_range = DateRange{"2025-01-01T00:00:00Z", "2025-02-01T00:00:00+02:00"};
  f.tags = {"a", "b"};
  return f;
}

TEST(BuildMemoryFilter, Forms) {
  MemoryFilterModel empty_strings;
  empty_strings.memory_type = "";
  empty_strings.project_id = "";
  empty_strings.source_agent = "";
  MemoryFilterModel zero_importance;
  zero_importance.min_importance = 0.0;
  MemoryFilterModel open_end;
  open_end.date_range = DateRange{"2025-01-01", std::nullopt};
  MemoryFilterModel empty_range;
  empty_range.date_range = DateRange{};
  MemoryFilterModel tags;
  tags.tags = {"a", "b"};
  MemoryFilterModel own_flag_false;  // the argument decides, not the model's own flag
  own_flag_false.include_archived = false;
  MemoryFilterModel odd_values;
  odd_values.min_importance = 7.5;
  odd_values.date_range = DateRange{"2025-02-01", "2025-01-01"};

  struct Case {
    const char* name;
    std::optional<MemoryFilterModel> model;
    bool include_archived;
    const char* expected;
  };
  // The cases show that empty strings count as unset but zero importance counts as set. A range
  // with no bounds still yields a condition with null bounds, and reversed dates or out-of-range
  // importance are not checked.
  const std::vector<Case> cases{
      {"no model", std::nullopt, false, R"([{"key":"is_archived","match":false}])"},
      {"no model, archived allowed", std::nullopt, true, "null"},
      {"empty model, archived allowed", MemoryFilterModel{}, true, "null"},
      {"every field", full_model(), false,
       R"([{"key":"is_archived","match":false},{"key":"memory_type","match":"decision"},)"
       R"({"key":"project_id","match":"00000000-0000-4000-a000-000000000001"},)"
       R"({"key":"source_agent","match":"claude"},{"key":"importance","gte":0.7},)"
       R"({"key":"created_at","gte":"2025-01-01T00:00:00Z","lte":"2025-02-01T00:00:00+02:00"},)"
       R"({"key":"tags","any":["a","b"]}])"},
      {"empty texts are not set", empty_strings, true, "null"},
      {"zero importance is set", zero_importance, true, R"([{"key":"importance","gte":0.0}])"},
      {"open-ended range keeps a null bound", open_end, true,
       R"([{"key":"created_at","gte":"2025-01-01","lte":null}])"},
      {"range without bounds is present", empty_range, true,
       R"([{"key":"created_at","gte":null,"lte":null}])"},
      {"tags", tags, true, R"([{"key":"tags","any":["a","b"]}])"},
      {"model's own flag is not read", own_flag_false, true, "null"},
      {"values pass unchecked", odd_values, true,
       R"([{"key":"importance","gte":7.5},{"key":"created_at","gte":"2025-02-01","lte":"2025-01-01"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_text(c.model, c.include_archived), c.expected) << c.name;
}

// Checks the typed conditions behind the JSON: importance is a range with only a lower bound,
// created_at carries both bounds, and tags use the any list.
TEST(BuildMemoryFilter, TypedConditions) {
  const auto filter = build_memory_filter(full_model(), false);
  ASSERT_TRUE(filter);
  std::vector<std::string> keys;
  for (const auto& c : *filter) keys.push_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"is_archived", "memory_type", "project_id", "source_agent",
                                            "importance", "created_at", "tags"}));
  // Indexing by position relies on the fixed key order checked just above.
  const VectorCondition& importance = (*filter)[4];
  EXPECT_TRUE(importance.is_range);
  EXPECT_EQ(importance.gte, Json(0.7));
  EXPECT_FALSE(importance.lte.has_value());
  const VectorCondition& created = (*filter)[5];
  EXPECT_TRUE(created.is_range);
  EXPECT_TRUE(created.gte.has_value());
  EXPECT_TRUE(created.lte.has_value());
  EXPECT_EQ((*filter)[6].any, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace mnemix
