#pragma once
// A temporary mnemix.db with the memory store's `memories` and `semantic_cache` tables, a second connection
// to it (standing in for the memory store's), and a store over it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/sqlite.hpp"
#include "contracts/types.hpp"
#include "host/settings.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::testing {

// The memory store's two tables with the columns the vector store reads.
inline void create_memory_tables(sql::Database& db) {
  db.exec(R"sql(
    CREATE TABLE IF NOT EXISTS memories (
      id TEXT PRIMARY KEY, content TEXT NOT NULL, content_hash TEXT NOT NULL, memory_type TEXT NOT NULL,
      importance REAL NOT NULL DEFAULT 0.5, source_agent TEXT NOT NULL, source_session TEXT,
      project_id TEXT NOT NULL, embedding_id TEXT, supersedes TEXT, tags TEXT NOT NULL DEFAULT '[]',
      created_at TEXT NOT NULL, updated_at TEXT NOT NULL, last_accessed_at TEXT,
      access_count INTEGER NOT NULL DEFAULT 0, is_archived INTEGER NOT NULL DEFAULT 0);
    CREATE UNIQUE INDEX IF NOT EXISTS memories_content_hash_idx ON memories(content_hash);
    CREATE INDEX IF NOT EXISTS memories_project_idx ON memories(project_id);
    CREATE INDEX IF NOT EXISTS memories_type_idx ON memories(memory_type);
    CREATE INDEX IF NOT EXISTS memories_archived_idx ON memories(is_archived);
    CREATE TABLE IF NOT EXISTS semantic_cache (
      id TEXT PRIMARY KEY, query_hash TEXT NOT NULL, query_text TEXT NOT NULL, response_text TEXT NOT NULL,
      embedding_id TEXT, model TEXT NOT NULL, context_depth INTEGER NOT NULL DEFAULT 1,
      hit_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, expires_at TEXT NOT NULL);
    CREATE UNIQUE INDEX IF NOT EXISTS cache_query_hash_idx ON semantic_cache(query_hash);
    CREATE INDEX IF NOT EXISTS cache_expires_at_idx ON semantic_cache(expires_at);
    CREATE INDEX IF NOT EXISTS cache_model_idx ON semantic_cache(model);
  )sql");
}

struct MemoryRowSpec {
  std::string id;
  std::string content = "";
  std::string memory_type = "fact";
  std::string project_id = "00000000-0000-4000-a000-000000000001";
  std::string source_agent = "claude-code";
  double importance = 0.5;
  std::string tags = "[]";
  std::string created_at = "2025-01-15T12:00:00.000000";
  bool is_archived = false;
};

// A deterministic unit vector for a text under a model: the same text and model always give the same vector.
inline Embedding fixed_embedding(const std::string& text, const std::string& model = "model-a",
                                 int width = 8) {
  Embedding v(static_cast<size_t>(width));
  std::string seed = sha256_bytes(model + "\n" + text);
  double norm = 0;
  for (int i = 0; i < width; ++i) {
    if (static_cast<size_t>(i) % 32 == 0 && i) seed = sha256_bytes(seed);
    auto byte = static_cast<unsigned char>(seed[static_cast<size_t>(i) % 32]);
    v[static_cast<size_t>(i)] = (static_cast<double>(byte) + 1.0) / 128.0 - 1.0;
    norm += v[static_cast<size_t>(i)] * v[static_cast<size_t>(i)];
  }
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

// A unit vector of `width` that makes the given cosine with the first axis.
inline Embedding at_cosine(double cosine, int width = 8, int other_axis = 1) {
  Embedding v(static_cast<size_t>(width), 0.0);
  v[0] = cosine;
  v[static_cast<size_t>(other_axis)] = std::sqrt(std::max(0.0, 1.0 - cosine * cosine));
  return v;
}

inline Embedding axis(int i, int width = 8) {
  Embedding v(static_cast<size_t>(width), 0.0);
  v[static_cast<size_t>(i)] = 1.0;
  return v;
}

class VectorStoreTest : public ::testing::Test {
 protected:
  VectorStoreTest() {
    settings_ = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir_.path()));
    settings_->sqlite_db_path = dir_.file("mnemix.db");
    other_ = std::make_unique<sql::Database>(settings_->sqlite_db_path.string());
    other_->set_busy_timeout(std::chrono::milliseconds(5000));
    other_->exec("PRAGMA journal_mode=WAL");
    sql::load_sqlite_vec(*other_);  // to look into the vector tables
    create_memory_tables(*other_);
  }

  // The store over the file, made on first use with the settings as they are then.
  SqliteVectorStore& store() {
    if (!store_) store_ = std::make_unique<SqliteVectorStore>(settings_);
    return *store_;
  }
  // A fresh store instance on the same file (a new engine start).
  SqliteVectorStore& reopen() {
    store_.reset();
    return store();
  }

  void add_memory(const MemoryRowSpec& m) {
    std::string content = m.content.empty() ? "memory " + m.id : m.content;
    other_->execute(
        "INSERT INTO memories (id, content, content_hash, memory_type, importance, source_agent, project_id, "
        "tags, "
        "created_at, updated_at, is_archived) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        m.id, content, sha256_hex(content), m.memory_type, m.importance, m.source_agent, m.project_id, m.tags,
        m.created_at, m.created_at, m.is_archived ? 1 : 0);
  }
  void add_cache_row(const std::string& id, const std::string& model, int64_t depth,
                     const std::string& expires_at) {
    other_->execute(
        "INSERT INTO semantic_cache (id, query_hash, query_text, response_text, model, context_depth, "
        "created_at, "
        "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, sha256_hex(id), "query " + id, "answer " + id, model, depth, "2025-01-01T00:00:00.000000",
        expires_at);
  }
  int64_t scalar(const std::string& sql) { return other_->query_int(sql).value_or(0); }
  std::optional<std::string> meta(const std::string& key) {
    auto st = other_->prepare("SELECT value FROM vec_meta WHERE key = ?");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
  }
  void set_meta(const std::string& key, const std::string& value) {
    other_->exec("CREATE TABLE IF NOT EXISTS vec_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    other_->execute("INSERT OR REPLACE INTO vec_meta (key, value) VALUES (?, ?)", key, value);
  }
  bool table_exists(const std::string& name) {
    return scalar("SELECT count(*) FROM sqlite_master WHERE name = '" + name + "'") > 0;
  }
  std::vector<std::string> ids_of(const std::vector<VectorHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }
  void upsert(const std::string& id, const Embedding& v) {
    store().upsert_memory_embedding({.memory_id = id, .vector = v, .payload = Json::object()});
  }

  TempDir dir_;
  SettingsPtr settings_;
  std::unique_ptr<sql::Database> other_;
  std::unique_ptr<SqliteVectorStore> store_;
};

}  // namespace mnemix::testing
