#pragma once
// The memory-store contract suite (the SQLite store is type 0, the PostgreSQL store type 1): the same tests
// run against every store through a factory that builds it on a fresh database (a temporary SQLite file, or a
// PostgreSQL database copied from the base-schema template).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "contracts/memory_store.hpp"
#include "host/settings.hpp"
#include "services/litestore/litestore.hpp"
#include "services/postgres/postgres_store.hpp"
#include "support/pg_database.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::contract_test {

struct SqliteFactory {
  static constexpr bool needs_postgres = false;
  mnemix::testing::TempDir dir;
  SettingsPtr make_settings() {
    return std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir.path()));
  }
  std::unique_ptr<MemoryStoreContract> make(SettingsPtr settings) {
    return std::make_unique<SqliteMemoryStore>(std::move(settings));
  }
};

struct PostgresFactory {
  static constexpr bool needs_postgres = true;
  std::unique_ptr<mnemix::testing::PgDatabase> db = mnemix::testing::PgDatabase::create();
  SettingsPtr make_settings() {
    auto s = std::make_shared<MnemixEngineSettings>();
    if (db) s->database_url = db->url();
    return s;
  }
  std::unique_ptr<MemoryStoreContract> make(SettingsPtr settings) {
    return std::make_unique<PostgresMemoryStore>(std::move(settings));
  }
};

// UUID text for small numbers: id(7) is "00000000-0000-4000-8000-000000000007".
inline std::string id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

inline const std::string P1 = "11111111-1111-4111-8111-111111111111";
inline const std::string P2 = "22222222-2222-4222-8222-222222222222";

inline StoredMemoryRecord memory(int n, std::string content = "") {
  StoredMemoryRecord m;
  m.id = id(n);
  m.content = content.empty() ? "content of memory " + std::to_string(n) : content;
  m.content_hash = "hash-" + std::to_string(n);
  m.memory_type = "fact";
  m.importance = 0.5;
  m.source_agent = "claude";
  m.project_id = P1;
  m.created_at = "2026-01-01T00:00:00Z";
  m.updated_at = "2026-01-01T00:00:00Z";
  return m;
}

inline std::vector<std::string> ids_of(const std::vector<StoredMemoryRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

template <typename Factory>
class StoreContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (Factory::needs_postgres) MNEMIX_REQUIRE_POSTGRES();
    settings = factory.make_settings();
    store = factory.make(settings);
  }
  void TearDown() override {
    if (store) store->close();
  }
  // A second store on the same database, as another engine process would hold.
  std::unique_ptr<MemoryStoreContract> another_store() { return factory.make(settings); }

  Factory factory;
  SettingsPtr settings;
  std::unique_ptr<MemoryStoreContract> store;
};

using StoreFactories = ::testing::Types<SqliteFactory, PostgresFactory>;

}  // namespace mnemix::contract_test
