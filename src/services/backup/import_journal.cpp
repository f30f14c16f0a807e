/*
 * Keeps one import's undo journal as its own SQLite file, created exclusively with mode 0600 and
 * run in DELETE mode with full sync, so each committed record is on disk when the call returns.
 * Vectors are stored as blobs of packed 32-bit floats, one row per written vector. for_each groups
 * those rows back into one Entry per id. undo_vector_writes reads the entries in batches, keeps
 * only ids whose current vector still matches one the import wrote, and restores the held vector
 * or deletes the vector. remove deletes the file with its side file once nothing is left to undo.
 */
#include "services/backup/import_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "contracts/memory_payload.hpp"
#include "services/backup/backup_service.hpp"

namespace mnemix::backup {
namespace fs = std::filesystem;

namespace {

// is_import_journal recognises journal files by this prefix and the suffix below.
constexpr std::string_view JOURNAL_PREFIX = "import-journal-";
constexpr std::string_view JOURNAL_SUFFIX = ".db";

// Narrows each value to float and copies its bytes in host order. For example, three values make
// 12 bytes.
std::string pack_floats(const Embedding& v) {
  std::string out(v.size() * sizeof(float), '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    const float f = static_cast<float>(v[i]);
    std::memcpy(out.data() + i * sizeof(float), &f, sizeof f);
  }
  return out;
}

// Truncates a trailing partial float: 13 bytes give three values.
Embedding unpack_floats(const std::string& bytes) {
  Embedding v(bytes.size() / sizeof(float));
  for (size_t i = 0; i < v.size(); ++i) {
    float f;
    std::memcpy(&f, bytes.data() + i * sizeof(float), sizeof f);
    v[i] = f;
  }
  return v;
}

// A new, empty file of our own (0600) for the journal.
fs::path new_journal_file(const fs::path& dir) {
  ensure_private_dir(dir);
  // Up to 100 random names. O_EXCL makes a taken name fail with EEXIST, which is retried, while
  // any other error throws at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path path = dir / (std::string(JOURNAL_PREFIX) + random_token_hex(8) + std::string(JOURNAL_SUFFIX));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  }
  throw std::runtime_error("cannot create an import journal in " + dir.string());
}

// The journal must be on disk before the vectors it guards are written: every commit is synced.
void configure(sql::Database& db) {
  db.exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL");
}

}  // namespace

bool is_import_journal(const fs::path& path) {
  const std::string name = path.filename().string();
  // Needs at least one character between prefix and suffix. The "-journal" side file fails the
  // suffix test.
  return name.size() > JOURNAL_PREFIX.size() + JOURNAL_SUFFIX.size() && name.starts_with(JOURNAL_PREFIX) &&
         name.ends_with(JOURNAL_SUFFIX);
}

// The tables and the import id commit in one transaction, so a journal holds either both tables
// with its id or neither.
ImportJournal::ImportJournal(const fs::path& dir) : path_(new_journal_file(dir)), db_(path_.string()) {
  try {
    configure(db_);
    sql::WriteScope tx(db_);
    db_.exec(
        "CREATE TABLE import (id TEXT NOT NULL);"
        "CREATE TABLE writes (seq INTEGER PRIMARY KEY, id TEXT NOT NULL, held BLOB, written BLOB NOT NULL)");
    db_.execute("INSERT INTO import VALUES (?)", random_token_hex(16));
    tx.commit();
  } catch (...) {
    db_.close();
    std::error_code ec;
    fs::remove(path_, ec);
    fs::remove(path_.string() + "-journal", ec);
    throw;
  }
}

ImportJournal::ImportJournal(const fs::path& path, Existing) : path_(path), db_(path.string(), false) {
  // Opening rolls back a record that a crash cut off. A journal whose tables were never committed was cut
  // off before the first vector was written: it holds nothing to undo.
  configure(db_);
  // A count below 2 means the creation transaction never committed; every reader then treats the
  // journal as empty.
  has_tables_ =
      db_.query_int("SELECT count(*) FROM sqlite_master WHERE name IN ('import', 'writes')").value_or(0) == 2;
}

ImportJournal::~ImportJournal() {
  db_.close();
}

// Writes one row per written vector, each repeating the entry's held vector, so an entry with
// three writes makes three rows. An entry with no writes adds no row. The whole batch commits at
// once.
void ImportJournal::record(const std::vector<Entry>& entries) {
  sql::WriteScope tx(db_);
  auto st = db_.prepare("INSERT INTO writes (id, held, written) VALUES (?, ?, ?)");
  for (const auto& e : entries)
    for (const auto& written : e.written) {
      st.reset();
      st.bind(1, e.id);
      // NULL records that the id had no vector before the import.
      if (e.held)
        st.bind(2, sql::Blob{pack_floats(*e.held)});
      else
        st.bind(2, sql::Null{});
      st.bind(3, sql::Blob{pack_floats(written)});
      st.run();
    }
  tx.commit();
}

bool ImportJournal::empty() {
  return !has_tables_ || db_.query_int("SELECT EXISTS (SELECT 1 FROM writes)").value_or(0) == 0;
}

std::optional<std::string> ImportJournal::import_id() {
  if (!has_tables_) return std::nullopt;
  auto st = db_.prepare("SELECT id FROM import LIMIT 1");
  if (!st.step()) return std::nullopt;
  return st.get_text(0);
}

void ImportJournal::for_each(const std::function<void(const Entry&)>& fn) {
  if (!has_tables_) return;
  // The writes of an id in the order made: what the first found is what the id held before the import.
  auto st = db_.prepare("SELECT id, held, written FROM writes ORDER BY id, seq");
  std::optional<Entry> e;
  while (st.step()) {
    std::string id = st.get_text(0);
    // A new id ends the previous entry: it is handed over, then cleared.
    if (e && e->id != id) fn(*std::exchange(e, std::nullopt));
    if (!e) {
      e = Entry{std::move(id), std::nullopt, {}};
      // held is read from the first row of an id only.
      if (!st.is_null(1)) e->held = unpack_floats(st.get_blob(1));
    }
    e->written.push_back(unpack_floats(st.get_blob(2)));
  }
  if (e) fn(*e);
}

void ImportJournal::remove() {
  // Closes first so the files are not held open while deleting. fs::remove reports no error for a
  // file that is missing, so an absent side file does not throw.
  db_.close();
  for (const std::string side : {"", "-journal"}) {
    std::error_code ec;
    fs::remove(path_.string() + side, ec);
    if (ec) throw std::system_error(ec, "cannot remove the import journal " + path_.string() + side);
  }
}

void undo_vector_writes(ImportJournal& journal, BackupStore& store, VectorBackupStore& vectors,
                        size_t batch) {
  std::vector<ImportJournal::Entry> entries;
  // Each batch costs one read of the current vectors and at most one upsert call and one delete
  // call.
  auto flush = [&] {
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const auto& e : entries) ids.push_back(e.id);
    const std::vector<std::optional<Embedding>> now = vectors.get_memory_embeddings(ids);
    std::vector<MemoryEmbeddingUpsert> restore;
    std::vector<std::string> remove;
    for (size_t i = 0; i < entries.size(); ++i) {
      auto& e = entries[i];
      // Written since by someone else (or never written: a crash between the record and the write).
      if (!now[i] || std::none_of(e.written.begin(), e.written.end(),
                                  [&](const Embedding& w) { return same_stored_vector(*now[i], w); }))
        continue;
      if (e.held) {
        MemoryEmbeddingUpsert u{.memory_id = e.id, .vector = std::move(*e.held)};
        // If the memory's row is gone, the restored vector goes back without a payload.
        if (auto row = store.find_memory_by_id(e.id))
          u.payload = memory_vector_payload(*row, row->is_archived);
        restore.push_back(std::move(u));
      } else {
        remove.push_back(e.id);
      }
    }
    if (!restore.empty()) vectors.upsert_memory_embeddings(restore);
    if (!remove.empty()) vectors.delete_memory_embeddings(remove);
    entries.clear();
  };
  journal.for_each([&](const ImportJournal::Entry& e) {
    entries.push_back(e);
    if (entries.size() >= batch) flush();
  });
  if (!entries.empty()) flush();
}

// The first test compares values at float precision, matching how the journal packs them.
bool same_stored_vector(const Embedding& stored, const Embedding& written) {
  if (stored.size() != written.size()) return false;
  bool exact = true;
  for (size_t i = 0; i < stored.size() && exact; ++i)
    exact = static_cast<float>(stored[i]) == static_cast<float>(written[i]);
  if (exact) return true;
  // A cosine index keeps the vector scaled to length one.
  double norm = 0;
  for (double x : written) norm += x * x;
  norm = std::sqrt(norm);
  if (norm == 0) return false;
  // For example, written {3, 4} has norm 5, so a stored {0.6, 0.8} matches within 1e-6 per value.
  // A zero written vector matches only exactly.
  for (size_t i = 0; i < stored.size(); ++i)
    if (std::fabs(stored[i] - written[i] / norm) > 1e-6) return false;
  return true;
}

}  // namespace mnemix::backup
