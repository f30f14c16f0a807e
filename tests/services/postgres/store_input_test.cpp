// Input the store must refuse or carry unchanged: arrays, NUL and invalid UTF-8, pattern characters, ids
// that are not UUIDs, times that do not parse and negative counts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "common/errors.hpp"
#include "pg_fixture.hpp"

namespace mnemix::postgres_test {
namespace {

using postgres::PostgresDataError;

TEST_F(PgStoreTest, TagsRoundTripAndFilterAsThemselves) {
  const std::vector<std::string> tags = {"with,comma", "with\"quote", "back\\slash", "{braces}", "NULL",
                                         "",           "caf\xc3\xa9", " padded "};
  auto m = memory(1);
  m.tags = tags;
  store->insert_memory(m);
  auto other = memory(2);
  other.tags = {"with", "comma", "null"};
  store->insert_memory(other);
  EXPECT_EQ(store->find_memory_by_id(id(1))->tags, tags);
  EXPECT_EQ(count("SELECT cardinality(tags) FROM memories WHERE id = '" + id(1) + "'"), 8);
  EXPECT_EQ(count("SELECT count(*) FROM memories WHERE tags @> ARRAY[NULL]::text[]"), 0);
  for (const auto& tag : tags) {
    MemoryFilterModel f;
    f.tags = {tag};
    auto found = store->list_recent_memories({.limit = 10, .filter_model = f});
    ASSERT_EQ(found.size(), 1u) << tag;
    EXPECT_EQ(found[0].id, id(1));
  }
}

TEST_F(PgStoreTest, NumbersAndTimesComeBackExactly) {
  auto m = memory(1);
  m.importance = 0.1 + 0.2;  // 0.30000000000000004
  m.created_at = "2026-03-01T23:59:59.999999-10:00";
  store->insert_memory(m);
  auto back = *store->find_memory_by_id(id(1));
  EXPECT_EQ(back.importance, 0.1 + 0.2);
  EXPECT_EQ(back.created_at, "2026-03-02T09:59:59.999999Z");
  EXPECT_EQ(db->query("SELECT created_at::text FROM memories"), "2026-03-02 09:59:59.999999");
  MemoryFilterModel f;
  f.min_importance = 0.1 + 0.2;
  EXPECT_EQ(store->list_recent_memories({.limit = 5, .filter_model = f}).size(), 1u);
  f.min_importance = std::nextafter(0.1 + 0.2, 1.0);
  EXPECT_TRUE(store->list_recent_memories({.limit = 5, .filter_model = f}).empty());
}

TEST_F(PgStoreTest, TextThatCannotBeStoredIsRefusedBeforeWriting) {
  store->connect();
  const auto before = store->statements_run();
  // Refused as data, as the server refuses other text it cannot hold; a memory's field is named.
  const std::string nul("cut\0here", 8);
  auto message = [](const std::function<void()>& write) -> std::string {
    try {
      write();
    } catch (const PostgresDataError& e) {
      return e.what();
    }
    return "not refused as data";
  };
  auto with_content = memory(1, nul);
  auto with_tag = memory(1);
  with_tag.tags = {"fine", nul};
  auto with_agent = memory(1);
  with_agent.source_agent = nul;
  EXPECT_EQ(message([&] { store->insert_memory(with_content); }).rfind("'content' ", 0), 0u);
  EXPECT_EQ(message([&] { store->insert_memory(with_tag); }).rfind("'tags' ", 0), 0u);
  EXPECT_EQ(message([&] { store->insert_memory(with_agent); }).rfind("'source_agent' ", 0), 0u);
  EXPECT_EQ(message([&] { store->resolve_project_id(nul); }).rfind("'project' ", 0), 0u);
  EXPECT_NE(message([&] { store->find_by_hash(std::string("h\0", 2)); }).find("NUL"), std::string::npos);
  EXPECT_EQ(store->get_project(nul), std::nullopt) << "no project can bear such a name";
  EXPECT_EQ(store->statements_run(), before);  // nothing was sent

  auto broken = memory(2, "bad \xff\xfe utf-8");
  EXPECT_THROW(store->insert_memory(broken), PostgresDataError);
  EXPECT_EQ(count("SELECT count(*) FROM memories"), 0);
}

TEST_F(PgStoreTest, KeywordTermsKeepWildcardsAndTakeTheRestLiterally) {
  const std::vector<std::string> contents = {"100% sure", "a_b",     "axb",  "it's; done",
                                             "path\\to",  "pathXto", "Alpha"};
  for (size_t i = 0; i < contents.size(); ++i) {
    auto m = memory(static_cast<int>(i) + 1, contents[i]);
    m.created_at = "2026-01-01T00:00:0" + std::to_string(i) + "Z";
    store->insert_memory(m);
  }
  struct Case {
    std::string term;
    std::vector<std::string> expected;  // newest first
  };
  const Case cases[] = {
      {"0%", {"100% sure"}},
      {"a_b", {"axb", "a_b"}},  // "_" is any one character
      {"%", {"Alpha", "pathXto", "path\\to", "it's; done", "axb", "a_b", "100% sure"}},
      {"'s;", {"it's; done"}},
      {"h\\t", {"path\\to"}},
      {"ALPHA", {"Alpha"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    std::vector<std::string> got;
    for (const auto& r : store->search_memories_by_keyword({.terms = {c.term}, .limit = 10}))
      got.push_back(r.content);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(PgStoreTest, IdsThatAreNotUuidsAreDataErrorsAndChangeNothing) {
  store->insert_memory(memory(1));
  store->insert_memory(memory(2));
  const std::vector<std::function<void()>> calls = {
      [&] { store->find_memory_by_id("m1"); },
      [&] {
        store->get_memories_by_ids({id(1), "m1"});
      },
      [&] {
        store->touch_memories({id(1), "m1"}, "2026-02-01T00:00:00Z");
      },
      [&] {
        store->delete_memories({id(1), "m1", id(2)});
      },
      [&] { store->archive_memory("m1", "2026-02-01T00:00:00Z"); },
      [&] { store->count_project_memories("p1"); },
      [&] {
        store->insert_memory([] {
          auto m = memory(3);
          m.project_id = "p1";
          return m;
        }());
      },
      [&] {
        store->insert_memory([] {
          auto m = memory(4);
          m.memory_type = "opinion";
          return m;
        }());
      },
      [&] { store->fetch_cache_entry("c1"); },
      [&] { store->get_audit_run("r1"); },
      [&] { store->list_memories({.project_id = "p1"}); },
      [&] { store->create_memory_shares("m1", "a", {"b"}); },
      [&] { store->acknowledge_shares({"s1"}); },
      [&] { store->get_artifact_by_id("p1", id(1)); },
  };
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_THROW(calls[i](), PostgresDataError) << "call " << i;
  EXPECT_EQ(count("SELECT count(*) FROM memories"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM memories WHERE access_count > 0 OR is_archived"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM memory_shares"), 0);
  EXPECT_FALSE(store->get_project("p1"));  // a name, looked up as one
}

TEST_F(PgStoreTest, ConstraintRefusalsAreUniqueViolations) {
  store->insert_memory(memory(1));
  auto same_hash = memory(2);
  same_hash.content_hash = "hash-1";
  const std::vector<std::function<void()>> calls = {
      [&] { store->insert_memory(same_hash); },
      [&] { store->insert_memory(memory(1)); },
      [&] {
        store->upsert_project({.id = P1, .name = "taken"});
        store->upsert_project({.id = id(9), .name = "taken"});  // only a conflict on the id is handled
      },
      [&] {
        store->save_audit_run({.run_id = id(5), .scope = "global", .run_at = "2026-01-01T00:00:00Z"});
        store->save_audit_run({.run_id = id(5), .scope = "global", .run_at = "2026-01-01T00:00:00Z"});
      },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      ADD_FAILURE() << "call " << i << " was accepted";
    } catch (const postgres::PostgresUniqueViolation& e) {
      EXPECT_EQ(e.sqlstate(), "23505");
      EXPECT_FALSE(e.server_message().empty());
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM memories"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM projects"), 1);
}

TEST_F(PgStoreTest, BadTimesAndNegativeCountsAreRefusedBeforeReading) {
  store->insert_memory(memory(1));
  store->connect();
  const auto before = store->statements_run();
  EXPECT_THROW(store->touch_memories({id(1)}, "soon"), InvalidTimeError);
  EXPECT_THROW(store->archive_memory(id(1), "soon"), InvalidTimeError);
  EXPECT_THROW(store->cleanup_expired_artifact_bodies("soon"), InvalidTimeError);
  EXPECT_THROW(
      store->upsert_cache_entry({.id = id(5), .query_hash = "q", .created_at = "x", .expires_at = "y"}),
      InvalidTimeError);
  EXPECT_THROW(store->iter_memories({.until = "soon"})->next(), InvalidTimeError);
  EXPECT_THROW(store->list_recent_memories({.limit = -1}), std::invalid_argument);
  EXPECT_THROW(store->search_memories_by_keyword({.terms = {"a"}, .limit = -1}), std::invalid_argument);
  EXPECT_THROW(store->list_memories({.page = 0}), std::invalid_argument);
  EXPECT_THROW(store->list_memories({.page_size = -1}), std::invalid_argument);
  EXPECT_THROW(store->get_audit_history({.limit = -1}), std::invalid_argument);
  EXPECT_THROW(store->memories_by_day(-1), std::invalid_argument);
  EXPECT_EQ(store->statements_run(), before);
  EXPECT_EQ(store->find_memory_by_id(id(1))->access_count, 0);
}

}  // namespace
}  // namespace mnemix::postgres_test
