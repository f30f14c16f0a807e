/*
 * Tests for InProcessHotcache, a store inside the process that holds three things: memory JSON
 * under keys of the form mnemix:memory:<project>:<id>, dedupe markers, and a per-project recent
 * index scored by hotcache::timestamp_score. The fixture gives the cache a clock the test moves by
 * hand, so expiry boundaries can be checked exactly. An entry lapses once the clock reaches its
 * expiry, and a ttl of zero or less never expires. Lapsed entries are swept when a new memory is
 * written. An index member leaves with its memory, whether the memory lapses, is forgotten or is
 * evicted by the byte bound. close empties everything, and the cache stays usable after it.
 */
#include "services/hotcache/hotcache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "common/isotime.hpp"
#include "support/time_zone.hpp"

namespace mnemix {
namespace {

// A hand-driven monotonic clock, so expiry rules can be checked without waiting.
struct FakeClock {
  double now = 1000.0;
};

class InProcessHotcacheTest : public ::testing::Test {
 protected:
  // Held through a shared_ptr so the lambda handed to the cache reads the same clock the tests
  // advance, and keeps it alive as long as the cache lives.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // The first argument is the settings pointer, left null here; the second is the clock the cache
  // reads for every expiry check.
  InProcessHotcache cache{nullptr, [c = clock] { return c->now; }};

  // The smallest memory cache_memory is given in these tests: an id plus content.
  static Json memory(const std::string& id, const std::string& content = "text") {
    return Json{{"id", id}, {"content", content}};
  }
};

TEST(TimestampScore, ReadsOffsetsAndZulu) {
  struct Case {
    const char* text;
    double score;
  };
  // Worked cases: 12:00:00.5+02:00 is 10:00:00.5 UTC, so it scores 7200 less than the Zulu case,
  // 1714557600.5, while -01:30 adds 5400. A bare date scores as midnight UTC, and a seventh
  // fractional digit is cut off rather than rounded.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", 1714564800.0},
      {"2024-05-01T12:00:00+00:00", 1714564800.0},
      {"2024-05-01T12:00:00.5+02:00", 1714557600.5},
      {"2024-05-01T12:00:00.123456-01:30", 1714564800.123456 + 5400.0},
      {"2024-05-01", 1714521600.0},
      {"2024-05-01T12:00:00.1234567Z", 1714564800.123456},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(hotcache::timestamp_score(c.text), c.score) << c.text;
}

TEST(TimestampScore, NaiveTimeIsUtcWhateverTheHostZone) {
  // The score of a naive time must not depend on where the engine runs.
  double naive = 0.0;
  {
    // The host zone is switched only inside this block, so the naive time is scored while the
    // local zone is not UTC.
    testing::ScopedTimeZone new_york("America/New_York");
    naive = hotcache::timestamp_score("2024-05-01T12:00:00");
  }
  EXPECT_DOUBLE_EQ(naive, 1714564800.0);
}

TEST(TimestampScore, RefusesWhatDoesNotParse) {
  // Empty text, words, month 13 and an offset with a one-digit hour and no minutes all throw
  // invalid_argument.
  for (const char* bad : {"", "yesterday", "2024-13-01T00:00:00", "2024-05-01T12:00:00+2"})
    EXPECT_THROW(hotcache::timestamp_score(bad), std::invalid_argument) << bad;
}

TEST_F(InProcessHotcacheTest, CachesTheMemoryJsonUnderItsKey) {
  Json m = {{"id", "m-1"},          {"content", "caf\u00e9 \U0001F600"},
            {"importance", 0.5},    {"tags", Json::array()},
            {"is_archived", false}, {"supersedes", nullptr}};
  cache.cache_memory("p", m, 60);
  EXPECT_EQ(cache.value_of("mnemix:memory:p:m-1"),
            R"({"id": "m-1", "content": "caf\u00e9 \ud83d\ude00", "importance": 0.5, "tags": [], )"
            R"("is_archived": false, "supersedes": null})");
  // An integer id is rendered in decimal.
  cache.cache_memory("p", Json{{"id", 42}}, 60);
  EXPECT_EQ(cache.value_of("mnemix:memory:p:42"), R"({"id": 42})");
}

TEST_F(InProcessHotcacheTest, RefusesMemoriesWithoutUsableId) {
  // A missing id throws out_of_range, while a non-object or a null id throws invalid_argument; no
  // failure leaves an entry behind.
  EXPECT_THROW(cache.cache_memory("p", Json{{"content", "x"}}, 60), std::out_of_range);
  EXPECT_THROW(cache.cache_memory("p", Json::array({1}), 60), std::invalid_argument);
  EXPECT_THROW(cache.cache_memory("p", Json{{"id", nullptr}}, 60), std::invalid_argument);
  EXPECT_EQ(cache.entry_count(), 0u);
}

TEST_F(InProcessHotcacheTest, LaterWriteReplacesValueAndExpiry) {
  cache.cache_memory("p", memory("m", "first"), 10);
  clock->now += 5;
  // This write at +5 replaces both the value and the expiry, which moves from +10 to +15.
  cache.cache_memory("p", memory("m", "second"), 10);
  clock->now += 7;  // past the first expiry, before the second
  EXPECT_EQ(cache.value_of("mnemix:memory:p:m"), R"({"id": "m", "content": "second"})");
  // dedupe returns true when the key is already present, which shows the entry is still live at
  // +12.
  EXPECT_TRUE(cache.dedupe("mnemix:memory:p:m", 10));
  EXPECT_EQ(cache.entry_count(), 1u);
}

TEST_F(InProcessHotcacheTest, LapsedMemoriesAreSweptAsNewOnesArrive) {
  for (int i = 0; i < 100; ++i) cache.cache_memory("p", memory("m" + std::to_string(i)), 30);
  EXPECT_EQ(cache.entry_count(), 100u);
  // Reaching the expiry exactly counts as lapsed, so the next write sweeps all 100 entries.
  clock->now += 30;
  cache.cache_memory("p", memory("fresh"), 30);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_TRUE(cache.value_of("mnemix:memory:p:fresh"));
}

TEST_F(InProcessHotcacheTest, DedupeSetsOnceAndDoesNotExtendExpiry) {
  // false means the key was absent and a marker was just set; it expires at +10.
  EXPECT_FALSE(cache.dedupe("k", 10));
  clock->now += 5;
  EXPECT_TRUE(cache.dedupe("k", 100));  // still present; its expiry stays at +10
  // A dedupe marker's stored value is the string "1".
  EXPECT_EQ(cache.value_of("k"), "1");
  clock->now += 5;  // exactly at the expiry: lapsed
  EXPECT_FALSE(cache.dedupe("k", 100));
  clock->now += 99;
  // The marker set at +10 with ttl 100 lives until +110; the ttl of 1 passed here is ignored
  // because the marker already exists.
  EXPECT_TRUE(cache.dedupe("k", 1));  // the fresh marker carries the new ttl
  clock->now += 1;
  EXPECT_FALSE(cache.dedupe("k", 1));
}

TEST_F(InProcessHotcacheTest, ZeroOrNegativeTtlNeverExpires) {
  EXPECT_FALSE(cache.dedupe("zero", 0));
  EXPECT_FALSE(cache.dedupe("negative", -5));
  cache.cache_memory("p", memory("m"), 0);
  // With no expiry, even 1e9 seconds later the markers and the memory are all still held.
  clock->now += 1e9;
  EXPECT_TRUE(cache.dedupe("zero", 10));
  EXPECT_TRUE(cache.dedupe("negative", 10));
  EXPECT_TRUE(cache.value_of("mnemix:memory:p:m"));
  // close drops entries that have no expiry too, so the next dedupe sets the marker afresh.
  cache.close();
  EXPECT_FALSE(cache.dedupe("zero", 10));
}

TEST_F(InProcessHotcacheTest, MemoriesAndMarkersShareOneKeySpace) {
  cache.cache_memory("p", memory("m"), 10);
  // dedupe sees the cached memory as an existing key, because both live in one key space.
  EXPECT_TRUE(cache.dedupe("mnemix:memory:p:m", 10));
  clock->now += 10;
  EXPECT_FALSE(cache.dedupe("mnemix:memory:p:m", 10));
  // Once the memory lapses, dedupe writes its marker "1" over the same key.
  EXPECT_EQ(cache.value_of("mnemix:memory:p:m"), "1");
}

TEST_F(InProcessHotcacheTest, RecentIndexKeepsOneScorePerMemoryAndProject) {
  // Each project gets two or more ids cached first; per the test below, index members whose memory
  // is not held are not listed.
  for (const auto& [project, id] : {std::pair{"p1", "m"}, {"p1", "n"}, {"p2", "m"}})
    cache.cache_memory(project, memory(id), 60);
  cache.add_recent_memory("p1", "m", "2024-05-01T12:00:00Z");
  cache.add_recent_memory("p1", "m", "2024-05-01T12:00:01+00:00");
  cache.add_recent_memory("p1", "n", "2024-05-01T12:00:00.5+02:00");
  cache.add_recent_memory("p2", "m", "2024-05-01T12:00:00Z");
  // The second add for p1/m replaced its score rather than adding another; p2 keeps its own index.
  EXPECT_EQ(cache.recent_index("p1"),
            (std::map<std::string, double>{{"m", 1714564801.0}, {"n", 1714557600.5}}));
  EXPECT_EQ(cache.recent_index("p2"), (std::map<std::string, double>{{"m", 1714564800.0}}));

  EXPECT_THROW(cache.add_recent_memory("p1", "m", "not a time"), std::invalid_argument);
  // A timestamp that fails to parse throws and leaves the earlier score untouched.
  EXPECT_EQ(cache.recent_index("p1").at("m"), 1714564801.0);
}

TEST_F(InProcessHotcacheTest, CloseEmptiesEverythingAndStaysUsable) {
  cache.cache_memory("p", memory("m"), 0);
  cache.add_recent_memory("p", "m", "2024-05-01T12:00:00Z");
  EXPECT_FALSE(cache.dedupe("seen", 60));
  cache.close();
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_TRUE(cache.recent_index("p").empty());
  EXPECT_FALSE(cache.dedupe("seen", 60));
  // connect and ping still work after close.
  cache.connect();
  EXPECT_TRUE(cache.ping());
}

TEST_F(InProcessHotcacheTest, AMemoryThatLeavesTakesItsPlaceInTheIndexWithIt) {
  // Lapsed, forgotten (deleted or archived), or never held: no member of the index names it.
  for (const char* id : {"lapses", "forgotten", "kept"}) {
    // Only "lapses" gets the short ttl of 5 seconds; the others get 60.
    cache.cache_memory("p", memory(id), std::string(id) == "lapses" ? 5 : 60);
    cache.add_recent_memory("p", id, "2024-05-01T12:00:00Z");
  }
  // Adding an id that was never cached is accepted, but the index does not list it.
  cache.add_recent_memory("p", "never cached", "2024-05-01T12:00:00Z");
  cache.forget_memory("p", "forgotten");
  // Forgetting an id that is not held raises no error.
  cache.forget_memory("p", "unknown");
  clock->now += 5;
  cache.cache_memory("p", memory("other"), 60);  // sweeps what lapsed
  EXPECT_EQ(cache.recent_index("p"), (std::map<std::string, double>{{"kept", 1714564800.0}}));
  EXPECT_FALSE(cache.value_of("mnemix:memory:p:forgotten"));
  // Only "kept" and "other" remain held.
  EXPECT_EQ(cache.entry_count(), 2u);
  cache.forget_memory("p", "kept");
  cache.forget_memory("p", "other");
  // After the last memories are forgotten, held_bytes returns to zero.
  EXPECT_EQ(cache.held_bytes(), 0u);
  EXPECT_TRUE(cache.recent_index("p").empty());
}

// 1000 memories of about 1000 bytes each are written against a 64 KiB bound. The clock advances by
// one per write, so each later memory expires later and the oldest are the first to be evicted.
TEST(InProcessHotcache, HoldsNoMoreBytesThanItsSettingNearestExpiryLeavingFirst) {
  auto settings = std::make_shared<MnemixEngineSettings>();
  settings->recent_cache_max_bytes = 64 * 1024;
  double now = 0;
  InProcessHotcache cache(settings, [&] { return now; });
  const std::string text(1000, 'x');
  size_t most = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "m" + std::to_string(i);
    cache.cache_memory("p", Json{{"id", id}, {"content", text}}, 86400);
    cache.add_recent_memory("p", id, "2024-05-01T12:00:00Z");
    most = std::max(most, cache.held_bytes());
    now += 1;
  }
  EXPECT_LE(most, 64u * 1024);
  // The newest memories stay, with their places in the index; a marker without expiry outlasts them.
  EXPECT_TRUE(cache.value_of("mnemix:memory:p:m999"));
  EXPECT_FALSE(cache.value_of("mnemix:memory:p:m0"));
  // Every memory still held has its index member, and the index lists nothing else.
  EXPECT_EQ(cache.recent_index("p").size(), cache.entry_count());
  EXPECT_GT(cache.entry_count(), 10u);
  // The marker with ttl 0 has no expiry, so it survives the 100 writes below that force evictions.
  EXPECT_FALSE(cache.dedupe("forever", 0));
  for (int i = 0; i < 100; ++i)
    cache.cache_memory("p", Json{{"id", "n" + std::to_string(i)}, {"content", text}}, 60);
  EXPECT_TRUE(cache.dedupe("forever", 0));
  // One entry larger than the whole bound is not kept.
  cache.cache_memory("p", Json{{"id", "huge"}, {"content", std::string(100 * 1024, 'y')}}, 60);
  EXPECT_FALSE(cache.value_of("mnemix:memory:p:huge"));
  EXPECT_LE(cache.held_bytes(), 64u * 1024);
}

TEST(InProcessHotcache, DefaultsToSettingsAndTheSteadyClock) {
  // Built with no arguments: it gets settings and a real clock, and a ttl of 3600 keeps the marker
  // alive between the two calls.
  InProcessHotcache cache;
  ASSERT_NE(cache.settings, nullptr);
  EXPECT_FALSE(cache.dedupe("k", 3600));
  EXPECT_TRUE(cache.dedupe("k", 3600));
}

}  // namespace
}  // namespace mnemix
