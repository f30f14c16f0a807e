#include "host/records.hpp"

#include <gtest/gtest.h>

namespace mnemix {
namespace {

Json memory_json() {
  return parse_json(R"({"id": "m1", "content": "use WAL", "content_hash": "h", "memory_type": "decision",
    "importance": 0.75, "source_agent": "claude", "source_session": null, "project_id": "p",
    "embedding_id": null, "supersedes": null, "tags": ["db"], "created_at": "2025-03-01T12:00:00Z",
    "updated_at": "2025-03-01T12:00:00Z", "last_accessed_at": null, "access_count": 2, "is_archived": false,
    "extra": "ignored"})");
}

TEST(Records, StoredMemoryRoundTripKeepsFieldOrderAndIgnoresExtraKeys) {
  auto r = StoredMemoryRecord::from_json(memory_json());
  EXPECT_EQ(r.tags, std::vector<std::string>{"db"});
  EXPECT_EQ(r.access_count, 2);
  EXPECT_EQ(
      dump_json(r.to_json()),
      R"({"id": "m1", "content": "use WAL", "content_hash": "h", "memory_type": "decision", "importance": 0.75, )"
      R"("source_agent": "claude", "source_session": null, "project_id": "p", "embedding_id": null, )"
      R"("supersedes": null, "tags": ["db"], "created_at": "2025-03-01T12:00:00Z", )"
      R"("updated_at": "2025-03-01T12:00:00Z", "last_accessed_at": null, "access_count": 2, "is_archived": false})");
  EXPECT_EQ(StoredMemoryRecord::from_json(r.to_json()), r);
}

TEST(Records, MissingOrInvalidFieldsAreClearErrors) {
  struct Case {
    const char* key;
    Json value;  // null removes the key
    const char* message;
  } cases[] = {
      {"id", nullptr, "StoredMemoryRecord: missing required field 'id'"},
      {"memory_type", "thought", "StoredMemoryRecord: unknown memory_type 'thought'"},
      {"importance", 1.5, "StoredMemoryRecord: importance must be between 0 and 1"},
      {"tags", "db", "StoredMemoryRecord: field 'tags' must be a list of strings"},
  };
  for (const auto& c : cases) {
    Json j = memory_json();
    if (c.value.is_null())
      j.erase(c.key);
    else
      j[c.key] = c.value;
    try {
      StoredMemoryRecord::from_json(j);
      ADD_FAILURE() << c.key;
    } catch (const RecordError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Records, ScoredAndRecallResponse) {
  ScoredMemoryRecord s;
  static_cast<StoredMemoryRecord&>(s) = StoredMemoryRecord::from_json(memory_json());
  s.similarity = 0.5;
  s.score = 0.625;
  RecallResponse resp{{s}, 1, 3, "keyword"};
  auto back = RecallResponse::from_json(resp.to_json());
  ASSERT_EQ(back.memories.size(), 1u);
  EXPECT_DOUBLE_EQ(back.memories[0].score, 0.625);
  EXPECT_EQ(back.retrieval_mode, "keyword");
  EXPECT_EQ(back.total, 1);
}

TEST(Records, FilterModelAndEventDefaults) {
  auto f = MemoryFilterModel::from_json(parse_json(
      R"({"memory_type": "error", "date_range": {"from_date": "2025-01-01", "to_date": "2025-02-01"}, "tags": ["a"]})"));
  EXPECT_EQ(f.memory_type, "error");
  ASSERT_TRUE(f.date_range.has_value());
  EXPECT_EQ(f.date_range->from_date, "2025-01-01");
  EXPECT_FALSE(f.include_archived);
  EXPECT_THROW(MemoryFilterModel::from_json(parse_json(R"({"date_range": {"from_date": "soon"}})")),
               RecordError);

  auto e =
      MnemixEventModel::from_json(parse_json(R"({"source": "s", "event_type": "ingest", "content": "abc"})"));
  EXPECT_EQ(e.content_hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_TRUE(e.metadata.is_object());
}

TEST(Records, TokenEstimate) {
  EXPECT_EQ(estimate_tokens(""), 1);
  EXPECT_EQ(estimate_tokens("one"), 2);  // 1.3 -> 2
  EXPECT_EQ(estimate_tokens("a b c d e f g h i j"), 13);
  EXPECT_EQ(estimate_tokens("  spaced\tout\nwords "), 4);  // 3.9 -> 4
  // No-break and other Unicode spaces separate words too.
  EXPECT_EQ(estimate_tokens("one\u00a0two\u2003three\u3000"), 4);
}

}  // namespace
}  // namespace mnemix
