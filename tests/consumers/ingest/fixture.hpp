#pragma once
// The memory write over the real SQLite memory and vector stores on a temporary file, with an embedding
// function whose vectors the test chooses, a recording recent-memory cache and a recording conflict
// publisher. The probes forward to the real stores and can fail a call or widen what a call returns.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "consumers/ingest/memory_ingest.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::testing {

constexpr size_t DIMS = static_cast<size_t>(litevectors::EMBED_DIMS);

// A unit vector in the plane of the first two axes at `angle` radians from the first: its similarity to
// direction(0) is cos(angle).
inline Embedding direction(double angle) {
  Embedding v(DIMS, 0.0);
  v[0] = std::cos(angle);
  v[1] = std::sin(angle);
  return v;
}

// The unit vector of axis `k`: orthogonal to every other axis and to the plane of direction().
inline Embedding axis(size_t k) {
  Embedding v(DIMS, 0.0);
  v[k] = 1.0;
  return v;
}

// Texts get the vectors the test assigns; any other text its own axis, so unrelated texts are orthogonal.
class ChosenEmbeddings {
 public:
  EmbedFn fn() {
    return [this](const std::string& text) {
      if (hook) hook(text);
      std::lock_guard lock(mu_);
      embedded.push_back(text);
      auto it = vectors.find(text);
      if (it == vectors.end()) it = vectors.emplace(text, axis(next_axis_++)).first;
      return it->second;
    };
  }
  std::map<std::string, Embedding> vectors;
  std::vector<std::string> embedded;
  std::function<void(const std::string&)> hook;  // runs first in every call, outside the lock

 private:
  std::mutex mu_;
  size_t next_axis_ = 2;
};

class MemoryStoreProbe : public MemoryStore {
 public:
  explicit MemoryStoreProbe(std::shared_ptr<SqliteMemoryStore> inner) : inner(std::move(inner)) {}
  std::optional<StoredMemoryRecord> find_by_hash(std::string_view h) override {
    note("find_by_hash");
    return inner->find_by_hash(h);
  }
  void insert_memory(const StoredMemoryRecord& r) override {
    note("insert_memory");
    if (fail_insert) throw std::runtime_error("insert refused");
    inner->insert_memory(r);
  }
  std::vector<std::string> insert_replacing_memories(const StoredMemoryRecord& r,
                                                     const std::vector<std::string>& ids,
                                                     std::string_view at) override {
    note("insert_replacing_memories");
    if (fail_insert) throw std::runtime_error("insert refused");
    if (fail_archive) throw std::runtime_error("archive refused");
    return inner->insert_replacing_memories(r, ids, at);
  }
  std::vector<StoredMemoryRecord> get_memories_by_ids(const std::vector<std::string>& ids) override {
    note("get_memories_by_ids");
    auto out = inner->get_memories_by_ids(ids);
    out.insert(out.end(), extra_candidates.begin(), extra_candidates.end());
    return out;
  }
  bool archive_memory(std::string_view id, std::string_view at) override {
    note("archive_memory");
    if (fail_archive) throw std::runtime_error("archive refused");
    return inner->archive_memory(id, at);
  }
  bool restore_memory(std::string_view id, std::string_view at) override {
    note("restore_memory");
    {
      std::lock_guard lock(mu_);
      restored_at.emplace_back(at);
    }
    return inner->restore_memory(id, at);
  }
  std::vector<std::string> delete_memories(const std::vector<std::string>& ids) override {
    note("delete_memories");
    return inner->delete_memories(ids);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::shared_ptr<SqliteMemoryStore> inner;
  bool fail_insert = false;
  bool fail_archive = false;
  std::vector<StoredMemoryRecord> extra_candidates;  // appended to every candidate read
  std::vector<std::string> restored_at;

 private:
  void note(const char* call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class VectorStoreProbe : public VectorStore {
 public:
  explicit VectorStoreProbe(std::shared_ptr<SqliteVectorStore> inner) : inner(std::move(inner)) {}
  void upsert_memory_embedding(const MemoryEmbeddingUpsert& u) override {
    record([&] { upserts.push_back(u); });
    if (fail_upsert) throw std::runtime_error("vector refused");
    inner->upsert_memory_embedding(u);
  }
  std::vector<VectorHit> search_memory_embeddings(const MemorySearchOptions& o) override {
    record([&] { searches.push_back(o); });
    MemorySearchOptions forwarded = o;
    if (ignore_filter) forwarded.query_filter.reset();
    return inner->search_memory_embeddings(forwarded);
  }
  void mark_memory_archived(const std::string& id) override {
    record([&] { archived.push_back(id); });
    inner->mark_memory_archived(id);
  }
  void mark_memory_restored(const std::string& id) override {
    record([&] { restored.push_back(id); });
    inner->mark_memory_restored(id);
  }
  bool has_memory_embedding(const std::string& id) override { return inner->has_memory_embedding(id); }
  void delete_memory_embeddings(const std::vector<std::string>& ids) override {
    record([&] { deleted.insert(deleted.end(), ids.begin(), ids.end()); });
    if (fail_delete) throw std::runtime_error("vector delete refused");
    inner->delete_memory_embeddings(ids);
  }

  std::shared_ptr<SqliteVectorStore> inner;
  bool fail_upsert = false;
  bool fail_delete = false;
  bool ignore_filter = false;  // lets archived memories and other projects come back as hits
  std::vector<MemoryEmbeddingUpsert> upserts;
  std::vector<MemorySearchOptions> searches;
  std::vector<std::string> archived, restored, deleted;

 private:
  // Writes run on several threads at once in the concurrency tests; reads happen after they join.
  template <class F>
  void record(F f) {
    std::lock_guard lock(mu_);
    f();
  }
  std::mutex mu_;
};

class RecordingCache : public CacheStore {
 public:
  struct Cached {
    std::string project_id;
    Json memory;
    int64_t ttl_seconds;
  };
  struct Recent {
    std::string project_id, memory_id, timestamp;
  };
  void cache_memory(const std::string& project_id, const Json& memory, int64_t ttl_seconds) override {
    std::lock_guard lock(mu);
    cached.push_back({project_id, memory, ttl_seconds});
  }
  void add_recent_memory(const std::string& project_id, const std::string& memory_id,
                         const std::string& timestamp) override {
    std::lock_guard lock(mu);
    recent.push_back({project_id, memory_id, timestamp});
  }
  void forget_memory(const std::string& project_id, const std::string& memory_id) override {
    std::lock_guard lock(mu);
    forgotten.push_back({project_id, memory_id});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> forgotten;
  std::vector<Cached> cached;
  std::vector<Recent> recent;
};

struct Published {
  std::string subject;
  Json event;
};

class IngestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir.path()));
    sqlite_memories = std::make_shared<SqliteMemoryStore>(settings);
    sqlite_vectors = std::make_shared<SqliteVectorStore>(settings);
    memories = std::make_shared<MemoryStoreProbe>(sqlite_memories);
    vectors = std::make_shared<VectorStoreProbe>(sqlite_vectors);
    cache = std::make_shared<RecordingCache>();
  }

  MemoryIngestOptions options(std::shared_ptr<ConflictResolver> resolver = nullptr) {
    return MemoryIngestOptions{
        .memory_store = memories,
        .vector_store = vectors,
        .cache_store = cache,
        .embed_text = embeddings.fn(),
        .settings = settings,
        .generate_id =
            [this] {
              std::string n = std::to_string(++ids);
              return "00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
            },
        .now_iso = [this] { return clock.empty() ? std::string("2025-06-01T10:00:00+00:00") : next_time(); },
        .conflict_resolver = std::move(resolver),
        .publish_conflict_event =
            [this](const std::string& subject, const Json& event) {
              published.push_back({subject, event});
            },
    };
  }

  // A write event whose carried hash is deliberately not the content's: the write must not rely on it.
  static MnemixEventModel write_event(std::string content, Json metadata = Json{{"memory_type", "fact"}},
                                      std::string source = "claude-code") {
    MnemixEventModel e;
    e.id = "event-" + sha256_hex(content).substr(0, 8);
    e.source = std::move(source);
    e.event_type = "memory_write";
    e.content = std::move(content);
    e.content_hash = "not-the-hash";
    e.token_count = 7;
    e.timestamp = "2025-06-01T09:59:00+00:00";
    e.metadata = std::move(metadata);
    return e;
  }

  std::string next_time() {
    std::string t = clock.front();
    clock.erase(clock.begin());
    return t;
  }

  StoredMemoryRecord stored(const std::string& id) { return sqlite_memories->find_memory_by_id(id).value(); }

  TempDir dir;
  SettingsPtr settings;
  std::shared_ptr<SqliteMemoryStore> sqlite_memories;
  std::shared_ptr<SqliteVectorStore> sqlite_vectors;
  std::shared_ptr<MemoryStoreProbe> memories;
  std::shared_ptr<VectorStoreProbe> vectors;
  std::shared_ptr<RecordingCache> cache;
  ChosenEmbeddings embeddings;
  std::vector<Published> published;
  std::vector<std::string> clock;  // readings of now_iso in order; a fixed time once they run out
  int ids = 0;
};

}  // namespace mnemix::testing
