// The start-up repair on the real stores: the first start over a database compares the whole index with the
// memories once; every start after it looks only at the memories noted since.
#include "engine/vector_repair.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "common/sqlite.hpp"
#include "consumers/ingest/memory_ingest.hpp"
#include "services/hotcache/hotcache.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::engine {
namespace {

Embedding embedding_of(const std::string& text) {
  Embedding v(8, 0.0);
  const std::string bytes = sha256_bytes(text);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(bytes[i]) / 255.0 - 0.5;
  return v;
}

// The stores and the repair as an engine start builds them.
struct Start {
  std::shared_ptr<SqliteMemoryStore> memories;
  std::shared_ptr<SqliteVectorStore> vectors;
  std::unique_ptr<VectorRepair> repair;

  explicit Start(const SettingsPtr& settings) {
    memories = std::make_shared<SqliteMemoryStore>(settings);
    vectors = std::make_shared<SqliteVectorStore>(settings);
    auto ingest = std::make_shared<MemoryIngestConsumer>(
        MemoryIngestOptions{.memory_store = memories,
                            .vector_store = vectors,
                            .cache_store = std::make_shared<InProcessHotcache>(settings),
                            .embed_text = embedding_of,
                            .settings = settings});
    repair = std::make_unique<VectorRepair>(memories, vectors, ingest);
  }
  // Starts the repair and waits until its thread has looked at everything it found.
  void run() {
    repair->start();
    for (int i = 0; i < 3000 && !repair->finished(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(repair->finished());
  }
  void add_row(const std::string& id) {
    StoredMemoryRecord r;
    r.id = id;
    r.content = "memory " + id;
    r.content_hash = sha256_hex(r.content);
    r.memory_type = "fact";
    r.source_agent = "codex";
    r.project_id = DEFAULT_PROJECT_ID;
    r.created_at = r.updated_at = "2025-06-01T10:00:00Z";
    memories->insert_memory(r);
  }
  void add_vector(const std::string& id) {
    vectors->upsert_memory_embedding({.memory_id = id, .vector = embedding_of("memory " + id)});
  }
  bool has(const std::string& id) { return vectors->has_memory_embedding(id); }
};

TEST(VectorRepairTest, LooksOnlyAtTheMemoriesNotedSinceTheLastStart) {
  testing::TempDir dir;
  auto settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir.path()));
  {
    // A database written before notes were kept: a memory without its vector, a vector without its memory.
    SqliteMemoryStore memories(settings);
    memories.connect();
    sql::Database db(settings->sqlite_db_path.string());
    db.exec("CREATE TABLE vec_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    db.exec("INSERT INTO vec_meta(key, value) VALUES ('embedding_dimensions', '8')");
  }
  {
    Start first(settings);
    first.add_row("no-vector");
    for (const char* id : {"no-row", "kept-1", "kept-2", "kept-3"}) first.add_vector(id);
    for (const char* id : {"kept-1", "kept-2", "kept-3"}) first.add_row(id);
    LogCapture logs;
    first.run();
    EXPECT_TRUE(logs.contains("removed 1 vectors whose memory does not exist"));
    EXPECT_TRUE(logs.contains("1 active memories have no vector; embedding them in the background"));
    EXPECT_TRUE(first.has("no-vector"));
    EXPECT_FALSE(first.has("no-row"));
    EXPECT_TRUE(first.vectors->unpaired(false, 0, 100).empty());

    // What crashes leave since: a row whose vector never came, a vector stored ahead of a row that never
    // came, a vector removed ahead of its row, a row removed ahead of its vector, a memory brought back from
    // the archive without its vector.
    first.add_row("crashed-row");
    first.memories->delete_memories({"kept-3"});
    first.add_vector("crashed-import");
    first.vectors->delete_memory_embeddings({"kept-1"});
    first.add_row("archived");
    first.memories->archive_memory("archived", "2025-06-02T10:00:00Z");
    first.memories->restore_memory("archived", "2025-06-03T10:00:00Z");
    // And one whose note is gone: nothing tells of it, and the repair does not compare the whole table.
    first.add_row("unnoted");
    sql::Database db(settings->sqlite_db_path.string());
    db.execute("DELETE FROM vec_unpaired WHERE id = ?", "unnoted");
  }
  Start second(settings);
  LogCapture logs;
  second.run();
  EXPECT_TRUE(logs.contains("removed 2 vectors whose memory does not exist"));
  EXPECT_TRUE(logs.contains("3 active memories have no vector; embedding them in the background"));
  for (const char* id : {"crashed-row", "kept-1", "archived", "no-vector"}) EXPECT_TRUE(second.has(id)) << id;
  EXPECT_FALSE(second.has("crashed-import"));
  EXPECT_FALSE(second.has("kept-3"));
  EXPECT_TRUE(second.has("kept-2"));
  EXPECT_FALSE(second.has("unnoted")) << "only the memories noted are looked at";
  EXPECT_TRUE(second.vectors->unpaired(false, 0, 100).empty());
  EXPECT_TRUE(second.vectors->unpaired(true, 0, 100).empty());
}

}  // namespace
}  // namespace mnemix::engine
