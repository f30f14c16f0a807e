/*
 * Tests the Qdrant-backed vector store through QdrantFixture, which gives each test a store() to
 * write and read through and a `standin` whose recorded requests and stored point payloads can be
 * inspected directly. Memory embeddings are written, read back, counted, deleted, marked archived
 * and restored, and their input checks are exercised. Searches turn VectorFilter conditions into
 * Qdrant filters, find neighbours of a stored memory, and look up cache entries by model, depth,
 * expiry and threshold. The last test makes the standin delay writes sent without wait=true, and
 * polls until the write shows up.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/isotime.hpp"
#include "tests/services/qdrant/fixture.hpp"

using namespace mnemix;
using namespace mnemix::qdrant_test;

namespace {

// Builds a memory point payload with a fixed source_agent "claude" and a null supersedes; the
// remaining fields are the ones the filter cases below match on.
Json payload(std::string type, std::string project, double importance, std::string created, bool archived,
             std::vector<std::string> tags) {
  return Json{{"memory_type", type},      {"project_id", project}, {"source_agent", "claude"},
              {"importance", importance}, {"created_at", created}, {"is_archived", archived},
              {"supersedes", nullptr},    {"tags", tags}};
}

// Keeps hit order, so comparing these lists checks the ranking as well as membership.
std::vector<std::string> ids(const std::vector<VectorHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

}  // namespace

TEST_F(QdrantFixture, MemoryVectorsWrittenReadAndCounted) {
  store().upsert_memory_embedding(
      {.memory_id = uid(1), .vector = axis_vector(768, 0, 1.0), .payload = Json::object()});
  auto v = store().get_memory_embedding(uid(1));
  ASSERT_TRUE(v);
  EXPECT_NEAR((*v)[0], 1 / std::sqrt(2.0), 1e-6);  // cosine index: kept normalised
  // Upserting the same id again replaces the vector: axis 5 now reads 1.0, where axis 0 read about
  // 0.7071 before.
  store().upsert_memory_embedding(
      {.memory_id = uid(1), .vector = axis_vector(768, 5), .payload = Json::object()});
  EXPECT_NEAR((*store().get_memory_embedding(uid(1)))[5], 1.0, 1e-6);
  // An id with no point gives std::nullopt rather than an exception.
  EXPECT_EQ(store().get_memory_embedding(uid(2)), std::nullopt);
  // Batch upsert without payloads; the count of 3 is uid(1), uid(2) and uid(3).
  store().upsert_memory_embeddings({{.memory_id = uid(2), .vector = axis_vector(768, 2)},
                                    {.memory_id = uid(3), .vector = axis_vector(768, 3)}});
  EXPECT_EQ(store().count_vectors(), 3);
  // uid(9) never existed and the second call passes an empty list; both are accepted, and only
  // uid(2) is removed, taking the count from 3 to 2.
  store().delete_memory_embeddings({uid(2), uid(9)});
  store().delete_memory_embeddings({});
  EXPECT_EQ(store().count_vectors(), 2);
  // The reported width is 768, the size of every vector written so far.
  EXPECT_EQ(store().memory_embedding_width(), 768);

  // A 767-wide vector and a NaN element are refused with std::invalid_argument, while a malformed
  // id surfaces as qdrant::QdrantError instead.
  EXPECT_THROW(store().upsert_memory_embedding({.memory_id = uid(4), .vector = axis_vector(767, 0)}),
               std::invalid_argument);
  Embedding bad = axis_vector(768, 0);
  bad[3] = std::nan("");
  EXPECT_THROW(store().upsert_memory_embedding({.memory_id = uid(4), .vector = bad}), std::invalid_argument);
  EXPECT_THROW(store().upsert_memory_embedding({.memory_id = "not-a-uuid", .vector = axis_vector(768, 0)}),
               qdrant::QdrantError);

  // Archive marks touch only is_archived; a memory without a point has nothing to mark.
  store().upsert_memory_embedding(
      {.memory_id = uid(5),
       .vector = axis_vector(768, 0),
       .payload = payload("fact", "p", 0.5, "2026-01-01T00:00:00Z", false, {"a"})});
  // The mark is sent twice to check that repeating it is accepted.
  store().mark_memory_archived(uid(5));
  store().mark_memory_archived(uid(5));
  // Reads the payload straight from the standin's "mnemix_memories" collection rather than through
  // store(), so what was actually sent is checked.
  Json p = *standin.point_payload("mnemix_memories", uid(5));
  EXPECT_EQ(p["is_archived"], true);
  EXPECT_EQ(p["tags"], Json::array({"a"}));
  store().mark_memory_restored(uid(5));
  EXPECT_EQ((*standin.point_payload("mnemix_memories", uid(5)))["is_archived"], false);
  // uid(77) has no point; neither mark throws.
  EXPECT_NO_THROW(store().mark_memory_archived(uid(77)));
  EXPECT_NO_THROW(store().mark_memory_restored(uid(77)));

  // Every write waited for Qdrant to apply it.
  for (const auto& r : standin.requests()) {
    // PUT on /points counts as a write only with that method, while the delete, payload and index
    // endpoints count as writes whatever the method.
    bool write = (r.method == "PUT" && r.path.ends_with("/points")) || r.path.ends_with("/points/delete") ||
                 r.path.ends_with("/points/payload") || r.path.ends_with("/index");
    // The path is streamed into the failure message so it names the endpoint that was not waited
    // on.
    if (write) EXPECT_EQ(r.query, "wait=true") << r.path;
  }
}

TEST_F(QdrantFixture, FilteredSearchTranslatesEveryCondition) {
  // Five memories along five axes; the query leans on all of them, axis 0 most.
  const std::vector<Json> payloads = {
      payload("fact", "p1", 0.9, "2026-03-01T10:00:00Z", false, {"deploy", "api"}),
      payload("error", "p1", 0.4, "2026-03-02T10:00:00Z", false, {"db"}),
      payload("fact", "p2", 0.6, "2026-03-03T10:00:00Z", true, {"deploy"}),
      payload("pattern", "p2", 0.2, "2026-03-04T10:00:00Z", false, {}),
      payload("fact", "p1", 0.5, "2026-03-05T10:00:00Z", false, {"ops"}),
  };
  for (int i = 0; i < 5; ++i)
    store().upsert_memory_embedding(
        {.memory_id = uid(i), .vector = axis_vector(768, i), .payload = payloads[i]});
  Embedding query(768, 0.0);
  // The query is (5, 4, 3, 2, 1, 0, ...), so uid(0) on axis 0 ranks highest and uid(4) lowest, and
  // each expected list below is in ascending index order.
  for (int i = 0; i < 5; ++i) query[static_cast<size_t>(i)] = 5.0 - i;

  struct Case {
    const char* name;
    std::optional<VectorFilter> filter;
    std::vector<int> expected;
  };
  using C = VectorCondition;
  // Worked bounds: "importance" from 0.5 keeps 0.9, 0.6 and 0.5, so the lower bound is inclusive;
  // the 0.3–0.6 band keeps 0.4, 0.6 and 0.5, so the upper bound is inclusive too. 12:00+02:00 is
  // 10:00Z on 03-03, the same instant as the Z case, so both keep 2, 3 and 4. The naive
  // 2026-03-02T10:00:00 is read as UTC and keeps memory 1, created at exactly that time. A range
  // with neither bound is dropped and filters nothing.
  const Case cases[] = {
      {"none", std::nullopt, {0, 1, 2, 3, 4}},
      {"empty", VectorFilter{}, {0, 1, 2, 3, 4}},
      {"type", VectorFilter{C::equals("memory_type", "fact")}, {0, 2, 4}},
      {"project and not archived",
       VectorFilter{C::equals("project_id", "p1"), C::equals("is_archived", false)},
       {0, 1, 4}},
      {"any tag", VectorFilter{C::any_of("tags", {"deploy", "db"})}, {0, 1, 2}},
      {"importance", VectorFilter{C::range("importance", Json(0.5), std::nullopt)}, {0, 2, 4}},
      {"importance band", VectorFilter{C::range("importance", Json(0.3), Json(0.6))}, {1, 2, 4}},
      {"created from, Z",
       VectorFilter{C::range("created_at", Json("2026-03-03T10:00:00Z"), std::nullopt)},
       {2, 3, 4}},
      {"created from, offset",
       VectorFilter{C::range("created_at", Json("2026-03-03T12:00:00+02:00"), std::nullopt)},
       {2, 3, 4}},
      {"created until, naive",
       VectorFilter{C::range("created_at", std::nullopt, Json("2026-03-02T10:00:00"))},
       {0, 1}},
      {"open range dropped",
       VectorFilter{C::range("importance", std::nullopt, std::nullopt)},
       {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (int i : c.expected) want.push_back(uid(i));
    // Limit 10 exceeds the five points, so each result is every match, not a truncated list.
    EXPECT_EQ(ids(store().search_memory_embeddings({.vector = query, .limit = 10, .query_filter = c.filter})),
              want)
        << c.name;
  }
  EXPECT_EQ(store().search_memory_embeddings({.vector = query, .limit = 2}).size(), 2u);
  // An integer stays an integer in the filter Qdrant gets.
  store().search_memory_embeddings(
      {.vector = query, .limit = 1, .query_filter = VectorFilter{C::equals("n", 3)}});
  EXPECT_NE(standin.requests().back().body.find(R"({"value":3})"), std::string::npos);
}

// With uid(1) on axis 0, a tilt t gives cosine 1/√(1+t²): 0.2 gives about 0.98, 0.5 about 0.89,
// and 1.0 about 0.71.
TEST_F(QdrantFixture, NeighboursOfAStoredMemory) {
  store().upsert_memory_embedding({.memory_id = uid(1), .vector = axis_vector(768, 0)});
  store().upsert_memory_embedding({.memory_id = uid(2), .vector = axis_vector(768, 0, 0.2)});  // ~0.98
  store().upsert_memory_embedding({.memory_id = uid(3), .vector = axis_vector(768, 0, 1.0)});  // ~0.71
  store().upsert_memory_embedding({.memory_id = uid(4), .vector = axis_vector(768, 0, 0.5)});  // ~0.89
  // Threshold 0.8 keeps uid(2) and uid(4) and drops uid(3) at about 0.71; uid(1) matches itself at
  // 1.0 but is left out.
  auto hits = store().find_similar({.memory_id = uid(1), .limit = 5, .threshold = 0.8});
  EXPECT_EQ(ids(hits), (std::vector<std::string>{uid(2), uid(4)}));  // never itself, none below the threshold
  EXPECT_NEAR(hits[0].similarity, 1 / std::sqrt(1.04), 1e-6);
  // With threshold 0, the limit alone cuts the result, leaving the closest neighbour uid(2).
  EXPECT_EQ(ids(store().find_similar({.memory_id = uid(1), .limit = 1, .threshold = 0.0})),
            (std::vector<std::string>{uid(2)}));
  // A memory with no stored point gives an empty list, not an exception.
  EXPECT_TRUE(store().find_similar({.memory_id = uid(99), .limit = 3, .threshold = 0.0}).empty());
}

TEST_F(QdrantFixture, CacheSearchHonoursModelDepthExpiryAndThreshold) {
  const TimePoint now = parse_iso8601_utc("2026-05-01T12:00:00Z");
  // Each entry stores its expiry both as ISO text and as epoch seconds. The tilt sets its
  // similarity to the axis-0 query as 1/√(1+tilt²).
  auto entry = [&](int n, const char* model, int depth, TimePoint expires, double tilt) {
    store().upsert_cache_embedding({.entry_id = uid(n),
                                    .vector = axis_vector(768, 0, tilt),
                                    .payload = Json{{"query_hash", "h" + std::to_string(n)},
                                                    {"model", model},
                                                    {"context_depth", depth},
                                                    {"expires_at", format_iso8601(expires)},
                                                    {"expires_at_ts", to_epoch_seconds(expires)}}});
  };
  entry(1, "m", 1, now, 0.0);                                 // expires exactly now: still found
  entry(2, "m", 1, now - std::chrono::microseconds(1), 0.0);  // a moment earlier: gone
  entry(3, "other", 1, now + std::chrono::hours(1), 0.0);
  entry(4, "m", 2, now + std::chrono::hours(1), 0.0);
  entry(5, "m", 1, now + std::chrono::hours(1), 3.0);  // too far
  // Tilts 0.10 to 0.16 keep every similarity above 0.98, well over the 0.9 threshold used below.
  for (int n = 10; n < 17; ++n) entry(n, "m", 1, now + std::chrono::hours(1), 0.01 * n);
  store().upsert_cache_embedding(
      {.entry_id = uid(20), .vector = axis_vector(768, 0)});  // no payload: never found

  // Eight entries match: uid(1) and uid(10) to uid(16). Entry 2 has expired, 3 has another model,
  // 4 has depth 2, and 5 is at about 0.32. uid(20) has no payload to match.
  auto hits = store().search_cache(
      {.vector = axis_vector(768, 0), .threshold = 0.9, .model = "m", .context_depth = 1, .now = now});
  ASSERT_EQ(hits.size(), 5u);  // the default limit
  // uid(1) has tilt 0 and so similarity 1, the best of the live matches; entry 2 ties it but has
  // expired.
  EXPECT_EQ(hits[0].id, uid(1));
  EXPECT_EQ(hits[0].payload["query_hash"], "h1");
  for (const auto& h : hits) EXPECT_NE(h.id, uid(5));
  auto all = store().search_cache({.vector = axis_vector(768, 0),
                                   .threshold = 0.9,
                                   .model = "m",
                                   .context_depth = 1,
                                   .now = now,
                                   .limit = 50});
  EXPECT_EQ(all.size(), 8u);  // 1 and 10..16
  // No entry has depth 3, and entries of depth 1 or 2 are not returned for it, so a deeper request
  // is not satisfied by shallower entries.
  EXPECT_TRUE(
      store()
          .search_cache(
              {.vector = axis_vector(768, 0), .threshold = 0.9, .model = "m", .context_depth = 3, .now = now})
          .empty());
}

TEST_F(QdrantFixture, StandinAppliesUnwaitedWritesLater) {
  // A client that forgets wait=true reads its own write too early; the store never does.
  standin.set_unwaited_write_delay(std::chrono::milliseconds(500));
  store().connect();
  // A raw client upserts into the collection that count_vectors reads, without wait=true, so the
  // write is acknowledged but not yet applied.
  qdrant::QdrantClient client({.url = standin.base_url()});
  Json result =
      client.call("upsert", "PUT", "/collections/mnemix_memories_active/points",
                  Json{{"points", Json::array({Json{{"id", uid(1)}, {"vector", axis_vector(768, 0)}}})}});
  EXPECT_EQ(result["status"], "acknowledged");
  EXPECT_EQ(store().count_vectors(), 0);
  // Polls every 20 ms for up to 10 s until the delayed write is counted.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (store().count_vectors() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(store().count_vectors(), 1);
}
