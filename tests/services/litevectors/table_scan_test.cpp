// Searches side by side answered from one scan of a sqlite-vec table's chunks, whenever each joins it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "services/litevectors/table_scan.hpp"
#include "services/litevectors/vector_copy.hpp"

namespace mnemix::testing {
namespace {

// Many small chunks, so that searches join a scan between chunks; vectors repeat, so that ties show the
// order.
TEST(LitevectorsTableScan, SearchesSideBySideEachGetTheCopysAnswer) {
  TempDir dir;
  const auto path = dir.path() / "chunks.db";
  sql::Database db(path.string());
  sql::load_sqlite_vec(db);
  db.exec("PRAGMA journal_mode=WAL");  // as the store keeps its database
  db.exec(
      "CREATE VIRTUAL TABLE vecs USING vec0(id TEXT PRIMARY KEY, embedding float[8] distance_metric=cosine, "
      "chunk_size=8)");
  db.exec("BEGIN");
  for (int i = 0; i < 600; ++i)
    db.execute("INSERT INTO vecs(id, embedding) VALUES (?, ?)", "id" + std::to_string(i),
               sql::Blob{litevectors::pack_vector(fixed_embedding("d" + std::to_string(i % 37)))});
  for (int i = 0; i < 600; i += 9) db.execute("DELETE FROM vecs WHERE id = ?", "id" + std::to_string(i));
  db.exec("COMMIT");
  ASSERT_GT(db.query_int("SELECT count(*) FROM vecs_chunks").value_or(0), 60);
  litevectors::VectorCopy copy;
  copy.load(db, "vecs", 8);

  litevectors::TableScan scan;
  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 8; ++t)
    searchers.emplace_back([&, t] {
      sql::Database mine(path.string());
      sql::load_sqlite_vec(mine);
      for (int i = 0; i < 30; ++i) {
        const std::string query = litevectors::pack_vector(fixed_embedding("q" + std::to_string(t * 30 + i)));
        const int64_t k = std::vector<int64_t>{1, 7, 50, 1000}[static_cast<size_t>(i % 4)];
        const auto hits = scan.nearest(mine, path, "vecs", 8, query, k, 1 + t % 3);
        const auto expected = copy.nearest(query, k);
        bool same = hits && hits->size() == expected.size();
        for (size_t j = 0; same && j < expected.size(); ++j)
          same = (*hits)[j].id == expected[j].id && (*hits)[j].similarity == expected[j].similarity;
        ++(same ? answered : wrong);
      }
    });
  for (auto& s : searchers) s.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(answered, 240);

  // A scan that cannot open the database answers its search with the error instead of keeping it waiting.
  EXPECT_ANY_THROW(scan.nearest(db, dir.path() / "missing" / "chunks.db", "vecs", 8,
                                litevectors::pack_vector(fixed_embedding("q")), 5, 2));
  // A query of another width, or a table laid out otherwise, is left to sqlite-vec.
  EXPECT_FALSE(scan.nearest(db, path, "vecs", 4, litevectors::pack_vector(Embedding(4, 0.5)), 5, 2));
  db.exec("CREATE TABLE plain(id TEXT, embedding BLOB)");
  EXPECT_FALSE(scan.nearest(db, path, "plain", 8, litevectors::pack_vector(fixed_embedding("q")), 5, 2));
}

}  // namespace
}  // namespace mnemix::testing
