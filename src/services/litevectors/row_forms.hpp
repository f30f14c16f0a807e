#pragma once
// The forms in which the copy keeps its rows: how a row is stored, read back and scored. The copy (the ids,
// norms and order of entry, the search) is the same whatever the form; a new form (a smaller code, rows left
// on disk) is one more implementation of RowForm.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "services/litevectors/row_scan.hpp"

namespace mnemix::litevectors {

class ExactRows;

class RowForm {
 public:
  virtual ~RowForm() = default;

  size_t width() const { return width_; }
  size_t size() const { return rows_; }
  // Whether scans score rows exactly as the full float32 form does. Otherwise each distance comes with a
  // bound, and the copy ranks what may be among the nearest again from values().
  virtual bool exact() const = 0;

  virtual void reserve(size_t rows) = 0;
  // Makes room for rows up to `rows` at once (their values unset), so that set() or restore() can fill
  // slots below it in any order, from several threads for different blocks.
  virtual void resize(size_t rows) = 0;
  // Sets row `slot` from its float32 values and their norm; `slot` == size() adds a row.
  virtual void set(size_t slot, const float* values, float norm) = 0;
  // The last row takes slot `at` (unless it is that one) and the last slot is given up.
  virtual void remove(size_t at) = 0;
  virtual void clear() = 0;
  // The row's float32 values as they were set.
  virtual void values(size_t slot, float* out) const = 0;

  // What the form keeps of a row beyond its exact values, as a file keeps it, and the row set back from it
  // (a form whose payload is empty is set back from the exact values with set()).
  virtual size_t payload_bytes() const = 0;
  virtual void payload(size_t slot, char* out) const = 0;
  virtual void restore(size_t slot, const char* payload) = 0;

  // Readies a query for scan(); `codes` is storage the form may use for it.
  virtual void prepare(ScanQuery& query, std::vector<int16_t>& codes) const = 0;
  // Offers the rows [begin, end), which lie in one block of BLOCK_ROWS, to the shortlists of the queries.
  virtual void scan(const RowsInfo& info, size_t begin, size_t end, const ScanQuery* queries, size_t count,
                    Shortlist* lists) const = 0;

  // Rows live in blocks that are never moved: a copy that grows takes a new block instead of copying itself
  // into a larger one, which costs the copy and fresh memory for all of it (dear on some machines: about
  // 5 ms a megabyte to fault in on a virtual machine seen here).
  static constexpr size_t BLOCK_ROWS = 1024;

 protected:
  explicit RowForm(size_t width) : width_(width) {}
  size_t width_;
  size_t rows_ = 0;
};

// Every value as the float32 it was stored as; scans are the exact ranking itself.
std::unique_ptr<RowForm> make_full_rows(size_t width);

// Each value the nearest of 255 steps over the row's largest magnitude, a quarter of the memory; the exact
// values stay in `exact` (which must outlive the form). A scan scores each row from its codes within a bound
// of its rounding (and the query's), which is rigorous, so the copy's second ranking from the exact values
// gives the answer of the full form whatever the rows hold.
std::unique_ptr<RowForm> make_byte_rows(size_t width, const ExactRows* exact);

}  // namespace mnemix::litevectors
