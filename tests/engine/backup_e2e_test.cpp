// The real mnemix-engine program: export over HTTP (plain and sealed), import into a fresh data directory,
// recall, a tampered archive refused, the launch backup at start, an import killed in its vector phase and
// one that meets a text a client wrote meanwhile.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/sqlite.hpp"
#include "contracts/types.hpp"
#include "host/settings.hpp"
#include "services/backup/archive.hpp"
#include "services/litestore/litestore.hpp"
#include "support/engine_process.hpp"
#include "support/project_exports.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One engine program with a client that carries its token.
class Engine {
 public:
  Engine(const fs::path& data_dir, const std::string& loomwright_url, std::vector<std::string> env = {})
      : port_(testing::free_port()), process_(data_dir.string(), port_, loomwright_url, std::move(env)) {
    client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_read_timeout(60, 0);
    client->set_default_headers({{"Authorization", std::string("Bearer ") + testing::kEngineToken}});
  }
  bool ready() { return process_.wait_ready(); }
  Json post(const std::string& path, const Json& body, int expected) {
    auto res = client->Post(path.c_str(), dump_json(body), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return Json();
    EXPECT_EQ(res->status, expected) << path << " " << res->body;
    return parse_json(res->body);
  }
  httplib::Result import(const std::string& archive, bool dry_run, const std::string& passphrase = "") {
    httplib::MultipartFormDataItems items = {
        {"archive", archive, "backup.mnemixpack", "application/octet-stream"}};
    if (!passphrase.empty()) items.push_back({"passphrase", passphrase, "", ""});
    return client->Post(dry_run ? "/api/v1/backup/import?dry_run=true" : "/api/v1/backup/import", items);
  }
  int64_t memory_count() { return parse_json(client->Get("/api/v1/stats")->body)["memory_count"]; }
  Json embedding_status() { return parse_json(client->Get("/api/v1/embedding/status")->body); }
  testing::EngineProcess& process() { return process_; }

  std::unique_ptr<httplib::Client> client;

 private:
  int port_;
  testing::EngineProcess process_;
};

TEST(BackupEndToEnd, ExportImportRecallAndTheLaunchBackup) {
  loomwright::LoomwrightStandin standin;
  standin.start(0);
  testing::TempDir first_dir, second_dir;
  const fs::path backups = first_dir.path() / "backups" / "auto";
  {
    Engine first(first_dir.path(), standin.base_url(), {"KITEFOLD_DB_BACKUPS=" + backups.string()});
    ASSERT_TRUE(first.ready());
    EXPECT_FALSE(fs::exists(backups));  // no database yet at that start
    first.post("/api/v1/memories",
               {{"content", "Use SQLite WAL mode so readers never block the writer"},
                {"memory_type", "decision"},
                {"project", "mnemix"}},
               201);
    first.post("/api/v1/memories",
               {{"content", "The login page crashed when the session cookie expired"},
                {"memory_type", "error"},
                {"project", "mnemix"}},
               201);
  }
  // A second start copies the database and clears what a cut-off export left behind.
  fs::create_directories(first_dir.path() / "backups" / "tmp");
  std::ofstream(first_dir.path() / "backups" / "tmp" / "export-leftover.tmp") << "partial";
  Engine first(first_dir.path(), standin.base_url(), {"KITEFOLD_DB_BACKUPS=" + backups.string()});
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(fs::exists(backups));
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(backups)) {
    EXPECT_EQ(entry.path().extension(), ".db");
    ++copies;
  }
  EXPECT_EQ(copies, 1);
  EXPECT_FALSE(fs::exists(first_dir.path() / "backups" / "tmp" / "export-leftover.tmp"));

  auto plain = first.client->Post("/api/v1/backup/export", "", "application/json");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200) << plain->body;
  EXPECT_EQ(plain->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(plain->body.substr(0, 2), "\x1f\x8b");
  EXPECT_NE(plain->get_header_value("Content-Disposition").find(".tar.gz\""), std::string::npos);
  EXPECT_EQ(parse_json(plain->get_header_value("X-Mnemix-Export-Counts"))["memories"], 2);
  EXPECT_EQ(plain->get_header_value("X-Mnemix-Archive-Sha256").size(), 64u);

  auto sealed = first.client->Post("/api/v1/backup/export",
                                   R"({"passphrase": "open sesame", "scope": {"audit_runs": false}})",
                                   "application/json");
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->status, 200) << sealed->body;
  EXPECT_EQ(sealed->body.substr(0, 10), "MNEMXPACK1");
  EXPECT_EQ(sealed->body.substr(10, 4), std::string("\x00\x09\x27\xc0", 4))
      << "600000 iterations, big-endian";
  EXPECT_NE(sealed->get_header_value("Content-Disposition").find(".mnemixpack\""), std::string::npos);
  // The project filter takes a project's name as the projects list shows it; a name of no project is 400.
  auto by_name = first.client->Post("/api/v1/backup/export", R"({"scope": {"project_filter": ["mnemix"]}})",
                                    "application/json");
  ASSERT_TRUE(by_name);
  ASSERT_EQ(by_name->status, 200) << by_name->body;
  EXPECT_EQ(parse_json(by_name->get_header_value("X-Mnemix-Export-Counts"))["memories"], 2);
  EXPECT_EQ(first.post("/api/v1/backup/export", {{"scope", {{"project_filter", {"mnemix", "nemix"}}}}}, 400),
            Json({{"error", "scope.project_filter names no project: 'nemix'"}}));
  // Every project listed exports by its id and by its name, the default project (which has no row) too.
  first.post("/api/v1/memories", {{"content", "Written without a project"}, {"memory_type", "fact"}}, 201);
  using Counts = std::pair<int64_t, int64_t>;
  EXPECT_EQ(testing::export_counts_per_project(*first.client),
            (std::map<std::string, Counts>{{"default", {1, 1}}, {"mnemix", {2, 2}}}));
  first.post("/api/v1/backup/export", {{"scope", {{"memories", "yes"}}}}, 400);
  first.post("/api/v1/backup/export", {{"scope", {{"since", "last week"}}}}, 400);

  Engine second(second_dir.path(), standin.base_url());
  ASSERT_TRUE(second.ready());
  // A tampered archive is refused and changes nothing.
  std::string tampered = sealed->body;
  tampered[tampered.size() - 5] ^= 0x40;
  auto refused = second.import(tampered, false, "open sesame");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(parse_json(refused->body)["error"],
            "failed to decrypt archive (wrong passphrase or corrupt data)");
  auto no_phrase = second.import(sealed->body, false);
  ASSERT_TRUE(no_phrase);
  EXPECT_EQ(no_phrase->status, 400);
  EXPECT_EQ(second.memory_count(), 0);

  auto dry = second.import(sealed->body, true, "open sesame");
  ASSERT_TRUE(dry);
  ASSERT_EQ(dry->status, 200) << dry->body;
  EXPECT_EQ(parse_json(dry->body)["mode"], "dry_run");
  EXPECT_EQ(parse_json(dry->body)["inserted"]["memories"], 2);
  EXPECT_EQ(parse_json(dry->body)["inserted"]["vectors"], 2);
  EXPECT_EQ(second.memory_count(), 0);

  auto applied = second.import(sealed->body, false, "open sesame");
  ASSERT_TRUE(applied);
  ASSERT_EQ(applied->status, 200) << applied->body;
  Json result = parse_json(applied->body);
  EXPECT_EQ(result["inserted"]["memories"], 2);
  EXPECT_EQ(result["inserted"]["vectors"], 2);
  EXPECT_EQ(second.memory_count(), 2);
  Json recall = second.post("/api/v1/memories/recall",
                            {{"query", "SQLite WAL mode readers writer"}, {"limit", 1}}, 200);
  ASSERT_EQ(recall["memories"].size(), 1u);
  EXPECT_EQ(recall["memories"][0]["content"], "Use SQLite WAL mode so readers never block the writer");
  EXPECT_EQ(recall["retrieval_mode"], "semantic");

  // The plain archive into the same engine: all there already.
  auto again = second.import(plain->body, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(parse_json(again->body)["skipped"]["memories"], 2);
  // Uploads need the token before any of the body is read.
  second.client->set_default_headers({});
  auto anonymous = second.import(plain->body, false);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_TRUE(fs::is_empty(second_dir.path() / "backups" / "tmp"));

  // The upload limit follows MNEMIX_BACKUP_MAX_ARCHIVE_BYTES (plus room for the form around the archive).
  testing::TempDir third_dir;
  Engine small(third_dir.path(), standin.base_url(), {"MNEMIX_BACKUP_MAX_ARCHIVE_BYTES=1000"});
  ASSERT_TRUE(small.ready());
  auto too_large = small.import(std::string(70 * 1024, 'x'), false);
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  auto over_limit = small.import(plain->body + std::string(1000, '\0'), false);
  ASSERT_TRUE(over_limit);
  EXPECT_EQ(over_limit->status, 400);
  EXPECT_NE(parse_json(over_limit->body)["error"].get<std::string>().find("MNEMIX_BACKUP_MAX_ARCHIVE_BYTES"),
            std::string::npos);
}

// A plain archive of one project and `count` memories, each with a vector of `width` components.
struct Archive {
  std::string bytes;
  std::vector<StoredMemoryRecord> memories;
};

// `given` are the ids and texts of the first memories, the rest are made up.
Archive archive_of(int count, int64_t width,
                   const std::vector<std::pair<std::string, std::string>>& given = {}) {
  Archive out;
  const std::string project = uuid4();
  std::string members[4];
  members[1] = dump_json(Json{{"id", project}, {"name", "imported"}, {"path", nullptr}}) + "\n";
  for (int i = 0; i < count; ++i) {
    StoredMemoryRecord m;
    const bool chosen = static_cast<size_t>(i) < given.size();
    m.id = chosen ? given[i].first : uuid4();
    m.content =
        chosen ? given[i].second : "Imported note number " + std::to_string(i) + " about the release train";
    m.content_hash = sha256_hex(m.content);
    m.memory_type = "fact";
    m.source_agent = "claude";
    m.project_id = project;
    m.created_at = m.updated_at = "2026-01-01T00:00:00Z";
    members[0] += dump_json_compact(m.to_json(), false) + "\n";
    Embedding v(static_cast<size_t>(width), 0.01);
    v[static_cast<size_t>(i % width)] = 1.0;
    members[3] += dump_json(Json{{"memory_id", m.id}, {"vector", v}}) + "\n";
    out.memories.push_back(std::move(m));
  }
  std::string checksums;
  for (size_t i = 0; i < 4; ++i) checksums += sha256_hex(members[i]) + "  " + backup::DATA_MEMBERS[i] + "\n";
  backup::TarGzWriter tar([&](std::string_view b) { out.bytes.append(b); });
  const std::string folder = backup::ARCHIVE_FOLDER;
  tar.add_bytes(folder + backup::MANIFEST_MEMBER, R"({"schema_version":1})");
  for (size_t i = 0; i < 4; ++i) tar.add_bytes(folder + backup::DATA_MEMBERS[i], members[i]);
  tar.add_bytes(folder + backup::CHECKSUM_MEMBER, checksums);
  tar.close();
  return out;
}

// Two memories written through the API, so the index has its width; returns it.
int64_t seed(Engine& engine) {
  engine.post("/api/v1/memories", {{"content", "Deploys go out on Tuesdays"}, {"memory_type", "decision"}},
              201);
  engine.post("/api/v1/memories", {{"content", "The cache warms in two minutes"}, {"memory_type", "fact"}},
              201);
  return engine.embedding_status()["dimensions"];
}

constexpr int kArchiveMemories = 1000;
constexpr const char* kStopAfter = "MNEMIX_TEST_STOP_AFTER_IMPORT_VECTORS=300";

TEST(BackupEndToEnd, AnImportKilledInItsVectorPhaseLeavesNoOrphanVector) {
  loomwright::LoomwrightStandin standin;
  standin.start(0);
  struct Case {
    const char* name;
    bool journal_lost;  // as by an engine that emptied the temporary folder without reading it
  } cases[] = {{"undone at start from its journal", false}, {"journal lost: the vector repair", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path tmp = dir.path() / "backups" / "tmp";
    Archive archive;
    {
      Engine engine(dir.path(), standin.base_url(), {kStopAfter});
      ASSERT_TRUE(engine.ready());
      archive = archive_of(kArchiveMemories, seed(engine));
      std::thread importer([&] { EXPECT_FALSE(engine.import(archive.bytes, false)); });
      // The engine stops itself once 300 vectors are stored; kill -9 there.
      const bool stopped = engine.process().wait_stopped();
      engine.process().kill_now();
      importer.join();
      ASSERT_TRUE(stopped);
    }
    if (c.journal_lost)
      for (const auto& entry : fs::directory_iterator(tmp)) fs::remove_all(entry.path());

    Engine engine(dir.path(), standin.base_url());
    ASSERT_TRUE(engine.ready());
    Json status = engine.embedding_status();
    EXPECT_EQ(status["memoryCount"], 2);
    EXPECT_EQ(status["vectorCount"], 2) << status;
    EXPECT_EQ(engine.memory_count(), 2);
    EXPECT_TRUE(fs::is_empty(tmp));

    // The whole import again: everything in it is new.
    auto done = engine.import(archive.bytes, false);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->status, 200) << done->body;
    EXPECT_EQ(parse_json(done->body)["inserted"]["memories"], kArchiveMemories);
    EXPECT_EQ(parse_json(done->body)["inserted"]["vectors"], kArchiveMemories);
    status = engine.embedding_status();
    EXPECT_EQ(status["memoryCount"], kArchiveMemories + 2);
    EXPECT_EQ(status["vectorCount"], kArchiveMemories + 2);
  }
}

// An import of `archive` into `engine` (started with kStopAfter) that meets a text of its own which a
// client stores while the import writes its vectors; `meanwhile` runs then too. The import's status and body.
std::pair<int, std::string> import_meeting_a_write(Engine& engine, const fs::path& dir,
                                                   const Archive& archive,
                                                   const std::function<void()>& meanwhile = nullptr) {
  int status = 0;
  std::string body;
  std::thread importer([&] {
    if (auto res = engine.import(archive.bytes, false)) status = res->status, body = res->body;
  });
  EXPECT_TRUE(engine.process().wait_stopped());
  {
    // The client stores the text of one of the import's memories under an id of its own.
    auto settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir));
    SqliteMemoryStore client_store(settings);
    StoredMemoryRecord theirs = archive.memories.back();
    theirs.id = uuid4();
    theirs.project_id = DEFAULT_PROJECT_ID;
    client_store.insert_memory(theirs);
    client_store.close();
  }
  if (meanwhile) meanwhile();
  engine.process().resume();
  importer.join();
  return {status, body};
}

TEST(BackupEndToEnd, AnImportThatMeetsATextWrittenMeanwhileAnswers409AndChangesNothing) {
  loomwright::LoomwrightStandin standin;
  standin.start(0);
  testing::TempDir dir;
  Engine engine(dir.path(), standin.base_url(), {kStopAfter});
  ASSERT_TRUE(engine.ready());
  Archive archive = archive_of(kArchiveMemories, seed(engine));
  auto [status, body] = import_meeting_a_write(engine, dir.path(), archive);
  ASSERT_EQ(status, 409) << body;
  EXPECT_NE(parse_json(body)["error"].get<std::string>().find("written while the import ran"),
            std::string::npos)
      << body;
  // Only the client's memory is new, and no vector of the import is left.
  Json index = engine.embedding_status();
  EXPECT_EQ(index["memoryCount"], 3);
  EXPECT_EQ(index["vectorCount"], 2);
  EXPECT_TRUE(fs::is_empty(dir.path() / "backups" / "tmp"));
}

// A project whose name held a secret is exported by the name its writer gave, as every other lookup finds
// it, and an entry that names no project is answered without its secret.
TEST(BackupEndToEnd, TheProjectFilterTakesANameAsItsWriterGaveIt) {
  loomwright::LoomwrightStandin standin;
  standin.start(0);
  testing::TempDir dir;
  Engine engine(dir.path(), standin.base_url());
  ASSERT_TRUE(engine.ready());
  const std::string named = "acme api_key=Acme9Key7731xQ4242";
  engine.post(
      "/api/v1/memories",
      {{"content", "The deploy runs from the release branch"}, {"memory_type", "fact"}, {"project", named}},
      201);
  auto exported = engine.client->Post(
      "/api/v1/backup/export", dump_json(Json{{"scope", {{"project_filter", {named}}}}}), "application/json");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  EXPECT_EQ(parse_json(exported->get_header_value("X-Mnemix-Export-Counts"))["memories"], 1);
  const Json refused = engine.post(
      "/api/v1/backup/export", {{"scope", {{"project_filter", {"other api_key=Zeta5Key8812pQ1177"}}}}}, 400);
  EXPECT_EQ(refused.dump().find("Zeta5Key8812pQ1177"), std::string::npos) << refused.dump();
}

// Rows that cannot be read (times beyond the years 1 to 9999, findings or tags that do not parse) are left
// out of the export and the audit history and counted (a project goes out without its time), a run read alone
// names its field, and an import whose archive holds the text or the id of an unreadable memory imports the
// rest and reports that one.
TEST(BackupEndToEnd, UnreadableRowsAreLeftOutAndReportedAndAnImportGoesOnPastThem) {
  loomwright::LoomwrightStandin standin;
  standin.start(0);
  testing::TempDir dir;
  Engine engine(dir.path(), standin.base_url());
  ASSERT_TRUE(engine.ready());
  const int64_t width = seed(engine);
  const std::string unreadable_memory = engine.post(
      "/api/v1/memories", {{"content", "The nightly build signs its artefacts"}, {"memory_type", "fact"}},
      201)["memory_id"];
  const std::string late_run = uuid4(), garbled_run = uuid4(), kept_run = uuid4();
  {
    sql::Database db((dir.path() / "mnemix.db").string(), false);
    db.execute("UPDATE memories SET tags = 'not json' WHERE id = ?", unreadable_memory);
    db.exec(
        "INSERT INTO projects (id, name, path, created_at) VALUES "
        "('p-kept', 'kept', NULL, '2026-01-01T00:00:00.000000'), "
        "('p-late', 'late', NULL, '10000-01-01T00:00:00.000000')");
    db.execute(
        "INSERT INTO audit_runs (id, scope, project_id, findings, memories_analyzed, suppressed_count, "
        "run_at) VALUES (?, 'global', NULL, '[]', 3, 0, '2026-02-01T00:00:00.000000'), "
        "(?, 'global', NULL, '[]', 3, 0, '10000-01-01T00:00:00.000000'), "
        "(?, 'global', NULL, 'not json', 3, 0, '2026-03-01T00:00:00.000000')",
        kept_run, late_run, garbled_run);
  }
  auto exported = engine.client->Post("/api/v1/backup/export", "", "application/json");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  Json counts = parse_json(exported->get_header_value("X-Mnemix-Export-Counts"));
  EXPECT_EQ(counts["memories"], 2);
  EXPECT_EQ(counts["projects"], 2);  // the project whose time cannot be read goes out without it
  EXPECT_EQ(counts["audit_runs"], 1);
  EXPECT_EQ(exported->get_header_value("X-Mnemix-Export-Unreadable-Memories"), "1");
  EXPECT_EQ(exported->get_header_value("X-Mnemix-Export-Unreadable-Projects"), "0");
  EXPECT_EQ(exported->get_header_value("X-Mnemix-Export-Unreadable-Audit-Runs"), "2");

  auto history = engine.client->Get("/api/v1/audit/runs");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->status, 200) << history->body;
  Json runs = parse_json(history->body)["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"], kept_run);
  for (const auto& [run, why] :
       {std::pair<std::string, std::string>{late_run,
                                            "field 'run_at' holds '10000-01-01T00:00:00.000000', not "
                                            "a time of the years 1 to 9999"},
        std::pair<std::string, std::string>{garbled_run, "field 'findings' holds 'not json', not JSON"}}) {
    auto alone = engine.client->Get(("/api/v1/audit/runs/" + run).c_str());
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->status, 400);
    EXPECT_EQ(parse_json(alone->body)["error"], "audit run " + run + " cannot be read: " + why);
  }

  // An archive holding the unreadable memory's text under another id, and its id with another text.
  Archive archive = archive_of(5, width,
                               {{uuid4(), "The nightly build signs its artefacts"},
                                {unreadable_memory, "The nightly build is signed elsewhere"}});
  auto imported = engine.import(archive.bytes, false);
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, 200) << imported->body;
  Json result = parse_json(imported->body);
  EXPECT_EQ(result["inserted"]["memories"], 3);
  EXPECT_EQ(result["skipped"]["memories"], 2);
  EXPECT_EQ(result["inserted"]["vectors"], 3);
  const std::string why = " is kept as it is: memory " + unreadable_memory +
                          " cannot be read: field 'tags' holds 'not json', not a JSON list of texts";
  EXPECT_EQ(result["errors"], Json::array({"memory left out: memory " + archive.memories[0].id +
                                               ": the stored memory with the same text" + why,
                                           "memory left out: memory " + unreadable_memory +
                                               ": the stored memory with the same id" + why}));
  EXPECT_EQ(engine.embedding_status()["memoryCount"], 6);
}

// An import that meets a text written meanwhile and whose undo fails as well (the vector table refuses the
// removals) keeps its 409 and says both; the next import is refused with its reason in the body (503) until
// the vectors can be put back, and then goes in.
TEST(BackupEndToEnd, AnImportWhoseUndoFailsToo409sAndTheNextImportSaysWhyItWaits) {
  loomwright::LoomwrightStandin standin;
  standin.start(0);
  testing::TempDir dir;
  Engine engine(dir.path(), standin.base_url(), {kStopAfter});
  ASSERT_TRUE(engine.ready());
  Archive archive = archive_of(kArchiveMemories, seed(engine));
  const fs::path db_path = dir.path() / "mnemix.db";
  auto [status, body] = import_meeting_a_write(engine, dir.path(), archive, [&] {
    // sqlite-vec removes a vector by deleting its row id: refused, the import cannot take its vectors back.
    sql::Database(db_path.string(), false)
        .exec(
            "CREATE TRIGGER hold_vectors BEFORE DELETE ON vec_memories_rowids "
            "BEGIN SELECT RAISE(ABORT, 'vectors held by the test'); END");
  });
  ASSERT_EQ(status, 409) << body;
  const std::string error = parse_json(body)["error"];
  EXPECT_NE(error.find("written while the import ran"), std::string::npos) << error;
  EXPECT_NE(error.find("putting the vectors back failed too"), std::string::npos) << error;

  Archive other = archive_of(3, engine.embedding_status()["dimensions"]);
  auto refused = engine.import(other.bytes, false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503) << refused->body;
  const std::string reason = parse_json(refused->body)["error"];
  EXPECT_NE(reason.find("an earlier import failed and its vectors could not be put back yet"),
            std::string::npos)
      << reason;
  // What the vector store said when it refused the removal (sqlite-vec's word for the trigger's refusal).
  EXPECT_NE(reason.find("constraint failed"), std::string::npos) << reason;

  sql::Database(db_path.string(), false).exec("DROP TRIGGER hold_vectors");
  auto done = engine.import(archive.bytes, false);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(parse_json(done->body)["inserted"]["memories"], kArchiveMemories - 1);
  Json index = engine.embedding_status();
  EXPECT_EQ(index["memoryCount"], kArchiveMemories + 2);
  // The client's memory, which holds one of the archive's texts, took that memory's vector.
  EXPECT_EQ(index["vectorCount"], kArchiveMemories + 2);
}

}  // namespace
}  // namespace mnemix
