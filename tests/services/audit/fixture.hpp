#pragma once
// The audit over real stores, the real model client against the in-process stand-in, and a fixed clock. The
// store-facing tests run over both pairs: the embedded one (SQLite memory store and sqlite-vec index on a
// temporary file) and the container one (a PostgreSQL database of its own and the Qdrant stand-in).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "common/json_text.hpp"
#include "common/sqlite.hpp"
#include "contracts/memory_payload.hpp"
#include "services/audit/audit_service.hpp"
#include "services/embedder/loomwright_client.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "services/postgres/postgres_store.hpp"
#include "services/qdrant/qdrant_store.hpp"
#include "support/pg_database.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"
#include "tools/qdrant/standin.hpp"

namespace mnemix::testing {

inline constexpr const char* PROJECT_A = "0a0d17aa-0000-4000-a000-00000000000a";
inline constexpr const char* PROJECT_B = "0a0d17aa-0000-4000-a000-00000000000b";
inline const TimePoint NOW = parse_iso8601_utc("2026-06-01T12:00:00Z");

// A unit vector of 768 components whose cosine with axis 0 is `cosine`, leaning towards axis `other`.
inline Embedding at_cosine(double cosine, size_t other = 1) {
  Embedding v(768, 0.0);
  v[0] = cosine;
  v[other] = std::sqrt(std::max(0.0, 1.0 - cosine * cosine));
  return v;
}

struct MemorySpec {
  std::string content;
  std::string memory_type = "fact";
  std::string project_id = PROJECT_A;
  double importance = 0.5;
  std::vector<std::string> tags = {};
  std::string created_at = "2026-05-30T12:00:00Z";
  bool is_archived = false;
  std::optional<Embedding> vector = std::nullopt;  // stored with embedding_id set
};

// JSON compared without regard to the order of object keys (PostgreSQL keeps findings in its own key order).
inline nlohmann::json unordered(const Json& j) {
  return nlohmann::json::parse(j.dump());
}

enum class Stores { EMBEDDED, CONTAINER };

inline std::string stores_name(const ::testing::TestParamInfo<Stores>& info) {
  return info.param == Stores::EMBEDDED ? "embedded" : "container";
}

class AuditTest : public ::testing::TestWithParam<Stores> {
 protected:
  void SetUp() override {
    if (GetParam() == Stores::CONTAINER) {
      MNEMIX_REQUIRE_POSTGRES();
      pg = PgDatabase::create();
      settings = std::make_shared<MnemixEngineSettings>();
      settings->database_url = pg->url();
      qdrant.start();
      settings->qdrant_url = qdrant.base_url();
      memory_store = std::make_shared<PostgresMemoryStore>(settings);
      vector_store = std::make_shared<QdrantMemoryStore>(settings);
      memory_store->connect();
      vector_store->connect();
    } else {
      settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir.path()));
      memory_store = std::make_shared<SqliteMemoryStore>(settings);
      vector_store = std::make_shared<SqliteVectorStore>(settings);
    }
    standin.start();
    settings->loomwright_base_url = standin.base_url();
    settings->loomwright_request_timeout_seconds = 5.0;
    client = std::make_shared<LoomwrightClient>(settings);
  }

  AuditService service(AuditOptions options = {}) {
    if (!options.now) options.now = [] { return NOW; };
    return AuditService(memory_store, vector_store, client, std::move(options));
  }

  StoredMemoryRecord remember(const MemorySpec& spec) {
    StoredMemoryRecord r;
    r.id = uuid4();
    r.content = spec.content;
    r.content_hash = sha256_hex(spec.content);
    r.memory_type = spec.memory_type;
    r.importance = spec.importance;
    r.source_agent = "claude-code";
    r.project_id = spec.project_id;
    r.tags = spec.tags;
    r.created_at = spec.created_at;
    r.updated_at = spec.created_at;
    r.is_archived = spec.is_archived;
    if (spec.vector) r.embedding_id = r.id;
    memory_store->insert_memory(r);
    if (spec.vector)
      vector_store->upsert_memory_embedding(
          {.memory_id = r.id, .vector = *spec.vector, .payload = memory_vector_payload(r, false)});
    return memory_store->find_memory_by_id(r.id).value();
  }

  StoredMemoryRecord fetch(const std::string& id) { return memory_store->find_memory_by_id(id).value(); }

  void TearDown() override {
    if (vector_store) vector_store->close();
    if (memory_store) memory_store->close();
  }

  // The first column of the first row of a query on the memory store's database.
  int64_t count(const std::string& sql) {
    if (pg) return std::stoll(pg->query(sql));
    sql::Database db(settings->sqlite_db_path.string());
    db.set_busy_timeout(std::chrono::milliseconds(5000));
    return db.query_int(sql).value_or(-1);
  }
  size_t generate_requests() { return standin.request_count(loomwright::GENERATE_PATH); }

  TempDir dir;
  std::unique_ptr<PgDatabase> pg;
  qdrant_standin::QdrantStandin qdrant;
  SettingsPtr settings;
  std::shared_ptr<MemoryStoreContract> memory_store;
  std::shared_ptr<VectorStoreContract> vector_store;
  loomwright::LoomwrightStandin standin;
  std::shared_ptr<LoomwrightClient> client;
};

inline StoredMemoryRecord record(std::string id, std::string content = "", std::string type = "fact") {
  StoredMemoryRecord r;
  r.id = std::move(id);
  r.content = std::move(content);
  r.memory_type = std::move(type);
  return r;
}

}  // namespace mnemix::testing
