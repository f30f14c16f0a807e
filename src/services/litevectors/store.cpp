// The SQLite vector store's file, its connections and the statements every vector table shares.
#include "services/litevectors/store_internal.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/disk_full.hpp"
#include "common/errors.hpp"
#include "common/isotime.hpp"
#include "common/sqlite_pool.hpp"
#include "common/text.hpp"
#include "services/walkeeper/walkeeper.hpp"

namespace mnemix {

namespace litevectors {

namespace {

const char* const TABLE_NAME_ERROR = "invalid embedding index table name in database metadata";

}  // namespace

std::string pack_vector(const Embedding& vector) {
  std::string out(vector.size() * 4, '\0');
  for (size_t i = 0; i < vector.size(); ++i) {
    double d = vector[i];
    float f;
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
      // Values up to half a unit in the last place above the largest float still round to it; beyond that the
      // component would become an infinity, which has no direction to compare.
      const double largest = static_cast<double>(std::numeric_limits<float>::max());
      if (std::fabs(d) >= largest + std::ldexp(1.0, 103))
        throw std::invalid_argument("vector component " + format_float(d) +
                                    " is out of range for a 32-bit float");
      f = static_cast<float>(std::copysign(largest, d));
    } else {
      f = static_cast<float>(d);
    }
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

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

}  // namespace litevectors

namespace {

constexpr auto BUSY_TIMEOUT = std::chrono::milliseconds(5000);

}  // namespace

namespace litevectors_detail {

std::optional<std::string> read_meta(Database& db, const std::string& key) {
  auto st = db.prepare(std::string("SELECT value FROM ") + META_TABLE + " WHERE key = ?");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.get_text(0);
}

std::optional<std::string> read_recorded_model(Database& db) {
  auto st = db.prepare(std::string("SELECT value FROM ") + META_TABLE + " WHERE key = 'embed_model'");
  if (!st.step()) return std::nullopt;
  return st.get_text(0);
}

int64_t parse_width(const std::string& text) {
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
  return std::string("CREATE VIRTUAL TABLE ") + (if_not_exists ? "IF NOT EXISTS " : "") + name +
         " USING vec0(id TEXT PRIMARY KEY, embedding float[" + std::to_string(width) +
         "] distance_metric=cosine)";
}

int64_t count_rows(Database& db, const std::string& table) {
  return db.query_int("SELECT count(*) FROM " + table).value_or(0);
}

std::optional<int64_t> declared_width(Database& db, const std::string& table) {
  auto st = db.prepare("SELECT sql FROM sqlite_master WHERE name = ?");
  st.bind(1, table);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  const std::string sql = st.get_text(0);
  const size_t at = sql.find("float[");
  if (at == std::string::npos) return std::nullopt;
  int64_t width = 0;
  size_t p = at + 6;
  if (p >= sql.size() || sql[p] < '0' || sql[p] > '9') return std::nullopt;
  for (; p < sql.size() && sql[p] >= '0' && sql[p] <= '9' && width < (int64_t{1} << 40); ++p)
    width = width * 10 + (sql[p] - '0');
  if (p >= sql.size() || sql[p] != ']') return std::nullopt;
  return width;
}

bool table_exists(Database& db, const std::string& name) {
  return db.query_int("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name)
             .value_or(0) > 0;
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

void rethrow_vector_write_failure(Database& db, int64_t width) {
  try {
    throw;
  } catch (const sql::SqliteError& e) {
    // A refusal of sqlite-vec's own (a vector of another width, say) leaves the transaction open.
    if (e.is_disk_full() || db.in_transaction()) throw;
    const char* file = sqlite3_db_filename(db.raw(), "main");
    struct statvfs st {};
    if (!file || !*file || ::statvfs(file, &st) != 0) throw;
    // The vectors of a chunk, and its row ids and validity bits beside them.
    const uint64_t chunk = 1024 * (static_cast<uint64_t>(std::max<int64_t>(width, 1)) * sizeof(float) + 9);
    if (static_cast<uint64_t>(st.f_bavail) * st.f_frsize >= chunk) throw;
    note_disk_full(file);
    throw sql::SqliteError(SQLITE_FULL, std::string("database or disk is full (") + e.what() + ")");
  }
}

}  // namespace litevectors_detail

SqliteVectorStore::SqliteVectorStore(SettingsPtr settings)
    : settings_(settings_or_default(std::move(settings))),
      db_path_(settings_->sqlite_db_path),
      copy_(db_path_, settings_->vector_memory_mb,
            {.with_writes_held =
                 [this](const auto& read) {
                   std::lock_guard write(mutex_);
                   Database& db = open_locked();
                   read(db, memory_table_, static_cast<size_t>(std::max<int64_t>(embedding_dimensions_, 0)));
                 },
             .open_reader =
                 [this] {
                   auto db = std::make_unique<Database>(db_path_.string(), false);
                   db->set_busy_timeout(BUSY_TIMEOUT);
                   db->load_extension(sql::sqlite_vec_path(settings_->sqlite_vec_path));
                   sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
                   return db;
                 },
             .mark_archived = mark_archived_rows}) {
  // The extension's place is read when a connection opens, like the write connection does.
  pool_ = std::make_unique<sql::ReadPool>(
      db_path_.string(), sql::ReadPool::default_capacity(), [this](Database& db) {
        db.set_busy_timeout(BUSY_TIMEOUT);
        db.load_extension(sql::sqlite_vec_path(settings_->sqlite_vec_path));
        sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
      });
}

SqliteVectorStore::~SqliteVectorStore() {
  try {
    close();
  } catch (...) {
  }
}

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

Database& SqliteVectorStore::open_locked() {
  if (db_) return *db_;
  std::string vec_path = sql::sqlite_vec_path(settings_->sqlite_vec_path);
  std::error_code ec;
  if (!fs::is_regular_file(vec_path, ec))
    throw std::runtime_error(
        "sqlite-vec is not installed; embedded vector store unavailable. "
        "Run scripts/setup to install vec0.so, or set MNEMIX_SQLITE_VEC_PATH to the file's location.");

  // Held locally until the opening has fully succeeded, so a failed opening leaves no connection behind.
  auto db = std::make_unique<Database>(db_path_.string());
  db->set_busy_timeout(BUSY_TIMEOUT);
  db->exec("PRAGMA journal_size_limit=" + std::to_string(walkeeper::JOURNAL_SIZE_LIMIT));
  db->exec("PRAGMA journal_mode=WAL");
  db->load_extension(vec_path);
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  db->exec(std::string("CREATE TABLE IF NOT EXISTS ") + META_TABLE +
           " (key TEXT PRIMARY KEY, value TEXT NOT NULL)");

  auto memory_name = read_meta(*db, "memory_table");
  auto cache_name = read_meta(*db, "cache_table");
  auto width = read_meta(*db, "embedding_dimensions");
  std::string memory_table = memory_name && !memory_name->empty() ? *memory_name : MEMORY_VEC_TABLE;
  std::string cache_table = cache_name && !cache_name->empty() ? *cache_name : CACHE_VEC_TABLE;
  const int64_t dimensions = width && !width->empty() ? parse_width(*width) : EMBED_DIMS;

  validate_table_name(memory_table);
  db->exec(create_vec_table_sql(memory_table, dimensions, true));
  validate_table_name(cache_table);
  db->exec(create_vec_table_sql(cache_table, dimensions, true));

  const bool explicit_model = settings_->embed_model_explicit;
  const std::string& configured = settings_->embed_model;
  if (explicit_model)
    db->execute(std::string("INSERT OR IGNORE INTO ") + META_TABLE + "(key, value) VALUES ('embed_model', ?)",
                configured);
  auto recorded = read_recorded_model(*db);
  bool migrated = read_meta(*db, "previous_memory_table").has_value();

  std::optional<std::string> refusal;
  if (explicit_model && !migrated && recorded && *recorded != configured &&
      embed_model_identity(*recorded) != embed_model_identity(configured))
    refusal = configured_model_refusal(*recorded, configured);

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

void SqliteVectorStore::start_memory_copy() {
  {
    std::lock_guard lock(mutex_);
    open_locked();
  }
  copy_.request_load();
}

bool SqliteVectorStore::wait_for_memory_copy() {
  return copy_.wait_until_loaded();
}

void SqliteVectorStore::set_scan_split_floats(size_t floats) {
  copy_.set_scan_split_floats(floats);
}

void SqliteVectorStore::forget_index_locked() {
  copy_.forget(open_);
  table_scan_.release();
  std::lock_guard confirmed(confirmed_mutex_);
  confirmed_model_.clear();
}

void SqliteVectorStore::close() {
  // The keeper first, without the store's locks: a load it is making waits for the write connection.
  copy_.stop();
  std::lock_guard lock(mutex_);
  std::unique_lock exclusive(state_);
  pool_->close();
  if (db_) {
    db_->close();
    db_.reset();
  }
  open_ = false;
  forget_index_locked();
  // Another store may take the copy's files from here.
  copy_.release_files();
}

void SqliteVectorStore::upsert_locked(const std::string& table, const std::string& point_id,
                                      const Embedding& vector) {
  Database& db = open_locked();
  require_same_model();
  std::string packed = pack_vector(vector);
  // vec0 has no INSERT OR REPLACE: delete, then insert, as one transaction, so that a refused insert (a
  // vector of another width) rolls the delete back and keeps the earlier vector, and no write lock outlives
  // the call.
  sql::WriteScope scope(db, "BEGIN IMMEDIATE");
  try {
    db.execute("DELETE FROM " + table + " WHERE id = ?", point_id);
    db.execute("INSERT INTO " + table + "(id, embedding) VALUES (?, ?)", point_id, sql::Blob{packed});
  } catch (const sql::SqliteError&) {
    rethrow_vector_write_failure(db, embedding_dimensions_);
  }
  const bool memories = table == memory_table_;
  if (memories) note_unpaired_locked(db, {point_id}, false);
  const std::string stamp = memories ? litevectors::CopyKeeper::stamp_change(db) : std::string();
  scope.commit();
  if (memories) copy_.apply({{point_id, std::move(packed)}}, stamp);
}

std::vector<VectorHit> SqliteVectorStore::knn(Database& db, const std::string& table,
                                              const std::string& packed, int64_t k) {
  // A zero vector (or one holding NaN) has no cosine distance; sqlite-vec reports NULL for it, which would
  // read as distance 0, a perfect match, and takes a place among the k nearest. The distance bound keeps such
  // rows out of the k nearest altogether (NULL fails every comparison), so a zero query finds nothing and a
  // stored zero vector never displaces a real neighbour.
  auto st = db.prepare("SELECT id, distance FROM " + table +
                       " WHERE embedding MATCH ? AND k = ? AND distance >= -1.0 ORDER BY distance");
  st.bind(1, sql::Blob{packed});
  st.bind(2, k);
  std::vector<VectorHit> out;
  while (st.step()) {
    if (st.is_null(1)) continue;
    out.push_back(VectorHit{st.get_text(0), 1.0 - st.get_double(1)});
  }
  return out;
}

}  // namespace mnemix
