#pragma once
// An in-memory copy of one vector table: the vectors as float32 rows (or, in the compact form, 8-bit rows
// whose best candidates are ranked again from their exact rows) in blocks of BLOCK_ROWS with their ids and
// norms, searched by a cosine scan. Searches may run side by side; a change must run alone (the vector store
// holds its lock exclusively for changes and shared for searches).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Called with each stored vector of a table: its id and its stored float32 form.
using VectorVisitor = std::function<void(const std::string& id, std::string_view packed)>;

// Visits every vector of a sqlite-vec table of `width` from its own chunk tables, each chunk read once;
// false when the table is not laid out so (some of it may have been visited by then). `expected`: about how
// many vectors it holds.
bool visit_chunks(sql::Database& db, const std::string& table, size_t width, const VectorVisitor& visit,
                  size_t expected = 0);

// The k nearest to the query, as MemoryVectorIndex::nearest answers them, among the vectors of `table` whose
// ids are in `among`, read from the table in one pass without keeping them; ties in the order of the pass.
std::vector<VectorHit> nearest_in_table(sql::Database& db, const std::string& table, size_t width,
                                        std::string_view packed_query, int64_t k,
                                        const std::unordered_set<std::string>& among);

class MemoryVectorIndex {
 public:
  bool loaded() const { return loaded_; }
  size_t size() const { return ids_.size(); }
  size_t width() const { return width_; }
  // Bytes the block would take for `count` vectors of `width`.
  static uint64_t bytes_for(int64_t count, int64_t width) {
    return static_cast<uint64_t>(count) * static_cast<uint64_t>(width) * sizeof(float);
  }

  // The compact form: 8-bit rows, about a quarter of the memory, each value the nearest of 255 steps over
  // the row's largest magnitude; the exact float32 rows go to a file of no name in `exact_dir`, from which
  // the best candidates of each scan (RERANK_EXTRA more than asked for) are ranked exactly. Answers are
  // then those of the full form unless a vector beyond that margin of candidates would rank among them.
  static uint64_t compact_bytes_for(int64_t count, int64_t width) {
    return static_cast<uint64_t>(count) * (static_cast<uint64_t>(width) + COMPACT_ROW_EXTRA);
  }
  // What a compact row costs beside its codes: the id (twice, in the list and the map), the scale, the
  // norm and the place in the order of entry.
  static constexpr uint64_t COMPACT_ROW_EXTRA = 160;
  static constexpr size_t RERANK_EXTRA = 256;
  bool compact() const { return exact_fd_ >= 0; }

  // Reads every row of `table` (id, embedding) in one pass; rows of another width are refused. Room for the
  // ids of `expected` rows is made at once. With `exact_dir`, in the compact form.
  void load(sql::Database& db, const std::string& table, size_t width, size_t expected = 0,
            const std::filesystem::path* exact_dir = nullptr);
  // An empty, loaded copy of this width, filled by upserts; with `exact_dir`, in the compact form.
  void load_empty(size_t width, const std::filesystem::path* exact_dir = nullptr);
  void clear();
  // `packed` is the stored float32 form of the vector.
  void upsert(const std::string& id, std::string_view packed);
  // In constant time: the last row moves into the freed slot.
  void remove(const std::string& id);
  // The stored vector of `id`, or none when the copy holds none.
  std::optional<Embedding> vector_of(const std::string& id) const;
  // The same in its stored float32 form.
  std::optional<std::string> packed_of(const std::string& id) const;
  bool contains(const std::string& id) const { return slot_.count(id) > 0; }

  // The k nearest by cosine distance, nearest first, ties in the order the vectors entered; similarity is
  // 1 minus the distance. A zero query finds nothing, and stored zero vectors are never among the nearest.
  // Safe to call from several threads at once (nothing else may change the index meanwhile). Below
  // SHARED_MIN_PARTS each search scans on its own, beside the others, split over threads when the block is
  // large enough. From there the block is scanned one pass at a time, in parts on several threads, and the
  // searches that arrive during a pass are answered together by the next, which reads each vector once for
  // all of them: passes side by side would fight over memory.
  // With `among`, only the rows of those ids are answered, on a pass of their own.
  std::vector<VectorHit> nearest(std::string_view packed_query, int64_t k,
                                 const std::vector<std::string>* among = nullptr) const;

  // Below this many floats per part (vectors times width) a scan stays on one thread. Splitting 768-wide
  // vectors over 8 threads first paid at about 10,000 of them on a busy machine (bench/vectorscan at load
  // 9 to 13) and from about 5,000 on an idle one; the bar follows the busy figure, since a lone search that
  // splits takes the cores that other recalls and the machine's other work would use, for 2 ms at 10,000.
  static constexpr size_t PARALLEL_MIN_FLOATS = size_t{1} << 22;
  static constexpr size_t MAX_SCAN_THREADS = 8;
  void set_parallel_min_floats(size_t floats) { parallel_min_floats_ = floats; }
  // Searches share passes from an index this many parts large (about 44,000 vectors of 768): below it,
  // passes side by side answer more (bench/vectorscan, eight threads searching: shared passes answer 0.18
  // times as many at 10,000 vectors, 0.74 times at 30,000, 1.35 times at 50,000, 1.5 times at 100,000).
  static constexpr size_t SHARED_MIN_PARTS = 8;
  void set_shared_min_parts(size_t parts) { shared_min_parts_ = parts; }
  // At most this many searches share one pass; 1 runs every search on a pass of its own.
  static constexpr size_t MAX_BATCH = 16;
  void set_max_batch(size_t searches) { max_batch_ = searches < 1 ? 1 : searches; }

  MemoryVectorIndex() = default;
  ~MemoryVectorIndex();
  MemoryVectorIndex(const MemoryVectorIndex&) = delete;
  MemoryVectorIndex& operator=(const MemoryVectorIndex&) = delete;

 private:
  struct Search;
  // Fills the copy from sqlite-vec's own tables, chunk by chunk; false when they are not laid out as this
  // reads them.
  bool load_chunks(sql::Database& db, const std::string& table);
  // Runs one pass for `batch` (at least one search) and fills in each one's answer.
  void scan(std::span<Search* const> batch) const;
  std::vector<VectorHit> answer(const Search& search) const;
  // How many parts the block would be scanned in, before the cores are counted.
  size_t split_parts() const;

  float* row_at(size_t slot) const { return blocks_[slot / BLOCK_ROWS].get() + (slot % BLOCK_ROWS) * width_; }
  int8_t* codes_at(size_t slot) const {
    return code_blocks_[slot / BLOCK_ROWS].get() + (slot % BLOCK_ROWS) * width_;
  }
  void open_exact_file(const std::filesystem::path& dir);
  void write_exact(size_t slot, const char* bytes);
  void read_exact(size_t slot, char* bytes) const;

  // Rows live in blocks that are never moved: a copy that grows takes a new block instead of copying itself
  // into a larger one, which costs the copy and fresh memory for all of it (dear on some machines: about
  // 5 ms a megabyte to fault in on a virtual machine seen here).
  static constexpr size_t BLOCK_ROWS = 1024;
  bool loaded_ = false;
  size_t width_ = 0;
  std::vector<std::string> ids_;
  std::vector<std::unique_ptr<float[]>> blocks_;
  // The compact form's rows and their scales, and the file of their exact rows (-1: the full form).
  std::vector<std::unique_ptr<int8_t[]>> code_blocks_;
  std::vector<float> scales_;
  int exact_fd_ = -1;
  std::vector<float> scratch_;  // for an upsert, under the exclusive hold
  std::vector<float> norms_;
  // Each row's place in the order of entry: rows move when another is removed, their order does not.
  std::vector<uint64_t> orders_;
  uint64_t next_order_ = 0;
  std::unordered_map<std::string, size_t> slot_;
  size_t parallel_min_floats_ = PARALLEL_MIN_FLOATS;
  size_t max_batch_ = MAX_BATCH;
  size_t shared_min_parts_ = SHARED_MIN_PARTS;

  // Searches waiting for a pass, and whether one is under way.
  mutable std::mutex queue_mutex_;
  mutable std::condition_variable pass_done_;
  mutable std::vector<Search*> waiting_;
  mutable bool scanning_ = false;
};

}  // namespace mnemix::litevectors
