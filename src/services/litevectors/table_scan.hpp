#pragma once
// Searches of a sqlite-vec table's vectors read from its chunks, for the searches no copy can answer yet (the
// copy loads from the table, or waits for room for its files). One scan goes round the table's chunks for
// every search registered with it, each chunk read once for all the searches that still need it; a search
// that arrives while the scan is under way joins it at once and is answered when every chunk of the table has
// been read for it, the scan coming round again to the chunks it had passed. So searches side by side neither
// multiply the table's reads (nor take the cores a load of the copy reading the same table needs) nor wait
// for another's scan to end before theirs begins: each takes about one pass over the table.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"
#include "contracts/types.hpp"

namespace mnemix::litevectors {

class TableScan {
 public:
  TableScan() = default;
  ~TableScan();
  TableScan(const TableScan&) = delete;
  TableScan& operator=(const TableScan&) = delete;

  // The k nearest to the query (its stored float32 form) among the vectors of `table`, as a full copy's
  // search answers them, ties in the order of the chunks and their slots; the scan reads on up to `threads`
  // threads, each on a connection of its own to the database at `db_path`. None when the table is not laid
  // out in chunks (`db`, a connection to the same database with sqlite-vec loaded, tells) or the query is
  // not of `width`.
  std::optional<std::vector<VectorHit>> nearest(sql::Database& db, const std::filesystem::path& db_path,
                                                const std::string& table, size_t width,
                                                std::string_view packed_query, int64_t k, size_t threads);

  // Closes the connections kept for the next scan (the store closes, or its index changed).
  void release();

  struct Search;

 private:
  struct Claim {
    int64_t chunk_id = 0;
    std::vector<Search*> targets;
  };
  struct Worker {
    std::thread thread;
    uint64_t generation = 0;  // of the table it reads
    bool running = true;      // has not decided to end
    bool ended = false;
  };
  // The next chunk some registered search still needs, and those searches; none when a whole round finds
  // none. Searches that need nothing more are moved to `finished`. Lists the chunks anew on `conn` at every
  // round. Under mutex_.
  std::optional<Claim> claim_locked(const Worker& self, sql::Database& conn, std::vector<Search*>& finished);
  // Starts workers until `threads` run; the ended ones are moved to `ended` for the caller to join. Under
  // mutex_.
  void start_workers_locked(size_t threads, std::list<Worker>& ended);
  // A worker: reads the chunks the searches need until none does.
  void work(Worker& self);
  // Reads one claimed chunk and scores it for its searches.
  void read_claim(sql::Database& conn, sql::Statement& meta, sql::Statement& of_chunk, Claim& claim);
  // Looks up the ids of a search's nearest, on `conn`, and answers it.
  void finish(Search& search, sql::Database& conn);
  // Answers every registered search with `error` (no worker could read).
  void fail_all_locked(std::exception_ptr error);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Search*> searches_;  // registered and still needing chunks
  std::list<Worker> workers_;
  size_t running_ = 0;  // workers that have not decided to end, of any table
  // What the registered searches read, and the round the scan is in: the table's chunks as last listed and
  // the next of them to read.
  std::filesystem::path db_path_;
  std::string table_;
  size_t width_ = 0;
  uint64_t generation_ = 0;  // counts the changes of these: a worker of an earlier one reads no more
  std::vector<int64_t> listing_;
  size_t cursor_ = 0;
  bool listed_ = false;
  // Connections of earlier scans, kept for the next: each maps the database file, whose pages a new mapping
  // would have to fault in again.
  std::vector<std::unique_ptr<sql::Database>> idle_;
};

}  // namespace mnemix::litevectors
