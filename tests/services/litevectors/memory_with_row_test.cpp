// A new memory's vector stored with its row (and the archive of the memory it replaces) in one
// transaction: all land, in the table and in the copy, or none does, and the file is free again after a
// refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "contracts/memory_write.hpp"
#include "fixture.hpp"

namespace mnemix::testing {
namespace {

class LitevectorsVectorWithRow : public VectorStoreTest {
 protected:
  void SetUp() override { set_meta("embedding_dimensions", "8"); }

  static StoredMemoryRecord record(const std::string& id, const std::string& content) {
    StoredMemoryRecord r;
    r.id = id;
    r.content = content;
    r.content_hash = sha256_hex(content);
    r.memory_type = "fact";
    r.source_agent = "claude-code";
    r.project_id = "00000000-0000-4000-a000-000000000001";
    r.embedding_id = id;
    r.created_at = r.updated_at = "2025-01-15T12:00:00.000000";
    return r;
  }
  std::optional<std::vector<std::string>> write(const std::string& id, const std::string& content,
                                                const Embedding& vector,
                                                std::vector<std::string> replaced = {},
                                                MemoryWriteStore* rows = nullptr) {
    const StoredMemoryRecord r = record(id, content);
    return store().upsert_memory_with_row({.vector = {.memory_id = id, .vector = vector},
                                           .record = &r,
                                           .replaced_ids = std::move(replaced),
                                           .archived_at = "2025-01-16T00:00:00Z"},
                                          rows ? *rows : *memories_);
  }
  bool has_row(const std::string& id) {
    return scalar("SELECT count(*) FROM memories WHERE id = '" + id + "'") == 1;
  }
  bool has_vector(const std::string& id) {
    return scalar("SELECT count(*) FROM vec_memories WHERE id = '" + id + "'") == 1;
  }
  bool archived(const std::string& id) {
    return scalar("SELECT is_archived FROM memories WHERE id = '" + id + "'") == 1;
  }
};

TEST_F(LitevectorsVectorWithRow, AllLandAndTheCopyAndTheTableFindTheMemory) {
  ASSERT_TRUE(store().wait_for_memory_copy());
  using Ids = std::vector<std::string>;
  EXPECT_EQ(write("m1", "the first memory", axis(0)), Ids{});
  EXPECT_EQ(write("m2", "the second memory, replacing the first", axis(1), {"m1"}), Ids{"m1"});
  EXPECT_EQ(write("m3", "a third, replacing none that exists", axis(2), {"ghost"}), Ids{});
  EXPECT_TRUE(has_row("m1") && has_vector("m1") && has_row("m2") && has_vector("m2") && has_vector("m3"));
  EXPECT_TRUE(archived("m1"));
  EXPECT_FALSE(archived("m2"));
  // The copy took the writes in, as sqlite-vec holds them; so do the memory store's own reads.
  for (int a : {0, 1, 2}) {
    const MemorySearchOptions search{.vector = axis(a), .limit = 1};
    EXPECT_EQ(ids_of(store().search_memory_embeddings(search)),
              ids_of(reference().search_memory_embeddings(search)));
  }
  EXPECT_EQ(store().get_memory_embedding("m2"), axis(1));
  EXPECT_EQ(memories_->get_memories_by_ids({"m1", "m2"}).size(), 2u);
  // The memory store's own writes go on as before on its connection, which now holds sqlite-vec too.
  add_memory({.id = "plain"});
  EXPECT_TRUE(memories_->restore_memory("m1", "2025-01-17T00:00:00Z"));
  // A new start reads back what the copy's files hold, and they hold the writes.
  EXPECT_EQ(ids_of(reopen().search_memory_embeddings({.vector = axis(1), .limit = 1})),
            std::vector<std::string>{"m2"});
}

// Whatever part is refused, neither the row nor the vector is written, the replaced memory stays as it was,
// the copy does not hold the vector, and no transaction is left holding the file.
TEST_F(LitevectorsVectorWithRow, ARefusedRowOrVectorLeavesNothing) {
  ASSERT_TRUE(store().wait_for_memory_copy());
  write("held", "a text stored already", axis(2));
  enum class Refusal { none, row, vector };
  struct Case {
    const char* name;
    std::function<void()> write;
    Refusal expected;
  };
  const Case cases[] = {
      {"a row whose text is stored already", [&] { write("x1", "a text stored already", axis(3), {"held"}); },
       Refusal::row},
      {"a row whose id is taken", [&] { write("held", "another text", axis(3)); }, Refusal::row},
      {"a vector of another width", [&] { write("x2", "a text of its own", Embedding(7, 0.5), {"held"}); },
       Refusal::vector},
      {"a value beyond a 32-bit float", [&] { write("x3", "a text of its own", Embedding(8, 1e39)); },
       Refusal::vector},
  };
  for (const auto& c : cases) {
    Refusal got = Refusal::none;
    try {
      c.write();
    } catch (const VectorWriteRefused&) {
      got = Refusal::vector;
    } catch (const sql::SqliteError&) {
      got = Refusal::row;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  for (const char* id : {"x1", "x2", "x3"}) {
    EXPECT_FALSE(has_row(id)) << id;
    EXPECT_FALSE(has_vector(id)) << id;
    EXPECT_FALSE(store().has_memory_embedding(id)) << id;
  }
  EXPECT_FALSE(archived("held"));
  EXPECT_EQ(store().get_memory_embedding("held"), axis(2));
  EXPECT_EQ(ids_of(store().search_memory_embeddings({.vector = axis(3), .limit = 1})),
            std::vector<std::string>{"held"});
  sql::Database impatient(settings_->sqlite_db_path.string());
  impatient.set_busy_timeout(std::chrono::milliseconds(0));
  EXPECT_NO_THROW(impatient.exec("BEGIN IMMEDIATE; COMMIT"));

  // While another embedding model is refused, the vector is refused with the refusal as its cause.
  store().observe_embed_model("nomic-embed-text");
  EXPECT_THROW(store().observe_embed_model("bge-m3"), EmbedModelMismatch);
  try {
    write("x4", "a text of its own", axis(4));
    ADD_FAILURE() << "not refused";
  } catch (const VectorWriteRefused& e) {
    EXPECT_THROW(std::rethrow_exception(e.cause()), EmbedModelMismatch);
  }
  EXPECT_FALSE(has_row("x4"));

  // A memory store of another database: nothing is done, and the caller stores the two apart.
  SqliteMemoryStore elsewhere([&] {
    auto s = std::make_shared<MnemixEngineSettings>(*settings_);
    s->sqlite_db_path = dir_.file("other.db");
    return s;
  }());
  EXPECT_EQ(write("x5", "a text of its own", axis(5), {}, &elsewhere), std::nullopt);
  EXPECT_FALSE(has_vector("x5"));
}

// The write road takes the one transaction: a row refused for a text stored meanwhile answers that memory and
// leaves no vector, and a fault before the commit leaves nothing.
TEST_F(LitevectorsVectorWithRow, TheWriteRoadStoresBothInOneTransaction) {
  bool fail_inside = false;
  MemoryWriteRoad road(*memories_, store(), {.between_vector_and_row = [&] {
    if (fail_inside) throw std::runtime_error("cut off");
  }});
  const auto first = road.store(record("w1", "one text"), axis(0));
  EXPECT_TRUE(first.stored() && first.vector_stored);
  const auto second = road.store(record("w2", "one text"), axis(1));
  ASSERT_FALSE(second.stored());
  EXPECT_EQ(second.memory_id, "w1");
  EXPECT_FALSE(has_vector("w2"));
  const auto replacing = road.store(record("w3", "another text"), axis(2),
                                    ReplacedMemories{.ids = {"w1"}, .archived_at = "2025-01-16T00:00:00Z"});
  EXPECT_EQ(replacing.archived, std::vector<std::string>{"w1"});
  EXPECT_TRUE(archived("w1"));
  fail_inside = true;
  EXPECT_THROW(road.store(record("w4", "a third text"), axis(3),
                          ReplacedMemories{.ids = {"w3"}, .archived_at = "2025-01-17T00:00:00Z"}),
               std::runtime_error);
  EXPECT_FALSE(has_row("w4") || has_vector("w4") || archived("w3"));
  EXPECT_FALSE(store().has_memory_embedding("w4"));
}

// A write made while the copy loads is kept for it and replayed, as every other write is.
TEST_F(LitevectorsVectorWithRow, AWriteWhileTheCopyLoadsIsInTheCopy) {
  for (int i = 0; i < 20; ++i)
    write("m" + std::to_string(i), "memory " + std::to_string(i), fixed_embedding(std::to_string(i)));
  bool wrote = false;
  reopen().set_copy_load_hook_for_testing([&] {
    if (wrote) return;
    wrote = true;
    write("late", "written while the copy loads", axis(5));
  });
  ASSERT_TRUE(store().wait_for_memory_copy());
  EXPECT_TRUE(wrote);
  EXPECT_EQ(ids_of(store().search_memory_embeddings({.vector = axis(5), .limit = 1})),
            std::vector<std::string>{"late"});
}

}  // namespace
}  // namespace mnemix::testing
