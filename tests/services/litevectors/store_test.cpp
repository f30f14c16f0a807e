// Opening, metadata, the model guard, vector writes and reads on a real file with sqlite-vec loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "fixture.hpp"

namespace mnemix::testing {
namespace {

class LitevectorsOpening : public VectorStoreTest {};

TEST_F(LitevectorsOpening, FreshFileGetsMetadataAndBothTablesOfDefaultWidth) {
  add_memory({.id = "m1"});
  add_memory({.id = "m2", .is_archived = true});
  // The status is read before any vector is written, and both memory rows, archived or not, count
  // toward memoryCount.
  auto status = store().embedding_index_status();
  EXPECT_EQ(
      dump_json(status),
      R"({"modelId": null, "dimensions": 768, "vectorCount": 0, "memoryCount": 2, "canRollback": false, )"
      R"("rollbackModelId": null})");
  EXPECT_TRUE(table_exists("vec_meta"));
  EXPECT_TRUE(table_exists("vec_memories"));
  EXPECT_TRUE(table_exists("vec_cache"));
  // Opening creates vec_meta but writes no rows into it.
  EXPECT_EQ(scalar("SELECT count(*) FROM vec_meta"), 0);
  // The tables are declared 768 wide: a vector of another width is refused by sqlite-vec.
  EXPECT_THROW(upsert("m1", axis(0, 8)), sql::SqliteError);
  EXPECT_NO_THROW(upsert("m1", axis(0, 768)));
}

TEST_F(LitevectorsOpening, ConnectionUsesWalAndWaitsForOtherWriters) {
  {
    // On a file of its own, so that the memory store's connection has not switched it to WAL already.
    auto alone = std::make_shared<MnemixEngineSettings>(*settings_);
    alone->sqlite_db_path = dir_.file("alone.db");
    SqliteVectorStore solo(alone);
    solo.connect();
    // A plain connection reads the journal mode back; SQLite keeps WAL in the file itself, so it
    // is visible from outside the store.
    sql::Database look(alone->sqlite_db_path.string());
    auto st = look.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text(0), "wal");
  }
  set_meta("embedding_dimensions", "8");
  store().connect();

  // Another connection holds the write lock for a moment; the store's write waits for it instead of failing.
  other_->exec("BEGIN IMMEDIATE");
  std::exception_ptr failure;
  std::thread writer([&] {
    try {
      upsert("m1", axis(0));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // The pause lets the writer reach the lock and wait on it; a connection with no busy timeout
  // would report busy at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  try {
    other_->exec("COMMIT");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  writer.join();
  // The write went through after the commit instead of reporting busy.
  EXPECT_FALSE(failure);
  EXPECT_TRUE(store().get_memory_embedding("m1").has_value());
}

TEST_F(LitevectorsOpening, ATableOfAnotherWidthThanTheRecordedOneIsNotCopiedToMemory) {
  // Vectors stored at width 8; then the recorded width says 4 while the table stays as it was created.
  set_meta("embedding_dimensions", "8");
  const std::vector<Embedding> stored = {axis(0), axis(3), Embedding{0.5, -0.25, 1, 0, 0, 0, 0, 2}};
  for (size_t i = 0; i < stored.size(); ++i) {
    add_memory({.id = "m" + std::to_string(i)});
    upsert("m" + std::to_string(i), stored[i]);
  }
  set_meta("embedding_dimensions", "4");
  LogCapture logs;
  // Logs are captured while reopening, where the mismatch between the table's width and the
  // recorded width is reported.
  SqliteVectorStore& again = reopen();
  // Searches and reads go to the table: every vector comes back as it is stored, none at the wrong stride.
  auto hits = again.search_memory_embeddings({.vector = axis(3), .limit = 3, .query_filter = std::nullopt});
  ASSERT_FALSE(hits.empty());
  // axis(3) equals m1's vector exactly, so m1 ranks first even though the recorded width is 4.
  EXPECT_EQ(hits[0].id, "m1");
  auto read = again.get_memory_embeddings({"m0", "m1", "m2"});
  // Each vector read back is eight wide and equal to what was stored, which could not happen if
  // the reads split them in fours.
  for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(read[i], stored[i]) << i;
  bool named = false;
  // The log must name both the table's width and the recorded one.
  for (const auto& line : logs.lines())
    named = named || (line.message.find("width 8") != std::string::npos &&
                      line.message.find("recorded width is 4") != std::string::npos);
  EXPECT_TRUE(named);
}

TEST_F(LitevectorsOpening, MissingSqliteVecIsReportedAndNothingOpens) {
  // The extension path points at a file that does not exist.
  settings_->sqlite_vec_path = dir_.file("nowhere/vec0.so").string();
  try {
    store().connect();
    FAIL() << "opened without sqlite-vec";
  } catch (const std::runtime_error& e) {
    // rfind at position 0 checks only that the message begins with this text, so detail may
    // follow.
    EXPECT_EQ(
        std::string(e.what()).rfind("sqlite-vec is not installed; embedded vector store unavailable.", 0),
        0u);
  }
  EXPECT_FALSE(store().is_open());
  // A failed opening leaves no metadata table behind.
  EXPECT_FALSE(table_exists("vec_meta"));
}

TEST_F(LitevectorsOpening, MetadataNamesTablesAndWidth) {
  // The table names and width stored in vec_meta are used as given, and the tables are created
  // under those names.
  set_meta("memory_table", "vec_memories_next");
  set_meta("cache_table", "vec_cache_next");
  set_meta("embedding_dimensions", "1024");
  auto status = store().embedding_index_status();
  EXPECT_EQ(status["dimensions"], 1024);
  EXPECT_EQ(store().memory_table(), "vec_memories_next");
  EXPECT_EQ(store().cache_table(), "vec_cache_next");
  EXPECT_TRUE(table_exists("vec_memories_next"));
  EXPECT_TRUE(table_exists("vec_cache_next"));
  EXPECT_FALSE(table_exists("vec_memories"));
  upsert("m1", axis(3, 1024));
  EXPECT_EQ(scalar("SELECT count(*) FROM vec_memories_next"), 1);
}

TEST_F(LitevectorsOpening, EmptyMetadataValuesFallBackToDefaults) {
  set_meta("memory_table", "");
  set_meta("cache_table", "");
  set_meta("embedding_dimensions", "");
  store().connect();
  EXPECT_EQ(store().memory_table(), "vec_memories");
  EXPECT_EQ(store().cache_table(), "vec_cache");
  // Empty values count as absent, so the default names and width 768 are used.
  EXPECT_EQ(store().embedding_dimensions(), 768);
}

TEST_F(LitevectorsOpening, BadMetadataFailsTheOpeningAndLeavesItClosed) {
  for (std::string name :
       {"Vec_memories", "vec-memories", "___", "vec memories", "vec;drop table memories"}) {
    set_meta("memory_table", name);
    try {
      reopen().connect();
      ADD_FAILURE() << "opened with " << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid embedding index table name in database metadata");
    }
    EXPECT_FALSE(store().is_open());
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM memories"), 0);  // the semicolon never reached SQL
  set_meta("memory_table", "vec_memories");
  // A width that is not a number fails the opening in the same way.
  set_meta("embedding_dimensions", "wide");
  EXPECT_THROW(reopen().connect(), std::invalid_argument);
  EXPECT_FALSE(store().is_open());
}

TEST_F(LitevectorsOpening, CloseIsRepeatableAndTheNextOperationReopens) {
  // Closing a store that was never opened is allowed.
  store().close();
  EXPECT_FALSE(store().is_open());
  set_meta("embedding_dimensions", "8");
  upsert("m1", axis(0));
  store().close();
  store().close();
  set_meta("embedding_dimensions", "16");  // read again at the next opening
  // count_vectors reopens the store on its own, and the width is read afresh, so 16 replaces 8.
  EXPECT_EQ(store().count_vectors(), 1);
  EXPECT_TRUE(store().is_open());
  EXPECT_EQ(store().embedding_dimensions(), 16);
}

TEST_F(LitevectorsOpening, StatusNeedsTheMemoryStoresTables) {
  other_->exec("DROP TABLE memories");
  // The status counts rows in the memory store's table, so once that table is gone the SQLite
  // error reaches the caller.
  EXPECT_THROW(store().embedding_index_status(), sql::SqliteError);
}

// ---- the recorded model and the guard

class LitevectorsModelGuard : public VectorStoreTest {
 protected:
  void SetUp() override { set_meta("embedding_dimensions", "8"); }
  // Marks the model as set explicitly, which makes the opening compare it with the recorded one.
  void configure(const std::string& model) {
    settings_->embed_model_explicit = true;
    settings_->embed_model = model;
  }
};

TEST_F(LitevectorsModelGuard, ConfiguredModelIsRecordedOnFirstOpening) {
  configure("nomic-embed-text");
  store().connect();
  // With no model recorded yet, the configured one is written on the first opening, and writes are
  // allowed afterwards.
  EXPECT_EQ(store().recorded_embed_model(), "nomic-embed-text");
  EXPECT_FALSE(store().pending_model_refusal());
  upsert("m1", axis(0));
}

TEST_F(LitevectorsModelGuard, OpeningRefusesAConfiguredModelOfAnotherIdentity) {
  set_meta("embed_model", "nomic-embed-text");
  configure("bge-m3");
  store().connect();  // never raises itself
  const std::string refusal = configured_model_refusal("nomic-embed-text", "bge-m3");
  // The refusal is kept, not thrown; it is raised by the next write or search.
  EXPECT_EQ(store().pending_model_refusal(), refusal);
  EXPECT_EQ(store().recorded_embed_model(), "nomic-embed-text");  // never replaced by the opening
  try {
    upsert("m1", axis(0));
    FAIL();
  } catch (const EmbedModelMismatch& e) {
    EXPECT_EQ(e.what(), refusal);
  }
  EXPECT_THROW(
      store().search_memory_embeddings({.vector = axis(0), .limit = 5, .query_filter = std::nullopt}),
      EmbedModelMismatch);
  // A report of the recorded model clears it; one of the configured model replaces it.
  store().observe_embed_model("nomic-embed-text");
  EXPECT_FALSE(store().pending_model_refusal());
  try {
    // A report of another model throws at once and leaves its own observed text pending in place
    // of the configured one.
    store().observe_embed_model("bge-m3");
    FAIL();
  } catch (const EmbedModelMismatch& e) {
    EXPECT_EQ(e.what(), observed_model_refusal("nomic-embed-text", "bge-m3"));
  }
  EXPECT_EQ(store().pending_model_refusal(), observed_model_refusal("nomic-embed-text", "bge-m3"));
}

TEST_F(LitevectorsModelGuard, OpeningAcceptsTheSameIdentityAMigratedIndexOrNoExplicitModel) {
  // The prefix and case differ but the identity is the same, so there is no refusal.
  set_meta("embed_model", "Ollama-Nomic-Embed-Text");
  configure("nomic-embed-text");
  store().connect();
  EXPECT_FALSE(store().pending_model_refusal());

  configure("bge-m3");
  set_meta("previous_memory_table", "");  // present, even empty: the index was migrated
  reopen().connect();
  EXPECT_FALSE(store().pending_model_refusal());

  // With no migration marker and no explicit model, nothing is compared, and the recorded model
  // keeps its raw spelling.
  other_->exec("DELETE FROM vec_meta WHERE key = 'previous_memory_table'");
  settings_->embed_model_explicit = false;
  reopen().connect();
  EXPECT_FALSE(store().pending_model_refusal());
  EXPECT_EQ(store().recorded_embed_model(), "Ollama-Nomic-Embed-Text");
}

TEST_F(LitevectorsModelGuard, ReportsOfTheRecordedModelDoNotWrite) {
  // The first report records the model while no other connection holds the lock.
  store().observe_embed_model("nomic-embed-text");
  // Another connection holds the write lock: a report that wrote would wait for it and then fail.
  other_->exec("BEGIN IMMEDIATE");
  // Reports of the same identity, raw or prefixed, return without waiting on the held lock.
  store().observe_embed_model("nomic-embed-text");
  store().observe_embed_model("ollama-nomic-embed-text");
  // A mismatching report throws at once instead of waiting for the lock.
  EXPECT_THROW(store().observe_embed_model("bge-m3"), EmbedModelMismatch);
  other_->exec("COMMIT");
  // The recorded id stays as first written; the prefixed report did not replace it.
  EXPECT_EQ(store().recorded_embed_model(), "nomic-embed-text");
}

TEST_F(LitevectorsModelGuard, ReportsRecordTheFirstModelAndRefuseAnotherUntilItReturns) {
  store().observe_embed_model("nomic-embed-text");
  EXPECT_EQ(store().recorded_embed_model(), "nomic-embed-text");
  store().observe_embed_model("ollama-nomic-embed-text");
  EXPECT_FALSE(store().pending_model_refusal());
  upsert("m1", axis(0));

  EXPECT_THROW(store().observe_embed_model("bge-m3"), EmbedModelMismatch);
  const std::string refusal = observed_model_refusal("nomic-embed-text", "bge-m3");
  // Runs the call and requires exactly the pending observed refusal.
  auto expect_refused = [&](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "not refused";
    } catch (const EmbedModelMismatch& e) {
      EXPECT_EQ(e.what(), refusal);
    }
  };
  expect_refused([&] { upsert("m1", axis(1)); });
  expect_refused([&] { store().upsert_cache_embedding({.entry_id = "c1", .vector = axis(1)}); });
  expect_refused([&] { store().search_memory_embeddings({.vector = axis(0), .limit = 3}); });
  expect_refused([&] {
    store().search_cache(
        {.vector = axis(0), .threshold = 0.5, .model = "m", .context_depth = 1, .now = now_utc()});
  });
  // Reads, deletes, counts and neighbours go on.
  EXPECT_EQ(store().get_memory_embedding("m1"), axis(0));  // the earlier vector is still in place
  EXPECT_EQ(store().count_vectors(), 1);
  // Neighbour search still runs while refused; m1 is the only vector, so there are no neighbours.
  EXPECT_TRUE(store().find_similar({.memory_id = "m1", .limit = 8, .threshold = 0.8}).empty());
  EXPECT_NO_THROW(store().embedding_index_status());

  // A report of the same identity in other case clears the refusal, and the recorded spelling
  // stays the first one.
  store().observe_embed_model("Nomic-Embed-Text");
  EXPECT_FALSE(store().pending_model_refusal());
  EXPECT_NO_THROW(upsert("m1", axis(1)));
  EXPECT_EQ(store().recorded_embed_model(), "nomic-embed-text");
}

// ---- writes, reads and deletes

class LitevectorsWrites : public VectorStoreTest {
 protected:
  void SetUp() override { set_meta("embedding_dimensions", "8"); }
};

TEST_F(LitevectorsWrites, UpsertReplacesAndReadsBackFloat32Values) {
  Embedding v = {0.1, 0.2, 0, 0, 0, 0, 0, 0};
  upsert("m1", v);
  upsert("m1", axis(2));
  // A third write, this time with a payload, still leaves a single row for m1.
  store().upsert_memory_embedding(
      {.memory_id = "m1", .vector = axis(2), .payload = {{"memory_type", "fact"}}});
  EXPECT_EQ(store().count_vectors(), 1);
  EXPECT_EQ(store().get_memory_embedding("m1"), axis(2));
  upsert("m2", v);
  auto back = store().get_memory_embedding("m2");
  ASSERT_TRUE(back);
  // The vector is stored as float32 and read back widened to double, so 0.1 returns as the nearest
  // float32 value.
  EXPECT_EQ((*back)[0], 0.10000000149011612);
  EXPECT_EQ((*back)[1], 0.20000000298023224);
  // An unknown id gives an empty optional rather than raising.
  EXPECT_FALSE(store().get_memory_embedding("never"));
}

TEST_F(LitevectorsWrites, FailedInsertRollsBackItsDeleteAndReleasesTheFile) {
  upsert("m1", axis(0));
  EXPECT_THROW(upsert("m1", Embedding(7, 0.5)), sql::SqliteError);  // wrong width, refused after the delete
  // A value beyond the float32 range is refused with invalid_argument.
  EXPECT_THROW(upsert("m1", Embedding(8, 1e39)), std::invalid_argument);
  // After both failures the earlier vector is still in place, so the delete made by the failed
  // write was rolled back.
  EXPECT_EQ(store().get_memory_embedding("m1"), axis(0));
  // No transaction is left open on the shared file: another connection writes at once, and a later commit on
  // the store's connection does not make the failed delete permanent.
  sql::Database impatient(settings_->sqlite_db_path.string());
  // With a zero busy timeout, any lock left behind would make BEGIN IMMEDIATE fail at once.
  impatient.set_busy_timeout(std::chrono::milliseconds(0));
  EXPECT_NO_THROW(impatient.exec("BEGIN IMMEDIATE; COMMIT"));
  upsert("m2", axis(1));
  EXPECT_EQ(scalar("SELECT count(*) FROM vec_memories"), 2);
}

TEST_F(LitevectorsWrites, BatchUpsertWritesAllOrNothing) {
  // The width reported is the 8 recorded in SetUp.
  EXPECT_EQ(store().memory_embedding_width(), 8);
  upsert("m1", axis(0));
  store().upsert_memory_embeddings(
      {{.memory_id = "m1", .vector = axis(3)}, {.memory_id = "m2", .vector = axis(4)}});
  EXPECT_EQ(store().get_memory_embedding("m1"), axis(3));
  EXPECT_EQ(store().get_memory_embedding("m2"), axis(4));
  // A vector of another width in the middle of a batch: the writes before it are rolled back with it.
  EXPECT_THROW(store().upsert_memory_embeddings({{.memory_id = "m1", .vector = axis(5)},
                                                 {.memory_id = "m3", .vector = axis(1)},
                                                 {.memory_id = "m4", .vector = Embedding(7, 0.5)}}),
               sql::SqliteError);
  // m1 keeps axis(3), m3 never appears and the count stays at 2, so the whole batch was undone.
  EXPECT_EQ(store().get_memory_embedding("m1"), axis(3));
  EXPECT_FALSE(store().get_memory_embedding("m3"));
  EXPECT_EQ(store().count_vectors(), 2);
  // No transaction is left open after the failed batch.
  sql::Database impatient(settings_->sqlite_db_path.string());
  impatient.set_busy_timeout(std::chrono::milliseconds(0));
  EXPECT_NO_THROW(impatient.exec("BEGIN IMMEDIATE; COMMIT"));
}

TEST_F(LitevectorsWrites, CacheVectorsLiveInTheirOwnTable) {
  store().upsert_cache_embedding({.entry_id = "c1", .vector = axis(0), .payload = {{"model", "x"}}});
  // A second write of c1 without a payload replaces the first, so one row remains.
  store().upsert_cache_embedding({.entry_id = "c1", .vector = axis(1)});
  EXPECT_EQ(scalar("SELECT count(*) FROM vec_cache"), 1);
  EXPECT_EQ(store().count_vectors(), 0);
}

TEST_F(LitevectorsWrites, DeleteTouchesOnlyTheActiveMemoryTable) {
  EXPECT_NO_THROW(store().delete_memory_embeddings({}));
  EXPECT_FALSE(store().is_open());  // an empty list does not open the store
  upsert("m1", axis(0));
  upsert("m2", axis(1));
  store().upsert_cache_embedding({.entry_id = "m1", .vector = axis(0)});
  // A missing id in the list is ignored, and the cache vector that shares the id m1 stays.
  store().delete_memory_embeddings({"m1", "ghost"});
  EXPECT_FALSE(store().get_memory_embedding("m1"));
  EXPECT_TRUE(store().get_memory_embedding("m2"));
  EXPECT_EQ(scalar("SELECT count(*) FROM vec_cache"), 1);
  store().close();
  // The count is read from another connection after closing, so the delete was committed and not
  // left in an open transaction.
  EXPECT_EQ(scalar("SELECT count(*) FROM vec_memories"), 1);  // committed
}

TEST_F(LitevectorsWrites, ArchiveHooksDoNothingAndNeverOpen) {
  // Both hooks return without opening the store.
  store().mark_memory_archived("anything");
  store().mark_memory_restored("anything");
  EXPECT_FALSE(store().is_open());
}

TEST_F(LitevectorsWrites, ConcurrentWritesOfOneIdLeaveOneRow) {
  store();  // made before the threads share it
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Eight threads each write the same id twenty times with different vectors.
      for (int i = 0; i < 20; ++i) upsert("same", axis((t + i) % 8));
    });
  for (auto& t : threads) t.join();
  // The delete and insert of concurrent upserts never interleave into a duplicate, so one row
  // remains.
  EXPECT_EQ(scalar("SELECT count(*) FROM vec_memories WHERE id = 'same'"), 1);
}

}  // namespace
}  // namespace mnemix::testing
