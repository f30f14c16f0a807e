#pragma once
// A reader-writer lock that lets a waiting writer in before readers that come after it, so a steady stream
// of readers never shuts a writer out (std::shared_mutex on glibc prefers readers). Not recursive: a thread
// holding it shared must not take it shared again while a writer may be waiting. Meets the SharedMutex
// requirements, so std::shared_lock and std::unique_lock work with it.
#include <pthread.h>

namespace mnemix {

class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex();
  ~WriterFirstSharedMutex();
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace mnemix
