#include "engine/vector_repair.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "consumers/ingest/memory_ingest.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"

namespace mnemix::engine {
namespace {

auto repair_log() {
  return module_logger("engine");
}

constexpr int64_t kBatch = 500;

// Sleeps until `delay` passes or a stop is requested; false when stopped.
bool pause(std::stop_token stop, std::chrono::milliseconds delay) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

VectorRepair::VectorRepair(std::shared_ptr<SqliteMemoryStore> memory_store,
                           std::shared_ptr<SqliteVectorStore> vector_store,
                           std::shared_ptr<MemoryIngestConsumer> ingest,
                           std::chrono::milliseconds retry_every)
    : memory_store_(std::move(memory_store)),
      vector_store_(std::move(vector_store)),
      ingest_(std::move(ingest)),
      retry_every_(retry_every) {}

VectorRepair::~VectorRepair() {
  stop();
}

void VectorRepair::start() {
  if (!memory_store_ || !vector_store_) {
    finished_ = true;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    return;
  }
  try {
    // The copy of the vectors loads in the background from now on; searches meanwhile answer exactly
    // (from sqlite-vec, or waiting for a copy read back from its files).
    vector_store_->start_memory_copy();
  } catch (const std::exception& e) {
    repair_log()->warn("could not begin loading the memory vectors: {}", e.what());
  }
  try {
    // The memory store creates its tables on first use; the notes hang on them.
    memory_store_->get_project(DEFAULT_PROJECT_ID);
    tracked_ = vector_store_->track_unpaired();
    // An import stores its vectors before its rows, so this runs before an import can start.
    size_t removed = 0;
    if (tracked_) {
      // The memories noted since the last start that have no row: their vectors go (a removal notes
      // nothing for a memory without a row, so these notes end here).
      for (int64_t after = 0;;) {
        auto batch = vector_store_->unpaired(true, after, kBatch);
        if (batch.empty()) break;
        std::vector<std::string> ids;
        std::vector<int64_t> seqs;
        for (const auto& note : batch) {
          // Most deleted memories took their vector with them.
          if (vector_store_->has_memory_embedding(note.id)) ids.push_back(note.id);
          seqs.push_back(note.seq);
        }
        vector_store_->delete_memory_embeddings(ids);
        vector_store_->settle_unpaired(seqs);
        removed += ids.size();
        after = batch.back().seq;
      }
    } else {
      // The first start that keeps notes: the whole index is compared with the memories once.
      std::vector<std::string> orphans = vector_store_->embeddings_without_memory();
      for (size_t start = 0; start < orphans.size(); start += kBatch) {
        auto end = orphans.begin() + static_cast<std::ptrdiff_t>(std::min(orphans.size(), start + kBatch));
        vector_store_->delete_memory_embeddings({orphans.begin() + static_cast<std::ptrdiff_t>(start), end});
      }
      removed = orphans.size();
    }
    if (removed > 0) repair_log()->info("removed {} vectors whose memory does not exist", removed);
  } catch (const std::exception& e) {
    repair_log()->warn("could not remove the vectors whose memory does not exist: {}", e.what());
  }
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void VectorRepair::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void VectorRepair::note(const StoredMemoryRecord& memory) {
  {
    std::lock_guard lock(noted_mutex_);
    noted_.push_back(memory);
  }
  noted_cv_.notify_all();
}

size_t VectorRepair::waiting() const {
  std::lock_guard lock(noted_mutex_);
  return noted_.size();
}

bool VectorRepair::restore(const StoredMemoryRecord& record, std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      // A write that repeated the memory may have repaired it meanwhile.
      if (!ingest_->vector_store->has_memory_embedding(record.id)) ingest_->restore_vector(record);
      ++repaired_;
      return true;
    } catch (const LoomwrightClientError&) {
      // The model service is not answering yet: wait for it.
      if (!pause(stop, retry_every_)) return false;
    } catch (const EmbedModelMismatch&) {
      // The service embeds with a model the index refuses: wait for the model to come back or the index to
      // be migrated to it.
      if (!pause(stop, retry_every_)) return false;
    } catch (const std::exception& e) {
      repair_log()->warn("could not restore the vector of memory {}: {}", record.id, e.what());
      return true;
    }
  }
  return false;
}

void VectorRepair::run(std::stop_token stop) {
  if (!finished_) start_pass(stop);
  while (!stop.stop_requested()) {
    StoredMemoryRecord next;
    {
      std::unique_lock lock(noted_mutex_);
      if (!noted_cv_.wait(lock, stop, [this] { return !noted_.empty(); })) return;
      next = noted_.front();
    }
    // Only an active memory that still exists is worth its vector.
    bool wanted = true;
    try {
      auto rows = ingest_->memory_store->get_memories_by_ids({next.id});
      wanted = !rows.empty() && !rows.front().is_archived;
      if (wanted) next = rows.front();
    } catch (const std::exception&) {
      // The row is read again at the next try; the vector is what matters.
    }
    if (wanted && !restore(next, stop)) return;  // stopped: the memory waits for the next start
    std::lock_guard lock(noted_mutex_);
    noted_.pop_front();
  }
}

void VectorRepair::start_pass(std::stop_token stop) {
  try {
    // The memories to look at: those noted since the last start, or every active memory without a vector
    // the first time.
    std::vector<std::string> missing;
    std::vector<int64_t> seqs;
    if (tracked_) {
      std::vector<std::string> noted;
      for (int64_t after = 0; !stop.stop_requested();) {
        auto batch = vector_store_->unpaired(false, after, kBatch);
        if (batch.empty()) break;
        for (auto& note : batch) {
          seqs.push_back(note.seq);
          noted.push_back(std::move(note.id));
        }
        after = seqs.back();
      }
      // Archived memories are found by nothing that needs their vector.
      for (size_t start = 0; start < noted.size() && !stop.stop_requested(); start += kBatch) {
        std::vector<std::string> ids(
            noted.begin() + static_cast<std::ptrdiff_t>(start),
            noted.begin() + static_cast<std::ptrdiff_t>(std::min(noted.size(), start + kBatch)));
        for (const auto& record : memory_store_->get_memories_by_ids(ids))
          if (!record.is_archived && !vector_store_->has_memory_embedding(record.id))
            missing.push_back(record.id);
      }
    } else {
      std::string after;
      while (!stop.stop_requested()) {
        auto batch = vector_store_->memories_without_embedding(after, kBatch);
        missing.insert(missing.end(), batch.begin(), batch.end());
        if (static_cast<int64_t>(batch.size()) < kBatch) break;
        after = batch.back();
      }
    }
    if (!missing.empty())
      repair_log()->info("{} active memories have no vector; embedding them in the background",
                         missing.size());
    for (size_t start = 0; start < missing.size() && !stop.stop_requested(); start += kBatch) {
      std::vector<std::string> ids(
          missing.begin() + static_cast<std::ptrdiff_t>(start),
          missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), start + kBatch)));
      for (const auto& record : memory_store_->get_memories_by_ids(ids))
        if (!restore(record, stop)) break;
    }
    // The notes looked at are settled; a stop keeps them for the next start.
    if (!stop.stop_requested()) {
      for (size_t start = 0; start < seqs.size(); start += kBatch)
        vector_store_->settle_unpaired(
            {seqs.begin() + static_cast<std::ptrdiff_t>(start),
             seqs.begin() + static_cast<std::ptrdiff_t>(std::min(seqs.size(), start + kBatch))});
      if (!tracked_) vector_store_->mark_unpaired_tracked();
    }
  } catch (const std::exception& e) {
    repair_log()->warn("vector repair stopped: {}", e.what());
  }
  finished_ = true;
}

}  // namespace mnemix::engine
