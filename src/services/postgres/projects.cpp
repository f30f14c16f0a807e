// Projects and read snapshots of the PostgreSQL store.
#include "services/postgres/store_internal.hpp"

#include "services/projnamer/projnamer.hpp"

namespace mnemix {

using namespace pgstore;

PostgresSnapshot::PostgresSnapshot(PostgresMemoryStore& store, postgres::Lease lease)
    : store_(&store), lease_(std::move(lease)), owner_(std::this_thread::get_id()) {
  (*lease_)->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  try {
    // The snapshot is taken by the first statement: now, not at the caller's first read.
    (*lease_)->exec("SELECT 1");
  } catch (...) {
    lease_.reset();
    throw;
  }
  store.register_snapshot(this);
}

PostgresSnapshot::~PostgresSnapshot() {
  try {
    finish("ROLLBACK");
  } catch (...) {
  }
}

Connection& PostgresSnapshot::connection() {
  if (!lease_) throw std::logic_error("the snapshot has ended");
  return **lease_;
}

void PostgresSnapshot::end() {
  finish("COMMIT");
}

void PostgresSnapshot::finish(const char* statement) {
  if (!lease_) return;
  store_->unregister_snapshot(this);
  // The lease goes back to the pool whatever the statement does; the pool discards a connection left in a
  // transaction.
  auto lease = std::move(*lease_);
  lease_.reset();
  lease->exec(statement);
}

std::unique_ptr<PostgresSnapshot> PostgresMemoryStore::open_snapshot() {
  connect();
  auto pool = current_pool();
  if (!pool) throw AssertionError();
  return std::unique_ptr<PostgresSnapshot>(new PostgresSnapshot(*this, pool->borrow()));
}

SnapshotPtr PostgresMemoryStore::snapshot_transaction() {
  return open_snapshot();
}

void PostgresMemoryStore::upsert_project(const ProjectRecord& project) {
  run([&](Connection& c) {
    c.exec(
        "INSERT INTO projects (id, name, path) VALUES ($1::uuid, $2, $3) "
        "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, path = EXCLUDED.path",
        {text(project.id), text(project.name), opt(project.path)});
  });
}

ProjectResolution PostgresMemoryStore::resolve_project_id(const std::optional<std::string>& project_name) {
  if (!project_name || project_name->empty())
    return ProjectResolution{DEFAULT_PROJECT_ID, DEFAULT_PROJECT_NAME};
  const std::string name = canonical_project_name(storable("project", *project_name)).name;
  std::optional<ProjectResolution> out;
  transact([&](Connection& c) {
    auto found = c.exec("SELECT id, name FROM projects WHERE name = $1 LIMIT 1", {text(name)});
    if (found.rows() > 0) {
      out = ProjectResolution{found.text(0, "id"), found.text(0, "name")};
      return;
    }
    // A writer that created the name after the look-up makes this an update that returns its row.
    auto made = c.exec(
        "INSERT INTO projects (name) VALUES ($1) ON CONFLICT (name) DO UPDATE SET name = EXCLUDED.name "
        "RETURNING id, name",
        {text(name)});
    if (made.rows() == 0) throw AssertionError();
    out = ProjectResolution{made.text(0, "id"), made.text(0, "name")};
  });
  return *out;
}

std::optional<ProjectRecord> PostgresMemoryStore::get_project(std::string_view project_id) {
  // No stored id or name holds a NUL character (the database cannot even be asked for one).
  if (project_id.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<ProjectRecord> out;
  run([&](Connection& c) {
    const std::string columns = "SELECT id, name, path, created_at FROM projects ";
    auto by_id = [&](Connection& conn) {
      out = first_row(conn.exec(columns + "WHERE id = $1::uuid LIMIT 1", {text(project_id)}), lookup_project);
    };
    try {
      // Inside a transaction the refused cast must not abort it.
      if (c.in_transaction())
        in_savepoint(c, by_id);
      else
        by_id(c);
    } catch (const postgres::PostgresDataError&) {
      // Not a UUID: only a name can match.
    }
    // A UUID-shaped text that is no project's id may still be a project's name.
    if (out) return;
    out = first_row(c.exec(columns + "WHERE name = $1 LIMIT 1", {text(project_id)}), lookup_project);
  });
  return out;
}

}  // namespace mnemix
