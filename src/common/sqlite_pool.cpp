#include "common/sqlite_pool.hpp"

#include <algorithm>
#include <string>
#include <thread>

namespace mnemix::sql {

size_t ReadPool::default_capacity() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 8);
}

ReadPool::ReadPool(std::string path, size_t capacity, Setup setup)
    : path_(std::move(path)), capacity_(std::max<size_t>(capacity, 1)), setup_(std::move(setup)) {}

ReadPool::~ReadPool() {
  close();
}

ReadPool::Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), db_(std::move(other.db_)) {
  other.pool_ = nullptr;
}

ReadPool::Lease& ReadPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = other.pool_;
    db_ = std::move(other.db_);
    other.pool_ = nullptr;
  }
  return *this;
}

ReadPool::Lease::~Lease() {
  release();
}

void ReadPool::Lease::release() {
  if (pool_ && db_) pool_->give_back(std::move(db_));
  pool_ = nullptr;
}

ReadPool::Lease ReadPool::acquire() {
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [&] { return !idle_.empty() || open_ < capacity_; });
  if (!idle_.empty()) {
    auto db = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(db));
  }
  ++open_;
  lock.unlock();
  try {
    auto db = std::make_unique<Database>(Database::open_read_only(path_));
    // Readers do not map the file (mmap_size stays 0). A reader that sees a newer commit drops its page
    // cache and, when mapped, its whole mapping: eight mapped readers under recall, with the access marks
    // committed ten times a second, spent most of their time in munmap, its TLB shootdowns and page faults
    // taking the process's memory-map lock in turn (8 clients ran 4x one; unmapped, 6x). A page read
    // again with pread is one system call and a 4 KiB copy from the operating system's cache.
    if (setup_) setup_(*db);
    return Lease(this, std::move(db));
  } catch (...) {
    lock.lock();
    --open_;
    returned_.notify_one();
    if (idle_.size() == open_) drained_.notify_all();
    throw;
  }
}

void ReadPool::give_back(std::unique_ptr<Database> db) {
  if (db->in_transaction()) {
    try {
      db->exec("ROLLBACK");
    } catch (...) {
    }
  }
  std::lock_guard lock(mutex_);
  if (db->in_transaction()) {
    db.reset();
    --open_;
  } else {
    idle_.push_back(std::move(db));
  }
  // One connection (or one place) came free: one waiter can use it. Waking them all had every waiting thread
  // run for nothing whenever a lease ended, with more clients than connections.
  returned_.notify_one();
  if (idle_.size() == open_) drained_.notify_all();
}

void ReadPool::close() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return idle_.size() == open_; });
  idle_.clear();
  open_ = 0;
  returned_.notify_all();
}

size_t ReadPool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace mnemix::sql
