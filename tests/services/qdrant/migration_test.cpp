/*
 * Runs embedding-index migrations and rollbacks against `standin` and checks the server's
 * collections, aliases, snapshots and metadata point afterwards. `memories` builds numbered
 * records, and `model` builds embed functions of a fixed width that can count their calls.
 * `meta_text` gives a byte-exact form of the metadata point, so the tests can prove that a failed
 * run left it untouched. Each test reads the request log to count batches, pages and snapshots,
 * and uses injected failures to stop a migration at a chosen step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/errors.hpp"
#include "tests/services/qdrant/fixture.hpp"

using namespace mnemix;
using namespace mnemix::qdrant_test;

namespace {

// Every record shares the type, project, agent and timestamps, and differs only in its id, content
// and hash, each derived from `n`.
StoredMemoryRecord memory(int n) {
  StoredMemoryRecord m;
  m.id = uid(n);
  m.content = "memory " + std::to_string(n);
  m.content_hash = "hash-" + std::to_string(n);
  m.memory_type = "fact";
  m.project_id = "p";
  m.source_agent = "claude";
  m.created_at = "2026-01-01T00:00:00Z";
  m.updated_at = "2026-01-01T00:00:00Z";
  return m;
}

std::vector<StoredMemoryRecord> memories(int count) {
  std::vector<StoredMemoryRecord> out;
  for (int i = 0; i < count; ++i) out.push_back(memory(i));
  return out;
}

// An embed function of the given width that counts its calls.
EmbedFn model(int64_t width, std::atomic<int>* calls = nullptr) {
  // The axis comes from a hash of the text modulo the width, so the same text always gives the
  // same vector within one run. Width 0 returns an empty embedding so the width check can be
  // exercised.
  return [width, calls](const std::string& text) {
    if (calls) ++*calls;
    if (width == 0) return Embedding{};
    return axis_vector(width,
                       static_cast<int64_t>(std::hash<std::string>{}(text) % static_cast<size_t>(width)));
  };
}

// The compact dump gives byte-for-byte text, so it can compare the metadata point before and after
// a failed migration.
std::string meta_text(QdrantStandin& s) {
  return dump_json_compact(*s.point_payload(qdrant::INDEX_META_COLLECTION, qdrant::INDEX_META_POINT_ID));
}

// A request counts when its method matches and its path ends with `suffix`. For example, a suffix
// of `/points` matches both the memory batches and the metadata write.
int count_requests(const std::vector<qdrant_standin::LoggedRequest>& log, const std::string& method,
                   const std::string& suffix) {
  int n = 0;
  for (const auto& r : log) n += r.method == method && r.path.ends_with(suffix);
  return n;
}

}  // namespace

// Migrates 129 records to a 384-wide model and checks the outcome. The embed function runs once
// per record and three snapshots are requested. A freshly named staged collection takes the alias,
// keeping existing payloads and dropping points without a record. Metadata names the previous
// collection, model, width and signature, and rollback is offered afterwards.
TEST_F(QdrantFixture, MigrationBuildsVerifiesAndSwitches) {
  settings->embed_model = "model-a";
  settings->embed_model_explicit = true;
  auto set = memories(129);
  store().upsert_memory_embedding(
      {.memory_id = uid(0), .vector = axis_vector(768, 0), .payload = Json{{"is_archived", true}}});
  store().upsert_memory_embedding(
      {.memory_id = uid(500), .vector = axis_vector(768, 1)});  // in no record: dropped
  std::atomic<int> calls = 0;
  size_t before = standin.requests().size();
  // The model id is given with surrounding spaces, and the result must return it unchanged.
  Json result = store().migrate_embedding_index(
      {.model_id = " model-b ", .embed = model(384, &calls), .memories = set, .verify_current_memories = [&] {
         return set;
       }});
  auto log = requests_since(before);
  EXPECT_EQ(calls, 129);
  EXPECT_EQ(count_requests(log, "POST", "/snapshots"), 3);
  // Points go up in batches of 128, so 129 records take two batch writes, and the subtracted one
  // is the metadata write.
  EXPECT_EQ(count_requests(log, "PUT", "/points") - 1, 2);  // 128 + 1, plus the metadata write
  std::string staged = store().memory_collection();
  // The staged name is the base name plus an underscore and a 32-character suffix.
  ASSERT_EQ(staged.size(), std::string("mnemix_memories_").size() + 32);
  EXPECT_EQ(result["modelId"], " model-b ");
  EXPECT_EQ(result["dimensions"], 384);
  EXPECT_EQ(result["vectorCount"], 129);
  EXPECT_EQ(result["memoryCount"], 129);
  // The backup path holds a snapshot location for the memory collection, then a `|`, then one for
  // the metadata collection.
  EXPECT_TRUE(result["backupPath"].get<std::string>().starts_with("qdrant-snapshot://mnemix_memories/"));
  EXPECT_NE(result["backupPath"].get<std::string>().find("|mnemix_embedding_index_metadata/"),
            std::string::npos);
  EXPECT_EQ(standin.aliases().at("mnemix_memories_active"), staged);
  // The new cache collection starts empty.
  EXPECT_EQ(standin.point_count(store().cache_collection()), 0u);
  EXPECT_EQ((*standin.point_payload(staged, uid(0)))["is_archived"], true);    // the old payload kept
  EXPECT_EQ((*standin.point_payload(staged, uid(7)))["memory_type"], "fact");  // built from the record
  EXPECT_FALSE(standin.point_payload(staged, uid(500)).has_value());
  Json meta = parse_json(meta_text(standin));
  EXPECT_EQ(meta["previousMemoryCollection"], "mnemix_memories");
  EXPECT_EQ(meta["previousModelId"], "model-a");
  EXPECT_EQ(meta["previousDimensions"], 768);
  // The previous signature is a JSON list of `[id, hash]` pairs, and it begins with record 0 and
  // `hash-0`.
  EXPECT_TRUE(
      meta["previousSignature"].get<std::string>().starts_with(R"([[")" + uid(0) + R"(","hash-0"],[")"));
  EXPECT_EQ(store().embedding_dimensions(), 384);
  EXPECT_NO_THROW(store().search_memory_embeddings({.vector = axis_vector(384, 0), .limit = 3}));
  EXPECT_EQ(store().embedding_index_status()["canRollback"], true);

  // A second migration takes the first one's staged pair as its source.
  store().migrate_embedding_index({.model_id = "model-c", .embed = model(16), .memories = memories(2)});
  // The second migration records the first one's staged collection as its previous collection, not
  // the base collection.
  EXPECT_EQ(parse_json(meta_text(standin))["previousMemoryCollection"], staged);
}

// Each case stops a migration at a different step, through an injected request failure, an unnamed
// snapshot, a bad width or changing records. Every case then checks that the metadata point and
// both aliases are exactly as they were. The collection count must be unchanged too, except where
// creation failed partway.
TEST_F(QdrantFixture, MigrationFailuresLeaveTheActiveIndex) {
  store().connect();
  const std::string before_meta = meta_text(standin);
  struct Case {
    const char* name;
    std::optional<InjectedFailure> failure;
    bool snapshot_without_name = false;
    int records = 3;
    int64_t width = 8;
    std::optional<int64_t> expected = std::nullopt;
    bool duplicate_ids = false;
    bool changed_meanwhile = false;
    std::string message;
    bool staged_left = false;
  };
  const std::string error = "Service internal error: injected failure";
  // For example, 16385 components exceeds the accepted range just as 0 does. A declared width of
  // 768 against a returned 384 fails the model's own metadata check.
  const Case cases[] = {
      {"unnamed snapshot", std::nullopt, true, 3, 8, std::nullopt, false, false,
       "Qdrant did not create a verifiable backup snapshot for mnemix_memories"},
      {"width 0", std::nullopt, false, 3, 0, std::nullopt, false, false,
       "target embedding model returned unsupported vector width 0"},
      {"width 16385", std::nullopt, false, 3, 16385, 768, false, false,
       "target embedding model returned unsupported vector width 16385"},
      {"declared width", std::nullopt, false, 3, 384, 768, false, false,
       "target model metadata declares 768 dimensions but returned 384"},
      // The staged memory collection and its seven payload indexes exist; the cache collection's first index
      // fails, and a failed creation is not cleaned up.
      {"staged creation", InjectedFailure{.method = "PUT", .path_suffix = "/index", .nth = 8}, false, 3, 8,
       std::nullopt, false, false, "create_payload_index: " + error, true},
      {"scroll", InjectedFailure{.method = "POST", .path_suffix = "/points/scroll"}, false, 3, 8,
       std::nullopt, false, false, "scroll: " + error},
      {"batch", InjectedFailure{.method = "PUT", .path_suffix = "/points", .nth = 1}, false, 3, 8,
       std::nullopt, false, false, "upsert: " + error},
      {"count", std::nullopt, false, 2, 8, std::nullopt, true, false,
       "Qdrant reindex verification failed: staged 1 of 2 memories"},
      {"changed meanwhile", std::nullopt, false, 3, 8, std::nullopt, false, true,
       "memories changed during reindex; the original index is still active, retry migration"},
      {"alias switch", InjectedFailure{.method = "POST", .path_suffix = "/collections/aliases"}, false, 3, 8,
       std::nullopt, false, false, "update_collection_aliases: " + error},
      {"metadata write",
       InjectedFailure{.method = "PUT", .path_suffix = "/mnemix_embedding_index_metadata/points"}, false, 3,
       8, std::nullopt, false, false, "upsert: " + error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.clear_failures();
    standin.set_snapshot_without_name(c.snapshot_without_name);
    auto set = memories(c.records);
    // Two records sharing one id can fill only one staged point, which gives "staged 1 of 2".
    if (c.duplicate_ids) set[1].id = set[0].id;
    auto changed = set;
    // Only the last record's hash changes, so the verify callback can report that the records
    // changed while the migration ran.
    changed.back().content_hash = "edited";
    if (c.failure) standin.fail_request(*c.failure);
    auto collections_before = standin.collection_names().size();
    EmbedFn embed = model(c.width);
    try {
      store().migrate_embedding_index(
          {.model_id = "model-b",
           .embed = embed,
           .expected_dimensions = c.expected,
           .memories = set,
           .verify_current_memories = [&] { return c.changed_meanwhile ? changed : set; }});
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      if (!c.message.empty()) EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(meta_text(standin), before_meta);
    EXPECT_EQ(standin.aliases().at("mnemix_memories_active"), "mnemix_memories");
    EXPECT_EQ(standin.aliases().at("mnemix_cache_active"), "mnemix_cache");
    // If a failed creation is expected to leave a staged collection, the count is not compared.
    // The loop below drops names longer than 20 characters that start with `mnemix_` and have a
    // later underscore. `mnemix_memories` (15) and `mnemix_cache` (12) survive, while a
    // 48-character staged name is dropped.
    if (!c.staged_left) EXPECT_EQ(standin.collection_names().size(), collections_before);
    // Clean up whatever a failed creation left before the next case.
    for (const auto& name : standin.collection_names())
      if (name.size() > 20 && name.rfind("mnemix_", 0) == 0 && name.find('_', 7) != std::string::npos &&
          name != qdrant::INDEX_META_COLLECTION)
        qdrant::QdrantClient({.url = standin.base_url()}).call("drop", "DELETE", "/collections/" + name);
  }
  standin.clear_failures();
  standin.set_snapshot_without_name(false);
  EXPECT_EQ(store().memory_collection(), "mnemix_memories");
}

// Failing the metadata write and also the second alias request, the attempt to switch back, leaves
// the aliases on the staged collection. The test checks that this collection still exists rather
// than being deleted during cleanup.
TEST_F(QdrantFixture, CleanUpNeverDeletesWhatAnAliasNames) {
  store().connect();
  // The metadata write fails and so does the switch back: the aliases stay on the staged pair, which is kept.
  standin.fail_request({.method = "PUT", .path_suffix = "/mnemix_embedding_index_metadata/points"});
  standin.fail_request({.method = "POST", .path_suffix = "/collections/aliases", .nth = 2});
  EXPECT_THROW(
      store().migrate_embedding_index({.model_id = "model-b", .embed = model(8), .memories = memories(2)}),
      qdrant::QdrantError);
  std::string target = standin.aliases().at("mnemix_memories_active");
  EXPECT_NE(target, "mnemix_memories");
  EXPECT_TRUE(standin.has_collection(target));
}

// Rollback needs a prior index. It switches back only when the given records match the signature,
// in any order, and a second rollback returns to the staged index. A failed metadata write
// restores the aliases, and an embed function turns rollback into a new migration.
TEST_F(QdrantFixture, RollbackSwitchesBackOrReembeds) {
  settings->embed_model = "model-a";
  settings->embed_model_explicit = true;
  auto set = memories(3);
  for (const auto& m : set)
    store().upsert_memory_embedding({.memory_id = m.id, .vector = axis_vector(768, 1)});
  try {
    // Nothing has been migrated yet, so there is nothing to return to.
    store().rollback_embedding_migration({.memories = set});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "no prior embedding index is available for rollback");
  }
  store().migrate_embedding_index({.model_id = "model-b", .embed = model(8), .memories = set});
  const std::string staged = store().memory_collection();

  // Changed memories cannot switch back.
  auto changed = set;
  // Dropping one record changes the signature, and without an embed function the records cannot be
  // re-embedded.
  changed.pop_back();
  try {
    store().rollback_embedding_migration({.memories = changed});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "memories changed since migration and the previous model is unavailable to re-embed them");
  }

  // The same memories in another order switch back; twice returns to the staged index.
  auto reversed = std::vector<StoredMemoryRecord>(set.rbegin(), set.rend());
  // The reversed order is accepted, so the signature comparison ignores record order.
  Json status = store().rollback_embedding_migration({.memories = reversed});
  EXPECT_EQ(status["modelId"], "model-a");
  EXPECT_EQ(status["dimensions"], 768);
  EXPECT_EQ(status["vectorCount"], 3);
  EXPECT_EQ(status["canRollback"], true);
  EXPECT_EQ(status["rollbackModelId"], "model-b");
  EXPECT_EQ(standin.aliases().at("mnemix_memories_active"), "mnemix_memories");
  EXPECT_EQ(store().embedding_dimensions(), 768);
  status = store().rollback_embedding_migration({.memories = set});
  EXPECT_EQ(status["modelId"], "model-b");
  EXPECT_EQ(standin.aliases().at("mnemix_memories_active"), staged);

  // A failed metadata write puts the aliases back where the metadata still says they are.
  standin.fail_request({.method = "PUT", .path_suffix = "/mnemix_embedding_index_metadata/points"});
  // The alias switch succeeds, but the metadata write then fails, so the aliases are put back on
  // the staged collection that the metadata still names.
  EXPECT_THROW(store().rollback_embedding_migration({.memories = set}), qdrant::QdrantError);
  EXPECT_EQ(standin.aliases().at("mnemix_memories_active"), staged);
  standin.clear_failures();

  // With the previous model's embed function: a new migration with that model and its width.
  Json result = store().rollback_embedding_migration({.embed = model(768), .memories = set});
  EXPECT_EQ(result["modelId"], "model-a");
  EXPECT_EQ(result["dimensions"], 768);
  EXPECT_NE(store().memory_collection(), "mnemix_memories");
  EXPECT_NE(store().memory_collection(), staged);
}

// Fills the index with 600 vectors in six upserts of 100. It then blocks a migration inside its
// first embed call, to check that a second migration and a rollback are refused while one runs.
// Once released, the migration's scroll pages and upsert batches are counted.
TEST_F(QdrantFixture, OneMigrationAtATimeAndScrollPages) {
  store().connect();
  for (int i = 0; i < 600; i += 100) {
    std::vector<MemoryEmbeddingUpsert> batch;
    for (int j = i; j < i + 100; ++j) batch.push_back({.memory_id = uid(j), .vector = axis_vector(768, j)});
    store().upsert_memory_embeddings(batch);
  }
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  bool first_embed = true;
  // The first call signals `entered` and waits for `release`, which holds the migration open while
  // the main thread tries to start others.
  auto slow = [&](const std::string& text) {
    if (first_embed) {
      first_embed = false;
      entered.set_value();
      release_future.wait();
    }
    return axis_vector(8, static_cast<int64_t>(text.size()));
  };
  size_t before = standin.requests().size();
  auto running = std::async(std::launch::async, [&] {
    return store().migrate_embedding_index({.model_id = "model-b", .embed = slow, .memories = memories(600)});
  });
  entered.get_future().wait();
  EXPECT_THROW(
      store().migrate_embedding_index({.model_id = "model-c", .embed = model(8), .memories = memories(1)}),
      EmbeddingMigrationRunning);
  EXPECT_THROW(store().rollback_embedding_migration({.memories = memories(1)}), EmbeddingMigrationRunning);
  release.set_value();
  EXPECT_EQ(running.get()["vectorCount"], 600);
  // Scroll pages hold 256 records, so 600 takes three pages.
  EXPECT_EQ(count_requests(requests_since(before), "POST", "/points/scroll"), 3);  // 256 + 256 + 88
  // At 128 points per batch, 600 takes five batches: 4 × 128 = 512, then 88. The subtracted one is
  // the metadata write.
  EXPECT_EQ(count_requests(requests_since(before), "PUT", "/points") - 1, 5);      // 4 x 128 + 88
}
