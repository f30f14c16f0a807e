#include "services/backup/import_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "services/backup/backup_service.hpp"

namespace mnemix::backup {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view JOURNAL_PREFIX = "import-journal-";
constexpr std::string_view JOURNAL_SUFFIX = ".db";

std::string pack_floats(const Embedding& v) {
  std::string out(v.size() * sizeof(float), '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    const float f = static_cast<float>(v[i]);
    std::memcpy(out.data() + i * sizeof(float), &f, sizeof f);
  }
  return out;
}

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
  return name.size() > JOURNAL_PREFIX.size() + JOURNAL_SUFFIX.size() && name.starts_with(JOURNAL_PREFIX) &&
         name.ends_with(JOURNAL_SUFFIX);
}

ImportJournal::ImportJournal(const fs::path& dir, const std::optional<Witness>& witness)
    : path_(new_journal_file(dir)), db_(path_.string()) {
  try {
    configure(db_);
    sql::WriteScope tx(db_);
    db_.exec(
        "CREATE TABLE witness (memory_id TEXT NOT NULL, content_hash TEXT NOT NULL);"
        "CREATE TABLE replaced (seq INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, vector BLOB)");
    if (witness) db_.execute("INSERT INTO witness VALUES (?, ?)", witness->memory_id, witness->content_hash);
    tx.commit();
  } catch (...) {
    remove();
    throw;
  }
}

ImportJournal::ImportJournal(const fs::path& path) : path_(path), db_(path.string(), false) {
  // Opening rolls back a record that a crash cut off. A journal whose tables were never committed was cut
  // off before the first vector was written: it holds nothing to undo.
  configure(db_);
  has_tables_ =
      db_.query_int("SELECT count(*) FROM sqlite_master WHERE name IN ('witness', 'replaced')").value_or(0) ==
      2;
}

ImportJournal::~ImportJournal() {
  db_.close();
}

void ImportJournal::record(const std::vector<Held>& held) {
  sql::WriteScope tx(db_);
  auto st = db_.prepare("INSERT OR IGNORE INTO replaced (id, vector) VALUES (?, ?)");
  for (const auto& [id, old] : held) {
    st.reset();
    st.bind(1, id);
    if (old)
      st.bind(2, sql::Blob{pack_floats(*old)});
    else
      st.bind(2, sql::Null{});
    st.run();
  }
  tx.commit();
}

bool ImportJournal::empty() {
  return !has_tables_ || db_.query_int("SELECT EXISTS (SELECT 1 FROM replaced)").value_or(0) == 0;
}

std::optional<ImportJournal::Witness> ImportJournal::witness() {
  if (!has_tables_) return std::nullopt;
  auto st = db_.prepare("SELECT memory_id, content_hash FROM witness LIMIT 1");
  if (!st.step()) return std::nullopt;
  return Witness{st.get_text(0), st.get_text(1)};
}

void ImportJournal::for_each(const std::function<void(const Held&)>& fn) {
  if (!has_tables_) return;
  auto st = db_.prepare("SELECT id, vector FROM replaced ORDER BY seq");
  while (st.step()) {
    Held held{st.get_text(0), std::nullopt};
    if (!st.is_null(1)) held.second = unpack_floats(st.get_blob(1));
    fn(held);
  }
}

void ImportJournal::remove() noexcept {
  db_.close();
  std::error_code ec;
  for (const char* side : {"", "-journal"}) fs::remove(path_.string() + side, ec);
}

void undo_vector_writes(ImportJournal& journal, BackupStore& store, VectorBackupStore& vectors,
                        size_t batch) {
  std::vector<MemoryEmbeddingUpsert> restore;
  std::vector<std::string> remove;
  auto flush = [&] {
    vectors.upsert_memory_embeddings(restore);
    vectors.delete_memory_embeddings(remove);
    restore.clear();
    remove.clear();
  };
  journal.for_each([&](const ImportJournal::Held& held) {
    const auto& [id, old] = held;
    if (old) {
      // The row was not changed by the import that failed: its payload is the one the vector had.
      MemoryEmbeddingUpsert u{.memory_id = id, .vector = *old};
      if (auto row = store.find_memory_by_id(id)) u.payload = _memory_vector_payload(*row);
      restore.push_back(std::move(u));
    } else {
      remove.push_back(id);
    }
    if (restore.size() + remove.size() >= batch) flush();
  });
  flush();
}

}  // namespace mnemix::backup
