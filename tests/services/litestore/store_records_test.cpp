// Context artifacts and their excerpts, cache rows, statistics and counters, agents and shares, audit runs.
#include <gtest/gtest.h>

#include <thread>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "store_fixture.hpp"

namespace mnemix::litestore_test {
namespace {

// Builds create options in which only project, digest and body vary. The counts are declared
// values that the store does not compute: 16 happens to equal the default body's length (5 + 1 + 4
// + 1 + 5 bytes). created_at carries a +02:00 offset so tests can see it converted to UTC. A null
// task id beside attempt number 2 checks that provenance keeps both absent and present optional
// fields.
ArtifactCreateOptions artifact(std::string project, std::string digest,
                               std::string body = "alpha\nbeta\ngamma") {
  return ArtifactCreateOptions{.project_id = std::move(project),
                               .media_type = "text/plain",
                               .canonical_content = std::move(body),
                               .content_digest = std::move(digest),
                               .byte_count = 16,
                               .line_count = 3,
                               .token_count = 4,
                               .redaction_count = 1,
                               .created_at = "2026-07-16T10:00:00+02:00",
                               .expires_at = "2026-07-17T10:00:00Z",
                               .source_receipt_id = "receipt",
                               .source_run_id = "run",
                               .source_task_id = std::nullopt,
                               .source_attempt_number = 2};
}

// ---- Artifacts ----

TEST_F(LitestoreTest, FirstCreateStoresTheArtifactAndItsProvenance) {
  // A fresh digest in a fresh project is a create, so deduplicated is false. The fields checked
  // below that the options never supplied are filled in by the store.
  auto [record, deduplicated] = store->create_or_get_artifact(artifact("p1", "d1"));
  EXPECT_FALSE(deduplicated);
  EXPECT_EQ(record.schema_version, "context-receipt.v1");
  EXPECT_EQ(record.artifact_uri, "mnemix://artifact/" + record.artifact_id);
  EXPECT_EQ(record.redaction_policy_version, "2026-07-16");
  EXPECT_EQ(record.availability, "available");
  // The +02:00 offset is applied before storing, so 10:00 becomes 08:00, written without a zone
  // and with six fractional digits.
  EXPECT_EQ(record.created_at, "2026-07-16T08:00:00.000000");  // stored form, returned unconverted
  EXPECT_EQ(record.expires_at, "2026-07-17T10:00:00.000000");
  EXPECT_EQ(record.redaction_count, 1);
  // Serialization keeps field order, and schema_version comes first.
  EXPECT_EQ(record.to_json().begin().key(), "schema_version");

  // Provenance lives apart from the artifact, one row per create call. Its recorded_at carries a
  // trailing Z, unlike the artifact's own stored times.
  auto sources = store->list_artifact_sources(record.artifact_id);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].source_receipt_id, "receipt");
  EXPECT_EQ(sources[0].source_task_id, std::nullopt);
  EXPECT_EQ(sources[0].source_attempt_number, 2);
  EXPECT_EQ(sources[0].recorded_at.back(), 'Z');
  // An unknown artifact id gives an empty list rather than an error.
  EXPECT_TRUE(store->list_artifact_sources("nothing").empty());

  // Lookup by id is scoped to the project: the wrong project gives nullopt, just as a missing id
  // does. The any-project variant drops that scope.
  EXPECT_EQ(store->get_artifact_by_id("p1", record.artifact_id), record);
  EXPECT_FALSE(store->get_artifact_by_id("p2", record.artifact_id).has_value());
  EXPECT_EQ(store->get_artifact_by_id_any_project(record.artifact_id), record);
  EXPECT_FALSE(store->get_artifact_by_id_any_project("nothing").has_value());
}

// An explicit offset is applied, while both Z and a bare time are read as UTC. All three are
// stored in the same naive microsecond form.
TEST_F(LitestoreTest, ArtifactTimesAreConvertedToUtc) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-07-16T10:00:00+02:00", "2026-07-16T08:00:00.000000"},
      {"2026-07-16T10:00:00Z", "2026-07-16T10:00:00.000000"},
      {"2026-07-16T10:00:00", "2026-07-16T10:00:00.000000"},
  };
  int n = 0;
  for (const auto& [in, stored] : cases) {
    // Each case needs its own digest, or the second create would be a hit and return the first
    // row's created_at.
    auto o = artifact("p1", "d" + std::to_string(n++));
    o.created_at = in;
    EXPECT_EQ(store->create_or_get_artifact(o).artifact.created_at, stored) << in;
  }
}

// Deduplication is keyed on project plus digest, never on body or metadata.
TEST_F(LitestoreTest, SameDigestInAProjectIsAHit) {
  auto first = store->create_or_get_artifact(artifact("p1", "d1")).artifact;
  auto other = artifact("p1", "d1", "another body");
  other.media_type = "text/markdown";
  other.byte_count = 99;
  other.expires_at = "not a time";  // not parsed on a hit
  other.source_receipt_id = "second";
  // A hit returns the stored record untouched, so the other body, media type and byte count are
  // ignored. It still appends a provenance row for the new receipt.
  auto [hit, deduplicated] = store->create_or_get_artifact(other);
  EXPECT_TRUE(deduplicated);
  EXPECT_EQ(hit, first);
  EXPECT_EQ(text("SELECT content FROM context_artifacts"), "alpha\nbeta\ngamma");
  auto sources = store->list_artifact_sources(first.artifact_id);
  ASSERT_EQ(sources.size(), 2u);
  // Sources are listed in the order they were recorded.
  EXPECT_EQ(sources[0].source_receipt_id, "receipt");
  EXPECT_EQ(sources[1].source_receipt_id, "second");

  // The same digest in another project is a separate artifact with its own id.
  auto elsewhere = store->create_or_get_artifact(artifact("p2", "d1"));
  EXPECT_FALSE(elsewhere.deduplicated);
  EXPECT_NE(elsewhere.artifact.artifact_id, first.artifact_id);

  // A new digest does parse expires_at, so the bad value throws, and the count shows no partial
  // row was written.
  auto bad = artifact("p1", "d-new");
  bad.expires_at = "not a time";
  EXPECT_THROW(store->create_or_get_artifact(bad), InvalidTimeError);
  EXPECT_EQ(count("SELECT count(*) FROM context_artifacts"), 2);
}

TEST_F(LitestoreTest, QuotasRefuseNewDigestsOnly) {
  // Each case gives both quotas, the artifacts seeded in other projects and in p1, and the
  // expected refusal. For example, in "global full" three artifacts elsewhere meet the global
  // quota of 3 while p1 holds none, so scope is "global" with limit 3 and current 3.
  struct Case {
    const char* name;
    int64_t project_quota, global_quota;
    int others, in_project;  // artifacts already stored in other projects and in this one
    const char* scope;       // nullptr: accepted
    int64_t limit, current;
  };
  store->connect();
  // "both full" shows the project limit is checked first. "quota zero" shows a refusal whenever
  // current >= limit, even at 0 of 0. "room left" stores 2 of 3 in p1 and 4 of 10 overall.
  const Case cases[] = {
      {"project full", 2, 100, 0, 2, "project", 2, 2},
      {"global full", 5, 3, 3, 0, "global", 3, 3},
      {"both full reports the project", 1, 1, 0, 1, "project", 1, 1},
      {"quota zero refuses all", 0, 100, 0, 0, "project", 0, 0},
      {"room left", 3, 10, 2, 2, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from empty tables, so seeds from earlier cases cannot count.
    raw().exec("DELETE FROM context_artifacts; DELETE FROM artifact_sources");
    // Quotas are raised while seeding so the seed creates themselves are never refused.
    settings->artifact_project_quota = 1000;
    settings->artifact_global_quota = 1000;
    for (int i = 0; i < c.others; ++i)
      store->create_or_get_artifact(artifact("other", "o" + std::to_string(i)));
    for (int i = 0; i < c.in_project; ++i)
      store->create_or_get_artifact(artifact("p1", "k" + std::to_string(i)));
    settings->artifact_project_quota = c.project_quota;  // read at every create
    settings->artifact_global_quota = c.global_quota;
    // A refused create must add neither an artifact nor a provenance row.
    const int64_t sources_before = count("SELECT count(*) FROM artifact_sources");
    if (!c.scope) {
      EXPECT_FALSE(store->create_or_get_artifact(artifact("p1", "new")).deduplicated);
      continue;
    }
    try {
      store->create_or_get_artifact(artifact("p1", "new"));
      ADD_FAILURE() << "accepted";
    } catch (const ArtifactQuotaExceededError& e) {
      EXPECT_EQ(e.scope, c.scope);
      EXPECT_EQ(e.limit, c.limit);
      EXPECT_EQ(e.current_count, c.current);
    }
    EXPECT_EQ(count("SELECT count(*) FROM artifact_sources"), sources_before);
    EXPECT_EQ(count("SELECT count(*) FROM context_artifacts"), c.others + c.in_project);
    if (c.in_project > 0) {
      // Even at a full quota an existing digest is still a hit, because quotas refuse new digests
      // only.
      EXPECT_TRUE(store->create_or_get_artifact(artifact("p1", "k0")).deduplicated);
    }
  }
}

TEST_F(LitestoreTest, ConcurrentCreatesCannotPassTheQuotaTogether) {
  // Eight threads race with distinct digests against a project quota of 3. Exactly 3 rows and 5
  // refusals means the count check and the insert cannot interleave between concurrent creates.
  settings->artifact_project_quota = 3;
  std::vector<std::thread> threads;
  // Atomic because every thread may increment it at the same time.
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      try {
        store->create_or_get_artifact(artifact("p1", "c" + std::to_string(i)));
      } catch (const ArtifactQuotaExceededError&) {
        ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count("SELECT count(*) FROM context_artifacts"), 3);
  EXPECT_EQ(refused, 5);
}

TEST_F(LitestoreTest, FailedProvenanceLeavesNoArtifact) {
  store->connect();
  // The trigger makes every provenance insert abort after the artifact row has already been
  // attempted.
  raw().exec(
      "CREATE TRIGGER no_sources BEFORE INSERT ON artifact_sources BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_THROW(store->create_or_get_artifact(artifact("p1", "d1")), sql::SqliteError);
  // Had the failed create left its transaction open, this commit on the same connection would
  // persist the artifact. The zero count therefore proves the artifact insert was rolled back.
  store->insert_memory(make_memory("m"));  // a later commit on the same connection
  EXPECT_EQ(count("SELECT count(*) FROM context_artifacts"), 0);
}

TEST_F(LitestoreTest, CleanupBlanksExpiredBodiesComparingTimes) {
  auto expired =
      store->create_or_get_artifact(artifact("p1", "d1")).artifact;  // expires 2026-07-17T10:00:00Z
  auto later = artifact("p2", "d2");
  later.expires_at = "2026-07-17T10:00:01Z";
  auto kept = store->create_or_get_artifact(later).artifact;

  // The same instant written with an offset: the bound is inclusive, and the offset is applied first.
  auto report = store->cleanup_expired_artifact_bodies("2026-07-17T12:00:00+02:00");
  // Every artifact is scanned, but only those expiring at or before the bound are blanked. After
  // the offset, the bound 12:00+02:00 equals the first artifact's 10:00Z expiry, and the second is
  // one second later.
  EXPECT_EQ(report.scanned, 2);
  EXPECT_EQ(report.cleaned, 1);
  EXPECT_EQ(report.already_deleted, 0);
  ASSERT_EQ(report.expired.size(), 1u);
  EXPECT_EQ(report.expired[0], (ExpiredArtifact{expired.artifact_id, "p1"}));
  EXPECT_EQ(report.to_json().dump(),
            R"({"scanned":2,"cleaned":1,"already_deleted":0,"expired":[{"artifact_id":")" +
                expired.artifact_id + R"(","project_id":"p1"}]})");

  // The same bound in stored form finds the blanked row again. It is counted as already_deleted,
  // neither cleaned nor listed in expired.
  auto again = store->cleanup_expired_artifact_bodies("2026-07-17T10:00:00.000000");
  EXPECT_EQ(again.cleaned, 0);
  EXPECT_TRUE(again.expired.empty());
  EXPECT_EQ(again.already_deleted, 1);
  EXPECT_EQ(again.scanned, 2);
  EXPECT_EQ(text("SELECT content FROM context_artifacts WHERE id = '" + kept.artifact_id + "'"),
            "alpha\nbeta\ngamma");
  // An unparsable bound throws instead of scanning.
  EXPECT_THROW(store->cleanup_expired_artifact_bodies("tomorrow"), InvalidTimeError);

  // A blanked artifact still reads, expands (to nothing) and deduplicates.
  EXPECT_EQ(store->get_artifact_by_id("p1", expired.artifact_id)->availability, "available");
  // The hit keeps the artifact blank; the body passed with the options does not refill it.
  auto hit = store->create_or_get_artifact(artifact("p1", "d1"));
  EXPECT_TRUE(hit.deduplicated);
  EXPECT_EQ(text("SELECT content FROM context_artifacts WHERE id = '" + expired.artifact_id + "'"), "");
  auto lines = store->expand_artifact_lines({.project_id = "p1",
                                             .artifact_id = expired.artifact_id,
                                             .start_line = 1,
                                             .end_line = 5,
                                             .max_lines = 10,
                                             .max_bytes = 100,
                                             .max_tokens = 100});
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->content, "");
  EXPECT_EQ(lines->end_line, 1);
  EXPECT_EQ(lines->artifact.availability, "available");
}

TEST_F(LitestoreTest, ExpansionReadsTheProjectsArtifact) {
  auto a = store->create_or_get_artifact(artifact("p1", "d1")).artifact;
  auto lines = store->expand_artifact_lines({.project_id = "p1",
                                             .artifact_id = a.artifact_id,
                                             .start_line = 2,
                                             .end_line = 2,
                                             .max_lines = 10,
                                             .max_bytes = 100,
                                             .max_tokens = 100});
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->content, "beta");
  EXPECT_EQ(lines->artifact, a);
  EXPECT_EQ(lines->artifact.byte_count, 16);  // the whole body's counts, not the excerpt's
  // One head line and one tail line are joined by a newline.
  auto head_tail = store->expand_artifact_head_tail({.project_id = "p1",
                                                     .artifact_id = a.artifact_id,
                                                     .head_lines = 1,
                                                     .tail_lines = 1,
                                                     .max_lines = 10,
                                                     .max_bytes = 100,
                                                     .max_tokens = 100});
  EXPECT_EQ(head_tail->content, "alpha\ngamma");
  // The upper-case query "GAM" finds the line "gamma", so matching ignores case.
  auto search = store->expand_artifact_search({.project_id = "p1",
                                               .artifact_id = a.artifact_id,
                                               .query = "GAM",
                                               .max_lines = 10,
                                               .max_bytes = 100,
                                               .max_tokens = 100});
  EXPECT_EQ(search->content, "gamma");
  EXPECT_EQ(search->to_json()["artifact"]["artifact_id"], a.artifact_id);
  // An artifact of another project is not found through p1's id, and nothing is returned.
  EXPECT_FALSE(store->expand_artifact_search({.project_id = "p2",
                                              .artifact_id = a.artifact_id,
                                              .query = "a",
                                              .max_lines = 10,
                                              .max_bytes = 100,
                                              .max_tokens = 100}));
  // Expansion reads add no row to expansion_metrics; those are written only when explicitly
  // recorded.
  EXPECT_EQ(count("SELECT count(*) FROM expansion_metrics"), 0);
}

// ---- Cache rows ----

CacheEntryRow cache_entry(std::string id, std::string hash, std::string model = "recall:p1") {
  // Builds a live cache row whose created_at carries a +02:00 offset and whose expiry is far in
  // the future. The model defaults to a "recall:" name.
  return CacheEntryRow{.id = std::move(id),
                       .query_hash = std::move(hash),
                       .query_text = "question",
                       .response_text = "answer",
                       .embedding_id = std::nullopt,
                       .model = std::move(model),
                       .context_depth = 2,
                       .hit_count = 0,
                       .created_at = "2026-01-02T05:04:05+02:00",
                       .expires_at = "2999-01-01T00:00:00Z"};
}

TEST_F(LitestoreTest, CacheRowsUpsertByQueryHash) {
  auto first = cache_entry("e1", "h1");
  first.hit_count = 4;
  // The upsert returns the id of the row that now holds the hash.
  EXPECT_EQ(store->upsert_cache_entry(first), "e1");
  // Stored in UTC naive form: 05:04:05 at +02:00 becomes 03:04:05.000000.
  EXPECT_EQ(text("SELECT created_at FROM semantic_cache"), "2026-01-02T03:04:05.000000");
  auto second = cache_entry("e2", "h1", "other-model");
  second.response_text = "new answer";
  second.embedding_id = "vec";
  second.context_depth = 3;
  second.created_at = "2026-06-01T00:00:00Z";
  second.expires_at = "2999-06-01T00:00:00.250000";
  // The hash h1 already exists, so the row keeps id e1 and the new id e2 is never stored.
  EXPECT_EQ(store->upsert_cache_entry(second), "e1");
  EXPECT_EQ(count("SELECT count(*) FROM semantic_cache"), 1);
  auto row = store->fetch_cache_entry("e1");
  ASSERT_TRUE(row);
  // hit_count and created_at survive the upsert. Response, embedding, model, depth and expiry are
  // replaced.
  EXPECT_EQ(row->hit_count, 4);
  // Fetched times gain a Z. A zero fraction is dropped, while a nonzero fraction such as .250000
  // is kept.
  EXPECT_EQ(row->created_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(row->expires_at, "2999-06-01T00:00:00.250000Z");
  EXPECT_EQ(row->response_text, "new answer");
  EXPECT_EQ(row->embedding_id, "vec");
  EXPECT_EQ(row->model, "other-model");
  EXPECT_EQ(row->context_depth, 3);
  EXPECT_FALSE(store->fetch_cache_entry("e2").has_value());

  // An id that another hash already holds is a uniqueness error and writes nothing.
  EXPECT_THROW(store->upsert_cache_entry(cache_entry("e1", "h2")), sql::SqliteError);
  EXPECT_EQ(count("SELECT count(*) FROM semantic_cache"), 1);
  auto bad = cache_entry("e3", "h3");
  bad.expires_at = "never";
  EXPECT_THROW(store->upsert_cache_entry(bad), InvalidTimeError);

  // Two increments take 4 to 6, and an unknown id is silently ignored.
  store->increment_cache_hit_count("e1");
  store->increment_cache_hit_count("e1");
  store->increment_cache_hit_count("nobody");
  EXPECT_EQ(store->fetch_cache_entry("e1")->hit_count, 6);

  // Fetching does not filter out rows whose expiry has passed.
  auto expired = cache_entry("old", "h-old");
  expired.expires_at = "2000-01-01T00:00:00Z";
  store->upsert_cache_entry(expired);
  EXPECT_TRUE(store->fetch_cache_entry("old").has_value());
}

TEST_F(LitestoreTest, CacheEntryMapForm) {
  // No embedding_id key gives nullopt even though query_embedding is present, and a missing
  // hit_count defaults to 0.
  auto e = CacheEntryRow::from_json(Json{{"id", "e"},
                                         {"query_hash", "h"},
                                         {"query_text", "q"},
                                         {"response_text", "r"},
                                         {"model", "m"},
                                         {"context_depth", 1},
                                         {"created_at", "2026-01-01T00:00:00Z"},
                                         {"expires_at", "2026-01-02T00:00:00Z"},
                                         {"query_embedding", {0.1, 0.2}}});
  EXPECT_EQ(e.embedding_id, std::nullopt);
  EXPECT_EQ(e.hit_count, 0);
  // A map missing the required fields throws RecordError.
  EXPECT_THROW(CacheEntryRow::from_json(Json{{"id", "e"}}), RecordError);
  EXPECT_EQ(e.to_json().size(), 10u);
}

TEST_F(LitestoreTest, RecallInvalidationDeletesRecallRowsOnly) {
  // Only "recall:x" and "RECALL:y" are removed. The "recall:" prefix is matched ignoring case, and
  // neither "recall" without a colon nor a prefix found mid-string counts.
  const char* models[] = {"recall:x", "RECALL:y", "recall", "xrecall:z", "gpt"};
  int n = 0;
  for (const char* m : models) {
    store->upsert_cache_entry(cache_entry("e" + std::to_string(n), "h" + std::to_string(n), m));
    ++n;
  }
  // The project argument matches none of the models, yet both recall rows are deleted.
  store->invalidate_recall_cache("any project");
  EXPECT_EQ(text("SELECT group_concat(model, ',') FROM (SELECT model FROM semantic_cache ORDER BY model)"),
            "gpt,recall,xrecall:z");
}

// ---- Statistics ----

TEST_F(LitestoreTest, EmptyStoreStatistics) {
  // An empty store reports default-constructed statistics.
  EXPECT_EQ(store->get_mnemix_stats(), MnemixStatsModel{});
  EXPECT_EQ(store->get_cache_stats(), CacheStatsResponse{});
  EXPECT_EQ(store->get_expansion_stats(), ExpansionStatsResponse{});
}

TEST_F(LitestoreTest, HitRatesPreferRecordedLookups) {
  const std::pair<const char*, int> rows[] = {{"a", 1}, {"b", 0}, {"c", 1}};
  for (const auto& [id, hits] : rows) {
    auto e = cache_entry(id, std::string("h") + id);
    e.hit_count = hits;
    // a, b and c get creation days 1, 2 and 3, so oldest and newest can be told apart.
    e.created_at = std::string("2026-01-0") + (id[0] == 'a' ? "1" : id[0] == 'b' ? "2" : "3") + "T00:00:00Z";
    store->upsert_cache_entry(e);
  }
  auto gone = cache_entry("gone", "h-gone");
  gone.hit_count = 50;
  gone.created_at = "2025-01-01T00:00:00Z";
  // This expired row has the earliest creation time and 50 hits. It is left out of the entry
  // counts and the oldest time below.
  gone.expires_at = "2001-01-01T00:00:00Z";
  store->upsert_cache_entry(gone);

  // With no recorded lookups, get_mnemix_stats derives a rate from the live rows (0.4 here) while
  // get_cache_stats reports 0.
  auto stats = store->get_mnemix_stats();
  EXPECT_EQ(stats.cache_entry_count, 3);
  EXPECT_DOUBLE_EQ(stats.cache_hit_rate, 0.4);
  auto cache = store->get_cache_stats();
  EXPECT_EQ(cache.total_entries, 3);
  EXPECT_EQ(cache.hit_rate, 0.0);
  EXPECT_EQ(cache.oldest_entry_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(cache.newest_entry_at, "2026-01-03T00:00:00Z");

  // Three hits and one miss give 3 / 4 = 0.75 in both statistics, which then replaces the
  // row-derived rate.
  for (bool hit : {true, true, true, false})
    store->record_cache_lookup({.hit = hit, .happened_at = parse_iso8601_utc("2026-02-01T12:00:00+02:00")});
  EXPECT_DOUBLE_EQ(store->get_mnemix_stats().cache_hit_rate, 0.75);
  cache = store->get_cache_stats();
  EXPECT_EQ(cache.hit_count, 3);
  EXPECT_EQ(cache.miss_count, 1);
  EXPECT_DOUBLE_EQ(cache.hit_rate, 0.75);
  // The lookup time of 12:00 at +02:00 is stored as 10:00 UTC in naive form.
  EXPECT_EQ(text("SELECT updated_at FROM cache_metrics WHERE scope = 'global'"),
            "2026-02-01T10:00:00.000000");
}

TEST_F(LitestoreTest, CountsCoverMemoriesProjectsAndRecentAgents) {
  store->insert_memory(make_memory("a"));
  auto archived = make_memory("b");
  archived.is_archived = true;
  store->insert_memory(archived);
  store->resolve_project_id("one");
  store->upsert_agent({.id = "recent", .agent_type = "claude", .display_name = "R"});
  store->upsert_agent({.id = "stale", .agent_type = "claude", .display_name = "S"});
  store->upsert_agent({.id = "older", .agent_type = "codex", .display_name = "O"});
  // Agents are stored under uuid5_dns of the supplied id, so the raw update must use that key. The
  // time is written in the store's own format.
  auto set_seen = [&](const char* agent, int minutes_ago) {
    raw().execute("UPDATE agents SET last_seen = ? WHERE id = ?",
                  litestore::_fmt_dt(now_utc() - std::chrono::minutes(minutes_ago)), uuid5_dns(agent));
  };
  set_seen("recent", 1);
  set_seen("older", 14);
  // Agents seen 1 and 14 minutes ago are active and the one seen 16 minutes ago is not. The list
  // puts the most recently seen first.
  set_seen("stale", 16);
  auto stats = store->get_mnemix_stats();
  // The archived memory is counted separately from the live one.
  EXPECT_EQ(stats.memory_count, 1);
  EXPECT_EQ(stats.archived_memory_count, 1);
  EXPECT_EQ(stats.project_count, 1);
  EXPECT_EQ(stats.agent_count, 2);
  EXPECT_EQ(stats.qdrant_vector_count, 0);
  auto agents = store->list_active_agents();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].id, uuid5_dns("recent"));
  EXPECT_EQ(agents[1].id, uuid5_dns("older"));
}

TEST_F(LitestoreTest, ExpansionCountersAddUp) {
  // Totals add up, 100 + 40 = 140 ms and 300 + 200 = 500 tokens, so the averages are 70 and 250.
  store->record_expansion_metrics({.latency_ms = 100, .returned_tokens = 300});
  store->record_expansion_metrics({.latency_ms = 40, .returned_tokens = 200});
  auto s = store->get_expansion_stats();
  EXPECT_EQ(s.expansion_count, 2);
  EXPECT_EQ(s.total_latency_ms, 140);
  EXPECT_EQ(s.total_returned_tokens, 500);
  EXPECT_DOUBLE_EQ(s.average_latency_ms, 70.0);
  EXPECT_DOUBLE_EQ(s.average_returned_tokens, 250.0);
  ASSERT_TRUE(s.updated_at);
  EXPECT_EQ(s.updated_at->back(), 'Z');
  // Averages are computed from the stored totals at read time, so 10 ms over 3 expansions gives
  // 10/3.
  raw().exec("UPDATE expansion_metrics SET expansion_count = 3, total_latency_ms = 10");
  EXPECT_DOUBLE_EQ(store->get_expansion_stats().average_latency_ms, 10.0 / 3.0);
}

// ---- Agents and shares ----

TEST_F(LitestoreTest, HeartbeatsMergeUnderAStableId) {
  store->upsert_agent({.id = "Agent-1",
                       .agent_type = "claude",
                       .display_name = "first",
                       .project_id = "p1",
                       .host_kind = "cli"});
  store->upsert_agent({.id = "Agent-1", .agent_type = "claude", .display_name = "second", .session_id = "s"});
  // "agent-1" differs from "Agent-1" only in case yet becomes a second agent, so the id derivation
  // does not fold case.
  store->upsert_agent({.id = "agent-1", .agent_type = "codex", .display_name = "other"});
  auto agents = store->list_active_agents();
  ASSERT_EQ(agents.size(), 2u);
  // The list order is not relied on here; the merged agent is picked by its display name.
  auto& a = agents[0].display_name == "second" ? agents[0] : agents[1];
  EXPECT_EQ(a.id, uuid5_dns("Agent-1"));
  // The literal pins the derivation so stored ids stay stable.
  EXPECT_EQ(a.id, "c5377afc-e4fb-53f0-8b2b-f62f8b966299");
  EXPECT_EQ(a.project_id, "p1");  // kept when the heartbeat has none
  // Fields a later heartbeat supplies replace earlier ones, and fields it omits are kept.
  EXPECT_EQ(a.session_id, "s");
  EXPECT_EQ(a.host_kind, "cli");
  EXPECT_EQ(a.client_version, std::nullopt);
  EXPECT_EQ(a.registered_at, a.last_seen_at);
  EXPECT_EQ(a.status, "active");

  // An explicit empty project id is written as an empty string, not ignored the way an absent one
  // is. Reads then report it as nullopt.
  store->upsert_agent({.id = "Agent-1", .agent_type = "claude", .display_name = "second", .project_id = ""});
  EXPECT_EQ(text("SELECT project_id FROM agents WHERE id = '" + uuid5_dns("Agent-1") + "'"), "");
  for (const auto& agent : store->list_active_agents())
    if (agent.id == uuid5_dns("Agent-1")) {
      EXPECT_EQ(agent.project_id, std::nullopt);
    }
  // Heartbeats never raise the session or memory counters.
  EXPECT_EQ(count("SELECT session_count + memory_count FROM agents"), 0);
}

TEST_F(LitestoreTest, SharesStayPendingUntilAcknowledged) {
  store->insert_memory(make_memory("m1"));
  store->insert_memory(make_memory("m2"));
  // The duplicate target, the source itself and the share for a missing memory each create a row,
  // while the empty target list creates none: 3 + 1 + 1 + 0 = 5 rows with distinct ids.
  store->create_memory_shares("m1", "src", {"t1", "t1", "src"});
  store->create_memory_shares("m2", "src", {"t1"});
  store->create_memory_shares("ghost", "src", {"t1"});
  store->create_memory_shares("m1", "src", {});
  // Distinct shared_at values by rowid make the pending order deterministic.
  raw().exec("UPDATE memory_shares SET shared_at = '2026-01-0' || (rowid) || 'T00:00:00.000000'");
  EXPECT_EQ(count("SELECT count(DISTINCT id) FROM memory_shares"), 5);

  auto pending = store->fetch_pending_shares("t1");
  ASSERT_EQ(pending.size(), 3u);  // the share of a missing memory is never returned
  // Pending shares come oldest first: the two m1 shares, then m2.
  EXPECT_EQ(pending[0].memory.id, "m1");
  EXPECT_EQ(pending[2].memory.id, "m2");
  EXPECT_EQ(pending[0].memory, *store->find_memory_by_id("m1"));
  EXPECT_TRUE(store->fetch_pending_shares("nobody").empty());

  // Acknowledging removes the share from pending, and an unknown id is ignored.
  store->acknowledge_shares({pending[0].share_id, "unknown"});
  EXPECT_EQ(store->fetch_pending_shares("t1").size(), 2u);
  // An old acknowledgement time is forced here, and acknowledging again replaces it with a newer
  // one.
  raw().execute("UPDATE memory_shares SET acknowledged_at = '2000-01-01T00:00:00.000000' WHERE id = ?",
                pending[0].share_id);
  store->acknowledge_shares({pending[0].share_id});
  EXPECT_GT(text("SELECT acknowledged_at FROM memory_shares WHERE id = '" + pending[0].share_id + "'"),
            "2001");
}

// ---- Audit runs ----

TEST_F(LitestoreTest, AuditRunsRoundTripAndCountCategories) {
  // f5 has no category, and f1 carries a non-ASCII character.
  Json findings =
      Json::array({Json{{"id", "f1"}, {"category", "conflict"}, {"finding", "caf\xc3\xa9"}},
                   Json{{"id", "f2"}, {"category", "conflict"}}, Json{{"id", "f3"}, {"category", "gap"}},
                   Json{{"id", "f4"}, {"category", "tag_bloat"}}, Json{{"id", "f5"}}});
  // An empty project_id is read back as nullopt, and run_at is converted from its +02:00 offset to
  // UTC.
  store->save_audit_run({.run_id = "r1",
                         .scope = "project",
                         .project_id = "",
                         .findings = findings,
                         .memories_analyzed = 12,
                         .suppressed_count = 2,
                         .run_at = "2026-03-01T10:00:00+02:00"});
  EXPECT_EQ(
      text("SELECT findings FROM audit_runs"),
      R"([{"id": "f1", "category": "conflict", "finding": "caf\u00e9"}, {"id": "f2", "category": "conflict"}, )"
      R"({"id": "f3", "category": "gap"}, {"id": "f4", "category": "tag_bloat"}, {"id": "f5"}])");
  auto run = store->get_audit_run("r1");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->findings, findings);
  EXPECT_EQ(run->run_at, "2026-03-01T08:00:00Z");
  EXPECT_EQ(run->project_id, std::nullopt);
  EXPECT_EQ(run->suppressed_count, 2);
  EXPECT_FALSE(store->get_audit_run("nope").has_value());
  // Reusing a run id is a SQL error, and the first run keeps its scope.
  EXPECT_THROW(store->save_audit_run({.run_id = "r1", .scope = "global", .run_at = "2026-03-02T00:00:00Z"}),
               sql::SqliteError);
  EXPECT_EQ(store->get_audit_run("r1")->scope, "project");
  EXPECT_THROW(store->save_audit_run({.run_id = "r2", .scope = "global", .run_at = "someday"}),
               InvalidTimeError);

  auto history = store->get_audit_history();
  ASSERT_EQ(history.size(), 1u);
  // Only the five known categories are counted, so tag_bloat and the uncategorized finding add
  // nothing.
  EXPECT_EQ(history[0].finding_counts, (AuditFindingCounts{.conflict = 2, .gap = 1}));
  EXPECT_EQ(
      history[0].to_json().dump(),
      R"({"id":"r1","scope":"project","project_id":null,"finding_counts":{"conflict":2,"redundancy":0,)"
      R"("staleness":0,"gap":1,"improvement":0},"memories_analyzed":12,"run_at":"2026-03-01T08:00:00Z"})");
}

TEST_F(LitestoreTest, AuditHistoryIsNewestFirstAndFiltered) {
  // Runs fall on days 1 to 25. Odd i is a global run without a project, even i is a project run in
  // p1.
  for (int i = 0; i < 25; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2026-01-%02dT00:00:00Z", i + 1);
    store->save_audit_run({.run_id = "r" + std::to_string(i),
                           .scope = i % 2 ? "global" : "project",
                           .project_id = i % 2 ? std::nullopt : std::optional<std::string>("p1"),
                           .findings = Json::array(),
                           .run_at = at});
  }
  auto newest = store->get_audit_history();
  // The default limit is 20, newest first, so the list runs from r24 down to r5.
  ASSERT_EQ(newest.size(), 20u);
  EXPECT_EQ(newest.front().id, "r24");
  EXPECT_EQ(newest.back().id, "r5");
  EXPECT_EQ(newest.front().finding_counts, AuditFindingCounts{});
  // A limit of 0 returns nothing, a negative limit returns every run, and empty scope or project
  // strings do not filter.
  EXPECT_TRUE(store->get_audit_history({.limit = 0}).empty());
  EXPECT_EQ(store->get_audit_history({.limit = -1}).size(), 25u);
  EXPECT_EQ(store->get_audit_history({.scope = "", .project_id = "", .limit = 100}).size(), 25u);
  // Odd i from 0 to 24 gives 12 global runs, and even i gives 13 runs in p1.
  EXPECT_EQ(store->get_audit_history({.scope = "global", .limit = 100}).size(), 12u);
  EXPECT_EQ(store->get_audit_history({.project_id = "p1", .limit = 100}).size(), 13u);
}

}  // namespace
}  // namespace mnemix::litestore_test
