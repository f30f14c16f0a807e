#include "common/sqlite.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mnemix::sql {
namespace {

TEST(Sqlite, BindAndReadByName) {
  Database db(":memory:");
  db.exec("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER, x REAL, b BLOB, o TEXT)");
  db.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", "a", int64_t{7}, 0.5, Blob{std::string("\0\1", 2)},
             Null{});
  auto st = db.prepare("SELECT * FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text("id"), "a");
  EXPECT_EQ(st.get_int("n"), 7);
  EXPECT_DOUBLE_EQ(st.get_double("x"), 0.5);
  EXPECT_EQ(st.get_blob("b"), std::string("\0\1", 2));
  EXPECT_FALSE(st.get_optional_text("o").has_value());
  EXPECT_THROW(st.get_int("missing"), std::out_of_range);
  EXPECT_FALSE(st.step());
}

TEST(Sqlite, WriteScopeRollsBackOnException) {
  testing::TempDir dir;
  Database db(dir.file("w.db").string());
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  try {
    WriteScope scope(db);
    db.execute("INSERT INTO t VALUES (1)");
    db.execute("INSERT INTO t VALUES (1)");  // constraint violation
    scope.commit();
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_constraint());
  }
  EXPECT_FALSE(db.in_transaction());
  // A later commit must not make the half-done write durable.
  {
    WriteScope scope(db);
    db.execute("INSERT INTO t VALUES (2)");
    scope.commit();
  }
  EXPECT_EQ(db.query_int("SELECT count(*) FROM t"), 1);
  EXPECT_EQ(db.query_int("SELECT id FROM t"), 2);
}

TEST(Sqlite, ErrorsCarrySqliteMessages) {
  Database db(":memory:");
  try {
    db.prepare("SELECT * FROM memories");
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "no such table: memories");
  }
}

TEST(Sqlite, LoadsSqliteVec) {
  Database db(":memory:");
  load_sqlite_vec(db);
  auto st = db.prepare("SELECT vec_version()");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), "v0.1.9");
}

}  // namespace
}  // namespace mnemix::sql
