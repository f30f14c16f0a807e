#pragma once
// A PostgresMemoryStore on a database of its own (copied from the base-schema template), with the
// administrator's connection to the same database for preparing and inspecting rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/settings.hpp"
#include "services/postgres/postgres_store.hpp"
#include "support/numbered_records.hpp"
#include "support/pg_database.hpp"

namespace mnemix::postgres_test {

using mnemix::testing::id;
using mnemix::testing::memory;
using mnemix::testing::P1;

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
