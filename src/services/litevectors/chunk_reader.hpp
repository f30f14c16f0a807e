#pragma once
// sqlite-vec's tables read as they lie: every stored vector of a table from its chunks, each chunk read once
// (sqlite-vec's own scan reads each vector on its own from the start of its chunk).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/sqlite.hpp"
#include "contracts/types.hpp"

namespace mnemix::litevectors {

// sqlite-vec keeps vectors in chunks of 1,024 and reads or writes each one on its own inside its chunk; with
// a page cache smaller than a chunk, every vector's access goes back to the file. While this lives, the
// connection's cache holds two chunks of this width; then the setting is as it was.
class ChunkCache {
 public:
  ChunkCache(sql::Database& db, size_t width);
  ~ChunkCache();
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

 private:
  sql::Database& db_;
  int64_t previous_;
};

// The same for good on a connection that writes vectors one at a time: its cache is made at least that large.
void keep_chunks_cached(sql::Database& db, size_t width);

// Called with each stored vector of a table: its id and its stored float32 form.
using VectorVisitor = std::function<void(const std::string& id, std::string_view packed)>;

// Visits every vector of a sqlite-vec table of `width` from its own chunk tables, each chunk read once;
// false when the table is not laid out so (some of it may have been visited by then). `expected`: about how
// many vectors it holds.
bool visit_chunks(sql::Database& db, const std::string& table, size_t width, const VectorVisitor& visit,
                  size_t expected = 0);

// How many vectors `table` holds, and the sum of the hashes of their ids (CopyFiles::id_hash): read from its
// ids alone where the table is laid out in chunks, else through its own scan.
struct IdDigest {
  size_t count = 0;
  uint64_t sum = 0;
};
IdDigest id_digest_of(sql::Database& db, const std::string& table);

// The k nearest to the query, as VectorCopy::nearest answers them, among the vectors of `table` whose
// ids are in `among`, read from the table in one pass without keeping them; ties in the order of the pass.
std::vector<VectorHit> nearest_in_table(sql::Database& db, const std::string& table, size_t width,
                                        std::string_view packed_query, int64_t k,
                                        const std::unordered_set<std::string>& among);

}  // namespace mnemix::litevectors
