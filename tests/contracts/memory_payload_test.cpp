// The one payload every vector store keeps beside a memory's vector: its keys in order, `is_archived` as the
// caller gives it whatever the record says.
#include <gtest/gtest.h>

#include "contracts/memory_payload.hpp"

namespace mnemix {
namespace {

StoredMemoryRecord sample() {
  StoredMemoryRecord r;
  r.id = "22222222-2222-4222-8222-222222222222";
  r.content = "the build needs ninja";
  r.memory_type = "fact";
  r.project_id = "11111111-1111-4111-8111-111111111111";
  r.source_agent = "claude";
  r.importance = 0.75;
  r.created_at = "2026-01-01T00:00:00";
  r.supersedes = "33333333-3333-4333-8333-333333333333";
  r.tags = {"build", "ninja"};
  return r;
}

TEST(MemoryVectorPayload, KeysInOrderWithIsArchivedAsGiven) {
  StoredMemoryRecord r = sample();
  r.is_archived = true;
  EXPECT_EQ(dump_json_compact(memory_vector_payload(r, false), false),
            "{\"memory_type\":\"fact\",\"project_id\":\"11111111-1111-4111-8111-111111111111\","
            "\"source_agent\":\"claude\",\"importance\":0.75,\"created_at\":\"2026-01-01T00:00:00\","
            "\"is_archived\":false,\"supersedes\":\"33333333-3333-4333-8333-333333333333\","
            "\"tags\":[\"build\",\"ninja\"]}");
  r.is_archived = false;
  EXPECT_EQ(memory_vector_payload(r, true)["is_archived"], true);
}

TEST(MemoryVectorPayload, NoSupersededMemoryIsNull) {
  StoredMemoryRecord r = sample();
  r.supersedes.reset();
  r.tags.clear();
  Json p = memory_vector_payload(r, false);
  EXPECT_TRUE(p["supersedes"].is_null());
  EXPECT_EQ(p["tags"], Json::array());
}

}  // namespace
}  // namespace mnemix
