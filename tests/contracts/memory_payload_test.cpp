// The one payload every vector store keeps beside a memory's vector: its keys in order, `is_archived` as the
// caller gives it whatever the record says.
#include "contracts/memory_payload.hpp"

#include <gtest/gtest.h>

#include "support/numbered_records.hpp"

namespace mnemix {
namespace {

using testing::id;
using testing::memory;

TEST(MemoryVectorPayload, KeysInOrderWithIsArchivedAsGiven) {
  StoredMemoryRecord r = memory(2);
  r.supersedes = id(3);
  r.tags = {"build", "ninja"};
  r.is_archived = true;
  EXPECT_EQ(dump_json_compact(memory_vector_payload(r, false), false),
            "{\"memory_type\":\"fact\",\"project_id\":\"11111111-1111-4111-8111-111111111111\","
            "\"source_agent\":\"claude\",\"importance\":0.5,\"created_at\":\"2026-01-01T00:00:00Z\","
            "\"is_archived\":false,\"supersedes\":\"00000000-0000-4000-8000-000000000003\","
            "\"tags\":[\"build\",\"ninja\"]}");
  r.is_archived = false;
  EXPECT_EQ(memory_vector_payload(r, true)["is_archived"], true);
}

TEST(MemoryVectorPayload, NoSupersededMemoryIsNull) {
  Json p = memory_vector_payload(memory(2), false);
  EXPECT_TRUE(p["supersedes"].is_null());
  EXPECT_EQ(p["tags"], Json::array());
}

}  // namespace
}  // namespace mnemix
