/*
 * Keeps memory and semantic-cache embeddings in two sqlite-vec tables, whose names, width and
 * embedding model are recorded in a metadata table, and answers nearest-neighbour searches from an
 * in-memory copy of the memory vectors or from sqlite-vec. Writes use one write connection, opened
 * lazily by open_locked under mutex_. Reads lease pooled connections through reader(), which holds
 * state_ shared, so a close or a table switch (taken with state_ exclusive) never lands inside a
 * read. Each write to the memory table is mirrored into the copy while it is loaded, and the copy
 * is dropped whenever the tables or model change. Migration embeds every memory into staged tables
 * outside the lock, then switches the metadata in one transaction after checking that no memory
 * changed.
 */
#include "services/litevectors/sqlite_vector_store.hpp"

#include "common/text.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/fs.hpp"
#include "common/isotime.hpp"
#include "common/logging.hpp"
#include "common/sqlite_pool.hpp"
#include "services/walkeeper/walkeeper.hpp"

namespace mnemix {

namespace fs = std::filesystem;
using sql::Database;
using sql::Value;

namespace litevectors {

namespace {

const char* const TABLE_NAME_ERROR = "invalid embedding index table name in database metadata";

// Loose truthiness: null is false, numbers are true when nonzero, strings when non-empty (so "0"
// is true), and arrays or objects when non-empty.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// Maps a filter value to an SQL value. Booleans become 0 or 1. An unsigned value above the int64
// maximum, such as 2^63, becomes a REAL. Arrays and objects throw, naming the key.
Value json_to_value(std::string_view key, const Json& v) {
  if (v.is_null()) return sql::Null{};
  if (v.is_boolean()) return static_cast<int64_t>(v.get<bool>() ? 1 : 0);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return static_cast<double>(u);
  }
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  throw std::invalid_argument("vector filter value for \"" + std::string(key) +
                              "\" must be a text, number or bool");
}

}  // namespace

// parse_filter splices the key into SQL text, so only these six names can ever reach a clause.
bool is_filterable_key(std::string_view key) {
  return key == "is_archived" || key == "memory_type" || key == "project_id" || key == "source_agent" ||
         key == "importance" || key == "created_at";
}

// Writes each component as a little-endian float32, 4 bytes each, whatever the machine's byte
// order. NaN and infinities take the plain cast and pass through unchanged.
std::string pack_vector(const Embedding& vector) {
  std::string out(vector.size() * 4, '\0');
  for (size_t i = 0; i < vector.size(); ++i) {
    double d = vector[i];
    float f;
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
      // Values up to half a unit in the last place above the largest float still round to it; beyond that the
      // component would become an infinity, which has no direction to compare.
      const double largest = static_cast<double>(std::numeric_limits<float>::max());
      // Half a unit in the last place of the top float binade is 2^103 (about 1.01e31). So largest
      // + 1e30 is clamped to the largest float, while largest + 2e31 throws.
      if (std::fabs(d) >= largest + std::ldexp(1.0, 103))
        throw std::invalid_argument("vector component " + format_float(d) +
                                    " is out of range for a 32-bit float");
      // copysign keeps the sign, so a value just below the negative largest float becomes
      // -largest.
      f = static_cast<float>(std::copysign(largest, d));
    } else {
      f = static_cast<float>(d);
    }
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // Byte b holds bits >> 8b, so byte 0 is the least significant one.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

// Inverse of pack_vector. An empty blob gives an empty vector; a 6-byte blob throws.
Embedding unpack_vector(std::string_view raw) {
  if (raw.size() % 4 != 0)
    throw std::invalid_argument("vector blob of " + std::to_string(raw.size()) +
                                " bytes is not a whole number of 32-bit floats");
  Embedding out(raw.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b)
      bits |= static_cast<uint32_t>(static_cast<uint8_t>(raw[i * 4 + b])) << (8 * b);
    float f;
    std::memcpy(&f, &bits, 4);
    out[i] = static_cast<double>(f);
  }
  return out;
}

// Table names are spliced unquoted into SQL. A name passes only when it is non-empty, is not all
// underscores, its non-underscore characters pass is_unicode_alnum, and lower_unicode leaves it
// unchanged. So "___" and "Mem" both throw.
void validate_table_name(const std::string& name) {
  std::string rest;
  for (char c : name)
    if (c != '_') rest.push_back(c);
  if (name.empty() || rest.empty() || !is_unicode_alnum(rest) || lower_unicode(name) != name)
    throw std::invalid_argument(TABLE_NAME_ERROR);
}

std::string naive_utc(TimePoint time) {
  return format_naive_utc(time);
}

sql::Value coerce_bound(std::string_view key, const Json& value) {
  // Each 'Z' becomes "+00:00" before parsing. The bound is then compared in the naive UTC text
  // that naive_utc writes, the same form search_cache binds for expires_at.
  if (key == "created_at" && value.is_string()) {
    std::string text = value.get<std::string>();
    std::string replaced;
    for (char c : text) {
      if (c == 'Z')
        replaced += "+00:00";
      else
        replaced.push_back(c);
    }
    return naive_utc(parse_iso8601_utc(replaced));
  }
  return json_to_value(key, value);
}

// Builds clauses and params in matching order, so binding them in sequence pairs each ? with its
// value. A later tags condition replaces an earlier one. Unknown keys are dropped without error. A
// match condition ignores that condition's gte and lte. Null bounds are skipped. An is_archived
// match is coerced to 0 or 1 through truthy.
ParsedFilter parse_filter(const std::optional<VectorFilter>& filter) {
  ParsedFilter out;
  if (!filter) return out;
  for (const auto& c : *filter) {
    if (c.key == "tags" && c.any) {
      out.tags = *c.any;
      continue;
    }
    if (!is_filterable_key(c.key)) continue;
    if (c.match) {
      out.clauses.push_back(c.key + " = ?");
      if (c.key == "is_archived")
        out.params.emplace_back(static_cast<int64_t>(truthy(*c.match) ? 1 : 0));
      else
        out.params.push_back(json_to_value(c.key, *c.match));
      continue;
    }
    if (c.gte && !c.gte->is_null()) {
      out.clauses.push_back(c.key + " >= ?");
      out.params.push_back(coerce_bound(c.key, *c.gte));
    }
    if (c.lte && !c.lte->is_null()) {
      out.clauses.push_back(c.key + " <= ?");
      out.params.push_back(coerce_bound(c.key, *c.lte));
    }
  }
  return out;
}

std::string migration_backup_name(TimePoint now, std::string_view hex8) {
  // Flooring to seconds, then days, also gives correct fields for times before the epoch; the name
  // is compact UTC such as ...T081502Z.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return "mnemix-embedding-" + std::string(buf) + "-" + std::string(hex8) + ".db";
}

}  // namespace litevectors

using namespace litevectors;

namespace {

// Both the write connection and every pooled read connection wait up to this long for a lock
// before failing.
constexpr auto BUSY_TIMEOUT = std::chrono::milliseconds(5000);

// Returns nullopt only when the key has no row; an empty stored value comes back as an empty
// string, which callers treat as absent.
std::optional<std::string> read_meta(Database& db, const std::string& key) {
  auto st = db.prepare(std::string("SELECT value FROM ") + META_TABLE + " WHERE key = ?");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.get_text(0);
}

void write_meta(Database& db, const std::string& key, const std::string& value) {
  db.execute(std::string("INSERT INTO ") + META_TABLE +
                 "(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             key, value);
}

std::optional<std::string> read_recorded_model(Database& db) {
  auto st = db.prepare(std::string("SELECT value FROM ") + META_TABLE + " WHERE key = 'embed_model'");
  if (!st.step()) return std::nullopt;
  return st.get_text(0);
}

// A stored width: decimal digits with optional sign and surrounding blanks, like the writer leaves them.
int64_t parse_width(const std::string& text) {
  // " 768 " gives 768. "768px" throws because stoll stops early. An empty string or a value beyond
  // int64 range throws from stoll and is reported the same way.
  std::string t(strip_whitespace(text));
  size_t used = 0;
  int64_t value = 0;
  try {
    value = std::stoll(t, &used, 10);
  } catch (const std::exception&) {
    throw std::invalid_argument("invalid integer for embedding dimensions: '" + text + "'");
  }
  if (used != t.size())
    throw std::invalid_argument("invalid integer for embedding dimensions: '" + text + "'");
  return value;
}

std::string create_vec_table_sql(const std::string& name, int64_t width, bool if_not_exists) {
  // if_not_exists is true when opening, so existing tables are kept, and false for staged tables,
  // so a name clash fails.
  return std::string("CREATE VIRTUAL TABLE ") + (if_not_exists ? "IF NOT EXISTS " : "") + name +
         " USING vec0(id TEXT PRIMARY KEY, embedding float[" + std::to_string(width) +
         "] distance_metric=cosine)";
}

int64_t count_rows(Database& db, const std::string& table) {
  return db.query_int("SELECT count(*) FROM " + table).value_or(0);
}

// For example, placeholders(3) is "?,?,?".
std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// "~" and "~/x" are resolved against HOME. "~user", or an unset or empty HOME, leaves the path as
// given.
fs::path expand_user(const fs::path& p) {
  std::string s = p.string();
  if (s == "~" || s.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / s.substr(s.size() > 1 ? 2 : 1);
  }
  return p;
}

Json opt_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Throws `error` (still catchable as its own type) with `context` nested inside, for std::rethrow_if_nested.
template <typename E>
[[noreturn]] void raise_with_context(const E& error, const std::exception_ptr& context) {
  try {
    // The context is rethrown only to make it current, so that throw_with_nested can attach it to
    // error.
    std::rethrow_exception(context);
  } catch (...) {
    std::throw_with_nested(error);
  }
}

}  // namespace

SqliteVectorStore::SqliteVectorStore(SettingsPtr settings)
    : settings_(settings_or_default(std::move(settings))), db_path_(settings_->sqlite_db_path) {
  // The extension's place is read when a connection opens, like the write connection does.
  pool_ = std::make_unique<sql::ReadPool>(
      db_path_.string(), sql::ReadPool::default_capacity(), [this](Database& db) {
        // This runs for each pooled connection: the same busy timeout as the write connection,
        // then vec0.
        db.set_busy_timeout(BUSY_TIMEOUT);
        db.load_extension(sql::sqlite_vec_path(settings_->sqlite_vec_path));
        // Extension loading is switched off again once vec0 is in.
        sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
      });
}

SqliteVectorStore::~SqliteVectorStore() = default;

// These accessors read under state_ shared, so they see the values from before or after a switch,
// never a mix.
bool SqliteVectorStore::is_open() const {
  std::shared_lock hold(state_);
  return db_ != nullptr;
}
std::string SqliteVectorStore::memory_table() const {
  std::shared_lock hold(state_);
  return memory_table_;
}
std::string SqliteVectorStore::cache_table() const {
  std::shared_lock hold(state_);
  return cache_table_;
}
int64_t SqliteVectorStore::embedding_dimensions() const {
  std::shared_lock hold(state_);
  return embedding_dimensions_;
}
std::optional<std::string> SqliteVectorStore::pending_model_refusal() const {
  std::shared_lock hold(state_);
  return model_mismatch_;
}

// The caller holds mutex_. Later calls return the same connection until close resets it.
Database& SqliteVectorStore::open_locked() {
  if (db_) return *db_;
  std::string vec_path = sql::sqlite_vec_path(settings_->sqlite_vec_path);
  std::error_code ec;
  // Checked before opening anything, so a missing extension gives an install hint rather than an
  // SQLite load error.
  if (!fs::is_regular_file(vec_path, ec))
    throw std::runtime_error(
        "sqlite-vec is not installed; embedded vector store unavailable. Run scripts/setup to install "
        "vec0.so, "
        "or set MNEMIX_SQLITE_VEC_PATH to the file's location.");

  // Held locally until the opening has fully succeeded, so a failed opening leaves no connection behind.
  auto db = std::make_unique<Database>(db_path_.string());
  db->set_busy_timeout(BUSY_TIMEOUT);
  // The size limit is set before WAL mode is entered.
  db->exec("PRAGMA journal_size_limit=" + std::to_string(walkeeper::JOURNAL_SIZE_LIMIT));
  db->exec("PRAGMA journal_mode=WAL");
  db->load_extension(vec_path);
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  db->exec(std::string("CREATE TABLE IF NOT EXISTS ") + META_TABLE +
           " (key TEXT PRIMARY KEY, value TEXT NOT NULL)");

  auto memory_name = read_meta(*db, "memory_table");
  auto cache_name = read_meta(*db, "cache_table");
  auto width = read_meta(*db, "embedding_dimensions");
  // Absent or empty metadata falls back to the default names and EMBED_DIMS, which is the state of
  // a new database.
  std::string memory_table = memory_name && !memory_name->empty() ? *memory_name : MEMORY_VEC_TABLE;
  std::string cache_table = cache_name && !cache_name->empty() ? *cache_name : CACHE_VEC_TABLE;
  const int64_t dimensions = width && !width->empty() ? parse_width(*width) : EMBED_DIMS;

  // Names read from metadata are checked before they are spliced into CREATE.
  validate_table_name(memory_table);
  db->exec(create_vec_table_sql(memory_table, dimensions, true));
  validate_table_name(cache_table);
  db->exec(create_vec_table_sql(cache_table, dimensions, true));

  const bool explicit_model = settings_->embed_model_explicit;
  const std::string& configured = settings_->embed_model;
  // INSERT OR IGNORE records the configured model only when none is recorded; an existing record
  // wins.
  if (explicit_model)
    db->execute(std::string("INSERT OR IGNORE INTO ") + META_TABLE + "(key, value) VALUES ('embed_model', ?)",
                configured);
  auto recorded = read_recorded_model(*db);
  // After any migration, the configured model is no longer compared against the recorded one: the
  // migration recorded the model it used.
  bool migrated = read_meta(*db, "previous_memory_table").has_value();

  std::optional<std::string> refusal;
  // A refusal arises only when the model is set explicitly, and the recorded model differs both as
  // text and by embed_model_identity. It is stored rather than thrown, so the store still opens,
  // and require_same_model later refuses writes and searches with it.
  if (explicit_model && !migrated && recorded && *recorded != configured &&
      embed_model_identity(*recorded) != embed_model_identity(configured))
    refusal = configured_model_refusal(*recorded, configured);

  // Everything is published under state_ exclusive, so readers see either no store or a fully
  // opened one. open_ is set last.
  std::unique_lock exclusive(state_);
  memory_table_ = std::move(memory_table);
  cache_table_ = std::move(cache_table);
  embedding_dimensions_ = dimensions;
  model_mismatch_ = std::move(refusal);
  db_ = std::move(db);
  open_ = true;
  return *db_;
}

SqliteVectorStore::Reader SqliteVectorStore::reader() {
  for (;;) {
    // open_ is read without a lock; open_locked rechecks db_ under mutex_, so two threads racing
    // here open once.
    if (!open_.load()) {
      std::lock_guard lock(mutex_);
      open_locked();
    }
    std::shared_lock hold(state_);
    // A close between the opening and the hold: open again.
    if (!db_) continue;
    // Leased under the hold: a close takes the state exclusively before it closes the pool, so it never
    // waits for a lease while a reader waits for it.
    auto lease = pool_->acquire();
    return Reader{std::move(hold), std::move(lease)};
  }
}

void SqliteVectorStore::connect() {
  std::lock_guard lock(mutex_);
  open_locked();
}

// mutex_ is taken before state_, as in every writer. Taking state_ exclusively waits for every
// Reader to drop its hold. Forgetting the copy makes the next search load it from the reopened
// database.
void SqliteVectorStore::close() {
  std::lock_guard lock(mutex_);
  std::unique_lock exclusive(state_);
  pool_->close();
  if (db_) {
    db_->close();
    db_.reset();
  }
  open_ = false;
  forget_index_locked();
}

// The caller holds mutex_ or a Reader. An empty message counts as no mismatch.
void SqliteVectorStore::require_same_model() const {
  if (model_mismatch_ && !model_mismatch_->empty()) throw EmbedModelMismatch(*model_mismatch_);
}

std::optional<std::string> SqliteVectorStore::recorded_embed_model() {
  auto read = reader();
  return read_recorded_model(read.db());
}

// canRollback is true only when a previous table name is recorded and non-empty.
Json SqliteVectorStore::index_status(Database& db) const {
  int64_t vectors = count_rows(db, memory_table_);
  int64_t memories = count_rows(db, "memories");
  auto model = read_recorded_model(db);
  auto previous_table = read_meta(db, "previous_memory_table");
  auto previous_model = read_meta(db, "previous_embed_model");
  Json status = Json::object();
  status["modelId"] = opt_text(model);
  status["dimensions"] = embedding_dimensions_;
  status["vectorCount"] = vectors;
  status["memoryCount"] = memories;
  status["canRollback"] = previous_table && !previous_table->empty();
  status["rollbackModelId"] = opt_text(previous_model);
  return status;
}

Json SqliteVectorStore::embedding_index_status() {
  auto read = reader();
  return index_status(read.db());
}

void SqliteVectorStore::observe_embed_model(const std::string& model_id) {
  // Every embedding reports its model. The usual answer (the recorded model, nothing refused) takes neither
  // the write connection nor the write lock: a report of the model already confirmed since the index last
  // changed is answered from memory, any other one is read on a pooled connection (a read after another
  // connection's commit starts from an empty page cache).
  if (open_.load()) {
    std::shared_lock hold(state_);
    if (db_ && !model_mismatch_) {
      std::lock_guard confirmed(confirmed_mutex_);
      if (!confirmed_model_.empty() && confirmed_model_ == model_id) return;
    }
  }
  {
    auto read = reader();
    auto recorded = read_recorded_model(read.db());
    // Compared by embed_model_identity, so a differently spelled id of the same identity is
    // confirmed, and remembered in its own spelling.
    if (recorded && !model_mismatch_ && embed_model_identity(*recorded) == embed_model_identity(model_id)) {
      // Still under the shared hold, so no table switch can come between the read and this.
      std::lock_guard confirmed(confirmed_mutex_);
      confirmed_model_ = model_id;
      return;
    }
  }
  // Reached when no model is recorded yet, or when the reported one differs. The recheck happens
  // on the write connection under mutex_.
  std::lock_guard lock(mutex_);
  Database& db = open_locked();
  auto recorded = read_recorded_model(db);
  // The first reported model becomes the recorded one. It is re-read so that recorded reflects
  // what the table holds.
  if (!recorded) {
    db.execute(std::string("INSERT OR IGNORE INTO ") + META_TABLE + "(key, value) VALUES ('embed_model', ?)",
               model_id);
    recorded = read_recorded_model(db);
  }
  std::unique_lock exclusive(state_);
  std::lock_guard confirmed(confirmed_mutex_);
  // The refusal is both stored, so later writes and searches throw, and thrown now.
  if (recorded && embed_model_identity(*recorded) != embed_model_identity(model_id)) {
    model_mismatch_ = observed_model_refusal(*recorded, model_id);
    confirmed_model_.clear();
    throw EmbedModelMismatch(*model_mismatch_);
  }
  // A match clears any earlier refusal, including one set at opening from the configured model.
  model_mismatch_.reset();
  confirmed_model_ = recorded ? model_id : "";
}

// ---- writes, reads, deletes

void SqliteVectorStore::upsert_locked(const std::string& table, const std::string& point_id,
                                      const Embedding& vector) {
  // The caller holds mutex_. Packing happens before the transaction, so an out-of-range component
  // throws with the table untouched.
  Database& db = open_locked();
  require_same_model();
  std::string packed = pack_vector(vector);
  // vec0 has no INSERT OR REPLACE: delete, then insert, as one transaction, so that a refused insert (a
  // vector of another width) rolls the delete back and keeps the earlier vector, and no write lock outlives
  // the call.
  sql::WriteScope scope(db, "BEGIN IMMEDIATE");
  db.execute("DELETE FROM " + table + " WHERE id = ?", point_id);
  db.execute("INSERT INTO " + table + "(id, embedding) VALUES (?, ?)", point_id, sql::Blob{packed});
  scope.commit();
  // Only memory vectors are mirrored. An unloaded copy needs nothing, because its next load reads
  // the table.
  if (table == memory_table_) {
    std::unique_lock exclusive(state_);
    if (memory_index_.loaded()) memory_index_.upsert(point_id, packed);
    // A write that grows the copy past the ceiling drops it and refuses further loads.
    keep_under_ceiling_locked();
  }
}

void SqliteVectorStore::upsert_memory_embedding(const MemoryEmbeddingUpsert& upsert) {
  std::lock_guard lock(mutex_);
  upsert_locked(memory_table_, upsert.memory_id, upsert.vector);
}

void SqliteVectorStore::upsert_cache_embedding(const CacheEmbeddingUpsert& upsert) {
  std::lock_guard lock(mutex_);
  upsert_locked(cache_table_, upsert.entry_id, upsert.vector);
}

// The Reader opens the store if needed and holds state_ shared while the width is read.
int64_t SqliteVectorStore::memory_embedding_width() {
  auto read = reader();
  return embedding_dimensions_;
}

void SqliteVectorStore::upsert_memory_embeddings(const std::vector<MemoryEmbeddingUpsert>& upserts) {
  // An empty batch returns before the store is opened.
  if (upserts.empty()) return;
  std::lock_guard lock(mutex_);
  Database& db = open_locked();
  require_same_model();
  std::vector<std::string> packed;
  packed.reserve(upserts.size());
  // All vectors are packed before the transaction, so one bad component writes nothing.
  for (const auto& u : upserts) packed.push_back(pack_vector(u.vector));
  // A batch writes into the same few chunks vector after vector (at 768 wide, 10,000 vectors in 256s took
  // 13 s with the default cache).
  litevectors::ChunkCache cache(db, static_cast<size_t>(std::max<int64_t>(embedding_dimensions_, 1)));
  sql::WriteScope scope(db, "BEGIN IMMEDIATE");
  auto del = db.prepare("DELETE FROM " + memory_table_ + " WHERE id = ?");
  auto ins = db.prepare("INSERT INTO " + memory_table_ + "(id, embedding) VALUES (?, ?)");
  // Each id is deleted, then inserted. When an id appears twice in the batch, its last vector
  // wins, both here and in the copy below.
  for (size_t i = 0; i < upserts.size(); ++i) {
    del.reset();
    del.bind(1, upserts[i].memory_id);
    del.run();
    ins.reset();
    ins.bind(1, upserts[i].memory_id).bind(2, sql::Blob{packed[i]});
    ins.run();
  }
  scope.commit();
  std::unique_lock exclusive(state_);
  if (memory_index_.loaded())
    for (size_t i = 0; i < upserts.size(); ++i) memory_index_.upsert(upserts[i].memory_id, packed[i]);
  keep_under_ceiling_locked();
}

// Reads sqlite-vec directly, not the copy. Returns nullopt when the id has no row.
std::optional<Embedding> SqliteVectorStore::get_memory_embedding(const std::string& memory_id) {
  auto read = reader();
  auto st = read.db().prepare("SELECT embedding FROM " + memory_table_ + " WHERE id = ?");
  st.bind(1, memory_id);
  if (!st.step()) return std::nullopt;
  return unpack_vector(st.get_blob(0));
}

std::vector<std::optional<Embedding>> SqliteVectorStore::get_memory_embeddings(
    const std::vector<std::string>& memory_ids) {
  // sqlite-vec answers a lookup by id from a chunk of 1,024 vectors: looked up one by one in the memories'
  // order, the chunks are read again and again.
  ensure_memory_index();
  {
    std::shared_lock hold(state_);
    if (memory_index_.loaded()) {
      std::vector<std::optional<Embedding>> out;
      out.reserve(memory_ids.size());
      // One entry per id, in the order asked, empty for an id without a vector.
      for (const auto& id : memory_ids) out.push_back(memory_index_.vector_of(id));
      return out;
    }
  }
  // Taken when the copy is refused over the ceiling or the width is not positive.
  return VectorBackupStore::get_memory_embeddings(memory_ids);
}

bool SqliteVectorStore::has_memory_embedding(const std::string& memory_id) {
  auto read = reader();
  auto st = read.db().prepare("SELECT 1 FROM " + memory_table_ + " WHERE id = ?");
  st.bind(1, memory_id);
  return st.step();
}

// Pages through non-archived memories by id: ids after `after`, at most `limit` of them.
std::vector<std::string> SqliteVectorStore::memories_without_embedding(const std::string& after,
                                                                       int64_t limit) {
  auto read = reader();
  // The vector table's ids are listed once for the whole statement: a lookup per memory makes sqlite-vec read
  // the vector chunk of each one (3 s of reads at 10,000 memories, right when the engine starts).
  auto st = read.db().prepare(
      "SELECT m.id FROM memories AS m WHERE m.is_archived = 0 AND m.id > ? AND m.id NOT IN "
      "(SELECT v.id FROM " +
      memory_table_ + " AS v WHERE v.id IS NOT NULL) ORDER BY m.id LIMIT ?");
  st.bind(1, after).bind(2, limit);
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.get_text(0));
  return ids;
}

// Lists vector ids that have no memory row.
std::vector<std::string> SqliteVectorStore::embeddings_without_memory() {
  auto read = reader();
  // One pass over the vector table's ids, each looked up in the memories' primary key.
  auto st =
      read.db().prepare("SELECT v.id FROM " + memory_table_ +
                        " AS v WHERE v.id IS NOT NULL AND v.id NOT IN (SELECT m.id FROM memories AS m)");
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.get_text(0));
  return ids;
}

// The copy is updated only after the delete has committed.
void SqliteVectorStore::delete_memory_embeddings(const std::vector<std::string>& memory_ids) {
  if (memory_ids.empty()) return;
  std::lock_guard lock(mutex_);
  Database& db = open_locked();
  auto st =
      db.prepare("DELETE FROM " + memory_table_ + " WHERE id IN (" + placeholders(memory_ids.size()) + ")");
  for (size_t i = 0; i < memory_ids.size(); ++i) st.bind(static_cast<int>(i + 1), memory_ids[i]);
  st.run();  // one statement in autocommit mode: committed when it returns
  std::unique_lock exclusive(state_);
  if (memory_index_.loaded())
    for (const auto& id : memory_ids) memory_index_.remove(id);
}

// ---- searches

std::vector<VectorHit> SqliteVectorStore::knn(Database& db, const std::string& table,
                                              const std::string& packed, int64_t k) {
  // A zero vector (or one holding NaN) has no cosine distance; sqlite-vec reports NULL for it, which would
  // read as distance 0, a perfect match, and takes a place among the k nearest. The distance bound keeps such
  // rows out of the k nearest altogether (NULL fails every comparison), so a zero query finds nothing and a
  // stored zero vector never displaces a real neighbour.
  auto st = db.prepare("SELECT id, distance FROM " + table +
                       " WHERE embedding MATCH ? AND k = ? AND distance >= -1.0 ORDER BY distance");
  // sqlite-vec receives k as a bound parameter, next to the MATCH blob.
  st.bind(1, sql::Blob{packed});
  st.bind(2, k);
  std::vector<VectorHit> out;
  while (st.step()) {
    // NULL distances are skipped here as well.
    if (st.is_null(1)) continue;
    // Similarity is 1 minus the cosine distance: a distance of 0.25 gives 0.75, and opposite
    // vectors (distance 2) give -1.
    out.push_back(VectorHit{st.get_text(0), 1.0 - st.get_double(1)});
  }
  return out;
}

// Taken exclusively, so no scan runs while the threshold changes.
void SqliteVectorStore::set_scan_split_floats(size_t floats) {
  std::unique_lock exclusive(state_);
  memory_index_.set_parallel_min_floats(floats);
}

// The caller holds state_ exclusive. Clearing the refusal makes the next ensure_memory_index
// recheck the ceiling against the current table and width. Clearing the confirmed model makes the
// next report be read again.
void SqliteVectorStore::forget_index_locked() {
  memory_index_.clear();
  memory_index_refused_ = false;
  std::lock_guard confirmed(confirmed_mutex_);
  confirmed_model_.clear();
}

// A negative setting counts as 0. With 64, the ceiling is 64 << 20 = 67,108,864 bytes. The log
// rounds the need up to whole MiB.
bool SqliteVectorStore::over_memory_ceiling(int64_t count) const {
  const uint64_t bytes = litevectors::MemoryVectorIndex::bytes_for(count, embedding_dimensions_);
  const uint64_t ceiling = static_cast<uint64_t>(std::max<int64_t>(settings_->vector_memory_mb, 0)) << 20;
  if (bytes <= ceiling) return false;
  module_logger("litevectors")
      ->info(
          "memory vectors stay in sqlite-vec: {} vectors of width {} need {} MiB, over "
          "MNEMIX_VECTOR_MEMORY_MB={}",
          count, embedding_dimensions_, (bytes + (1 << 20) - 1) >> 20, settings_->vector_memory_mb);
  return true;
}

// The caller holds state_ exclusive. The refusal lasts until forget_index_locked, that is until a
// close or a table switch.
void SqliteVectorStore::keep_under_ceiling_locked() {
  if (!memory_index_.loaded() || !over_memory_ceiling(static_cast<int64_t>(memory_index_.size()))) return;
  memory_index_.clear();
  memory_index_refused_ = true;
}

void SqliteVectorStore::ensure_memory_index() {
  {
    std::shared_lock hold(state_);
    // The fast path runs only with state_ shared. With db_ null the store is closed, so the slow
    // path opens it.
    if (db_ && (memory_index_.loaded() || memory_index_refused_)) return;
  }
  // Loaded on the write connection with writes held off, so no write lands between the read and the copy.
  std::lock_guard lock(mutex_);
  Database& db = open_locked();
  // The load happens under state_ exclusive, so no search sees a half-filled copy.
  std::unique_lock exclusive(state_);
  const size_t width = static_cast<size_t>(std::max<int64_t>(embedding_dimensions_, 0));
  if (!memory_index_.loaded() && !memory_index_refused_ && width > 0) {
    // The row count is checked against the ceiling before anything is read, so an oversized table
    // is never copied into memory.
    if (over_memory_ceiling(count_rows(db, memory_table_))) {
      memory_index_refused_ = true;
    } else {
      auto started = std::chrono::steady_clock::now();
      memory_index_.load(db, memory_table_, width);
      auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      // An empty index (a new database) has nothing worth a line.
      if (memory_index_.size() > 0)
        module_logger("litevectors")
            ->info("memory vectors loaded: {} of width {} in {:.1f} ms", memory_index_.size(), width, ms);
    }
  }
}

std::vector<VectorHit> SqliteVectorStore::nearest_memories(const Reader& read, const std::string& packed,
                                                           int64_t k) const {
  // The caller holds a Reader, so the tables, the width and the copy cannot change during the
  // search.
  const size_t width = static_cast<size_t>(std::max<int64_t>(embedding_dimensions_, 0));
  // A query of another width is refused by sqlite-vec with its own error, as before; a copy dropped by a
  // migration since ensure_memory_index is answered by sqlite-vec until the next search loads it.
  if (memory_index_.loaded() && packed.size() == width * sizeof(float))
    return memory_index_.nearest(packed, k);
  return knn(read.db(), memory_table_, packed, k);
}

// Returns the ids that exist in memories and pass every clause. When tags are wanted, a memory
// also needs a JSON array of tags containing at least one wanted string. Null, empty or non-array
// tags then exclude it.
std::unordered_set<std::string> SqliteVectorStore::filter_memory_ids(
    Database& db, const std::vector<std::string>& ids, const std::optional<VectorFilter>& filter) {
  ParsedFilter parsed = parse_filter(filter);
  std::string text = "SELECT id, tags FROM memories WHERE id IN (" + placeholders(ids.size()) + ")";
  // The unary plus keeps SQLite from answering through the column's own index (is_archived, project_id, ...):
  // without statistics it prefers that index to the primary key and then walks every memory of, say, the
  // non-archived ones, where the primary key needs one lookup per candidate.
  for (const auto& clause : parsed.clauses) text += " AND +" + clause;
  auto st = db.prepare(text);
  int i = 1;
  for (const auto& id : ids) st.bind(i++, id);
  for (const auto& p : parsed.params) st.bind(i++, p);
  std::unordered_set<std::string> allowed;
  std::unordered_set<std::string> wanted(parsed.tags.begin(), parsed.tags.end());
  while (st.step()) {
    std::string id = st.get_text(0);
    // Without wanted tags, every row the clauses return is allowed.
    if (wanted.empty()) {
      allowed.insert(std::move(id));
      continue;
    }
    if (st.is_null(1)) continue;
    std::string raw = st.get_text(1);
    if (raw.empty()) continue;
    Json tags = parse_json(raw);
    if (!tags.is_array()) continue;
    for (const auto& t : tags) {
      if (t.is_string() && wanted.count(t.get<std::string>())) {
        allowed.insert(id);
        break;
      }
    }
  }
  return allowed;
}

std::vector<VectorHit> SqliteVectorStore::search_memory_embeddings(const MemorySearchOptions& options) {
  ensure_memory_index();
  auto read = reader();
  // This is checked before the limit, so a refused model throws even for a limit below 1.
  require_same_model();
  if (options.limit < 1) return {};
  int64_t limit = std::min<int64_t>(options.limit, CANDIDATE_CAP);
  // The pool is limit times CANDIDATE_MULTIPLIER, raised to CANDIDATE_FLOOR and capped at
  // CANDIDATE_CAP, so it always has room for the limit.
  int64_t pool = std::min(std::max(limit * CANDIDATE_MULTIPLIER, CANDIDATE_FLOOR), CANDIDATE_CAP);
  auto candidates = nearest_memories(read, pack_vector(options.vector), pool);
  if (candidates.empty()) return {};
  // The nearest `limit` candidates are checked against the filter first, and the rest of the pool only when
  // some of them fail it: usually all pass, and each candidate checked is a lookup in the memory table.
  // Both checks read one state.
  const bool one_state = static_cast<int64_t>(candidates.size()) > limit;
  // BEGIN on the pooled connection holds one read snapshot across both filter queries. It is
  // needed only when a second round can happen.
  if (one_state) read.db().exec("BEGIN");
  std::vector<VectorHit> out;
  size_t next = 0;
  // At most two rounds. With a pool of 40 and a limit of 10: first the nearest 10 are checked. If
  // 7 pass, the other 30 are checked, and the first 3 that pass, in distance order, fill the
  // answer.
  while (static_cast<int64_t>(out.size()) < limit && next < candidates.size()) {
    const size_t take =
        next == 0 ? std::min(candidates.size(), static_cast<size_t>(limit)) : candidates.size() - next;
    std::vector<std::string> ids;
    ids.reserve(take);
    for (size_t i = next; i < next + take; ++i) ids.push_back(candidates[i].id);
    const auto allowed = filter_memory_ids(read.db(), ids, options.query_filter);
    for (size_t i = next; i < next + take && static_cast<int64_t>(out.size()) < limit; ++i)
      if (allowed.count(candidates[i].id)) out.push_back(std::move(candidates[i]));
    next += take;
  }
  if (one_state) read.db().exec("COMMIT");
  return out;
}

// Cache vectors are always searched in sqlite-vec; only memory vectors have an in-memory copy.
std::vector<CacheVectorHit> SqliteVectorStore::search_cache(const CacheSearchOptions& options) {
  auto read = reader();
  require_same_model();
  if (options.limit < 1) return {};
  int64_t limit = std::min<int64_t>(options.limit, KNN_K_LIMIT);
  int64_t k = std::min(std::max(limit * CANDIDATE_MULTIPLIER, CANDIDATE_FLOOR), KNN_K_LIMIT);
  auto candidates = knn(read.db(), cache_table_, pack_vector(options.vector), k);
  if (candidates.empty()) return {};
  // An entry is live when its model and context depth match and it has not expired at options.now.
  auto st =
      read.db().prepare("SELECT id FROM semantic_cache WHERE id IN (" + placeholders(candidates.size()) +
                        ") AND model = ? AND context_depth = ? AND expires_at > ?");
  int i = 1;
  for (const auto& c : candidates) st.bind(i++, c.id);
  st.bind(i++, options.model);
  st.bind(i++, options.context_depth);
  st.bind(i++, naive_utc(options.now));
  std::unordered_set<std::string> live;
  while (st.step()) live.insert(st.get_text(0));
  std::vector<CacheVectorHit> out;
  // Candidates keep sqlite-vec's distance order, so the best live hits above the threshold come
  // first.
  for (const auto& c : candidates) {
    if (live.count(c.id) && c.similarity >= options.threshold)
      out.push_back(CacheVectorHit{c.id, c.similarity, Json::object()});
    if (static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

std::vector<VectorHit> SqliteVectorStore::find_similar(const FindSimilarOptions& options) {
  ensure_memory_index();
  auto read = reader();
  auto st = read.db().prepare("SELECT embedding FROM " + memory_table_ + " WHERE id = ?");
  st.bind(1, options.memory_id);
  // An unknown id, or one without a vector, gives no hits.
  if (!st.step()) return {};
  std::string stored = st.get_blob(0);
  if (options.limit < 1) return {};
  // One extra neighbour is fetched because the memory itself is normally among its own nearest and
  // is skipped. A limit of 5 asks for 6.
  int64_t k = std::min<int64_t>(options.limit, KNN_K_LIMIT - 1) + 1;
  std::vector<VectorHit> out;
  for (auto& hit : nearest_memories(read, stored, k)) {
    if (hit.id == options.memory_id || hit.similarity < options.threshold) continue;
    out.push_back(std::move(hit));
    if (static_cast<int64_t>(out.size()) >= options.limit) break;
  }
  return out;
}

int64_t SqliteVectorStore::count_vectors() {
  auto read = reader();
  return count_rows(read.db(), memory_table_);
}

// The vector tables hold no archive state. Archived memories are excluded by the is_archived
// clause of a filter or a listing.
void SqliteVectorStore::mark_memory_archived(const std::string&) {}
void SqliteVectorStore::mark_memory_restored(const std::string&) {}

// ---- migration and rollback

SqliteVectorStore::Signature SqliteVectorStore::read_signature(Database& db, std::vector<MemoryRow>* rows) {
  // A list of (id, content_hash) pairs in id order. Two signatures are equal only when no memory
  // was added, removed or changed in content. With rows, the contents are also collected for
  // re-embedding.
  Signature signature;
  if (rows) {
    auto st = db.prepare("SELECT id, content, content_hash FROM memories ORDER BY id");
    while (st.step()) {
      rows->push_back(MemoryRow{st.get_text(0), st.get_text(1), st.get_text(2)});
      signature.emplace_back(rows->back().id, rows->back().content_hash);
    }
  } else {
    auto st = db.prepare("SELECT id, content_hash FROM memories ORDER BY id");
    while (st.step()) signature.emplace_back(st.get_text(0), st.get_text(1));
  }
  return signature;
}

namespace {
// Stored as [[id, hash], ...]. Rollback compares this text with the current memories.
std::string signature_json(const std::vector<std::pair<std::string, std::string>>& signature) {
  Json arr = Json::array();
  for (const auto& [id, hash] : signature) arr.push_back(Json::array({id, hash}));
  return dump_json_compact(arr);
}
}  // namespace

// The caller holds mutex_. O_EXCL makes a name clash fail rather than overwrite another backup.
fs::path SqliteVectorStore::backup_database_locked() {
  Database& db = open_locked();
  fs::path folder = expand_user(settings_->data_dir) / "backups";
  ensure_private_dir(folder);
  fs::path path = folder / migration_backup_name(now_utc(), uuid4().substr(0, 8));
  // The copy holds every memory: create it owner-only before SQLite writes a byte into it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create backup " + path.string() + ": " + std::strerror(errno));
  ::close(fd);
  Database copy(path.string());
  sqlite3_backup* backup = sqlite3_backup_init(copy.raw(), "main", db.raw(), "main");
  if (!backup) throw sql::SqliteError(sqlite3_errcode(copy.raw()), sqlite3_errmsg(copy.raw()));
  // A page count of -1 copies the whole database in one step.
  int rc = sqlite3_backup_step(backup, -1);
  // finish runs before rc is checked, so the backup handle is released on failure too.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw sql::SqliteError(rc, sqlite3_errmsg(copy.raw()));
  copy.close();
  make_owner_only(path);
  return path;
}

// Rollback takes migration_mutex_ too, and calls migrate_unserialised directly. At most one
// migration or rollback runs at a time.
Json SqliteVectorStore::migrate_embedding_index(const EmbeddingMigrationOptions& options) {
  std::lock_guard serial(migration_mutex_);
  return migrate_unserialised(options);
}

Json SqliteVectorStore::migrate_unserialised(const EmbeddingMigrationOptions& options) {
  if (strip_whitespace(options.model_id).empty())
    throw std::invalid_argument("target embedding model id is required");
  if (!options.embed) throw std::invalid_argument("target embedding function is required");

  fs::path backup_path;
  std::vector<MemoryRow> rows;
  Signature signature;
  int64_t current_width = 0;
  {
    // The backup, the snapshot of memories and the current width are taken together under mutex_,
    // so all three describe one state.
    std::lock_guard lock(mutex_);
    Database& db = open_locked();
    backup_path = backup_database_locked();
    signature = read_signature(db, &rows);
    current_width = embedding_dimensions_;
  }

  // Embeddings are awaited without holding the store, so that searches and writes go on meanwhile.
  Embedding first;
  int64_t width = 0;
  if (!rows.empty()) {
    // The first memory is embedded alone, to learn the width before the staged tables are created.
    first = options.embed(rows.front().content);
    width = static_cast<int64_t>(first.size());
    if (width < 1) throw std::invalid_argument("target embedding model returned an empty vector");
    if (options.expected_dimensions && *options.expected_dimensions != width)
      throw std::invalid_argument("target model metadata declares " +
                                  std::to_string(*options.expected_dimensions) + " dimensions but returned " +
                                  std::to_string(width));
  } else {
    // With no memories, the width comes from expected_dimensions when it is nonzero, otherwise the
    // current width is kept.
    width = options.expected_dimensions && *options.expected_dimensions != 0 ? *options.expected_dimensions
                                                                             : current_width;
  }
  if (width < 1 || width > MAX_EMBED_DIMS)
    throw std::invalid_argument("target embedding model returned unsupported vector width " +
                                std::to_string(width));

  // The uuid without hyphens gives each migration its own staged names. They are still checked, as
  // every spliced name is.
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
    // Each batch is embedded without the lock, then inserted in its own transaction under mutex_,
    // so searches and writes interleave between batches.
    for (size_t start = 0; start < rows.size(); start += MIGRATION_BATCH) {
      size_t end = std::min(rows.size(), start + MIGRATION_BATCH);
      std::vector<Embedding> batch;
      batch.reserve(end - start);
      for (size_t index = start; index < end; ++index) {
        // Only the very first row reuses the vector already embedded.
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
      for (size_t index = start; index < end; ++index) {
        insert.reset();
        insert.bind(1, rows[index].id);
        insert.bind(2, sql::Blob{pack_vector(batch[index - start])});
        insert.run();
      }
      scope.commit();
    }

    std::lock_guard lock(mutex_);
    Database& db = open_locked();
    // No search runs across the switch: each sees the old index or the new one.
    std::unique_lock exclusive(state_);
    int64_t staged = count_rows(db, staged_memory);
    // Any change to the memories since the snapshot aborts the migration; the catch drops the
    // staged tables.
    if (read_signature(db, nullptr) != signature)
      throw std::runtime_error(
          "memories changed during reindex; the original index is still active, retry migration");
    if (staged != static_cast<int64_t>(rows.size()))
      throw std::runtime_error("reindex verification failed: staged " + std::to_string(staged) + " of " +
                               std::to_string(rows.size()) + " memory vectors");

    // An empty text means no model was recorded; rollback then deletes the key rather than writing
    // an empty model.
    std::string previous_model = read_recorded_model(db).value_or("");
    // All metadata changes in one transaction, so the recorded tables, model and width switch
    // together or not at all.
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
    // The new cache table starts empty, so the cache entries are cleared with it.
    db.exec("DELETE FROM semantic_cache");
    scope.commit();
    // From here the staged tables are the active index; a later error must not drop them.
    switched = true;

    // The in-memory state follows the committed metadata, still under state_ exclusive. The copy
    // of the old table is dropped here.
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
      // A batch's transaction, left open by its error, is rolled back before the drops.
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
    // With the cleanup done, the error that started it is rethrown unchanged.
    throw;
  }
}

Json SqliteVectorStore::rollback_embedding_migration(const EmbeddingRollbackOptions& options) {
  const EmbedFn& embed = options.embed;
  std::lock_guard serial(migration_mutex_);
  // A unique_lock rather than a guard, so it can be released before migrate_unserialised takes
  // mutex_ itself.
  std::unique_lock lock(mutex_);
  Database& db = open_locked();
  auto previous_memory = read_meta(db, "previous_memory_table");
  auto previous_cache = read_meta(db, "previous_cache_table");
  auto previous_model = read_meta(db, "previous_embed_model");
  auto previous_width = read_meta(db, "previous_embedding_dimensions");
  // The previous model may be an empty text, meaning none was recorded, but its key must exist.
  if (!previous_memory || previous_memory->empty() || !previous_cache || previous_cache->empty() ||
      !previous_width || previous_width->empty() || !previous_model)
    throw std::invalid_argument("no prior embedding index is available for rollback");

  // With a named model and an embed function, rollback becomes a fresh migration to that model at
  // its recorded width. It builds new staged tables, and afterwards the previous_* keys name the
  // index being left.
  if (!previous_model->empty() && embed) {
    int64_t width = parse_width(*previous_width);
    lock.unlock();
    return migrate_unserialised({.model_id = *previous_model, .embed = embed, .expected_dimensions = width});
  }

  // Otherwise the old tables are reused, and only when the memories still match the signature
  // stored at migration.
  auto stored_signature = read_meta(db, "previous_memory_signature");
  if (!stored_signature)
    throw std::invalid_argument(
        "cannot prove the previous index still covers all memories; re-embed with its model before rollback");
  Json parsed = parse_json(*stored_signature);
  std::vector<std::vector<std::string>> expected;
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
  if (!readable || expected != current)
    throw std::invalid_argument(
        "memories changed since migration and the previous model is unavailable to re-embed them");
  // Names read from metadata are checked before they become active.
  validate_table_name(*previous_memory);
  validate_table_name(*previous_cache);
  // Read before the switch so that a malformed width changes nothing.
  int64_t width = parse_width(*previous_width);

  std::unique_lock exclusive(state_);
  sql::WriteScope scope(db, "BEGIN IMMEDIATE");
  write_meta(db, "memory_table", *previous_memory);
  write_meta(db, "cache_table", *previous_cache);
  // Deleting the key leaves no recorded model, so observe_embed_model records the next one
  // reported.
  if (!previous_model->empty())
    write_meta(db, "embed_model", *previous_model);
  else
    db.exec(std::string("DELETE FROM ") + META_TABLE + " WHERE key = 'embed_model'");
  write_meta(db, "embedding_dimensions", *previous_width);
  db.exec("DELETE FROM semantic_cache");
  scope.commit();

  // As after a migration, the in-memory state follows the commit under state_ exclusive, and the
  // copy of the left table is dropped.
  memory_table_ = *previous_memory;
  cache_table_ = *previous_cache;
  forget_index_locked();
  embedding_dimensions_ = width;
  model_mismatch_.reset();
  exclusive.unlock();

  // Computed on the write connection while mutex_ is still held, so no write lands between the
  // switch and the status.
  Json status = index_status(db);
  status["modelId"] = previous_model->empty() ? Json(nullptr) : Json(*previous_model);
  return status;
}

}  // namespace mnemix
