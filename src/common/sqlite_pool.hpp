#pragma once
// Read-only connections to one database file, opened on demand up to a bound and handed to one caller at a
// time. In WAL mode each sees the last committed state when its read begins and never blocks the writer.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/sqlite.hpp"

namespace mnemix::sql {

class ReadPool {
 public:
  // Runs once on each connection the pool opens (busy timeout, extensions).
  using Setup = std::function<void(Database&)>;

  // One connection per core, at most 8, at least 1.
  static size_t default_capacity();

  ReadPool(std::string path, size_t capacity, Setup setup = {});
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // A connection held until the lease ends; it goes back to the pool then (one left inside a transaction
  // is rolled back first, and closed when even that fails).
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    Database& db() const { return *db_; }
    Database* operator->() const { return db_.get(); }
    Database& operator*() const { return *db_; }

   private:
    friend class ReadPool;
    Lease(ReadPool* pool, std::unique_ptr<Database> db) : pool_(pool), db_(std::move(db)) {}
    void release();
    ReadPool* pool_ = nullptr;
    std::unique_ptr<Database> db_;
  };

  // An idle connection, a new one while fewer than the bound are open, else waits for one to come back.
  // A connection that cannot be opened throws and takes no place.
  Lease acquire();
  // Waits until every lease has ended, then closes every connection; a later acquire opens new ones.
  void close();

  size_t capacity() const { return capacity_; }
  // Connections open now, leased or idle.
  size_t open_count() const;

 private:
  void give_back(std::unique_ptr<Database> db);

  const std::string path_;
  const size_t capacity_;
  const Setup setup_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;  // a connection came back, or a place to open one came free
  std::condition_variable drained_;   // every open connection is idle
  std::vector<std::unique_ptr<Database>> idle_;
  size_t open_ = 0;
};

}  // namespace mnemix::sql
