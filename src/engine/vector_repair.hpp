#pragma once
// Removes the vectors whose memory does not exist (a crash between an import's vectors and its rows, say),
// then gives active memories that have no vector (a crash between a write's row and its vector) their
// vector, in the background, once the model service answers. It looks only at the memories that the vector
// store noted since the last start (rows added, deleted or brought back, vectors removed), so a start costs
// what there is to repair; the first start over a database without notes compares the whole index once.
// Memories that a writer stored without their vector while the engine runs (a merge or a synthesis while the
// model service is away) are handed to it and get theirs as soon as the model answers, in both modes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "host/records.hpp"

namespace mnemix {
class SqliteMemoryStore;
class SqliteVectorStore;
class MemoryIngestConsumer;
}  // namespace mnemix

namespace mnemix::engine {

class VectorRepair {
 public:
  // Without the SQLite stores (the container mode) there is no start-up pass; noted memories are repaired
  // through the memory write's stores all the same.
  VectorRepair(std::shared_ptr<SqliteMemoryStore> memory_store,
               std::shared_ptr<SqliteVectorStore> vector_store, std::shared_ptr<MemoryIngestConsumer> ingest,
               std::chrono::milliseconds retry_every = std::chrono::seconds(5));
  ~VectorRepair();
  // Removes the vectors without a memory, before it returns (so before anything else writes vectors), then
  // looks for memories without one and repairs them on a thread of its own.
  void start();
  // Stops the thread (a memory under way is finished) and joins it.
  void stop();
  // Hands over a memory stored without its vector: it gets its vector once the model service answers
  // (unless it is archived, removed or given one meanwhile). Safe from any thread, before start() too.
  void note(const StoredMemoryRecord& memory);
  // How many memories got their vector back so far.
  int64_t repaired() const { return repaired_; }
  // True once the thread has looked at every memory it found at the start (or was stopped).
  bool finished() const { return finished_; }
  // Noted memories not yet given their vector.
  size_t waiting() const;

 private:
  void run(std::stop_token stop);
  void start_pass(std::stop_token stop);
  // Restores one memory's vector, waiting for the model service while it does not answer; false when
  // stopped first.
  bool restore(const StoredMemoryRecord& record, std::stop_token stop);

  std::shared_ptr<SqliteMemoryStore> memory_store_;
  std::shared_ptr<SqliteVectorStore> vector_store_;
  std::shared_ptr<MemoryIngestConsumer> ingest_;
  std::chrono::milliseconds retry_every_;
  std::atomic<int64_t> repaired_{0};
  std::atomic<bool> finished_{false};
  bool tracked_ = false;  // the store kept notes of the memories to look at since before this start
  mutable std::mutex noted_mutex_;
  std::condition_variable_any noted_cv_;
  std::deque<StoredMemoryRecord> noted_;  // under noted_mutex_
  std::jthread thread_;
};

}  // namespace mnemix::engine
