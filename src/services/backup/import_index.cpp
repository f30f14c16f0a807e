/*
 * Backs one import's plan with a scratch SQLite database of six tables: vector lines by memory id,
 * ids with their first planned hash, planned inserts by hash, supersedes links, audit runs and
 * vector writes. Lookups and inserts go through statements prepared once per Which slot and reset
 * on each use. The for_each walks read rows by seq, so they come back in the order they were
 * added. The constructor opens one transaction that every write shares, and the destructor commits
 * it before closing.
 */
#include "services/backup/import_index.hpp"

namespace mnemix::backup {
namespace {

// Indexes into statements_, so every value must stay below its 16 slots; each names one cached
// statement.
enum Which {
  PUT_VECTOR,
  GET_VECTOR,
  PLAN_ID,
  PLANNED_HASH,
  PLAN_INSERT,
  PLANNED_INSERT,
  ADD_LINK,
  PLAN_RUN,
  RUN_PLANNED,
  ADD_WRITE,
};

// Reads an offset at `column` and a length at `column + 1`, which is how every table here stores a
// line next to each other.
LineRef line_at(const sql::Statement& st, int column) {
  return LineRef{static_cast<uint64_t>(st.get_int(column)), static_cast<size_t>(st.get_int(column + 1))};
}

}  // namespace

// file_ is declared before db_, so the scratch file exists when the database opens it. The
// trailing BEGIN keeps all inserts in one open transaction instead of one commit per row. A
// cache_size of -8192 bounds the page cache at 8192 KiB.
ImportIndex::ImportIndex(const std::filesystem::path& temp_dir)
    : file_(temp_dir, "import-index"), db_(file_.path().string()) {
  // A scratch file that dies with the import: no journal, no syncing, no other connection. Every lookup has
  // its index, so the page cache stays at its bound.
  db_.exec(
      "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA locking_mode = EXCLUSIVE;"
      "PRAGMA cache_size = -8192;"
      "CREATE TABLE vectors (id TEXT PRIMARY KEY, offset INTEGER, length INTEGER, problem TEXT)"
      " WITHOUT ROWID;"
      "CREATE TABLE planned_ids (id TEXT PRIMARY KEY, hash TEXT) WITHOUT ROWID;"
      "CREATE TABLE inserts (seq INTEGER PRIMARY KEY, hash TEXT UNIQUE, id TEXT, offset INTEGER,"
      " length INTEGER);"
      "CREATE TABLE links (seq INTEGER PRIMARY KEY, id TEXT, supersedes TEXT);"
      "CREATE TABLE runs (seq INTEGER PRIMARY KEY, id TEXT UNIQUE, offset INTEGER, length INTEGER);"
      "CREATE TABLE writes (seq INTEGER PRIMARY KEY, target TEXT, offset INTEGER, length INTEGER,"
      " payload_offset INTEGER, payload_length INTEGER, payload TEXT);"
      "BEGIN");
}

ImportIndex::~ImportIndex() {
  // Resets every cached statement so none is left mid-step when the transaction is committed and
  // the database closed.
  for (auto& st : statements_) st.reset();
  try {
    if (db_.in_transaction()) db_.exec("COMMIT");
  } catch (const std::exception&) {
    // The file is removed next either way.
  }
  db_.close();
}

// Prepares the text on the first call for a slot and reuses that statement afterwards; the text of
// later calls for the same slot is not looked at.
sql::Statement& ImportIndex::statement(int which, const char* text) {
  auto& slot = statements_[which];
  if (!slot) slot.emplace(db_.prepare(text));
  slot->reset();
  return *slot;
}

void ImportIndex::put_vector(const std::string& memory_id, const VectorLine& vector) {
  // OR REPLACE on the id primary key is what makes a later line of one id replace the earlier one.
  auto& st = statement(PUT_VECTOR, "INSERT OR REPLACE INTO vectors VALUES (?, ?, ?, ?)");
  st.bind_all(memory_id, static_cast<int64_t>(vector.line.offset), static_cast<int64_t>(vector.line.length),
              vector.problem);
  st.run();
}

std::optional<ImportIndex::VectorLine> ImportIndex::vector(const std::string& memory_id) {
  auto& st = statement(GET_VECTOR, "SELECT offset, length, problem FROM vectors WHERE id = ?");
  st.bind(1, memory_id);
  if (!st.step()) return std::nullopt;
  return VectorLine{line_at(st, 0), st.get_text(2)};
}

void ImportIndex::plan_id(const std::string& memory_id, const std::string& content_hash) {
  // OR IGNORE keeps the first hash planned under an id; a later call with the same id changes
  // nothing.
  auto& st = statement(PLAN_ID, "INSERT OR IGNORE INTO planned_ids VALUES (?, ?)");
  st.bind_all(memory_id, content_hash);
  st.run();
}

std::optional<std::string> ImportIndex::planned_hash(const std::string& memory_id) {
  auto& st = statement(PLANNED_HASH, "SELECT hash FROM planned_ids WHERE id = ?");
  st.bind(1, memory_id);
  if (!st.step()) return std::nullopt;
  return st.get_text(0);
}

void ImportIndex::plan_insert(const std::string& content_hash, const std::string& memory_id,
                              const LineRef& line) {
  // hash is UNIQUE and this is a plain INSERT, so planning one hash twice fails on the constraint.
  // seq is the rowid alias and grows with each insert, giving plan order.
  auto& st = statement(PLAN_INSERT, "INSERT INTO inserts (hash, id, offset, length) VALUES (?, ?, ?, ?)");
  st.bind_all(content_hash, memory_id, static_cast<int64_t>(line.offset), static_cast<int64_t>(line.length));
  st.run();
}

std::optional<ImportIndex::PlannedMemory> ImportIndex::planned_insert(const std::string& content_hash) {
  auto& st = statement(PLANNED_INSERT, "SELECT id, offset, length FROM inserts WHERE hash = ?");
  st.bind(1, content_hash);
  if (!st.step()) return std::nullopt;
  return PlannedMemory{st.get_text(0), line_at(st, 1)};
}

void ImportIndex::for_each_insert(const std::function<void(const LineRef&)>& fn) {
  // A fresh statement for each walk, not a cached slot; the rows come in seq order.
  auto st = db_.prepare("SELECT offset, length FROM inserts ORDER BY seq");
  while (st.step()) fn(line_at(st, 0));
}

void ImportIndex::add_link(const std::string& memory_id, const std::string& supersedes) {
  auto& st = statement(ADD_LINK, "INSERT INTO links (id, supersedes) VALUES (?, ?)");
  st.bind_all(memory_id, supersedes);
  st.run();
}

void ImportIndex::for_each_link(const std::function<void(const std::string&, const std::string&)>& fn) {
  auto st = db_.prepare("SELECT id, supersedes FROM links ORDER BY seq");
  while (st.step()) fn(st.get_text(0), st.get_text(1));
}

void ImportIndex::plan_run(const std::string& run_id, const LineRef& line) {
  auto& st = statement(PLAN_RUN, "INSERT INTO runs (id, offset, length) VALUES (?, ?, ?)");
  st.bind_all(run_id, static_cast<int64_t>(line.offset), static_cast<int64_t>(line.length));
  st.run();
}

bool ImportIndex::run_planned(const std::string& run_id) {
  // True as soon as one row exists for the id.
  auto& st = statement(RUN_PLANNED, "SELECT 1 FROM runs WHERE id = ?");
  st.bind(1, run_id);
  return st.step();
}

void ImportIndex::for_each_run(const std::function<void(const LineRef&)>& fn) {
  auto st = db_.prepare("SELECT offset, length FROM runs ORDER BY seq");
  while (st.step()) fn(line_at(st, 0));
}

void ImportIndex::add_write(const VectorWrite& w) {
  auto& st = statement(ADD_WRITE,
                       "INSERT INTO writes (target, offset, length, payload_offset, payload_length, payload)"
                       " VALUES (?, ?, ?, ?, ?, ?)");
  // The payload line takes parameters 4 and 5 together, or both are NULL, which is what
  // for_each_write checks to tell the two payload kinds apart.
  st.bind_all(w.target, static_cast<int64_t>(w.vector.offset), static_cast<int64_t>(w.vector.length));
  if (w.payload_line) {
    st.bind(4, static_cast<int64_t>(w.payload_line->offset));
    st.bind(5, static_cast<int64_t>(w.payload_line->length));
  } else {
    st.bind(4, sql::Null{}).bind(5, sql::Null{});
  }
  st.bind(6, w.payload);
  st.run();
}

void ImportIndex::for_each_write(const std::function<void(const VectorWrite&)>& fn) {
  auto st = db_.prepare(
      "SELECT target, offset, length, payload_offset, payload_length, payload FROM writes ORDER BY seq");
  while (st.step()) {
    VectorWrite w{.target = st.get_text(0), .vector = line_at(st, 1), .payload = st.get_text(5)};
    // Only the offset column is tested, since add_write binds offset and length as a pair.
    if (!st.is_null(3)) w.payload_line = line_at(st, 3);
    fn(w);
  }
}

}  // namespace mnemix::backup
