#include "common/sqlite_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

namespace mnemix::sql {
namespace {

// How much of the file a reader maps (SQLite caps it at its own compiled-in limit).
constexpr int64_t kMappedBytes = int64_t{1} << 30;

}  // namespace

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
    // Every commit of the writer empties a reader's page cache, so reads through it would go back to the
    // file with one system call and one copy per page. Mapped, the file's pages are read straight from the
    // operating system's cache. Only address space is reserved; nothing is read ahead.
    db->exec("PRAGMA mmap_size = " + std::to_string(kMappedBytes));
    if (setup_) setup_(*db);
    return Lease(this, std::move(db));
  } catch (...) {
    lock.lock();
    --open_;
    returned_.notify_one();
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
  returned_.notify_all();
}

void ReadPool::close() {
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [&] { return idle_.size() == open_; });
  idle_.clear();
  open_ = 0;
  returned_.notify_all();
}

size_t ReadPool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace mnemix::sql
