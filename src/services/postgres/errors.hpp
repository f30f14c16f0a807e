#pragma once
// Errors of the PostgreSQL memory store. Messages carry the server's or libpq's reason, never the database
// URL or its password.
#include <stdexcept>
#include <string>

namespace mnemix::postgres {

// A statement the server refused, or a failure of the client library: the SQLSTATE (empty when the client
// failed without one) and the server's primary message.
class PostgresError : public std::runtime_error {
 public:
  PostgresError(std::string sqlstate, std::string server_message)
      : std::runtime_error(sqlstate.empty() ? server_message
                                            : server_message + " [SQLSTATE " + sqlstate + "]"),
        sqlstate_(std::move(sqlstate)),
        server_message_(std::move(server_message)) {}
  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& server_message() const { return server_message_; }

 private:
  std::string sqlstate_;
  std::string server_message_;
};

// Input the server refused as data (SQLSTATE class 22): a malformed UUID, time, enum label, invalid UTF-8...
class PostgresDataError : public PostgresError {
 public:
  using PostgresError::PostgresError;
};

// A unique constraint refused the row (SQLSTATE 23505).
class PostgresUniqueViolation : public PostgresError {
 public:
  using PostgresError::PostgresError;
};

// A statement waited the session's lock timeout for a lock another session holds (SQLSTATE 55P03): another
// program's transaction shuts this write out for now.
class PostgresLockTimeout : public PostgresError {
 public:
  using PostgresError::PostgresError;
};

// No connection to work on: connecting failed, the pool stayed exhausted past its wait, or the connection
// was lost during a statement.
class PostgresConnectionError : public PostgresError {
 public:
  explicit PostgresConnectionError(std::string message, std::string sqlstate = "")
      : PostgresError(std::move(sqlstate), std::move(message)) {}
};

}  // namespace mnemix::postgres
