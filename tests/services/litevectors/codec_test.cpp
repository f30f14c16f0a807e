// Vector blobs, table names and the stored form of times.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "services/litevectors/sqlite_vector_store.hpp"

namespace mnemix::litevectors {
namespace {

// Writes each byte as two upper-case hex digits, high half first, with one space between bytes, so
// an empty string gives an empty result and expected blobs can be compared as text.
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
  // Each value is stored as the nearest float32 and widened back on unpacking, so 0.1 returns as
  // that float's double value rather than 0.1.
  EXPECT_EQ(unpack_vector(pack_vector({0.1, 0.2})), (Embedding{0.10000000149011612, 0.20000000298023224}));
  EXPECT_EQ(unpack_vector(""), Embedding{});
  // Five bytes is not a whole number of four-byte components, so the blob is refused.
  EXPECT_THROW(unpack_vector("12345"), std::invalid_argument);
}

TEST(LitevectorsVectorBlob, OutOfRangeComponentsAreRefusedButInfinityAndNanKept) {
  // A finite value beyond the float range, of either sign, is refused rather than turned into
  // infinity.
  EXPECT_THROW(pack_vector({1e39}), std::invalid_argument);
  EXPECT_THROW(pack_vector({0.5, -1e300}), std::invalid_argument);
  // Just above the largest float still rounds to it.
  double largest = std::numeric_limits<float>::max();
  EXPECT_EQ(unpack_vector(pack_vector({std::nextafter(largest, 1e300)}))[0], largest);
  // Infinities and NaN given as input are kept, with their signs.
  auto back = unpack_vector(pack_vector({INFINITY, -INFINITY, NAN}));
  EXPECT_TRUE(std::isinf(back[0]) && back[0] > 0);
  EXPECT_TRUE(std::isinf(back[1]) && back[1] < 0);
  EXPECT_TRUE(std::isnan(back[2]));
}

TEST(LitevectorsTableNames, OnlyLowerCaseLettersDigitsAndUnderscores) {
  for (std::string ok :
       {"vec_memories", "vec_cache", "vec_memories_0123456789abcdef0123456789abcdef", "v", "_a_", "vec_é"})
    EXPECT_NO_THROW(validate_table_name(ok)) << ok;
  // These cases show that a name needs at least one lower-case letter or digit, with upper case,
  // punctuation and spaces refused, while a non-ASCII lower-case letter after an ASCII prefix
  // passes.
  for (std::string bad :
       {"", "___", "Vec_memories", "vec-memories", "vec memories", "vec;drop", "vec\"x", "É"}) {
    // Returning normally counts as a failure, and every refusal must be an invalid_argument with
    // this one message.
    try {
      validate_table_name(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid embedding index table name in database metadata");
    }
  }
}

TEST(LitevectorsCacheTimes, AreTheStoredForm) {
  // The offset is taken off to give UTC, written with six fractional digits and no zone suffix.
  EXPECT_EQ(naive_utc(parse_iso8601_utc("2025-03-01T10:00:00+02:00")), "2025-03-01T08:00:00.000000");
}

TEST(LitevectorsBackupName, UtcStampAndEightHexDigits) {
  // The stamp is turned into UTC with its fraction dropped and a Z added, and the given hex is
  // appended as it stands.
  EXPECT_EQ(migration_backup_name(parse_iso8601_utc("2025-03-04T05:06:07.891+01:00"), "0a1b2c3d"),
            "mnemix-embedding-20250304T040607Z-0a1b2c3d.db");
}

}  // namespace
}  // namespace mnemix::litevectors
