// Projects and read snapshots of the SQLite store.
#include "services/litestore/store_internal.hpp"

#include <mutex>
#include <stdexcept>

#include "common/crypto.hpp"

namespace mnemix {

using namespace litestore_detail;

SqliteSnapshot::SqliteSnapshot(SqliteMemoryStore& store)
    : store_(&store), owner_(std::this_thread::get_id()) {
  // Inside a snapshot of this thread the reader is that snapshot's connection, and BEGIN fails there.
  auto read = store.reader();
  read->exec("BEGIN");
  // BEGIN alone reads nothing; the first read fixes the state the snapshot sees, so it happens now, with
  // the marks then waiting: they are neither in that state nor written meanwhile.
  marks_ = store.mark_writer_.capture([&] { read->query_int("SELECT count(*) FROM sqlite_schema"); });
  lease_.emplace(std::move(*read.lease_));
  open_ = true;
  std::lock_guard lock(store.snapshots_mutex_);
  store.snapshots_[owner_] = this;
  ++store.snapshot_count_;
}

SqliteSnapshot::~SqliteSnapshot() {
  try {
    end();
  } catch (...) {
  }
}

sql::Database& SqliteSnapshot::connection() {
  if (!open_) throw std::logic_error("the snapshot has ended");
  return lease_->db();
}

void SqliteSnapshot::end() {
  if (!open_) return;
  open_ = false;
  {
    std::lock_guard lock(store_->snapshots_mutex_);
    store_->snapshots_.erase(owner_);
    --store_->snapshot_count_;
  }
  // The connection goes back to the pool whatever the rollback does (one still in a transaction is closed
  // there), so a failed end never holds a connection.
  auto lease = std::move(*lease_);
  lease_.reset();
  lease->exec("ROLLBACK");
}

std::unique_ptr<SqliteSnapshot> SqliteMemoryStore::open_snapshot() {
  return std::unique_ptr<SqliteSnapshot>(new SqliteSnapshot(*this));
}

SnapshotPtr SqliteMemoryStore::snapshot_transaction() {
  return open_snapshot();
}

void SqliteMemoryStore::upsert_project(const ProjectRecord& project) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  db.execute(
      "INSERT INTO projects (id, name, path, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, path = excluded.path",
      project.id, project.name, project.path, _now());
  tx.commit();
}

ProjectResolution SqliteMemoryStore::resolve_project_id(const std::optional<std::string>& project_name) {
  if (!project_name || project_name->empty())
    return ProjectResolution{DEFAULT_PROJECT_ID, DEFAULT_PROJECT_NAME};
  auto find = [&](sql::Database& db) -> std::optional<ProjectResolution> {
    auto st = db.prepare("SELECT id, name FROM projects WHERE name = ? LIMIT 1");
    st.bind(1, *project_name);
    if (st.step()) return ProjectResolution{st.get_text("id"), st.get_text("name")};
    return std::nullopt;
  };
  // Inside a snapshot the lookup sees the snapshot; a project it lacks cannot be created there.
  if (auto* own = own_snapshot())
    if (auto found = find(*own)) return *found;
  // The lookup and the insert share the write lock, so two threads never create the same name twice.
  auto lock = write_lock();
  auto& wdb = writable_db_locked();
  if (auto found = find(wdb)) return *found;
  std::string id = uuid4();
  sql::WriteScope tx(wdb, "BEGIN IMMEDIATE");
  wdb.execute("INSERT INTO projects (id, name, path, created_at) VALUES (?, ?, NULL, ?)", id, *project_name,
              _now());
  tx.commit();
  return ProjectResolution{id, *project_name};
}

std::optional<ProjectRecord> SqliteMemoryStore::get_project(std::string_view project_id) {
  // Recall looks its project up here.
  auto read = reader(true);
  auto& db = *read;
  for (const char* column : {"id", "name"}) {
    auto st = db.prepare(std::string("SELECT id, name, path, created_at FROM projects WHERE ") + column +
                         " = ? LIMIT 1");
    st.bind(1, project_id);
    if (st.step()) return lookup_project(st);
  }
  return std::nullopt;
}

}  // namespace mnemix
