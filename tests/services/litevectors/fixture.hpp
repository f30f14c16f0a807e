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
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::testing {

struct MemoryRowSpec {
  std::string id;
  std::string content = "";
  std::string memory_type = "fact";
  std::string project_id = "00000000-0000-4000-a000-000000000001";
  std::string source_agent = "claude-code";
  double importance = 0.5;
  std::vector<std::string> tags = {};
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
    memories_ = std::make_unique<SqliteMemoryStore>(settings_);
    memories_->connect();  // creates `memories` and `semantic_cache`
    other_ = std::make_unique<sql::Database>(settings_->sqlite_db_path.string());
    other_->set_busy_timeout(std::chrono::milliseconds(5000));
    sql::load_sqlite_vec(*other_);  // to look into the vector tables
  }

  // The store over the file, made on first use with the settings as they are then.
  SqliteVectorStore& store() {
    if (!store_) store_ = std::make_unique<SqliteVectorStore>(settings_);
    return *store_;
  }
  // A second store on the same file that never keeps a copy: every search goes through sqlite-vec, and its
  // writes change the table without the first store's copy.
  SqliteVectorStore& reference() {
    if (!reference_) {
      auto s = std::make_shared<MnemixEngineSettings>(*settings_);
      s->vector_memory_mb = 0;
      reference_ = std::make_unique<SqliteVectorStore>(s);
    }
    return *reference_;
  }
  // A fresh store instance on the same file (a new engine start).
  SqliteVectorStore& reopen() {
    store_.reset();
    return store();
  }

  void add_memory(const MemoryRowSpec& m) {
    StoredMemoryRecord r;
    r.id = m.id;
    r.content = m.content.empty() ? "memory " + m.id : m.content;
    r.content_hash = sha256_hex(r.content);
    r.memory_type = m.memory_type;
    r.importance = m.importance;
    r.source_agent = m.source_agent;
    r.project_id = m.project_id;
    r.tags = m.tags;
    r.created_at = m.created_at;
    r.updated_at = m.created_at;
    r.is_archived = m.is_archived;
    memories_->insert_memory(r);
  }
  void add_cache_row(const std::string& id, const std::string& model, int64_t depth,
                     const std::string& expires_at) {
    memories_->upsert_cache_entry({.id = id,
                                   .query_hash = sha256_hex(id),
                                   .query_text = "query " + id,
                                   .response_text = "answer " + id,
                                   .model = model,
                                   .context_depth = depth,
                                   .created_at = "2025-01-01T00:00:00Z",
                                   .expires_at = expires_at});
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
  std::unique_ptr<SqliteMemoryStore> memories_;
  std::unique_ptr<sql::Database> other_;
  std::unique_ptr<SqliteVectorStore> store_;
  std::unique_ptr<SqliteVectorStore> reference_;
};

}  // namespace mnemix::testing
