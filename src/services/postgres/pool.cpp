#include "services/postgres/pool.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace mnemix::postgres {

namespace {

constexpr const char* APPLICATION_NAME = "mnemix-engine";
constexpr const char* CONNECT_TIMEOUT_SECONDS = "10";
// Every new session: UTC (naive UTC times are compared with now() and timestamptz text is read in the
// session's zone), ISO date output, floats in their shortest exact text, and a lock that another program's
// transaction holds waited for as long as the embedded store waits for SQLite's write lock, so that a write
// it shuts out is answered (busy, try again) instead of held without end.
constexpr const char* SESSION_SETUP =
    "SET TIME ZONE 'UTC'; SET datestyle TO 'ISO, YMD'; SET extra_float_digits = 1; SET lock_timeout = '5s'";

std::string trim_message(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void replace_all(std::string& text, const std::string& needle, const std::string& with) {
  if (needle.empty()) return;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + with.size()))
    text.replace(pos, needle.size(), with);
}

}  // namespace

std::string scrub_url(std::string message, const std::string& database_url) {
  const std::string mask = "***";
  if (database_url.empty()) return message;
  replace_all(message, database_url, mask);
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(database_url.c_str(), &err);
  if (err) PQfreemem(err);
  if (options) {
    for (PQconninfoOption* o = options; o->keyword; ++o)
      if (o->val && std::string_view(o->keyword) == "password" && *o->val) replace_all(message, o->val, mask);
    PQconninfoFree(options);
    return message;
  }
  // A URL that does not parse hides where its password is; libpq quotes pieces of it in its reason, and
  // each quoted piece taken from the URL is masked.
  for (size_t open = message.find('"'); open != std::string::npos;) {
    size_t close = message.find('"', open + 1);
    if (close == std::string::npos) break;
    std::string piece = message.substr(open + 1, close - open - 1);
    if (!piece.empty() && piece != mask && database_url.find(piece) != std::string::npos) {
      message.replace(open + 1, piece.size(), mask);
      close = open + 1 + mask.size();
    }
    open = message.find('"', close + 1);
  }
  return message;
}

// ---- Args and Result ----

std::string Args::arg(Param value) {
  values_.push_back(std::move(value));
  return "$" + std::to_string(values_.size());
}

int Result::column(const char* name) const {
  int c = PQfnumber(res_.get(), name);
  if (c < 0) throw std::logic_error(std::string("no column '") + name + "' in the result");
  return c;
}

bool Result::is_null(int row, const char* name) const {
  return PQgetisnull(res_.get(), row, column(name)) != 0;
}

std::string Result::text(int row, const char* name) const {
  int c = column(name);
  if (PQgetisnull(res_.get(), row, c)) return {};
  return std::string(PQgetvalue(res_.get(), row, c), static_cast<size_t>(PQgetlength(res_.get(), row, c)));
}

std::optional<std::string> Result::optional_text(int row, const char* name) const {
  if (is_null(row, name)) return std::nullopt;
  return text(row, name);
}

int64_t Result::integer(int row, const char* name) const {
  return optional_integer(row, name).value_or(0);
}

std::optional<int64_t> Result::optional_integer(int row, const char* name) const {
  if (is_null(row, name)) return std::nullopt;
  std::string t = text(row, name);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || end == t.c_str() || *end != '\0')
    throw std::runtime_error(std::string("column '") + name + "' is not an integer: " + t);
  return v;
}

double Result::real(int row, const char* name) const {
  std::string t = text(row, name);
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end == t.c_str()) throw std::runtime_error(std::string("column '") + name + "' is not a number: " + t);
  return v;
}

bool Result::boolean(int row, const char* name) const {
  return text(row, name) == "t";
}

int64_t Result::changed() const {
  const char* n = PQcmdTuples(res_.get());
  if (!n || !*n) return 0;
  return std::strtoll(n, nullptr, 10);
}

// ---- Connection ----

std::unique_ptr<Connection> Connection::open(const std::string& database_url,
                                             std::atomic<uint64_t>* counter) {
  if (database_url.empty()) throw PostgresConnectionError("database_url is not set");
  if (database_url.find('\0') != std::string::npos) throw PostgresConnectionError("database_url holds a NUL");
  // Keywords before "dbname" are overridden by what the expanded URL sets; those after it are not.
  const char* keywords[] = {"connect_timeout", "dbname", "application_name", "client_encoding", nullptr};
  const char* values[] = {CONNECT_TIMEOUT_SECONDS, database_url.c_str(), APPLICATION_NAME, "UTF8", nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (!conn) throw PostgresConnectionError("could not connect to the database: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string reason = scrub_url(trim_message(PQerrorMessage(conn)), database_url);
    PQfinish(conn);
    throw PostgresConnectionError("could not connect to the database: " + reason, "08001");
  }
  // The store writes no log: server notices (a skipped CREATE ... IF NOT EXISTS, a session ended by the
  // server) are dropped rather than printed.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  std::unique_ptr<Connection> c(new Connection(conn, counter));
  c->exec_script(SESSION_SETUP);
  return c;
}

Connection::~Connection() {
  PQfinish(conn_);
}

void Connection::fail(PGresult* res) {
  std::string sqlstate, message;
  if (res) {
    if (const char* s = PQresultErrorField(res, PG_DIAG_SQLSTATE)) sqlstate = s;
    if (const char* m = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) message = m;
    if (message.empty()) message = trim_message(PQresultErrorMessage(res));
    PQclear(res);
  }
  if (message.empty()) message = trim_message(PQerrorMessage(conn_));
  if (PQstatus(conn_) != CONNECTION_OK)
    throw PostgresConnectionError("the connection to the database was lost: " + message,
                                  sqlstate.empty() ? "08006" : sqlstate);
  if (sqlstate.rfind("08", 0) == 0) throw PostgresConnectionError(message, sqlstate);
  if (sqlstate == "23505") throw PostgresUniqueViolation(sqlstate, message);
  if (sqlstate == "55P03") throw PostgresLockTimeout(sqlstate, message);
  if (sqlstate.rfind("22", 0) == 0) throw PostgresDataError(sqlstate, message);
  throw PostgresError(sqlstate, message);
}

Result Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    if (p && p->find('\0') != std::string::npos)
      throw PostgresDataError("", "PostgreSQL text cannot hold a NUL character");
    values.push_back(p ? p->c_str() : nullptr);
  }
  std::string text(sql);
  if (counter_) counter_->fetch_add(1);
  PGresult* res = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
  ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(res);
  return Result(res);
}

void Connection::exec_script(std::string_view sql) {
  std::string text(sql);
  PGresult* res = PQexec(conn_, text.c_str());
  // PQexec returns the last statement's result; earlier failures stop the script and are reported there.
  ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(res);
  PQclear(res);
}

bool Connection::reusable() {
  // A server that ended the session (restart, pg_terminate_backend) has sent its notice and closed the
  // socket; reading what is there notices it without a round trip.
  // The session's last words and the end of the stream may take two reads.
  for (int i = 0; i < 2; ++i)
    if (PQstatus(conn_) != CONNECTION_OK || PQconsumeInput(conn_) == 0) return false;
  while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::in_transaction() const {
  auto s = PQtransactionStatus(conn_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

// ---- Pool ----

Lease::~Lease() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

std::shared_ptr<Pool> Pool::open(PoolOptions options) {
  std::shared_ptr<Pool> pool(new Pool(std::move(options)));
  std::vector<std::unique_ptr<Connection>> first;
  for (int i = 0; i < pool->options_.min_size; ++i)
    first.push_back(Connection::open(pool->options_.database_url, &pool->statements_));
  std::lock_guard lock(pool->mutex_);
  for (auto& c : first) pool->idle_.push_back(std::move(c));
  pool->open_ = static_cast<int>(pool->idle_.size());
  return pool;
}

Pool::~Pool() = default;

Lease Pool::borrow() {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + options_.borrow_timeout;
  for (;;) {
    if (closed_) throw PostgresConnectionError("the connection pool is closed");
    if (!idle_.empty()) {
      auto conn = std::move(idle_.front());
      idle_.pop_front();
      lock.unlock();
      if (conn->reusable()) return Lease(shared_from_this(), std::move(conn));
      conn.reset();  // broken: replaced by a new one on the next pass
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < options_.max_size) {
      ++open_;
      lock.unlock();
      try {
        return Lease(shared_from_this(), Connection::open(options_.database_url, &statements_));
      } catch (...) {
        lock.lock();
        --open_;
        returned_.notify_one();
        throw;
      }
    }
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.max_size && !closed_) {
      char waited[32];
      std::snprintf(waited, sizeof waited, "%g",
                    std::chrono::duration<double>(options_.borrow_timeout).count());
      throw PostgresConnectionError("the connection pool is exhausted: all " +
                                    std::to_string(options_.max_size) + " connections stayed in use for " +
                                    waited + " s");
    }
  }
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  // A connection left inside a transaction (an operation that failed between BEGIN and COMMIT) is rolled
  // back; one that is broken, or stays in a transaction, is never lent again.
  try {
    if (conn->in_transaction()) conn->exec_script("ROLLBACK");
  } catch (...) {
  }
  if (!conn->reusable()) conn.reset();
  {
    std::lock_guard lock(mutex_);
    if (conn && !closed_)
      idle_.push_back(std::move(conn));
    else
      --open_;
  }
  returned_.notify_one();
  // A connection not kept (closed pool) ends here, outside the lock.
}

void Pool::close() {
  std::deque<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  returned_.notify_all();
}

int Pool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace mnemix::postgres
