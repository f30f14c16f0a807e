/*
 * Shared setup for the backup tests, built around Engine. Engine points the memory store and the
 * vector store at one mnemix.db, seeds the vector width before building the vector store, and
 * wraps both in a BackupService. Tests add rows with Engine::add, export or import through string
 * streams, and compare database state with Engine::dump. FlakyStore and FlakyVectors forward calls
 * to real stores but fail on demand. The libarchive and zlib helpers read archives back or
 * hand-build tar.gz inputs from Entry lists; pack_entries gives the six-member layout with a
 * matching checksum list.
 */
#pragma once
// An engine's stores on a temporary data directory (SQLite memory store and vector store over one file, an
// index of width 8), a backup service over them, and helpers to build corpora and archives.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/sqlite.hpp"
#include "host/settings.hpp"
#include "services/backup/backup_service.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::backup_test {

using namespace mnemix::backup;

// Vector width written into vec_meta and used by vec. Every Embedding a test stores should have
// this many components.
inline constexpr int WIDTH = 8;

// Builds a memory with fixed defaults and content_hash derived from the content, so two memories
// with equal content get equal hashes. Fields not set here, such as source_session and supersedes,
// keep the record's defaults and export as null.
inline StoredMemoryRecord memory(std::string id, std::string content, std::string project = "p1") {
  StoredMemoryRecord m;
  m.id = std::move(id);
  m.content = std::move(content);
  m.content_hash = sha256_hex(m.content);
  m.memory_type = "fact";
  m.importance = 0.5;
  m.source_agent = "claude";
  m.project_id = std::move(project);
  m.tags = {"t1"};
  m.created_at = "2026-01-01T00:00:00Z";
  m.updated_at = "2026-01-01T00:00:00Z";
  return m;
}

// Makes a WIDTH-long vector filled with rest, then puts first at index 0. For example, vec(0.5) is
// 0.5 followed by seven 0.25 values.
inline Embedding vec(double first, double rest = 0.25) {
  Embedding v(WIDTH, rest);
  v[0] = first;
  return v;
}

// One installation: its data directory, stores and backup service.
struct Engine {
  // Declared first, so it is built before and destroyed after the stores that use its files.
  mnemix::testing::TempDir dir;
  SettingsPtr settings;
  std::shared_ptr<SqliteMemoryStore> store;
  std::shared_ptr<SqliteVectorStore> vectors;
  std::unique_ptr<BackupService> service;

  Engine() { open(); }
  // An installation on a copy of the files of a data directory (as a crash left them, say).
  explicit Engine(const std::filesystem::path& files) {
    // Copies the given directory's contents into the fresh temp dir before open, so the stores
    // open on the copied files.
    std::filesystem::copy(files, dir.path(), std::filesystem::copy_options::recursive);
    open();
  }

  void open() {
    settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir.path()));
    // Overrides the database path so both stores share mnemix.db in the temp dir.
    settings->sqlite_db_path = dir.file("mnemix.db");
    store = std::make_shared<SqliteMemoryStore>(settings);
    store->connect();
    {
      sql::Database raw(settings->sqlite_db_path.string());
      // The width is written before SqliteVectorStore is built. INSERT OR REPLACE lets open run
      // again on copied files without a duplicate key.
      raw.exec("CREATE TABLE IF NOT EXISTS vec_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
      raw.execute("INSERT OR REPLACE INTO vec_meta (key, value) VALUES ('embedding_dimensions', ?)",
                  std::to_string(WIDTH));
    }
    vectors = std::make_shared<SqliteVectorStore>(settings);
    service = std::make_unique<BackupService>(store, vectors, options());
  }

  // Sets only the temp dir; everything else keeps BackupServiceOptions' defaults. Tests take a
  // copy and change fields such as vector_batch.
  BackupServiceOptions options() const { return {.temp_dir = backup_temp_dir(dir.path())}; }

  void add(const StoredMemoryRecord& m, std::optional<Embedding> v = std::nullopt) {
    store->insert_memory(m);
    // The vector is stored only when one is given, so a memory added without one has no embedding.
    if (v) vectors->upsert_memory_embedding({.memory_id = m.id, .vector = *v});
  }

  std::string export_bytes(const ExportScope& scope = {},
                           std::optional<std::string> passphrase = std::nullopt,
                           ExportResult* result = nullptr) {
    // Exports into a string stream with version 0.1.0 and returns the raw archive bytes. The
    // result is copied out only when result is non-null.
    std::ostringstream out;
    auto r = service->export_archive(out, scope, {.mnemix_version = "0.1.0", .passphrase = passphrase});
    if (result) *result = r;
    return out.str();
  }

  ImportResult import_bytes(const std::string& bytes, ImportMode mode = ImportMode::APPLY,
                            std::optional<std::string> passphrase = std::nullopt) {
    // Feeds the bytes through a string stream and returns the service's result; errors propagate
    // to the caller.
    std::istringstream in(bytes);
    return service->import_archive(in, {.mode = mode, .passphrase = passphrase});
  }

  // Everything an import can change, as text: memory rows, project ids and names, audit runs, vectors.
  std::string dump() {
    std::string out;
    sql::Database raw(settings->sqlite_db_path.string());
    // Each column ends with a bar and each row with a newline. NULL prints as <null>, so it cannot
    // be confused with an empty string.
    for (auto* q :
         {"SELECT id, content, content_hash, project_id, supersedes, created_at FROM memories ORDER BY id",
          "SELECT id, name, path FROM projects ORDER BY id",
          "SELECT id, scope, project_id, findings, run_at FROM audit_runs ORDER BY id"}) {
      auto st = raw.prepare(q);
      while (st.step()) {
        for (int i = 0; i < st.column_count(); ++i) out += (st.is_null(i) ? "<null>" : st.get_text(i)) + "|";
        out += "\n";
      }
    }
    // Vectors are listed by looking up each memory id in order. A vector whose memory row is gone
    // shows only in the final count.
    std::vector<std::string> ids;
    auto st = raw.prepare("SELECT id FROM memories ORDER BY id");
    while (st.step()) ids.push_back(st.get_text(0));
    for (const auto& id : ids)
      if (auto v = vectors->get_memory_embedding(id)) out += id + ":" + dump_json(Json(*v)) + "\n";
    return out + "vectors: " + std::to_string(vectors->count_vectors()) + "\n";
  }
};

// The message of the error of type E that importing `archive` ends with; a test failure when it imports.
template <typename E>
std::string import_error(BackupService& service, const std::string& archive) {
  std::istringstream in(archive);
  // Errors of other types propagate to the test. A successful import records a failure and returns
  // an empty string.
  try {
    service.import_archive(in, {});
    ADD_FAILURE() << "imported";
  } catch (const E& err) {
    return err.what();
  }
  return "";
}

// A memory store that passes every call to a real one, except where a test makes it fail.
class FlakyStore final : public BackupStore {
 public:
  // Holds the real store; every override below forwards to it unless a flag makes it fail.
  explicit FlakyStore(std::shared_ptr<BackupStore> inner) : inner_(std::move(inner)) {}
  bool fail_audit_iteration = false;
  int fail_row_write = -1;  // the n-th write (from 0) inside import_backup_rows fails

  MemorySequence iter_memories(const ExportScope& s) override { return inner_->iter_memories(s); }
  bool holds_memories() override { return inner_->holds_memories(); }
  ProjectSequence iter_projects(const ExportScope& s) override { return inner_->iter_projects(s); }
  AuditRunSequence iter_audit_runs(const ExportScope& s) override {
    // Throws at the call itself, before any sequence is returned.
    if (fail_audit_iteration) throw sql::SqliteError(10, "disk I/O error");
    return inner_->iter_audit_runs(s);
  }
  std::optional<StoredMemoryRecord> find_by_hash(std::string_view h) override {
    return inner_->find_by_hash(h);
  }
  std::optional<StoredMemoryRecord> find_memory_by_id(std::string_view id) override {
    return inner_->find_memory_by_id(id);
  }
  void insert_memory(const StoredMemoryRecord& r) override { inner_->insert_memory(r); }
  std::vector<std::string> insert_replacing_memories(const StoredMemoryRecord& r,
                                                     const std::vector<std::string>& ids,
                                                     std::string_view at) override {
    return inner_->insert_replacing_memories(r, ids, at);
  }
  void import_backup_rows(const BackupRowsFn& fill) override {
    // Wraps the writer handed in by the real store, so every row write in an import is counted and
    // can be made to fail.
    inner_->import_backup_rows([&](BackupRowWriter& w) {
      Counting counting(w, fail_row_write);
      fill(counting);
    });
  }
  bool import_recorded(std::string_view id) override { return inner_->import_recorded(id); }
  void forget_import(std::string_view id) override { inner_->forget_import(id); }
  void set_memory_supersedes(std::string_view id, std::string_view s) override {
    inner_->set_memory_supersedes(id, s);
  }
  std::optional<ProjectRecord> get_project(std::string_view id) override { return inner_->get_project(id); }
  void upsert_project(const ProjectRecord& p) override { inner_->upsert_project(p); }
  std::optional<AuditRunRecord> get_audit_run(std::string_view id) override {
    return inner_->get_audit_run(id);
  }
  void save_audit_run(const SaveAuditRunOptions& o) override { inner_->save_audit_run(o); }
  std::vector<StoredMemoryRecord> list_recent_memories(const ListRecentOptions& o) override {
    return inner_->list_recent_memories(o);
  }
  bool archive_memory(std::string_view id, std::string_view at) override {
    return inner_->archive_memory(id, at);
  }

 private:
  struct Counting final : BackupRowWriter {
    Counting(BackupRowWriter& w, int fail_at) : w(w), fail_at(fail_at) {}
    BackupRowWriter& w;
    int fail_at, n = 0;
    // Post-increment means fail_at 0 fails the first write. With -1 none fails, since n only grows
    // from 0.
    void step() {
      if (n++ == fail_at) throw std::runtime_error("database or disk is full");
    }
    // step runs before forwarding, so the failing write never reaches the real writer.
    void insert_project(const ProjectRecord& p) override { step(), w.insert_project(p); }
    void insert_memory(const StoredMemoryRecord& r) override { step(), w.insert_memory(r); }
    void set_memory_supersedes(std::string_view id, std::string_view s) override {
      step(), w.set_memory_supersedes(id, s);
    }
    void save_audit_run(const SaveAuditRunOptions& o) override { step(), w.save_audit_run(o); }
    void record_import(std::string_view id) override { step(), w.record_import(id); }
  };
  std::shared_ptr<BackupStore> inner_;
};

// A vector store that passes the calls every vector store must answer to a real one; the test doubles below
// change one or two of them.
class PassingVectors : public VectorBackupStore {
 public:
  // Forwards to the wrapped store; subclasses reach it through the protected inner_.
  explicit PassingVectors(std::shared_ptr<VectorBackupStore> inner) : inner_(std::move(inner)) {}

  std::optional<Embedding> get_memory_embedding(const std::string& id) override {
    return inner_->get_memory_embedding(id);
  }
  void upsert_memory_embedding(const MemoryEmbeddingUpsert& u) override {
    inner_->upsert_memory_embedding(u);
  }
  int64_t memory_embedding_width() override { return inner_->memory_embedding_width(); }
  void upsert_memory_embeddings(const std::vector<MemoryEmbeddingUpsert>& u) override {
    inner_->upsert_memory_embeddings(u);
  }
  void delete_memory_embeddings(const std::vector<std::string>& ids) override {
    inner_->delete_memory_embeddings(ids);
  }

 protected:
  std::shared_ptr<VectorBackupStore> inner_;
};

// Fails the n-th batch write (from 0).
class FlakyVectors final : public PassingVectors {
 public:
  using PassingVectors::PassingVectors;
  // Counts upsert calls from 0, failing ones included. For example, fail_batch 1 throws on the
  // second call.
  int fail_batch = -1;
  int batches = 0;
  bool down_after_failure = false;  // once the batch failed, every later write fails too
  // Back up: every write passes again.
  void heal() {
    // batches is left as it is, so a later fail_batch counts from the calls already made.
    fail_batch = -1;
    failed_ = false;
  }

  void upsert_memory_embeddings(const std::vector<MemoryEmbeddingUpsert>& u) override {
    if (batches++ == fail_batch || (down_after_failure && failed_)) {
      // failed_ is set by any failure. With down_after_failure, upserts and deletes keep failing
      // until heal.
      failed_ = true;
      throw sql::SqliteError(13, "database or disk is full");
    }
    inner_->upsert_memory_embeddings(u);
  }
  void delete_memory_embeddings(const std::vector<std::string>& ids) override {
    // Deletes fail only in the down state; they never count toward fail_batch.
    if (down_after_failure && failed_) throw sql::SqliteError(13, "database or disk is full");
    inner_->delete_memory_embeddings(ids);
  }

 private:
  bool failed_ = false;
};

// The members of a tar.gz in order: name and content, read with libarchive.
struct Member {
  std::string name;
  std::string content;
  // These defaults differ from what the export writes (mode 0644, ids 0), so a field left unread
  // fails the comparisons.
  int64_t mode = 0, uid = -1, gid = -1, mtime = 0;
  std::string uname, gname;
  bool regular = false;
};

// Reads headers until archive_read_next_header stops returning ARCHIVE_OK, so a damaged or
// truncated stream yields the members read so far. Only the open call is checked.
inline std::vector<Member> read_members(const std::string& targz) {
  std::vector<Member> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, targz.data(), targz.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Member m;
    m.name = archive_entry_pathname(e);
    m.mode = archive_entry_perm(e);
    m.uid = archive_entry_uid(e);
    m.gid = archive_entry_gid(e);
    m.mtime = archive_entry_mtime(e);
    // A header without user or group names gives null here, which becomes an empty string.
    m.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    m.gname = archive_entry_gname(e) ? archive_entry_gname(e) : "";
    m.regular = archive_entry_filetype(e) == AE_IFREG;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.content.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(m));
  }
  archive_read_free(a);
  return out;
}

// The bytes a gzip stream inflates to, as far as zlib reads it.
inline std::string gunzip(const std::string& gz) {
  z_stream z{};
  // Window bits 15 + 16 make zlib expect a gzip header and trailer rather than a raw zlib stream.
  inflateInit2(&z, 15 + 16);
  std::string out;
  char buf[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Loops while inflate returns Z_OK. Z_STREAM_END, or any error such as running out of input,
  // stops it while keeping the output produced so far.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// An entry of a hand-made archive.
struct Entry {
  std::string name;
  std::string content;
  int type = AE_IFREG;  // AE_IFDIR, AE_IFLNK, ...
  std::string link;     // the target of a symbolic or hard link
  // When set, link names the hard link's target and the entry carries size 0 and no data.
  bool hardlink = false;
};

inline std::string make_targz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // Writes restricted pax headers. Setting bytes_in_last_block to 1 leaves the last block
  // unpadded.
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  // The write callback appends each block libarchive emits to out; the open and close callbacks
  // are null.
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  for (const auto& en : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, en.name.c_str());
    archive_entry_set_filetype(e, static_cast<unsigned>(en.type));
    archive_entry_set_perm(e, 0644);
    if (en.hardlink) archive_entry_set_hardlink(e, en.link.c_str());
    if (en.type == AE_IFLNK) archive_entry_set_symlink(e, en.link.c_str());
    // Only regular files that are not hard links carry their content length and data; other
    // entries get size 0.
    archive_entry_set_size(
        e, en.type == AE_IFREG && !en.hardlink ? static_cast<la_int64_t>(en.content.size()) : 0);
    archive_write_header(a, e);
    if (en.type == AE_IFREG && !en.hardlink) archive_write_data(a, en.content.data(), en.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The six members of a valid archive from the four data members, the checksum list matching them unless
// `checksums` is given.
inline std::vector<Entry> pack_entries(const std::string& memories, const std::string& projects = "",
                                       const std::string& runs = "", const std::string& vectors = "",
                                       std::optional<std::string> checksums = std::nullopt,
                                       std::string manifest = R"({"schema_version":1})") {
  // With no checksums given, builds the list in the export's four-line form. A given string is
  // used as is, so tests can supply a wrong list.
  if (!checksums) {
    checksums = sha256_hex(memories) + "  memories.jsonl\n" + sha256_hex(projects) + "  projects.jsonl\n" +
                sha256_hex(runs) + "  audit_runs.jsonl\n" + sha256_hex(vectors) + "  vectors.jsonl\n";
  }
  return {{"mnemixpack/manifest.json", manifest},  {"mnemixpack/memories.jsonl", memories},
          {"mnemixpack/projects.jsonl", projects}, {"mnemixpack/audit_runs.jsonl", runs},
          {"mnemixpack/vectors.jsonl", vectors},   {"mnemixpack/checksums.sha256", *checksums}};
}

// A full valid archive with the default minimal manifest and a matching checksum list.
inline std::string pack(const std::string& memories, const std::string& projects = "",
                        const std::string& runs = "", const std::string& vectors = "") {
  return make_targz(pack_entries(memories, projects, runs, vectors));
}

inline std::string memory_line(const StoredMemoryRecord& m) {
  // One memories.jsonl line: the record's JSON in compact form plus a newline.
  return dump_json_compact(m.to_json(), false) + "\n";
}

inline std::string vector_line(const std::string& id, const Embedding& v) {
  // Uses dump_json rather than the compact form, giving the spaced style seen in vectors.jsonl
  // above.
  return dump_json(Json{{"memory_id", id}, {"vector", v}}) + "\n";
}

}  // namespace mnemix::backup_test
