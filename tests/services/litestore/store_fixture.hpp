#pragma once
// A store on a fresh temporary database file, with a second raw connection to the same file for inspecting
// and preparing rows the way other programs would.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "host/settings.hpp"
#include "services/litestore/litestore.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::litestore_test {

inline StoredMemoryRecord make_memory(std::string id, std::string content = "") {
  StoredMemoryRecord m;
  m.id = id;
  m.content = content.empty() ? "content of " + id : content;
  m.content_hash = "hash-" + id;
  m.memory_type = "fact";
  m.importance = 0.5;
  m.source_agent = "claude";
  m.project_id = "p1";
  m.created_at = "2026-01-01T00:00:00Z";
  m.updated_at = "2026-01-01T00:00:00Z";
  return m;
}

class LitestoreTest : public ::testing::Test {
 protected:
  mnemix::testing::TempDir dir;
  SettingsPtr settings =
      std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir.path()));
  std::unique_ptr<SqliteMemoryStore> store = std::make_unique<SqliteMemoryStore>(settings);

  std::string db_file() const { return settings->sqlite_db_path.string(); }
  // A connection of the test's own; the store's schema exists once the store has run an operation.
  sql::Database raw() {
    sql::Database db(db_file());
    db.set_busy_timeout(std::chrono::milliseconds(5000));
    return db;
  }
  int64_t count(const std::string& sql) {
    auto db = raw();
    return db.query_int(sql).value_or(-1);
  }
  std::string text(const std::string& sql) {
    auto db = raw();
    auto st = db.prepare(sql);
    return st.step() ? st.get_text(0) : std::string("<no row>");
  }
  std::vector<std::string> ids(const std::vector<StoredMemoryRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }
};

}  // namespace mnemix::litestore_test
