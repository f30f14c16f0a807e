// Export and import over the container mode's stores: a PostgreSQL database of its own and the Qdrant
// stand-in, which keeps each vector's payload and filters recall on it.
#include <filesystem>

#include "contracts/memory_payload.hpp"
#include "fixture.hpp"
#include "services/backup/import_journal.hpp"
#include "services/postgres/postgres_store.hpp"
#include "services/qdrant/qdrant_store.hpp"
#include "support/pg_database.hpp"
#include "tools/qdrant/standin.hpp"

namespace mnemix::backup_test {
namespace {

namespace fs = std::filesystem;
using mnemix::testing::PgDatabase;

constexpr const char* POINTS = "mnemix_memories";

Embedding wide(size_t axis, double value = 1.0) {
  Embedding v(768, 0.0);
  v[axis] = value;
  return v;
}

// One container-mode installation: its stores and a backup service over them.
struct Container {
  std::unique_ptr<PgDatabase> pg = PgDatabase::create();
  qdrant_standin::QdrantStandin qdrant;
  mnemix::testing::TempDir dir;
  SettingsPtr settings = std::make_shared<MnemixEngineSettings>();
  std::shared_ptr<PostgresMemoryStore> store;
  std::shared_ptr<QdrantMemoryStore> vectors;

  Container() {
    settings->database_url = pg->url();
    qdrant.start();
    settings->qdrant_url = qdrant.base_url();
    store = std::make_shared<PostgresMemoryStore>(settings);
    vectors = std::make_shared<QdrantMemoryStore>(settings);
    store->connect();
    vectors->connect();
  }
  ~Container() {
    vectors->close();
    store->close();
  }

  BackupServiceOptions options() const {
    return {.temp_dir = backup_temp_dir(dir.path()), .vector_batch = 2};
  }
  BackupService service() { return BackupService(store, vectors, options()); }

  // A memory as the write road stores it: the row, then its vector with the row's payload.
  void add(const StoredMemoryRecord& m, std::optional<Embedding> v = std::nullopt) {
    store->insert_memory(m);
    if (v)
      vectors->upsert_memory_embedding(
          {.memory_id = m.id, .vector = *v, .payload = memory_vector_payload(m, m.is_archived)});
  }

  std::string export_bytes(const std::optional<std::string>& passphrase = std::nullopt) {
    std::ostringstream out;
    service().export_archive(out, {}, {.mnemix_version = "0.1.0", .passphrase = passphrase});
    return out.str();
  }

  // Memory rows, projects and runs (by id), and every point with its vector and payload.
  std::string dump() {
    std::string out = pg->query(
        "SELECT string_agg(id::text || '|' || content_hash || '|' || coalesce(supersedes::text, '-'), ',' "
        "ORDER BY id) FROM memories");
    out += "\n" + pg->query("SELECT string_agg(id::text || '|' || name, ',' ORDER BY id) FROM projects");
    out += "\n" + pg->query("SELECT string_agg(id::text, ',' ORDER BY id) FROM audit_runs");
    out += "\npoints " + std::to_string(qdrant.point_count(POINTS));
    for (const auto& id : ids) {
      auto v = vectors->get_memory_embedding(id);
      auto p = qdrant.point_payload(POINTS, id);
      out += "\n" + id + " " + (v ? dump_json(Json(*v)).substr(0, 40) : "-") + " " +
             (p ? nlohmann::json::parse(p->dump()).dump() : "-");
    }
    return out;
  }
  std::vector<std::string> ids;  // the memory ids dump() looks at
};

StoredMemoryRecord in_project(std::string content, const std::string& project) {
  return memory(uuid4(), std::move(content), project);
}

TEST(BackupContainer, RoundTripBetweenTwoInstallationsKeepsRowsVectorsAndPayloads) {
  MNEMIX_REQUIRE_POSTGRES();
  Container source, target;
  const std::string project = uuid4();
  source.store->upsert_project({.id = project, .name = "alpha", .path = "/src/alpha"});
  auto first = in_project("first", project);
  auto second = in_project("second, archived", project);
  auto third = in_project("third, no vector", project);
  first.supersedes = third.id;  // a memory that comes later in the archive
  second.created_at = second.updated_at = "2026-01-02T00:00:00Z";
  second.is_archived = true;
  third.created_at = third.updated_at = "2026-01-03T00:00:00Z";
  source.add(first, wide(0));
  source.add(second, wide(1, -0.5));
  source.add(third);
  const std::string run = uuid4();
  source.store->save_audit_run({.run_id = run,
                                .scope = "project",
                                .project_id = project,
                                .findings = Json::array({{{"category", "gap"}, {"severity", "low"}}}),
                                .memories_analyzed = 3,
                                .run_at = "2026-01-04T00:00:00Z"});

  const std::string archive = source.export_bytes("pw");
  std::istringstream in(archive);
  auto r = target.service().import_archive(in, {.passphrase = "pw"});
  EXPECT_EQ(r.to_json()["inserted"],
            Json::parse(R"({"memories": 3, "projects": 1, "audit_runs": 1, "vectors": 2})"));
  for (const auto* m : {&first, &second, &third})
    EXPECT_EQ(target.store->find_memory_by_id(m->id)->to_json(),
              source.store->find_memory_by_id(m->id)->to_json());
  // A project is stored as new, at the time of its import; its name and path come along.
  EXPECT_EQ(target.store->get_project(project)->name, "alpha");
  EXPECT_EQ(target.store->get_project(project)->path, "/src/alpha");
  EXPECT_EQ(nlohmann::json::parse(target.store->get_audit_run(run)->to_json().dump()),
            nlohmann::json::parse(source.store->get_audit_run(run)->to_json().dump()));
  for (const auto* m : {&first, &second})
    EXPECT_EQ(target.vectors->get_memory_embedding(m->id), source.vectors->get_memory_embedding(m->id));
  EXPECT_FALSE(target.vectors->get_memory_embedding(third.id));
  // The payload that recall filters on comes with the vector: the project, and the archived flag.
  auto payload = *target.qdrant.point_payload(POINTS, second.id);
  EXPECT_EQ(payload["project_id"], project);
  EXPECT_EQ(payload["is_archived"], true);
  EXPECT_TRUE(fs::is_empty(backup_temp_dir(target.dir.path())));

  // Back into the installation that wrote it: nothing new, the vectors counted.
  source.ids = {first.id, second.id, third.id};
  const std::string before = source.dump();
  std::istringstream again(archive);
  auto same = source.service().import_archive(again, {.passphrase = "pw"});
  EXPECT_EQ(same.to_json()["skipped"], Json::parse(R"({"memories": 3, "projects": 1, "audit_runs": 1})"));
  EXPECT_EQ(same.inserted_vectors, 2);
  EXPECT_EQ(source.dump(), before);
}

// Held memories whose archived copies carry other vectors, new ones, and a new project: six vector writes.
// The memories' ids go to `e.ids`; the new ones hold "new text 0" to "new text 2".
std::string mixed_archive(Container& e, const std::string& project) {
  e.store->upsert_project({.id = project, .name = "alpha"});
  std::string memories, vectors;
  for (int i = 0; i < 3; ++i) {  // held memories whose archived copies carry other vectors, and new ones
    auto held = in_project("held text " + std::to_string(i), project);
    held.tags = {"held"};
    e.add(held, wide(static_cast<size_t>(i)));
    e.ids.push_back(held.id);
    auto copy = memory(uuid4(), held.content, project);
    memories += memory_line(copy);
    vectors += vector_line(copy.id, wide(10 + static_cast<size_t>(i)));
    auto fresh = in_project("new text " + std::to_string(i), project);
    memories += memory_line(fresh);
    vectors += vector_line(fresh.id, wide(20 + static_cast<size_t>(i)));
    e.ids.push_back(fresh.id);
  }
  return pack(memories, "{\"id\": \"" + uuid4() + "\", \"name\": \"beta\"}\n", "", vectors);
}

TEST(BackupContainer, AFailedImportPutsBackVectorsWithTheirPayloads) {
  MNEMIX_REQUIRE_POSTGRES();
  Container e;
  const std::string archive = mixed_archive(e, uuid4());
  const std::string before = e.dump();

  for (int write : {0, 1, 3}) {  // the project, a memory, the last memory
    SCOPED_TRACE("row write " + std::to_string(write));
    auto flaky = std::make_shared<FlakyStore>(e.store);
    flaky->fail_row_write = write;
    BackupService service(flaky, e.vectors, e.options());
    std::istringstream in(archive);
    EXPECT_THROW(service.import_archive(in, {}), std::runtime_error);
    EXPECT_EQ(e.dump(), before);
    EXPECT_TRUE(fs::is_empty(backup_temp_dir(e.dir.path())));
  }
  for (int batch : {0, 2}) {
    SCOPED_TRACE("vector batch " + std::to_string(batch));
    auto flaky = std::make_shared<FlakyVectors>(e.vectors);
    flaky->fail_batch = batch;
    BackupService service(e.store, flaky, e.options());
    std::istringstream in(archive);
    EXPECT_THROW(service.import_archive(in, {}), std::runtime_error);
    EXPECT_EQ(e.dump(), before);
  }

  std::istringstream in(archive);
  auto done = e.service().import_archive(in, {});
  EXPECT_EQ(done.inserted_memories, 3);
  EXPECT_EQ(done.inserted_vectors, 6);
  // The held memories' points carry their own payload with the archive's vectors.
  EXPECT_EQ((*e.qdrant.point_payload(POINTS, e.ids[0]))["tags"], Json::array({"held"}));
  EXPECT_EQ(e.vectors->get_memory_embedding(e.ids[0]), wide(10));
}

TEST(BackupContainer, ACrashAfterTheRowsCommittedKeepsTheImportAndOneBeforeIsUndone) {
  MNEMIX_REQUIRE_POSTGRES();
  Container e;
  const std::string archive = mixed_archive(e, uuid4());
  // The journal of a crash in the vector phase, copied then; and a crash once the rows are committed, which
  // leaves the journal and the id its rows recorded.
  mnemix::testing::TempDir in_vectors;
  auto options = e.options();
  options.after_vector_batch = [&](int64_t written) {
    if (written == 4)
      for (const auto& entry : fs::directory_iterator(backup_temp_dir(e.dir.path())))
        if (is_import_journal(entry.path()))
          fs::copy(entry.path(), in_vectors.path() / entry.path().filename());
  };
  struct Crash {};
  options.after_rows_committed = [] { throw Crash{}; };
  BackupService service(e.store, e.vectors, options);
  std::istringstream in(archive);
  EXPECT_THROW(service.import_archive(in, {}), Crash);
  const std::string after = e.dump();

  TempDirRecovery finished = e.service().recover_temp_dir();
  EXPECT_EQ(finished.imports_finished, 1);
  EXPECT_EQ(e.dump(), after);
  EXPECT_EQ(e.store->find_by_hash(sha256_hex("new text 2"))->content, "new text 2");
  EXPECT_EQ(e.pg->query("SELECT count(*) FROM backup_imports"), "0");

  // The other journal's import did not record its commit: its vector writes are put back, and those of a
  // memory whose vector a client changed meanwhile are kept.
  e.vectors->upsert_memory_embedding({.memory_id = e.ids[2], .vector = wide(30)});
  for (const auto& entry : fs::directory_iterator(in_vectors.path()))
    fs::copy(entry.path(), backup_temp_dir(e.dir.path()) / entry.path().filename());
  TempDirRecovery undone = e.service().recover_temp_dir();
  EXPECT_EQ(undone.imports_undone, 1);
  EXPECT_EQ(e.vectors->get_memory_embedding(e.ids[0]), wide(0));
  EXPECT_EQ(e.vectors->get_memory_embedding(e.ids[2]), wide(30));
}

TEST(BackupContainer, ATextWrittenMeanwhileIsAConflictThatChangesNothing) {
  MNEMIX_REQUIRE_POSTGRES();
  Container e;
  const std::string project = uuid4();
  const std::string archive = mixed_archive(e, project);
  const std::string before = e.dump();
  // After the first vector batch a client stores the text of the last new memory under an id of its own.
  const StoredMemoryRecord theirs = in_project("new text 2", project);
  auto options = e.options();
  options.after_vector_batch = [&](int64_t written) {
    if (written == 2) e.store->insert_memory(theirs);
  };
  BackupService service(e.store, e.vectors, options);
  EXPECT_EQ(
      import_error<BackupConflictError>(service, archive),
      "memory " + e.ids.back() +
          ": a memory with the same content was written while the import ran; nothing was imported, and "
          "importing again skips it");
  EXPECT_TRUE(fs::is_empty(backup_temp_dir(e.dir.path())));
  e.pg->query("DELETE FROM memories WHERE id = '" + theirs.id + "'");
  EXPECT_EQ(e.dump(), before);
}

}  // namespace
}  // namespace mnemix::backup_test
