#pragma once
// A PostgresMemoryStore on a database of its own (copied from the base-schema template), with the
// administrator's connection to the same database for preparing and inspecting rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "host/settings.hpp"
#include "services/postgres/postgres_store.hpp"
#include "support/pg_database.hpp"

namespace mnemix::postgres_test {

inline std::string id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

inline const std::string P1 = "11111111-1111-4111-8111-111111111111";

inline StoredMemoryRecord memory(int n, std::string content = "") {
  StoredMemoryRecord m;
  m.id = id(n);
  m.content = content.empty() ? "content of memory " + std::to_string(n) : content;
  m.content_hash = "hash-" + std::to_string(n);
  m.memory_type = "fact";
  m.source_agent = "claude";
  m.project_id = P1;
  m.created_at = "2026-01-01T00:00:00Z";
  m.updated_at = "2026-01-01T00:00:00Z";
  return m;
}

class PgStoreTest : public ::testing::Test {
 protected:
  virtual bool with_base_schema() const { return true; }
  void SetUp() override {
    MNEMIX_REQUIRE_POSTGRES();
    db = mnemix::testing::PgDatabase::create(with_base_schema());
    settings = std::make_shared<MnemixEngineSettings>();
    settings->database_url = db->url();
    store = std::make_unique<PostgresMemoryStore>(settings);
  }
  void TearDown() override {
    if (store) store->close();
    store.reset();
  }
  int64_t count(const std::string& sql) const { return std::stoll(db->query(sql)); }

  std::unique_ptr<mnemix::testing::PgDatabase> db;
  SettingsPtr settings;
  std::unique_ptr<PostgresMemoryStore> store;
};

}  // namespace mnemix::postgres_test
