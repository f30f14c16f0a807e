#pragma once
// The memory-store contract suite (the SQLite store is type 0, the PostgreSQL store type 1): the same tests
// run against every store through a factory that builds it on a fresh database (a temporary SQLite file, or a
// PostgreSQL database copied from the base-schema template).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "contracts/memory_store.hpp"
#include "host/settings.hpp"
#include "services/litestore/litestore.hpp"
#include "services/postgres/postgres_store.hpp"
#include "support/numbered_records.hpp"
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
  // Times as an older engine could have stored them, in the stored form, whose UTC instant lies beyond the
  // years 1 to 9999.
  static std::vector<std::string> unreadable_times() {
    return {"0000-12-31T23:30:00.000000", "10000-01-01T00:30:00.000000"};
  }
  // Writes `stored` into a time column of a memory's row, past the store.
  void store_time(const MnemixEngineSettings& settings, const std::string& memory_id,
                  const std::string& column, const std::string& stored) {
    sql::Database(settings.sqlite_db_path.string())
        .execute("UPDATE memories SET " + column + " = ? WHERE id = ?", stored, memory_id);
  }
  // Other values a memory row can hold that no record can take: a column and an SQL literal.
  static std::vector<std::pair<std::string, std::string>> unreadable_values() {
    return {{"tags", "'not json'"},
            {"tags", "'[\"a\", 1]'"},
            {"tags", "x'ff00'"},
            {"tags", "'[\"a\",]'"},
            {"tags", "'[\"a\"'"},
            {"tags", "'[\"\\ud800\"]'"},
            {"tags", "'[\"a' || char(1) || '\"]'"},
            {"importance", "9e999"},
            {"importance", "1.5"},
            {"importance", "-0.25"},
            {"memory_type", "'note'"},
            {"content", "'a memory whose content is ' || x'ff'"},
            {"source_agent", "CAST(x'c328' AS TEXT)"},
            {"source_session", "x'eda080'"},
            {"created_at", "'2026-02-30'"}};
  }
  // Values unlike the ones the store writes that a record still takes.
  static std::vector<std::pair<std::string, std::string>> readable_values() {
    return {{"tags", "'[ \"a\" , \"b\" ]'"},
            {"tags", "'[\"caf\u00e9 \\\"x\\\"\"]'"},
            {"tags", "''"},
            {"importance", "'0.7'"},
            {"importance", "1"},
            {"content", "'a readable memory, caf\u00e9 \u2014 \U0001F600'"},
            {"created_at", "'2026-05-01'"}};
  }
  // A time as an SQL literal of a time column, and findings that no run takes (not JSON, not a list).
  static std::string time_literal(const std::string& stored) { return "'" + stored + "'"; }
  static std::vector<std::string> unreadable_findings() { return {"'not json'", "'{\"R1\": 1}'"}; }
  // Runs a statement on the database, past the store.
  void exec(const MnemixEngineSettings& settings, const std::string& statement) {
    sql::Database(settings.sqlite_db_path.string()).exec(statement);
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
  // Values a `timestamp` column holds that lie beyond the years 1 to 9999.
  static std::vector<std::string> unreadable_times() {
    return {"0001-12-31 23:30:00 BC", "10000-01-01 00:30:00", "infinity"};
  }
  void store_time(const MnemixEngineSettings&, const std::string& memory_id, const std::string& column,
                  const std::string& stored) {
    db->exec("UPDATE memories SET " + column + " = '" + stored + "'::timestamp WHERE id = '" + memory_id +
             "'");
  }
  static std::vector<std::pair<std::string, std::string>> unreadable_values() {
    return {{"importance", "'Infinity'"}, {"importance", "'NaN'"}, {"importance", "1.5"},
            {"importance", "-0.25"},      {"tags", "'{NULL}'"},    {"tags", "'{{a},{b}}'"}};
  }
  static std::vector<std::pair<std::string, std::string>> readable_values() {
    return {{"tags", "'{}'"},
            {"tags", "'{\"a b\",\"NULL\"}'"},
            {"created_at", "'9999-12-31 23:59:59.999999'"},
            {"updated_at", "'0001-01-01 00:00:00'"}};
  }
  static std::string time_literal(const std::string& stored) { return "'" + stored + "'::timestamp"; }
  static std::vector<std::string> unreadable_findings() { return {"'{\"R1\": 1}'", "'\"R1\"'"}; }
  void exec(const MnemixEngineSettings&, const std::string& statement) { db->exec(statement); }
};

using mnemix::testing::id;
using mnemix::testing::memory;
using mnemix::testing::P1;
inline const std::string P2 = "22222222-2222-4222-8222-222222222222";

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
