#pragma once
// The vectors member of an export. Formatting the floats is most of an export's work: each group's lines are
// made on the pool, a slice at a time, while the caller reads on, and a thread of its own writes them to the
// staged file (and its digest) in the memories' order. Few slices are in hand at once, so memory stays flat,
// and their texts' room is used again. Without a thread to be had, the caller writes.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contracts/types.hpp"
#include "services/backup/staging.hpp"
#include "services/backup/work_pool.hpp"

namespace mnemix::backup {

class VectorLines {
 public:
  using Ids = std::shared_ptr<const std::vector<std::string>>;
  using Found = std::shared_ptr<const std::vector<std::optional<Embedding>>>;

  VectorLines(TempFile& file, WorkPool& pool);
  // Slices still on the pool need nothing of this object: their futures may go unheard.
  ~VectorLines();
  VectorLines(const VectorLines&) = delete;
  VectorLines& operator=(const VectorLines&) = delete;

  // Formats the lines of the memories `ids` whose vectors were found.
  void add(const Ids& ids, const Found& found);

  // Returns once every line is written; passes a failure of the formatting or the writes on.
  void finish();

 private:
  static constexpr size_t SLICE_VECTORS = 32;
  struct Slice {
    Ids ids;
    Found found;
    size_t begin = 0, end = 0;
    std::string text;
    void format();
  };

  // Writes the oldest slice once formatted; the lock is let go meanwhile.
  void write_front(std::unique_lock<std::mutex>& lock);
  void write_in_order();
  void stop();

  TempFile& file_;
  WorkPool& pool_;
  const size_t window_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::future<std::unique_ptr<Slice>>> queue_;  // oldest first
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread writer_;
  Spares<Slice> spares_;
};

}  // namespace mnemix::backup
