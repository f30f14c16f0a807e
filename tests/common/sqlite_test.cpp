#include "common/sqlite.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/sqlite_pool.hpp"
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

// A kept statement answers each loan with its own bindings, a second loan of the same text while the first is
// out gets a statement of its own, and a returned loan leaves no read open: a writer on another connection
// can still checkpoint the whole log.
TEST(Sqlite, KeptStatementsAreReusedAndLeaveNoReadOpen) {
  testing::TempDir dir;
  const std::string path = dir.file("k.db").string();
  Database db(path);
  db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
  db.execute("INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  const std::string sql = "SELECT name FROM t WHERE id = ?";
  sqlite3_stmt* first = nullptr;
  for (auto [id, name] : {std::pair<int64_t, const char*>{1, "one"}, {3, "three"}, {2, "two"}}) {
    auto kept = db.prepare_kept(sql);
    if (!first) first = kept->raw();
    EXPECT_EQ(kept->raw(), first) << "prepared again";
    kept->bind(1, id);
    ASSERT_TRUE(kept->step());
    EXPECT_EQ(kept->get_text(0), name);
  }
  {
    auto outer = db.prepare_kept(sql);
    outer->bind(1, int64_t{1});
    ASSERT_TRUE(outer->step());
    auto inner = db.prepare_kept(sql);
    EXPECT_NE(inner->raw(), outer->raw());
    inner->bind(1, int64_t{2});
    ASSERT_TRUE(inner->step());
    EXPECT_EQ(inner->get_text(0), "two");
    EXPECT_EQ(outer->get_text(0), "one");
  }
  {
    auto unbound = db.prepare_kept(sql);  // the last loan's binding is gone
    EXPECT_FALSE(unbound->step());
  }
  Database writer(path);
  writer.execute("INSERT INTO t VALUES (4, 'four')");
  auto st = writer.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_int(0), 0) << "a read was left open";
  db.close();  // with its kept statements
}

TEST(Sqlite, ReadPoolServesManyThreadsOverFewConnectionsAndClosesAfterTheLastLease) {
  testing::TempDir dir;
  const std::string path = dir.file("pool.db").string();
  {
    Database db(path);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("CREATE TABLE t (n INTEGER)");
    db.exec("INSERT INTO t VALUES (41)");
  }
  // As the stores set it up: a read that meets the brief lock of another connection waits for it.
  ReadPool pool(path, 2, [](Database& db) { db.exec("PRAGMA busy_timeout = 5000"); });
  // Two leases at once take two connections; a third caller waits for one of them to come back. (The threads
  // below need not overlap: on a busy machine each may run its reads alone.)
  {
    auto first = std::make_unique<ReadPool::Lease>(pool.acquire());
    auto second = pool.acquire();
    EXPECT_EQ(pool.open_count(), 2u);
    std::atomic<bool> third_got_one{false};
    std::thread third([&] {
      auto lease = pool.acquire();
      third_got_one = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(third_got_one.load());
    first.reset();
    third.join();
    EXPECT_TRUE(third_got_one.load());
  }
  std::atomic<int> most{0}, now{0}, read{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        try {
          auto lease = pool.acquire();
          const int in_use = ++now;
          for (int seen = most.load(); in_use > seen && !most.compare_exchange_weak(seen, in_use);) {
          }
          auto st = lease->prepare("SELECT n + 1 FROM t");
          if (st.step() && st.get_int(0) == 42) ++read;
          --now;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(read.load(), 12 * 200);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(pool.open_count(), 2u) << "the pool opened more connections than its bound, or closed one";

  // close waits for a lease still held, then a later acquire opens a connection again.
  auto held = std::make_unique<ReadPool::Lease>(pool.acquire());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool.close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  held.reset();
  closer.join();
  EXPECT_EQ(pool.open_count(), 0u);
  EXPECT_EQ(pool.acquire()->prepare("SELECT n FROM t").step(), true);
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
