#pragma once
// Removes the vectors whose memory does not exist (a crash between an import's vectors and its rows, say),
// then gives active memories that have no vector (a crash between a write's row and its vector) their
// vector, in the background, once the model service answers. It looks only at the memories that the vector
// store noted since the last start (rows added, deleted or brought back, vectors removed), so a start costs
// what there is to repair; the first start over a database without notes compares the whole index once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace mnemix {
class SqliteMemoryStore;
class SqliteVectorStore;
class MemoryIngestConsumer;
}  // namespace mnemix

namespace mnemix::engine {

class VectorRepair {
 public:
  VectorRepair(std::shared_ptr<SqliteMemoryStore> memory_store,
               std::shared_ptr<SqliteVectorStore> vector_store, std::shared_ptr<MemoryIngestConsumer> ingest,
               std::chrono::milliseconds retry_every = std::chrono::seconds(5));
  ~VectorRepair();
  // Removes the vectors without a memory, before it returns (so before anything else writes vectors), then
  // looks for memories without one and repairs them on a thread of its own.
  void start();
  // Stops the thread (a memory under way is finished) and joins it.
  void stop();
  // How many memories got their vector back so far.
  int64_t repaired() const { return repaired_; }
  // True once the thread has looked at every memory it found (or was stopped).
  bool finished() const { return finished_; }

 private:
  void run(std::stop_token stop);

  std::shared_ptr<SqliteMemoryStore> memory_store_;
  std::shared_ptr<SqliteVectorStore> vector_store_;
  std::shared_ptr<MemoryIngestConsumer> ingest_;
  std::chrono::milliseconds retry_every_;
  std::atomic<int64_t> repaired_{0};
  std::atomic<bool> finished_{false};
  bool tracked_ = false;  // the store kept notes of the memories to look at since before this start
  std::jthread thread_;
};

}  // namespace mnemix::engine
