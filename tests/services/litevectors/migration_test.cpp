// Moving the index to another embedding model and back, end to end on a real file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "common/errors.hpp"
#include "fixture.hpp"
#include "support/scoped_env.hpp"

namespace mnemix::testing {
namespace {

namespace fs = std::filesystem;

// Each test starts from an index whose metadata says width 8, so the model-a vectors that populate
// writes fit it; the tests drive migrate_embedding_index and rollback_embedding_migration and then
// read back the metadata keys, tables, backups and search results those leave.
class LitevectorsMigration : public VectorStoreTest {
 protected:
  // Width 8 is the old index's width in these tests: after a migration
  // previous_embedding_dimensions reads "8", and a rollback that re-embeds is checked against it.
  void SetUp() override { set_meta("embedding_dimensions", "8"); }

  // An embed function of a model with a fixed width that counts its calls.
  EmbedFn model(const std::string& name, int width) {
    // Capturing this lets every function built here add to the one embed_calls counter; name and
    // width are captured by value, so the function stays usable after model() returns.
    return [this, name, width](const std::string& text) {
      ++embed_calls;
      // The tests rely on the same text, model and width giving the same vector, so embedding
      // "content of mem-0042" under model-b as a query finds mem-0042.
      return fixed_embedding(text, name, width);
    };
  }

  // `count` memories indexed under model-a at width 8, and one cache row with its vector.
  void populate(int count) {
    for (int i = 0; i < count; ++i) {
      char id[16];
      // The zero padding keeps ids in the order of i, e.g. i = 42 gives "mem-0042", which is why
      // the stored signature starts with mem-0000.
      std::snprintf(id, sizeof id, "mem-%04d", i);
      // Memories 0, 7, 14 and so on are archived, yet memoryCount and vectorCount still report
      // every memory, so archived memories are re-embedded too.
      add_memory({.id = id, .content = std::string("content of ") + id, .is_archived = i % 7 == 0});
      upsert(id, fixed_embedding(std::string("content of ") + id, "model-a", 8));
    }
    // This single cache row with its vector lets a test tell a cleared cache (0 rows after a
    // switch) from one left alone (1 row after a refusal).
    add_cache_row("cache-1", "m", 1, "2030-01-01T00:00:00.000000");
    store().upsert_cache_embedding({.entry_id = "cache-1", .vector = axis(0)});
    // Recording model-a is what makes a later observe_embed_model("model-b") throw
    // EmbedModelMismatch until a migration switches the index.
    store().observe_embed_model("model-a");
  }

  // The message is compared exactly, and a call that returns instead of throwing fails the test.
  template <typename Fn>
  void expect_error(Fn&& fn, const std::string& message) {
    try {
      fn();
      ADD_FAILURE() << "no error; expected: " << message;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), message);
    }
  }

  // vec0 tables other than the base pair: staged or kept ones.
  int64_t staged_tables() {
    // A finished migration adds its own new pair of vec0 tables, so this count is 0 on a clean
    // refusal and 2 when both staged tables stay behind.
    return scalar(
        "SELECT count(*) FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL TABLE%' "
        "AND name NOT IN ('vec_memories', 'vec_cache')");
  }
  fs::path backups() { return dir_.path() / "backups"; }
  // With no query filter, every stored vector, archived or not, can be returned.
  std::vector<std::string> nearest(const Embedding& v, int64_t limit = 3) {
    return ids_of(
        store().search_memory_embeddings({.vector = v, .limit = limit, .query_filter = std::nullopt}));
  }

  // Tests reset this counter to zero before a step whose embedding calls they count.
  int embed_calls = 0;
};

TEST_F(LitevectorsMigration, BlankModelIdIsRefusedBeforeAnythingHappens) {
  // The id is all whitespace, so it counts as blank; the checks below show the refusal happens
  // before the store opens or a backups folder is made.
  expect_error([&] { store().migrate_embedding_index({.model_id = " \t", .embed = model("b", 8)}); },
               "target embedding model id is required");
  EXPECT_FALSE(store().is_open());
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(LitevectorsMigration, EndToEndReembedsSwitchesAndKeepsTheOldIndex) {
  // 250 memories make two full batches of 100 plus a last batch of 50.
  populate(250);
  EXPECT_THROW(store().observe_embed_model("model-b"), EmbedModelMismatch);  // refusal pending before
  // What another connection sees of the staged table while each memory is embedded: the batches of 100
  // committed so far (none before the first memory, whose vector fixes the width of the new tables).
  std::vector<int64_t> committed;
  // For each embedding it reads the staged memory table through a second connection, so it sees
  // only committed rows.
  EmbedFn counting = [&](const std::string& text) {
    // The name is "vec_memories_" (13 characters) plus 32 hex digits, giving length 45; the ESCAPE
    // is needed because a bare "_" in LIKE matches any character.
    auto st = other_->prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'vec\\_memories\\_%' ESCAPE '\\' "
        "AND length(name) = 45");
    // -1 marks a call made before any staged table is visible.
    committed.push_back(st.step() ? scalar("SELECT count(*) FROM " + st.get_text(0)) : -1);
    return model("model-b", 12)(text);
  };
  auto result = store().migrate_embedding_index({.model_id = "model-b", .embed = counting});
  EXPECT_EQ(embed_calls, 250);
  ASSERT_EQ(committed.size(), 250u);
  // Traced: call 1 finds no table (-1); calls 2 and 100 see 0 rows, since the first batch is still
  // uncommitted; call 101 sees 100 and call 201 sees 200; call 250 still sees 200, because the
  // last 50 are committed after it.
  EXPECT_EQ((std::vector<int64_t>{committed[0], committed[1], committed[99], committed[100], committed[199],
                                  committed[200], committed[249]}),
            (std::vector<int64_t>{-1, 0, 0, 100, 100, 200, 200}));

  // The result, keys in order.
  std::vector<std::string> keys;
  // Walking the object checks the order of the keys, not only that they are there.
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"modelId", "dimensions", "vectorCount", "memoryCount", "backupPath"}));
  EXPECT_EQ(result["modelId"], "model-b");
  EXPECT_EQ(result["dimensions"], 12);
  EXPECT_EQ(result["vectorCount"], 250);
  EXPECT_EQ(result["memoryCount"], 250);

  // The copy taken before: owner-only, named by the UTC time and 8 hex digits, holding the old index.
  fs::path backup = result["backupPath"].get<std::string>();
  EXPECT_EQ(backup.parent_path(), backups());
  // The name has the form mnemix-embedding-YYYYMMDDTHHMMSSZ-xxxxxxxx.db.
  EXPECT_TRUE(std::regex_match(backup.filename().string(),
                               std::regex(R"(mnemix-embedding-\d{8}T\d{6}Z-[0-9a-f]{8}\.db)")));
  struct stat info {};
  ASSERT_EQ(::stat(backup.c_str(), &info), 0);
  // 0600 gives the owner read and write and gives others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  {
    sql::Database copy(backup.string(), false);
    // The copy holds all 250 memories and the cache row the switch later clears, so it shows the
    // state from before the migration.
    EXPECT_EQ(copy.query_int("SELECT count(*) FROM memories"), 250);
    EXPECT_EQ(copy.query_int("SELECT count(*) FROM semantic_cache"), 1);
  }

  // The switch: new tables named by the metadata, the old ones kept under previous_ keys.
  std::string new_memory = *meta("memory_table");
  // The new memory and cache tables share one 32-hex-digit suffix after their base names.
  std::string suffix = new_memory.substr(std::string("vec_memories_").size());
  EXPECT_TRUE(std::regex_match(suffix, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(meta("cache_table"), "vec_cache_" + suffix);
  EXPECT_EQ(meta("embed_model"), "model-b");
  EXPECT_EQ(meta("embedding_dimensions"), "12");
  EXPECT_EQ(meta("previous_memory_table"), "vec_memories");
  EXPECT_EQ(meta("previous_cache_table"), "vec_cache");
  EXPECT_EQ(meta("previous_embed_model"), "model-a");
  EXPECT_EQ(meta("previous_embedding_dimensions"), "8");
  // The signature has one [id, sha256 of content] pair for each memory, archived ones included, so
  // a rollback can tell whether the memories changed.
  auto signature = parse_json(*meta("previous_memory_signature"));
  ASSERT_EQ(signature.size(), 250u);
  EXPECT_EQ(signature[0], Json::array({"mem-0000", sha256_hex("content of mem-0000")}));
  // The first 13 characters show the stored text is compact JSON, with no space after the opening
  // brackets.
  EXPECT_EQ(meta("previous_memory_signature")->substr(0, 13), R"([["mem-0000",)");
  // The kept table still holds the old 250 vectors; the switch only moves the metadata to the new
  // table.
  EXPECT_EQ(scalar("SELECT count(*) FROM vec_memories"), 250);
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_cache"), 0);

  // The store serves the new index at once, refusal cleared.
  EXPECT_FALSE(store().pending_model_refusal());
  EXPECT_EQ(store().count_vectors(), 250);
  auto query = fixed_embedding("content of mem-0042", "model-b", 12);
  EXPECT_EQ(nearest(query, 1), std::vector<std::string>{"mem-0042"});
  EXPECT_EQ(store().get_memory_embedding("mem-0042")->size(), 12u);
  store().delete_memory_embeddings({"mem-0042"});
  // The delete went only to the active new table; the kept old table still has the row a rollback
  // would need.
  EXPECT_EQ(scalar("SELECT count(*) FROM vec_memories WHERE id = 'mem-0042'"), 1);  // kept table untouched

  // A new engine start configured with the new model works on the new tables without a refusal.
  settings_->embed_model_explicit = true;
  settings_->embed_model = "model-b";
  reopen().connect();
  EXPECT_EQ(store().memory_table(), new_memory);
  EXPECT_EQ(store().embedding_dimensions(), 12);
  EXPECT_FALSE(store().pending_model_refusal());
}

TEST_F(LitevectorsMigration, EmptyMemoryTableChoosesTheWidthWithoutEmbedding) {
  add_cache_row("c", "m", 1, "2030-01-01T00:00:00.000000");
  // No memory is embedded, so no vector fixes the width: it stays the current 8. The id is kept as
  // given, surrounding spaces included, even though the blank check trims them.
  auto result = store().migrate_embedding_index({.model_id = " model-b ", .embed = model("model-b", 8)});
  EXPECT_EQ(embed_calls, 0);
  EXPECT_EQ(result["modelId"], " model-b ");
  EXPECT_EQ(result["dimensions"], 8);
  EXPECT_EQ(result["vectorCount"], 0);
  EXPECT_EQ(result["memoryCount"], 0);
  EXPECT_EQ(meta("embed_model"), " model-b ");
  // The cache is cleared even when there is nothing to re-embed.
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_cache"), 0);

  // With no memories, expected_dimensions alone sets the new width.
  result = store().migrate_embedding_index(
      {.model_id = "model-c", .embed = model("model-c", 8), .expected_dimensions = 1024});
  EXPECT_EQ(result["dimensions"], 1024);
  const std::string model_c_table = *meta("memory_table");
  result = store().migrate_embedding_index(
      {.model_id = "model-d", .embed = model("model-d", 8), .expected_dimensions = 0});
  EXPECT_EQ(result["dimensions"], 1024);
  // Two migrations on: the previous keys name the last one, the first tables stay in the file unnamed.
  EXPECT_EQ(meta("previous_embed_model"), "model-c");
  EXPECT_EQ(meta("previous_memory_table"), model_c_table);
  EXPECT_TRUE(table_exists("vec_memories"));

  // Backups from earlier migrations are counted first, so the check below can show the refused run
  // still made its copy.
  size_t before = std::distance(fs::directory_iterator(backups()), fs::directory_iterator());
  expect_error(
      [&] {
        store().migrate_embedding_index(
            {.model_id = "model-e", .embed = model("model-e", 8), .expected_dimensions = 20000});
      },
      "target embedding model returned unsupported vector width 20000");
  // The copy is taken before the width check, so a refused width still adds one backup while
  // leaving embed_model unchanged.
  EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), before + 1);
  EXPECT_EQ(meta("embed_model"), "model-d");
}

TEST_F(LitevectorsMigration, WidthRefusalsLeaveTheActiveIndexAlone) {
  populate(150);
  std::string old_meta = *meta("embed_model");
  expect_error(
      [&] {
        store().migrate_embedding_index(
            {.model_id = "model-b", .embed = model("model-b", 8), .expected_dimensions = 1024});
      },
      "target model metadata declares 1024 dimensions but returned 8");
  EXPECT_EQ(staged_tables(), 0);
  expect_error([&] { store().migrate_embedding_index({.model_id = "b", .embed = model("b", 0)}); },
               "target embedding model returned an empty vector");

  // The 120th memory comes back one component short: after a committed batch of 100.
  int calls = 0;
  EmbedFn flaky = [&](const std::string& text) {
    return fixed_embedding(text, "model-b", ++calls == 120 ? 7 : 8);
  };
  expect_error([&] { store().migrate_embedding_index({.model_id = "model-b", .embed = flaky}); },
               "target embedding model returned inconsistent vector width 7; expected 8");
  EXPECT_EQ(staged_tables(), 0);
  EXPECT_EQ(meta("embed_model"), old_meta);
  EXPECT_FALSE(meta("previous_memory_table"));
  EXPECT_EQ(scalar("SELECT count(*) FROM semantic_cache"), 1);
  EXPECT_EQ(store().memory_table(), "vec_memories");
  EXPECT_EQ(nearest(fixed_embedding("content of mem-0003", "model-a", 8), 1),
            std::vector<std::string>{"mem-0003"});

  // A failing embed function takes the same road.
  calls = 0;
  EmbedFn failing = [&](const std::string& text) {
    // A failure from the embed function passes through with its own message, and the same cleanup
    // follows.
    if (++calls == 5) throw LoomwrightClientError("Loomwright is not running");
    return fixed_embedding(text, "model-b", 8);
  };
  expect_error([&] { store().migrate_embedding_index({.model_id = "model-b", .embed = failing}); },
               "Loomwright is not running");
  EXPECT_EQ(staged_tables(), 0);
}

TEST_F(LitevectorsMigration, MemoriesWrittenMeanwhileFailTheVerification) {
  populate(20);
  int calls = 0;
  EmbedFn writer = [&](const std::string& text) {
    // The third embedding adds a memory, so the end-of-run check finds memories that differ from
    // the ones that were embedded.
    if (++calls == 3) add_memory({.id = "mem-late"});
    return fixed_embedding(text, "model-b", 8);
  };
  expect_error([&] { store().migrate_embedding_index({.model_id = "model-b", .embed = writer}); },
               "memories changed during reindex; the original index is still active, retry migration");
  EXPECT_EQ(staged_tables(), 0);
  EXPECT_EQ(meta("embed_model"), "model-a");
}

TEST_F(LitevectorsMigration, AFailedSwitchCommitsNothingAndDropsTheStagedTables) {
  populate(5);
  // With semantic_cache gone, the switch's statement that clears it fails, and the whole switch
  // transaction rolls back.
  other_->exec("DROP TABLE semantic_cache");  // the last statement of the switch fails
  EXPECT_THROW(store().migrate_embedding_index({.model_id = "model-b", .embed = model("model-b", 12)}),
               sql::SqliteError);
  EXPECT_EQ(staged_tables(), 0);
  EXPECT_EQ(meta("embed_model"), "model-a");
  // memory_table was never written, and the store falls back to the base vec_memories.
  EXPECT_FALSE(meta("memory_table"));
  EXPECT_FALSE(meta("previous_memory_table"));
  EXPECT_FALSE(meta("previous_memory_signature"));
  EXPECT_EQ(store().memory_table(), "vec_memories");
  EXPECT_EQ(store().embedding_dimensions(), 8);
  // The backup is kept even though the switch failed.
  EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 1);  // the copy stays
  EXPECT_EQ(nearest(fixed_embedding("content of mem-0002", "model-a", 8), 1),
            std::vector<std::string>{"mem-0002"});
}

TEST_F(LitevectorsMigration, AFailingCleanupReportsItsOwnErrorWithTheFirstAttached) {
  populate(5);
  int calls = 0;
  EmbedFn failing = [&](const std::string& text) {
    if (++calls == 3) {
      // The store cannot open again for its cleanup.
      store().close();
      settings_->sqlite_vec_path = dir_.file("nowhere/vec0.so").string();
      throw LoomwrightClientError("Loomwright is not running");
    }
    return fixed_embedding(text, "model-b", 8);
  };
  try {
    store().migrate_embedding_index({.model_id = "model-b", .embed = failing});
    ADD_FAILURE() << "migration succeeded";
  } catch (const std::runtime_error& e) {
    // The outer error is the cleanup's, and the embed error is nested inside it.
    EXPECT_EQ(std::string(e.what()).rfind("sqlite-vec is not installed", 0), 0u) << e.what();
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "the first error is not attached";
    } catch (const LoomwrightClientError& first) {
      EXPECT_STREQ(first.what(), "Loomwright is not running");
    }
  }
  // Clearing the path lets the checks below open the store again.
  settings_->sqlite_vec_path.clear();
  // Both staged tables are left, because the cleanup stopped before dropping them.
  EXPECT_EQ(staged_tables(), 2);  // the cleanup stopped at its failing step
  EXPECT_EQ(meta("embed_model"), "model-a");
  EXPECT_FALSE(meta("memory_table"));
  EXPECT_EQ(store().memory_table(), "vec_memories");
}

TEST_F(LitevectorsMigration, TheStoreServesOthersWhileEmbeddingsAreAwaited) {
  populate(30);
  EmbedFn busy = [&](const std::string& text) {
    // What the model client does for each fresh embedding, and a recall running meanwhile.
    EXPECT_EQ(nearest(fixed_embedding("content of mem-0001", "model-a", 8), 1),
              std::vector<std::string>{"mem-0001"});
    auto v = fixed_embedding(text, "model-b", 8);
    return v;
  };
  auto result = store().migrate_embedding_index({.model_id = "model-b", .embed = busy});
  EXPECT_EQ(result["vectorCount"], 30);
}

// ---- rollback

TEST_F(LitevectorsMigration, RollbackWithoutAnEarlierMigrationIsRefused) {
  populate(3);
  // This is refused without previous_ keys in the metadata, and nothing changes.
  expect_error([&] { store().rollback_embedding_migration(); },
               "no prior embedding index is available for rollback");
  EXPECT_EQ(store().memory_table(), "vec_memories");
  EXPECT_EQ(meta("embed_model"), "model-a");
}

TEST_F(LitevectorsMigration, SwitchBackRestoresTheKeptIndexWhileMemoriesAreUnchanged) {
  populate(10);
  store().migrate_embedding_index({.model_id = "model-b", .embed = model("model-b", 12)});
  std::string migrated_table = *meta("memory_table");
  add_cache_row("cache-2", "m", 1, "2030-01-01T00:00:00.000000");
  store().observe_embed_model("model-b");

  // A second rollback gives the same status and state, so switching back to the active kept index
  // can be repeated.
  for (int round = 0; round < 2; ++round) {
    auto status = store().rollback_embedding_migration();
    EXPECT_EQ(
        dump_json(status),
        R"({"modelId": "model-a", "dimensions": 8, "vectorCount": 10, "memoryCount": 10, "canRollback": true, )"
        R"("rollbackModelId": "model-a"})");
    EXPECT_EQ(meta("memory_table"), "vec_memories");
    EXPECT_EQ(meta("cache_table"), "vec_cache");
    EXPECT_EQ(meta("embed_model"), "model-a");
    EXPECT_EQ(meta("embedding_dimensions"), "8");
    EXPECT_EQ(meta("previous_memory_table"),
              "vec_memories");  // previous keys stay as the migration left them
    EXPECT_TRUE(table_exists(migrated_table));
    // cache-2 was written under model-b; the switch back clears it.
    EXPECT_EQ(scalar("SELECT count(*) FROM semantic_cache"), 0);
  }
  EXPECT_FALSE(store().pending_model_refusal());
  EXPECT_EQ(nearest(fixed_embedding("content of mem-0004", "model-a", 8), 1),
            std::vector<std::string>{"mem-0004"});
  // After switching back, model-a is the recorded model again, so model-b is refused.
  EXPECT_THROW(store().observe_embed_model("model-b"), EmbedModelMismatch);
}

TEST_F(LitevectorsMigration, ChangedMemoriesNeedTheEarlierModelToReembed) {
  populate(10);
  store().migrate_embedding_index({.model_id = "model-b", .embed = model("model-b", 12)});
  // A memory added after migrating no longer matches the stored signature, so the kept index
  // cannot be switched back to as it is.
  add_memory({.id = "mem-new", .content = "written after the migration"});
  expect_error([&] { store().rollback_embedding_migration(); },
               "memories changed since migration and the previous model is unavailable to re-embed them");
  EXPECT_EQ(meta("embed_model"), "model-b");

  // With the earlier model at hand the rollback is a migration back, checked against the earlier width.
  expect_error([&] { store().rollback_embedding_migration({.embed = model("model-a", 5)}); },
               "target model metadata declares 8 dimensions but returned 5");
  EXPECT_EQ(meta("embed_model"), "model-b");
  EXPECT_EQ(store().embedding_dimensions(), 12);

  auto result = store().rollback_embedding_migration({.embed = model("model-a", 8)});
  EXPECT_EQ(result["modelId"], "model-a");
  EXPECT_EQ(result["dimensions"], 8);
  // 11 counts the 10 original memories plus mem-new, all re-embedded with model-a.
  EXPECT_EQ(result["vectorCount"], 11);
  EXPECT_TRUE(result.contains("backupPath"));
  EXPECT_EQ(meta("previous_embed_model"), "model-b");  // a further rollback leads back to model-b
  EXPECT_EQ(nearest(fixed_embedding("written after the migration", "model-a", 8), 1),
            std::vector<std::string>{"mem-new"});
}

TEST_F(LitevectorsMigration, AFailedSwitchBackChangesNothing) {
  populate(5);
  store().migrate_embedding_index({.model_id = "model-b", .embed = model("model-b", 12)});
  const std::string migrated_table = *meta("memory_table");
  EXPECT_THROW(store().observe_embed_model("model-a"), EmbedModelMismatch);
  // As in the failed migration, the switch fails on its last statement and rolls back.
  other_->exec("DROP TABLE semantic_cache");  // the last statement of the switch fails
  EXPECT_THROW(store().rollback_embedding_migration(), sql::SqliteError);
  EXPECT_EQ(meta("memory_table"), migrated_table);
  EXPECT_EQ(meta("embed_model"), "model-b");
  EXPECT_EQ(meta("embedding_dimensions"), "12");
  EXPECT_EQ(store().memory_table(), migrated_table);
  EXPECT_EQ(store().embedding_dimensions(), 12);
  // The refusal recorded when model-a was observed is still pending, since the switch back never
  // took effect.
  EXPECT_EQ(store().pending_model_refusal(), observed_model_refusal("model-b", "model-a"));
}

TEST_F(LitevectorsMigration, RollbackNeedsTheStoredSignatureToSwitchBack) {
  populate(4);
  store().migrate_embedding_index({.model_id = "model-b", .embed = model("model-b", 8)});
  // Without the signature the rollback cannot compare memories, so it refuses even though none
  // changed.
  other_->exec("DELETE FROM vec_meta WHERE key = 'previous_memory_signature'");
  expect_error(
      [&] { store().rollback_embedding_migration(); },
      "cannot prove the previous index still covers all memories; re-embed with its model before rollback");
  // A malformed signature also ends in an exception, and embed_model is left as it was.
  set_meta("previous_memory_signature", "[[");
  EXPECT_THROW(store().rollback_embedding_migration(), std::exception);
  EXPECT_EQ(meta("embed_model"), "model-b");
}

TEST_F(LitevectorsMigration, IndexWithoutARecordedModelSwitchesBackToNoModel) {
  add_memory({.id = "m1", .content = "one"});
  // No model was observed, so the original index has no recorded model, and previous_embed_model
  // is stored as an empty string.
  upsert("m1", fixed_embedding("one", "model-a", 8));
  store().migrate_embedding_index({.model_id = "model-b", .embed = model("model-b", 8)});
  EXPECT_EQ(meta("previous_embed_model"), "");
  embed_calls = 0;
  auto status =
      store().rollback_embedding_migration({.embed = model("model-a", 8)});  // nothing to re-embed with
  EXPECT_EQ(embed_calls, 0);
  EXPECT_TRUE(status["modelId"].is_null());
  EXPECT_FALSE(meta("embed_model"));
  // With no recorded model after the switch back, the first model observed becomes the recorded
  // one.
  store().observe_embed_model("model-z");
  EXPECT_EQ(store().recorded_embed_model(), "model-z");
}

// The copy goes to "backups" in the data directory with a leading "~" expanded the one way the engine reads
// it: from HOME, else the password database; a "~" whose home is not known refuses the migration before it
// copies or changes anything, and no folder named "~..." appears where the engine runs.
TEST_F(LitevectorsMigration, TheBackupFolderExpandsALeadingTildeAsEverythingElseDoes) {
  populate(3);
  // HOME points at the test directory, so "~/under-home" resolves inside it.
  ScopedEnv home("HOME", dir_.path().string());
  settings_->data_dir = "~/under-home";
  auto result = store().migrate_embedding_index({.model_id = "model-b", .embed = model("model-b", 8)});
  EXPECT_EQ(fs::path(result["backupPath"].get<std::string>()).parent_path(),
            dir_.path() / "under-home" / "backups");

  // With HOME unset, "~no-such-user-here" can only resolve through the password database, which
  // has no such user.
  home.set(std::nullopt);
  settings_->data_dir = "~no-such-user-here/data";
  try {
    store().migrate_embedding_index({.model_id = "model-c", .embed = model("model-c", 8)});
    ADD_FAILURE() << "migrated";
  } catch (const std::invalid_argument& e) {
    // The refusal quotes the unresolved "~" prefix.
    EXPECT_NE(std::string(e.what()).find("'~no-such-user-here'"), std::string::npos) << e.what();
  }
  // No folder named after the literal tilde is created in the working directory.
  EXPECT_FALSE(fs::exists("~no-such-user-here"));
  EXPECT_FALSE(fs::exists("~"));
  // The refused migration leaves model-b recorded.
  EXPECT_EQ(store().recorded_embed_model(), "model-b");
}

}  // namespace
}  // namespace mnemix::testing
