// The one table from the errors the engine's work throws to the statuses and answers of the HTTP API.
#include <exception>

#include "common/disk_full.hpp"
#include "common/errors.hpp"
#include "common/isotime.hpp"
#include "common/sqlite.hpp"
#include "contracts/bus.hpp"
#include "engine/http/dispatcher.hpp"
#include "host/records.hpp"
#include "services/backup/backup_error.hpp"
#include "services/postgres/errors.hpp"
#include "services/qdrant/errors.hpp"

namespace mnemix::engine::http {
namespace {

template <class T>
bool is_a(const std::exception& e) {
  return dynamic_cast<const T*>(&e) != nullptr;
}

// SQLite's answer when another connection (another program) held the write lock for the whole busy timeout.
bool is_database_busy(const std::exception& e) {
  const auto* error = dynamic_cast<const sql::SqliteError*>(&e);
  return error && error->is_busy();
}

// A write the database's file or file system does not take.
bool is_database_read_only(const std::exception& e) {
  const auto* error = dynamic_cast<const sql::SqliteError*>(&e);
  return error && error->is_read_only();
}

struct ErrorRow {
  bool (*matches)(const std::exception&);
  int status;                     // 0: the status the error carries
  const char* answer = nullptr;   // shown instead of the error's own message
  const char* service = nullptr;  // the backing service whose failure this is, named in the log line
  int retry_after = 0;            // seconds for a Retry-After header; 0: none
};

// The one table from error types to statuses, most specific first; the message shown is the error's own
// unless the row gives a fixed answer. A row with a service is logged with its name and the error's own text
// (the stores' and the bus's errors never carry a URL or a password).
const ErrorRow kErrorTable[] = {
    {is_a<HttpError>, 0},
    {is_disk_full, 507, DISK_FULL_ANSWER, "disk"},
    {is_database_busy, 503, "the database is busy: another program holds its write lock; try again shortly",
     "sqlite", BUSY_RETRY_AFTER_SECONDS},
    {is_database_read_only, 503, READ_ONLY_ANSWER, "sqlite"},
    {is_a<RecordError>, 400},
    {is_a<InvalidTimeError>, 400},
    {is_a<EmbedModelMismatch>, 409},
    {is_a<EmbeddingWidthMismatch>, 409},
    {is_a<backup::BackupError>, 400},
    {is_a<backup::BackupConflictError>, 409},
    {is_a<backup::ImportBlockedError>, 503},
    {is_a<LoomwrightClientError>, 503, nullptr, "loomwright"},
    {is_a<EventTooLargeError>, 413},
    {is_a<BusUnavailableError>, 503, "event bus unavailable", "nats"},
    {is_a<postgres::PostgresConnectionError>, 503, "database unavailable", "postgres"},
    {is_a<postgres::PostgresLockTimeout>, 503,
     "the database is busy: another program holds a lock on what this request writes; try again shortly",
     "postgres", BUSY_RETRY_AFTER_SECONDS},
    {is_a<postgres::PostgresUniqueViolation>, 409},
    {is_a<postgres::PostgresDataError>, 400},
    {is_a<qdrant::QdrantUnavailableError>, 503, "vector store unavailable", "qdrant"},
};

// The row of the table that `e` matches; an error of no row of its own that carries the failure behind it
// (std::throw_with_nested: an import whose undo failed as well, say) is answered as that failure is.
const ErrorRow* row_for(const std::exception& e, const std::exception*& matched, int depth = 0) {
  for (const auto& row : kErrorTable)
    if (row.matches(e)) {
      matched = &e;
      return &row;
    }
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  if (!nested || !nested->nested_ptr() || depth >= 8) return nullptr;
  try {
    nested->rethrow_nested();
  } catch (const std::exception& cause) {
    return row_for(cause, matched, depth + 1);
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

ErrorStatus status_for_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    const std::exception* matched = nullptr;
    if (const ErrorRow* row = row_for(e, matched)) {
      int status = row->status != 0 ? row->status : static_cast<const HttpError&>(*matched).status;
      // The outer error's text, which tells the whole story, unless the row gives a fixed answer.
      ErrorStatus out{status, row->answer ? row->answer : e.what(), false};
      out.retry_after = row->retry_after;
      if (row->service) out.logged = std::string(row->service) + ": " + e.what();
      return out;
    }
    return {500, e.what(), true};
  } catch (...) {
    return {500, "unknown error", true};
  }
}

}  // namespace mnemix::engine::http
