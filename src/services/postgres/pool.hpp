#pragma once
// A small pool of libpq connections. Each connection is opened with application_name "mnemix-engine", a
// 10-second connect timeout unless the URL sets one, UTF-8 client encoding, and its session put in UTC with
// ISO dates, so that naive UTC times compare correctly with the server's clock whatever the server's zone.
//
// Statements go out as fixed text with numbered text parameters; rows are read by column name.
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/postgres/errors.hpp"

namespace mnemix::postgres {

// One statement parameter in text form; none is SQL NULL.
using Param = std::optional<std::string>;

// The argument list of a statement and its placeholder builder: arg() appends a value and returns its
// placeholder "$n".
class Args {
 public:
  std::string arg(Param value);
  const std::vector<Param>& values() const { return values_; }

 private:
  std::vector<Param> values_;
};

// The rows of one statement. Columns are looked up by name; a missing column is a logic error.
class Result {
 public:
  explicit Result(PGresult* res) : res_(res, &PQclear) {}
  int rows() const { return PQntuples(res_.get()); }
  int column(const char* name) const;
  bool is_null(int row, const char* name) const;
  std::string text(int row, const char* name) const;  // NULL reads as ""
  std::optional<std::string> optional_text(int row, const char* name) const;
  int64_t integer(int row, const char* name) const;  // NULL reads as 0
  std::optional<int64_t> optional_integer(int row, const char* name) const;
  double real(int row, const char* name) const;
  bool boolean(int row, const char* name) const;
  // The number of rows the statement changed, from the command status.
  int64_t changed() const;

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> res_;
};

class Connection {
 public:
  // Opens a connection; PostgresConnectionError with libpq's reason (the URL and its password scrubbed).
  // `counter`, when given, counts the statements run (it must outlive the connection).
  static std::unique_ptr<Connection> open(const std::string& database_url,
                                          std::atomic<uint64_t>* counter = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement. A parameter holding a NUL character is refused as data (PostgresDataError, as the
  // server refuses other text it cannot hold) before anything is sent; libpq would cut it short.
  Result exec(std::string_view sql, const std::vector<Param>& params = {});
  Result exec(std::string_view sql, const Args& args) { return exec(sql, args.values()); }
  // Several statements in one round trip, no parameters.
  void exec_script(std::string_view sql);

  // Whether the connection can be lent again: not broken (a closed socket is noticed without a round
  // trip) and outside any transaction.
  bool reusable();
  bool in_transaction() const;
  int backend_pid() const { return PQbackendPID(conn_); }

 private:
  Connection(PGconn* conn, std::atomic<uint64_t>* counter) : conn_(conn), counter_(counter) {}
  [[noreturn]] void fail(PGresult* res);
  PGconn* conn_;
  std::atomic<uint64_t>* counter_;
};

class Pool;

// A borrowed connection; given back to its pool when the lease ends, on every path.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

struct PoolOptions {
  std::string database_url;
  int min_size = 1;
  int max_size = 5;
  std::chrono::milliseconds borrow_timeout{30000};
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens min_size connections before returning, so that an unreachable server fails here.
  static std::shared_ptr<Pool> open(PoolOptions options);
  ~Pool();

  // A connection: an idle one, a new one while fewer than max_size are open, or the next one given back
  // within the borrow timeout; PostgresConnectionError when the pool stays exhausted or is closed.
  Lease borrow();
  // Closes the idle connections and refuses further borrowing; lent connections close when given back.
  void close();
  int open_connections() const;
  // Statements run on every connection of this pool so far.
  uint64_t statements_run() const { return statements_.load(); }

 private:
  friend class Lease;
  explicit Pool(PoolOptions options) : options_(std::move(options)) {}
  void give_back(std::unique_ptr<Connection> conn);

  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::deque<std::unique_ptr<Connection>> idle_;
  int open_ = 0;  // idle, lent and being opened
  bool closed_ = false;
  std::atomic<uint64_t> statements_{0};
};

// libpq's reason with every trace of the URL (the whole text, its password, quoted fragments of it) masked.
std::string scrub_url(std::string message, const std::string& database_url);

}  // namespace mnemix::postgres
