// Vector blobs, table names and the translation of a vector filter for the memory table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "services/litevectors/sqlite_vector_store.hpp"

namespace mnemix::sql {
inline bool operator==(const Null&, const Null&) {
  return true;
}
inline bool operator==(const Blob& a, const Blob& b) {
  return a.bytes == b.bytes;
}
}  // namespace mnemix::sql

namespace mnemix::litevectors {
namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(LitevectorsVectorBlob, PacksLittleEndianFloat32WithoutHeader) {
  EXPECT_EQ(hex(pack_vector({1.0})), "00 00 80 3F");
  EXPECT_EQ(hex(pack_vector({0.1, 0.2})), "CD CC CC 3D CD CC 4C 3E");
  EXPECT_EQ(pack_vector({}), "");
  EXPECT_EQ(unpack_vector(pack_vector({1.0})), (Embedding{1.0}));
  EXPECT_EQ(unpack_vector(pack_vector({0.1, 0.2})), (Embedding{0.10000000149011612, 0.20000000298023224}));
  EXPECT_EQ(unpack_vector(""), Embedding{});
  EXPECT_THROW(unpack_vector("12345"), std::invalid_argument);
}

TEST(LitevectorsVectorBlob, OutOfRangeComponentsAreRefusedButInfinityAndNanKept) {
  EXPECT_THROW(pack_vector({1e39}), std::invalid_argument);
  EXPECT_THROW(pack_vector({0.5, -1e300}), std::invalid_argument);
  // Just above the largest float still rounds to it.
  double largest = std::numeric_limits<float>::max();
  EXPECT_EQ(unpack_vector(pack_vector({std::nextafter(largest, 1e300)}))[0], largest);
  auto back = unpack_vector(pack_vector({INFINITY, -INFINITY, NAN}));
  EXPECT_TRUE(std::isinf(back[0]) && back[0] > 0);
  EXPECT_TRUE(std::isinf(back[1]) && back[1] < 0);
  EXPECT_TRUE(std::isnan(back[2]));
}

TEST(LitevectorsTableNames, OnlyLowerCaseLettersDigitsAndUnderscores) {
  for (std::string ok :
       {"vec_memories", "vec_cache", "vec_memories_0123456789abcdef0123456789abcdef", "v", "_a_", "vec_é"})
    EXPECT_NO_THROW(validate_table_name(ok)) << ok;
  for (std::string bad :
       {"", "___", "Vec_memories", "vec-memories", "vec memories", "vec;drop", "vec\"x", "É"}) {
    try {
      validate_table_name(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid embedding index table name in database metadata");
    }
  }
}

TEST(LitevectorsFilter, ConditionsBecomeBoundClausesOverFixedColumns) {
  VectorFilter filter = {
      VectorCondition::equals("is_archived", false),
      VectorCondition::equals("memory_type", "decision"),
      VectorCondition::equals("project_id", "p1"),
      VectorCondition::equals("source_agent", "codex"),
      VectorCondition::range("importance", 0.5, std::nullopt),
      VectorCondition::range("created_at", "2025-01-01T00:00:00+02:00", "2025-01-31"),
      VectorCondition::any_of("tags", {"alpha", "beta"}),
  };
  auto parsed = parse_filter(filter);
  EXPECT_EQ(parsed.clauses, (std::vector<std::string>{"is_archived = ?", "memory_type = ?", "project_id = ?",
                                                      "source_agent = ?", "importance >= ?",
                                                      "created_at >= ?", "created_at <= ?"}));
  std::vector<sql::Value> expected = {int64_t{0},
                                      std::string("decision"),
                                      std::string("p1"),
                                      std::string("codex"),
                                      0.5,
                                      std::string("2024-12-31T22:00:00.000000"),
                                      std::string("2025-01-31T00:00:00.000000")};
  EXPECT_EQ(parsed.params, expected);
  EXPECT_EQ(parsed.tags, (std::vector<std::string>{"alpha", "beta"}));
}

TEST(LitevectorsFilter, UnknownKeysAndEmptyFormsRestrictNothing) {
  VectorCondition no_key;
  no_key.match = "x";
  VectorCondition tags_match = VectorCondition::equals("tags", "alpha");
  VectorCondition type_with_range = VectorCondition::equals("memory_type", "fact");
  type_with_range.gte = 1;
  VectorFilter filter = {VectorCondition::equals("content", "secret"),
                         no_key,
                         tags_match,
                         VectorCondition::range("importance", std::nullopt, Json(nullptr)),
                         type_with_range,
                         VectorCondition::any_of("tags", {"first"}),
                         VectorCondition::any_of("tags", {"second"}),
                         VectorCondition::equals("is_archived", true)};
  auto parsed = parse_filter(filter);
  EXPECT_EQ(parsed.clauses, (std::vector<std::string>{"memory_type = ?", "is_archived = ?"}));
  EXPECT_EQ(parsed.params, (std::vector<sql::Value>{std::string("fact"), int64_t{1}}));
  EXPECT_EQ(parsed.tags, std::vector<std::string>{"second"});  // the last tags condition counts
  EXPECT_TRUE(parse_filter(std::nullopt).clauses.empty());
  EXPECT_TRUE(parse_filter(VectorFilter{}).clauses.empty());
}

TEST(LitevectorsFilter, TimeBoundsAreNormalisedToTheStoredForm) {
  struct Case {
    std::string bound, stored;
  };
  for (const auto& c : std::vector<Case>{{"2025-01-01T10:00:00Z", "2025-01-01T10:00:00.000000"},
                                         {"2025-01-01T10:00:00+00:00", "2025-01-01T10:00:00.000000"},
                                         {"2025-01-01T10:00:00.5-01:30", "2025-01-01T11:30:00.500000"},
                                         {"2025-01-01T10:00:00", "2025-01-01T10:00:00.000000"},
                                         {"2025-01-01", "2025-01-01T00:00:00.000000"}})
    EXPECT_EQ(coerce_bound("created_at", c.bound), sql::Value(c.stored)) << c.bound;
  EXPECT_EQ(coerce_bound("importance", 0.25), sql::Value(0.25));
  EXPECT_EQ(coerce_bound("created_at", 5), sql::Value(int64_t{5}));
  EXPECT_THROW(coerce_bound("created_at", "yesterday"), std::invalid_argument);
  EXPECT_EQ(naive_utc(parse_iso8601_utc("2025-03-01T10:00:00+02:00")), "2025-03-01T08:00:00.000000");
}

TEST(LitevectorsBackupName, UtcStampAndEightHexDigits) {
  EXPECT_EQ(migration_backup_name(parse_iso8601_utc("2025-03-04T05:06:07.891+01:00"), "0a1b2c3d"),
            "mnemix-embedding-20250304T040607Z-0a1b2c3d.db");
}

}  // namespace
}  // namespace mnemix::litevectors
