#pragma once
// What recall ranks and filters its candidates by, kept between recalls. Every commit to the file (the
// access marks are committed every 100 ms or so) empties the page cache of each pooled connection, so a
// recall that read these fields from the memory table would read the pages of its candidates in again nearly
// every time. Kept here, a memory's fields are read once and then kept until its row changes.
//
// The memory table's triggers note in RANK_NOTES the id of every row that is deleted, updated in any column
// but the three an access mark writes, or given new access or update times without a new access count (an
// access mark adds to the count as it sets the times), by whichever connection or program, in the
// transaction of the change. A read takes in the notes after the
// last one taken in, in the read transaction of the rows it then reads, and lets go of the rows they name;
// what it reads is kept only while no newer note has been taken in. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "services/litestore/shared_tables.hpp"

namespace mnemix::litestore {

inline constexpr const char* RANK_NOTES = "memory_rank_notes";

// One memory row's fields that recall ranks by, and those of its filter that equality can test. A column
// stored in another type than its own is none here, and equals nothing, as SQL's comparison has it.
struct RankedRow {
  std::string memory_type;
  std::string created_at;  // in the returned form
  double importance = 0;
  bool archived = false;               // as a memory's record reads it
  std::optional<int64_t> is_archived;  // as a filter compares it
  std::optional<std::string> project_id;
  std::optional<std::string> source_agent;
  int64_t row_number = 0;  // the rowid it was read at (0 for none)
};

class RankedRows {
 public:
  // At most this many rows are kept; when more come, those kept are let go.
  static constexpr size_t MOST = 131072;

  // Whether conditions can be tested on kept rows: equality alone, is_archived's to an integer and memory
  // type's, project's or source agent's to a text, and no tags.
  static bool can_test(const MemoryConditions& conditions);
  // Whether the row passes conditions that can_test accepts, as the SQL clauses would.
  static bool passes(const RankedRow& row, const MemoryConditions& conditions);

  // Takes in the notes written since the last taken in, read on `db` in its open read transaction; returns
  // that state's last note, for remember. The memory table's errors (the notes' table missing) are thrown.
  int64_t take_in(sql::Database& db);
  // Hands the kept rows among `ids` to `visit` and returns the ids of the others, in the order given.
  std::vector<std::string> find(const std::vector<std::string>& ids,
                                const std::function<void(const std::string&, const RankedRow&)>& visit) const;
  // The row numbers kept for `ids`, 0 for those not kept. A number may have gone to another row since.
  std::vector<int64_t> row_numbers(const std::vector<std::string>& ids) const;
  // Keeps rows read in the state whose last note is `last_note` (take_in's answer), unless a newer note
  // has been taken in since.
  void remember(int64_t last_note, std::vector<std::pair<std::string, RankedRow>> rows);
  // Lets go of every row and of the notes' place: the next open may find another file.
  void clear();

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, RankedRow> rows_;
  int64_t seen_ = 0;      // the last note taken in
  bool started_ = false;  // seen_ holds a note of this file
};

}  // namespace mnemix::litestore
