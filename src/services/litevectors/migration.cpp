// Migration of the SQLite vector store to another embedding model, and its rollback.
#include "services/litevectors/store_internal.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/isotime.hpp"
#include "common/sqlite_pool.hpp"
#include "common/text.hpp"

namespace mnemix {

namespace litevectors {

// Builds the backup file name from the UTC time floored to whole seconds and an 8-character tag.
// The stamp is a four-digit year, two-digit month and day, a T, two-digit hours, minutes and
// seconds, then a Z. Its fields are zero-padded to a fixed width, so names with this prefix sort
// in time order, and the tag tells apart names made in the same second.
std::string migration_backup_name(TimePoint now, std::string_view hex8) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  // The time of day is the whole seconds past the day's floor, so hh_mm_ss always holds less than
  // 24 hours.
  std::chrono::hh_mm_ss hms{secs - day};
  // A four-digit year gives 16 characters plus the terminator; snprintf truncates rather than
  // overrun the 32 bytes.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return "mnemix-embedding-" + std::string(buf) + "-" + std::string(hex8) + ".db";
}

}  // namespace litevectors

namespace {

// This is an upsert: writing a key that already exists replaces its value, so each key keeps one
// row. ON CONFLICT(key) needs a unique constraint on key in META_TABLE, or SQLite rejects the
// statement.
void write_meta(Database& db, const std::string& key, const std::string& value) {
  db.execute(std::string("INSERT INTO ") + META_TABLE +
                 "(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             key, value);
}

// Throws `error` (still catchable as its own type) with `context` nested inside, for std::rethrow_if_nested.
template <typename E>
[[noreturn]] void raise_with_context(const E& error, const std::exception_ptr& context) {
  // Rethrowing `context` makes it the current exception, which throw_with_nested then captures
  // inside the thrown error. The thrown object derives from both E and std::nested_exception.
  try {
    std::rethrow_exception(context);
  } catch (...) {
    std::throw_with_nested(error);
  }
}

}  // namespace

// Pairs come out in the order each_memory_hash yields them, and content is asked for only when
// `rows` is given. Signatures are later compared as whole vectors, so this order must match
// between calls.
SqliteVectorStore::Signature SqliteVectorStore::read_signature(Database& db, std::vector<MemoryRow>* rows) {
  Signature signature;
  litestore::each_memory_hash(db, rows != nullptr,
                              [&](std::string id, std::string hash, std::string content) {
                                if (rows) rows->push_back(MemoryRow{id, std::move(content), hash});
                                signature.emplace_back(std::move(id), std::move(hash));
                              });
  return signature;
}

namespace {

// Each pair becomes a two-element array, e.g. ids a and b give [["a","h1"],["b","h2"]]. This is
// the shape rollback_embedding_migration parses back and compares.
std::string signature_json(const std::vector<std::pair<std::string, std::string>>& signature) {
  Json arr = Json::array();
  for (const auto& [id, hash] : signature) arr.push_back(Json::array({id, hash}));
  return dump_json_compact(arr);
}

}  // namespace

// The caller must hold mutex_. O_EXCL makes creation fail if the name already exists, instead of
// writing into an existing file.
fs::path SqliteVectorStore::backup_database_locked() {
  Database& db = open_locked();
  fs::path folder = fs::path(expand_home(settings_->data_dir.string())) / "backups";
  ensure_private_dir(folder);
  fs::path path = folder / migration_backup_name(now_utc(), uuid4().substr(0, 8));
  // The copy holds every memory: create it owner-only before SQLite writes a byte into it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create backup " + path.string() + ": " + std::strerror(errno));
  ::close(fd);
  Database copy(path.string());
  sqlite3_backup* backup = sqlite3_backup_init(copy.raw(), "main", db.raw(), "main");
  if (!backup) throw sql::SqliteError(sqlite3_errcode(copy.raw()), sqlite3_errmsg(copy.raw()));
  // A step of -1 copies every page in one call. finish releases the backup handle before the
  // step's result is checked, so a failed copy leaks nothing.
  int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw sql::SqliteError(rc, sqlite3_errmsg(copy.raw()));
  copy.close();
  make_owner_only(path);
  return path;
}

// migration_mutex_ allows one migration or rollback at a time. The body lives in
// migrate_unserialised so that rollback, already holding this mutex, can run it.
Json SqliteVectorStore::migrate_embedding_index(const EmbeddingMigrationOptions& options) {
  std::lock_guard serial(migration_mutex_);
  return migrate_unserialised(options);
}

// The flow is: take a backup and a snapshot of the memories, embed them without holding the store,
// and stage new tables filled in batches. It then verifies under the locks and switches. Any
// failure before the switch drops the staged tables and leaves the active index as it was.
Json SqliteVectorStore::migrate_unserialised(const EmbeddingMigrationOptions& options) {
  if (strip_whitespace(options.model_id).empty())
    throw std::invalid_argument("target embedding model id is required");
  if (!options.embed) throw std::invalid_argument("target embedding function is required");

  fs::path backup_path;
  std::vector<MemoryRow> rows;
  Signature signature;
  int64_t current_width = 0;
  {
    std::lock_guard lock(mutex_);
    Database& db = open_locked();
    backup_path = backup_database_locked();
    signature = read_signature(db, &rows);
    current_width = embedding_dimensions_;
  }

  // Embeddings are awaited without holding the store, so that searches and writes go on meanwhile.
  Embedding first;
  int64_t width = 0;
  // Only the first row is embedded here, to learn the width the staged tables are created with;
  // the loop below reuses this vector at index 0.
  if (!rows.empty()) {
    first = options.embed(rows.front().content);
    width = static_cast<int64_t>(first.size());
    if (width < 1) throw std::invalid_argument("target embedding model returned an empty vector");
    if (options.expected_dimensions && *options.expected_dimensions != width)
      throw std::invalid_argument("target model metadata declares " +
                                  std::to_string(*options.expected_dimensions) + " dimensions but returned " +
                                  std::to_string(width));
  } else {
    // With no memories, the width comes from the declared dimensions unless they are absent or
    // zero. For example, a declared 0 with a current width of 768 gives 768. The range check below
    // applies either way.
    width = options.expected_dimensions && *options.expected_dimensions != 0 ? *options.expected_dimensions
                                                                             : current_width;
  }
  if (width < 1 || width > MAX_EMBED_DIMS)
    throw std::invalid_argument("target embedding model returned unsupported vector width " +
                                std::to_string(width));

  // The uuid's hex digits without hyphens make the staged names new on each attempt; they are
  // validated before being put into SQL.
  std::string suffix;
  for (char c : uuid4())
    if (c != '-') suffix.push_back(c);
  const std::string staged_memory = std::string(MEMORY_VEC_TABLE) + "_" + suffix;
  const std::string staged_cache = std::string(CACHE_VEC_TABLE) + "_" + suffix;
  validate_table_name(staged_memory);
  validate_table_name(staged_cache);
  {
    std::lock_guard lock(mutex_);
    Database& db = open_locked();
    db.exec(create_vec_table_sql(staged_memory, width, false));
    db.exec(create_vec_table_sql(staged_cache, width, false));
  }

  bool switched = false;
  try {
    // Each batch is embedded without the lock, then inserted under mutex_ in its own transaction.
    // Searches and writes can run between batches.
    for (size_t start = 0; start < rows.size(); start += MIGRATION_BATCH) {
      size_t end = std::min(rows.size(), start + MIGRATION_BATCH);
      std::vector<Embedding> batch;
      batch.reserve(end - start);
      for (size_t index = start; index < end; ++index) {
        // Every vector must have the first one's width: at 768, a 767-wide vector throws, and the
        // catch below drops both staged tables.
        Embedding vector = index == 0 ? std::move(first) : options.embed(rows[index].content);
        if (static_cast<int64_t>(vector.size()) != width)
          throw std::invalid_argument("target embedding model returned inconsistent vector width " +
                                      std::to_string(vector.size()) + "; expected " + std::to_string(width));
        batch.push_back(std::move(vector));
      }
      std::lock_guard lock(mutex_);
      Database& db = open_locked();
      sql::WriteScope scope(db);
      auto insert = db.prepare("INSERT INTO " + staged_memory + "(id, embedding) VALUES (?, ?)");
      try {
        for (size_t index = start; index < end; ++index) {
          insert.reset();
          insert.bind(1, rows[index].id);
          insert.bind(2, sql::Blob{pack_vector(batch[index - start])});
          insert.run();
        }
      } catch (const sql::SqliteError&) {
        rethrow_vector_write_failure(db, width);
      }
      scope.commit();
    }

    std::lock_guard lock(mutex_);
    Database& db = open_locked();
    // No search runs across the switch: each sees the old index or the new one.
    std::unique_lock exclusive(state_);
    // Any memory added, removed or changed (by hash) since the snapshot makes the signature
    // differ. Likewise, a staged count that differs from the row count aborts the migration before
    // the switch.
    int64_t staged = count_rows(db, staged_memory);
    if (read_signature(db, nullptr) != signature)
      throw std::runtime_error(
          "memories changed during reindex; the original index is still active, retry migration");
    if (staged != static_cast<int64_t>(rows.size()))
      throw std::runtime_error("reindex verification failed: staged " + std::to_string(staged) + " of " +
                               std::to_string(rows.size()) + " memory vectors");

    // An empty string stands for no recorded model. Rollback then cannot re-embed, and it deletes
    // embed_model rather than writing it.
    std::string previous_model = read_recorded_model(db).value_or("");
    // The old table names, the new ones and the cleared cache rows go in one transaction, so the
    // meta table shows either the old index or the new one.
    sql::WriteScope scope(db, "BEGIN IMMEDIATE");
    write_meta(db, "previous_memory_table", memory_table_);
    write_meta(db, "previous_cache_table", cache_table_);
    write_meta(db, "previous_embed_model", previous_model);
    write_meta(db, "previous_embedding_dimensions", std::to_string(embedding_dimensions_));
    write_meta(db, "previous_memory_signature", signature_json(signature));
    write_meta(db, "memory_table", staged_memory);
    write_meta(db, "cache_table", staged_cache);
    write_meta(db, "embed_model", options.model_id);
    write_meta(db, "embedding_dimensions", std::to_string(width));
    litestore::clear_cache_rows(db);
    scope.commit();
    // After the commit the staged tables are the active ones: later errors propagate without the
    // cleanup dropping them.
    switched = true;

    // The in-memory fields change only after the commit succeeds, while state_ is still held
    // exclusively.
    memory_table_ = staged_memory;
    cache_table_ = staged_cache;
    forget_index_locked();
    embedding_dimensions_ = width;
    model_mismatch_.reset();

    Json result = Json::object();
    result["modelId"] = options.model_id;
    result["dimensions"] = width;
    result["vectorCount"] = staged;
    result["memoryCount"] = static_cast<int64_t>(rows.size());
    result["backupPath"] = backup_path.string();
    return result;
  } catch (...) {
    if (switched) throw;
    // Drop the staged tables (and with them every batch committed so far); the active index never changed.
    // When the cleanup itself fails, its error is raised with the one that started it nested inside.
    const std::exception_ptr first = std::current_exception();
    try {
      std::lock_guard lock(mutex_);
      Database& db = open_locked();
      // A batch's transaction may still be open when its insert failed; it is rolled back before
      // the drops.
      if (db.in_transaction()) db.exec("ROLLBACK");
      db.exec("DROP TABLE IF EXISTS " + staged_memory);
      db.exec("DROP TABLE IF EXISTS " + staged_cache);
      if (db.in_transaction()) db.exec("COMMIT");
    } catch (const sql::SqliteError& cleanup_error) {
      raise_with_context(cleanup_error, first);
    } catch (const std::invalid_argument& cleanup_error) {
      raise_with_context(cleanup_error, first);
    } catch (const std::runtime_error& cleanup_error) {
      raise_with_context(cleanup_error, first);
    }
    // Reached only when the cleanup succeeded; this rethrows the error that started it.
    throw;
  }
}

// Rollback takes one of two routes. If a previous model is recorded and an embed function is
// given, it re-embeds with that model. Otherwise it switches back to the old tables, but only if
// the memories still match the signature stored at migration.
Json SqliteVectorStore::rollback_embedding_migration(const EmbeddingRollbackOptions& options) {
  const EmbedFn& embed = options.embed;
  std::lock_guard serial(migration_mutex_);
  std::unique_lock lock(mutex_);
  Database& db = open_locked();
  auto previous_memory = read_meta(db, "previous_memory_table");
  auto previous_cache = read_meta(db, "previous_cache_table");
  auto previous_model = read_meta(db, "previous_embed_model");
  auto previous_width = read_meta(db, "previous_embedding_dimensions");
  if (!previous_memory || previous_memory->empty() || !previous_cache || previous_cache->empty() ||
      !previous_width || previous_width->empty() || !previous_model)
    throw std::invalid_argument("no prior embedding index is available for rollback");

  if (!previous_model->empty() && embed) {
    int64_t width = parse_width(*previous_width);
    // migrate_unserialised takes mutex_ itself, so it must be released first; migration_mutex_
    // stays held for the whole call.
    lock.unlock();
    return migrate_unserialised({.model_id = *previous_model, .embed = embed, .expected_dimensions = width});
  }

  auto stored_signature = read_meta(db, "previous_memory_signature");
  if (!stored_signature)
    throw std::invalid_argument(
        "cannot prove the previous index still covers all memories; re-embed with its model before rollback");
  Json parsed = parse_json(*stored_signature);
  std::vector<std::vector<std::string>> expected;
  // The stored signature must be an array of arrays. Items that are not strings are compared as
  // their JSON text.
  bool readable = parsed.is_array();
  if (readable) {
    for (const auto& entry : parsed) {
      if (!entry.is_array()) {
        readable = false;
        break;
      }
      std::vector<std::string> items;
      for (const auto& item : entry)
        items.push_back(item.is_string() ? item.get<std::string>() : dump_json(item));
      expected.push_back(std::move(items));
    }
  }
  std::vector<std::vector<std::string>> current;
  for (auto& [id, hash] : read_signature(db, nullptr)) current.push_back({id, hash});
  // The comparison depends on order, and read_signature's order is the one the signature was
  // stored in.
  if (!readable || expected != current)
    throw std::invalid_argument(
        "memories changed since migration and the previous model is unavailable to re-embed them");
  validate_table_name(*previous_memory);
  validate_table_name(*previous_cache);
  // Read before the switch so that a malformed width changes nothing.
  int64_t width = parse_width(*previous_width);

  std::unique_lock exclusive(state_);
  sql::WriteScope scope(db, "BEGIN IMMEDIATE");
  write_meta(db, "memory_table", *previous_memory);
  write_meta(db, "cache_table", *previous_cache);
  // With no previous model recorded, the key is deleted so that no model is recorded after the
  // rollback.
  if (!previous_model->empty())
    write_meta(db, "embed_model", *previous_model);
  else
    db.exec(std::string("DELETE FROM ") + META_TABLE + " WHERE key = 'embed_model'");
  write_meta(db, "embedding_dimensions", *previous_width);
  litestore::clear_cache_rows(db);
  scope.commit();

  memory_table_ = *previous_memory;
  cache_table_ = *previous_cache;
  forget_index_locked();
  embedding_dimensions_ = width;
  model_mismatch_.reset();
  exclusive.unlock();

  // The status is read while mutex_ is still held, after the exclusive hold on state_ is released.
  Json status = index_status(db);
  status["modelId"] = previous_model->empty() ? Json(nullptr) : Json(*previous_model);
  return status;
}

}  // namespace mnemix
