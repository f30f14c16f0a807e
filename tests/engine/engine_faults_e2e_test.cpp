// The real engine under faults: crashes between a write's row and its vector, a hanging model service with
// slow clients, a second engine on the same port or data directory, secrets in tags and conversations, reads
// of unknown projects, a stored row that cannot be read, a missing vector extension, model answers nested to
// any depth, and a stop during the audit of large memories.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/sqlite.hpp"
#include "host/settings.hpp"
#include "services/litestore/litestore.hpp"
#include "support/engine_process.hpp"
#include "support/http_server.hpp"
#include "support/processes.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {

using namespace std::chrono_literals;
using testing::EngineProcess;
using testing::kEngineToken;

std::unique_ptr<httplib::Client> client_for(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_read_timeout(20, 0);
  c->set_tcp_nodelay(true);
  c->set_default_headers({{"Authorization", std::string("Bearer ") + kEngineToken}});
  return c;
}

Json post(httplib::Client& c, const std::string& path, const Json& body, int expected) {
  auto res = c.Post(path.c_str(), dump_json(body), "application/json");
  EXPECT_TRUE(res) << path;
  if (!res) return Json();
  EXPECT_EQ(res->status, expected) << path << " " << res->body;
  return parse_json(res->body);
}

Json get(httplib::Client& c, const std::string& path) {
  auto res = c.Get(path.c_str());
  EXPECT_TRUE(res) << path;
  if (!res) return Json();
  EXPECT_EQ(res->status, 200) << path << " " << res->body;
  return parse_json(res->body);
}

// True when the semantic recall of `text` finds the memory `id` (only a memory with a vector can be found
// so).
bool found_by_meaning(httplib::Client& c, const std::string& text, const std::string& id) {
  Json r = post(c, "/api/v1/memories/recall", {{"query", text}, {"limit", 5}}, 200);
  if (r["retrieval_mode"] != "semantic") return false;
  for (const auto& m : r["memories"])
    if (m["id"] == id) return true;
  return false;
}

class EngineFaults : public ::testing::Test {
 protected:
  void SetUp() override { standin_.start(0); }
  std::string log_file(const std::string& name) { return (logs_.path() / name).string(); }

  testing::TempDir dir_;
  testing::TempDir logs_;
  loomwright::LoomwrightStandin standin_;
};

// A kill in the middle of a write, its vector written and its row not yet committed, leaves neither (both go
// in one transaction), and the text written again is a new memory found by meaning. A row without its vector
// (what an engine that wrote rows first left after such a kill) is mended by a repeat of its text and by the
// start-up repair.
TEST_F(EngineFaults, AKillBetweenVectorAndRowLeavesNoMemoryAndRowsWithoutVectorsAreMended) {
  const int port = testing::free_port();
  const char* texts[2] = {"Rotate the staging certificates every quarter",
                          "Keep the schema migrations reversible"};
  for (const char* text : texts) {
    // The engine ends itself once the vector is written, before the commit, as a kill at that moment would.
    EngineProcess crashing(dir_.path().string(), port, standin_.base_url(),
                           {"MNEMIX_TEST_EXIT_BETWEEN_VECTOR_AND_ROW=1"});
    ASSERT_TRUE(crashing.wait_ready());
    auto c = client_for(port);
    auto res = c->Post("/api/v1/memories", dump_json(Json{{"content", text}, {"memory_type", "decision"}}),
                       "application/json");
    EXPECT_FALSE(res) << "the write was answered although the engine should have ended";
    EXPECT_EQ(crashing.wait_exit(), 137);
  }
  const char* lost[2] = {"Tag every release image with its commit", "Run the canary for an hour"};
  const std::string lost_ids[2] = {"00000000-0000-4000-8000-0000000000a1",
                                   "00000000-0000-4000-8000-0000000000a2"};
  {
    sql::Database db((dir_.path() / "mnemix.db").string());
    sql::load_sqlite_vec(db);
    EXPECT_EQ(db.query_int("SELECT count(*) FROM vec_memories"), 0) << "no vector outlives its write";
    for (int i = 0; i < 2; ++i)
      db.execute(
          "INSERT INTO memories (id, content, content_hash, memory_type, importance, source_agent, "
          "project_id, embedding_id, tags, created_at, updated_at, access_count, is_archived) "
          "VALUES (?, ?, ?, 'decision', 0.5, 'claude', '00000000-0000-4000-a000-000000000001', ?, '[]', "
          "'2026-01-01T00:00:00.000000', '2026-01-01T00:00:00.000000', 0, 0)",
          lost_ids[i], lost[i], sha256_hex(lost[i]), lost_ids[i]);
  }

  EngineProcess engine(dir_.path().string(), port, standin_.base_url(), {}, log_file("engine.log"));
  ASSERT_TRUE(engine.wait_ready());
  auto c = client_for(port);
  Json listed = get(*c, "/api/v1/memories?limit=10");
  EXPECT_EQ(listed["memories"].size(), 2u) << "only the rows written without a vector";
  EXPECT_EQ(engine.log().find("vectors whose memory does not exist"), std::string::npos) << engine.log();
  for (const char* text : texts) {
    Json written = post(*c, "/api/v1/memories", {{"content", text}, {"memory_type", "decision"}}, 201);
    EXPECT_FALSE(written["duplicate"].get<bool>());
    EXPECT_TRUE(found_by_meaning(*c, text, written["memory_id"]));
  }

  // The repeat of a row without its vector gives it its vector before answering.
  Json again = post(*c, "/api/v1/memories", {{"content", lost[0]}, {"memory_type", "decision"}}, 200);
  EXPECT_TRUE(again["duplicate"].get<bool>());
  EXPECT_EQ(again["memory_id"], lost_ids[0]);
  EXPECT_TRUE(found_by_meaning(*c, lost[0], lost_ids[0]));
  // The other one is repaired by the start-up step in the background.
  EXPECT_TRUE(testing::eventually([&] { return found_by_meaning(*c, lost[1], lost_ids[1]); }, 60s));
  EXPECT_EQ(engine.terminate(), 0);
  EXPECT_NE(engine.log().find("active memories have no vector; embedding them in the background"),
            std::string::npos);
}

TEST_F(EngineFaults, HealthAnswersWhileTheModelServiceHangsAndSlowClientsWait) {
  const int port = testing::free_port();
  EngineProcess engine(dir_.path().string(), port, standin_.base_url());
  ASSERT_TRUE(engine.wait_ready());
  standin_.set_delay(30s);

  // Sixteen writes wait on the model service, 64 clients trickle their headers.
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i)
    writers.emplace_back([port, i] {
      auto c = client_for(port);
      c->Post("/api/v1/memories",
              dump_json(Json{{"content", "hung write " + std::to_string(i)}, {"memory_type", "fact"}}),
              "application/json");
    });
  std::vector<std::unique_ptr<testing::RawConnection>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<testing::RawConnection>(port));
    slow.back()->send("GET /health HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (auto& s : slow) s->send("a");
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(300ms);

  // Answered while every worker waits, not after one frees up, which it does only when the test ends (the
  // bench measures how fast).
  httplib::Client health("127.0.0.1", port);
  health.set_read_timeout(30, 0);
  for (int i = 0; i < 5; ++i) {
    auto res = health.Get("/health");
    ASSERT_TRUE(res) << "health did not answer while the workers waited";
    EXPECT_EQ(res->status, 200);
  }
  trickling = false;
  trickle.join();
  standin_.stop();  // cuts the delayed answers short
  for (auto& w : writers) w.join();
}

TEST_F(EngineFaults, OneEnginePerPortAndPerDataDirectory) {
  const int port = testing::free_port();
  EngineProcess first(dir_.path().string(), port, standin_.base_url());
  ASSERT_TRUE(first.wait_ready());

  testing::TempDir other;
  EngineProcess same_port(other.path().string(), port, standin_.base_url(), {}, log_file("same-port.log"));
  EXPECT_EQ(same_port.wait_exit(), 1);
  EXPECT_NE(same_port.log().find("port " + std::to_string(port) + " on 127.0.0.1 is already in use"),
            std::string::npos)
      << same_port.log();

  EngineProcess same_dir(dir_.path().string(), testing::free_port(), standin_.base_url(), {},
                         log_file("same-dir.log"));
  EXPECT_EQ(same_dir.wait_exit(), 1);
  EXPECT_NE(same_dir.log().find("data directory " + dir_.path().string() +
                                " is in use by another engine (pid " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << same_dir.log();

  // The first engine still answers every call with its token.
  auto c = client_for(port);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c->Get("/api/v1/stats")->status, 200);

  // A data directory that others may read is made private, with one line saying so.
  testing::TempDir shared;
  std::filesystem::path open_dir = shared.path() / "data";
  std::filesystem::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  EngineProcess private_again(open_dir.string(), testing::free_port(), standin_.base_url(), {},
                              log_file("open.log"));
  ASSERT_TRUE(private_again.wait_ready());
  struct stat st {};
  ASSERT_EQ(::stat(open_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(private_again.log().find("was open to other users; set it to 0700"), std::string::npos);
}

// Another data directory whose settings name the first engine's database, by whatever path, is refused
// before it opens the database, naming the engine that holds it; once that engine has stopped, the same
// settings start.
TEST_F(EngineFaults, OneEnginePerDatabaseWhicheverPathNamesIt) {
  namespace fs = std::filesystem;
  EngineProcess first(dir_.path().string(), testing::free_port(), standin_.base_url());
  ASSERT_TRUE(first.wait_ready());
  const fs::path db = dir_.path() / "mnemix.db";
  testing::TempDir links;
  fs::create_symlink(db, links.path() / "link.db");
  fs::create_symlink("link.db", links.path() / "chain.db");
  fs::create_directory_symlink(dir_.path(), links.path() / "folder");
  fs::create_directory(dir_.path() / "sub");
  // A hard link is a second name of the same file, in a folder of its own.
  fs::create_directory(links.path() / "hard");
  fs::create_hard_link(db, links.path() / "hard" / "mnemix.db");
  const std::string cases[] = {
      db.string(),
      (dir_.path() / "sub" / ".." / "mnemix.db").string(),
      (links.path() / "link.db").string(),
      (links.path() / "chain.db").string(),
      (links.path() / "folder" / "mnemix.db").string(),
      (links.path() / "hard" / "mnemix.db").string(),
  };
  int n = 0;
  for (const auto& path : cases) {
    testing::TempDir other;
    EngineProcess second(other.path().string(), testing::free_port(), standin_.base_url(),
                         {"MNEMIX_SQLITE_DB_PATH=" + path},
                         log_file("same-db-" + std::to_string(n++) + ".log"));
    EXPECT_EQ(second.wait_exit(), 1) << path;
    EXPECT_NE(second.log().find("database " + path + " is in use by another engine (pid " +
                                std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.log();
  }
  EXPECT_EQ(first.terminate(), 0);
  testing::TempDir other;
  const int later_port = testing::free_port();
  EngineProcess later(other.path().string(), later_port, standin_.base_url(),
                      {"MNEMIX_SQLITE_DB_PATH=" + (links.path() / "hard" / "mnemix.db").string()});
  ASSERT_TRUE(later.wait_ready());
  // Work that opens and closes SQLite's descriptors of the file (reads on pooled connections, a checkpoint)
  // leaves the lock in place.
  auto c = client_for(later_port);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c->Get("/api/v1/memories")->status, 200);
  EXPECT_EQ(c->Post("/api/v1/maintenance/checkpoint")->status, 200);
  EngineProcess refused(dir_.path().string(), testing::free_port(), standin_.base_url(), {},
                        log_file("refused-after-work.log"));
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_NE(refused.log().find("is in use by another engine (pid " + std::to_string(later.pid()) + ")"),
            std::string::npos)
      << refused.log();
}

// A leading "~" means the same home folder in a lease's project and in the preference's path: HOME, or,
// with HOME unset or empty, the password database's entry; a "~name" the database does not know is refused.
TEST_F(EngineFaults, ALeadingTildeIsTheHomeFolderWhereverAPathTakesOne) {
  namespace fs = std::filesystem;
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir);
  const std::string own_home = pw->pw_dir;
  testing::TempDir home;
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string home;  // what "~" stands for
  } cases[] = {
      {"HOME set",
       {"HOME=" + home.path().string(), "SENTRY_DIAGNOSTICS_PREF_PATH=~/prefs/d.json"},
       home.path().string()},
      {"HOME empty", {"HOME="}, own_home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testing::free_port();
    testing::TempDir data;
    EngineProcess engine(data.path().string(), port, standin_.base_url(), c.env);
    ASSERT_TRUE(engine.wait_ready());
    auto client = client_for(port);
    Json lease = post(*client, "/api/v1/leases", {{"project", "~/tilde-project"}, {"session_id", "s1"}}, 200);
    EXPECT_EQ(lease["project"], fs::weakly_canonical(fs::path(c.home) / "tilde-project").string());
    Json refused =
        post(*client, "/api/v1/leases", {{"project", "~no-such-user-here/p"}, {"session_id", "s1"}}, 400);
    EXPECT_NE(refused.value("error", "").find("'~no-such-user-here'"), std::string::npos) << refused;
    if (c.env.size() > 1) {
      auto res = client->Put("/api/v1/diagnostics/preference", R"({"crashDiagnosticsEnabled": true})",
                             "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << res->body;
      EXPECT_TRUE(fs::exists(home.path() / "prefs" / "d.json"));
    }
    EXPECT_EQ(engine.terminate(), 0);
  }
}

TEST_F(EngineFaults, AMissingVectorExtensionEndsTheStart) {
  EngineProcess engine(dir_.path().string(), testing::free_port(), standin_.base_url(),
                       {"MNEMIX_SQLITE_VEC_PATH=/nonexistent/vec0.so"}, log_file("engine.log"));
  EXPECT_EQ(engine.wait_exit(), 1);
  EXPECT_NE(engine.log().find("cannot load the vector extension from /nonexistent/vec0.so; "
                              "set MNEMIX_SQLITE_VEC_PATH"),
            std::string::npos)
      << engine.log();
}

TEST_F(EngineFaults, SecretsInTagsAndConversationsReachNeitherTheDiskNorTheModelService) {
  const int port = testing::free_port();
  EngineProcess engine(dir_.path().string(), port, standin_.base_url());
  ASSERT_TRUE(engine.wait_ready());
  auto c = client_for(port);
  const std::string token = "ghp_" + std::string(36, 'Z');
  Json written = post(*c, "/api/v1/memories",
                      {{"content", "The release job signs artefacts"},
                       {"memory_type", "fact"},
                       {"tags", {"token=" + token, "release"}},
                       {"source_session", "password=OpenSesame42"}},
                      201);
  EXPECT_TRUE(written["secrets_stripped"].get<bool>());

  post(*c, "/api/v1/events",
       {{"source", "codex"},
        {"content",
         "We decided the deploy script reads password=OpenSesame42 from the vault, never the repo."}},
       202);
  // Wait for the extraction to have asked the model and stored its memories.
  ASSERT_TRUE(
      testing::eventually([&] { return standin_.request_count(loomwright::GENERATE_PATH) > 0; }, 60s));
  for (const auto& r : standin_.requests())
    EXPECT_EQ(r.body.find("OpenSesame42"), std::string::npos) << r.path;
  EXPECT_EQ(engine.terminate(), 0);

  std::string bytes = testing::database_bytes(dir_.path());
  EXPECT_EQ(bytes.find(token), std::string::npos);
  EXPECT_EQ(bytes.find("OpenSesame42"), std::string::npos);
  EXPECT_EQ(bytes.find("opensesame42"), std::string::npos);
}

TEST_F(EngineFaults, ReadsCreateNoProjectAndNamesAreTrimmed) {
  const int port = testing::free_port();
  EngineProcess engine(dir_.path().string(), port, standin_.base_url());
  ASSERT_TRUE(engine.wait_ready());
  auto c = client_for(port);
  post(*c, "/api/v1/memories",
       {{"content", "Webshop uses Stripe"}, {"memory_type", "fact"}, {"project", "webshop"}}, 201);

  Json recall =
      post(*c, "/api/v1/memories/recall", {{"query", "Stripe"}, {"project", "no-such-project"}}, 200);
  EXPECT_TRUE(recall["memories"].empty());
  EXPECT_TRUE(get(*c, "/api/v1/memories?project=nope")["memories"].empty());
  EXPECT_TRUE(get(*c, "/api/v1/memories/search?query=Stripe&project=nope")["memories"].empty());
  // The project's id works wherever its name does.
  Json webshop = get(*c, "/api/v1/projects/resolve?name=%20webshop%20");
  EXPECT_EQ(webshop["name"], "webshop");
  EXPECT_EQ(get(*c, "/api/v1/memories?project=" + webshop["id"].get<std::string>())["memories"].size(), 1u);
  EXPECT_EQ(engine.terminate(), 0);

  sql::Database db((dir_.path() / "mnemix.db").string(), false);
  std::vector<std::string> names;
  auto st = db.prepare("SELECT name FROM projects ORDER BY name");
  while (st.step()) names.push_back(st.get_text(0));
  EXPECT_EQ(std::count(names.begin(), names.end(), "webshop"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "no-such-project"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "nope"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), " webshop "), 0);
}

// A stored memory row that cannot be read, whatever column holds what no record can take (as an older engine
// or a hand edit could have left it): reads of many leave it out, read alone it answers 400 naming the
// memory and the field, the export counts it, and a delete removes it.
TEST_F(EngineFaults, AMemoryWhoseStoredRowCannotBeReadIsLeftOutOfReadsOfManyAndNamedWhenAskedFor) {
  struct Case {
    const char* column;
    const char* value;  // an SQL literal
    std::string why;
  } cases[] = {
      {"created_at", "'0000-12-31T23:30:00.000000'",
       "field 'created_at' holds '0000-12-31T23:30:00.000000', not a time of the years 1 to 9999"},
      {"last_accessed_at", "'yesterday'",
       "field 'last_accessed_at' holds 'yesterday', not a time of the years 1 to 9999"},
      {"tags", "'not json'", "field 'tags' holds 'not json', not a JSON list of texts"},
      {"tags", "'{\"deploy\": 1}'", "field 'tags' holds '{\"deploy\": 1}', not a JSON list of texts"},
      {"tags", "x'ff00'", "field 'tags' holds text that is not UTF-8, not a JSON list of texts"},
      {"tags", "'a' || char(10) || 'b'", "field 'tags' holds 'a\\nb', not a JSON list of texts"},
      {"importance", "9e999", "field 'importance' holds Infinity, not a finite number"},
  };
  const char* kept_text = "The release train leaves every second Tuesday";
  const char* bad_text = "The staging cluster is rebuilt from the release train nightly";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    testing::TempDir data;
    const int port = testing::free_port();
    std::string kept, bad;
    {
      EngineProcess engine(data.path().string(), port, standin_.base_url());
      ASSERT_TRUE(engine.wait_ready());
      auto c = client_for(port);
      kept =
          post(*c, "/api/v1/memories", {{"content", kept_text}, {"memory_type", "fact"}}, 201)["memory_id"];
      bad = post(*c, "/api/v1/memories", {{"content", bad_text}, {"memory_type", "fact"}}, 201)["memory_id"];
      EXPECT_EQ(engine.terminate(), 0);
    }
    sql::Database((data.path() / "mnemix.db").string(), false)
        .execute(std::string("UPDATE memories SET ") + k.column + " = " + k.value + " WHERE id = ?", bad);

    EngineProcess engine(data.path().string(), port, standin_.base_url(), {}, log_file("unreadable.log"));
    ASSERT_TRUE(engine.wait_ready());
    auto c = client_for(port);
    for (const char* listing : {"/api/v1/memories", "/api/v1/memories?memory_type=fact",
                                "/api/v1/memories/search?query=release%20train"}) {
      Json listed = get(*c, listing);
      ASSERT_EQ(listed["memories"].size(), 1u) << listing;
      EXPECT_EQ(listed["memories"][0]["id"], kept) << listing;
    }
    EXPECT_EQ(get(*c, "/api/v1/memories")["total"], 1);
    // The recall finds both vectors and answers with the memory that can be read.
    Json recalled = post(*c, "/api/v1/memories/recall", {{"query", bad_text}, {"limit", 5}}, 200);
    EXPECT_EQ(recalled["retrieval_mode"], "semantic");
    ASSERT_EQ(recalled["memories"].size(), 1u);
    EXPECT_EQ(recalled["memories"][0]["id"], kept);
    EXPECT_EQ(post(*c, "/api/v1/memories/recall", {{"query", ""}}, 200)["memories"].size(), 1u);

    const std::string named = "memory " + bad + " cannot be read: " + k.why;
    auto alone = c->Get(("/api/v1/memories/" + bad).c_str());
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->status, 400);
    EXPECT_EQ(parse_json(alone->body)["error"], named);
    // A write of the same text meets it alone too.
    EXPECT_EQ(post(*c, "/api/v1/memories", {{"content", bad_text}, {"memory_type", "fact"}}, 400)["error"],
              named);

    auto exported = c->Post("/api/v1/backup/export", "", "application/json");
    ASSERT_TRUE(exported);
    ASSERT_EQ(exported->status, 200) << exported->body;
    EXPECT_EQ(parse_json(exported->get_header_value("X-Mnemix-Export-Counts"))["memories"], 1);
    EXPECT_EQ(exported->get_header_value("X-Mnemix-Export-Unreadable-Memories"), "1");

    // The user can still be rid of it: a delete needs no record of it.
    auto deleted = c->Delete(("/api/v1/memories/" + bad).c_str());
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200) << deleted->body;
    EXPECT_EQ(c->Get(("/api/v1/memories/" + bad).c_str())->status, 404);
    EXPECT_EQ(c->Delete(("/api/v1/memories/" + bad).c_str())->status, 404);
    auto again = c->Post("/api/v1/backup/export", "", "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get_header_value("X-Mnemix-Export-Unreadable-Memories"), "0");
    EXPECT_EQ(engine.terminate(), 0);
    EXPECT_NE(engine.log().find("The export left out memory " + bad), std::string::npos);
  }
}

// While another program holds the database's write lock, recalls' access marks wait; once as many memories
// have marks waiting as the store holds, a recall that brings marks for others answers without them rather
// than wait for room, and the marks that waited are written once the lock is let go.
TEST_F(EngineFaults, ARecallAtTheLimitOfWaitingMarksAnswersWithoutWaitingForRoom) {
  constexpr int kAgents = 51, kEach = 1000;  // 50 recalls fill the 50,000 places, the 51st finds none
  {
    auto settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir_.path()));
    SqliteMemoryStore(settings).connect();
    sql::Database db((dir_.path() / "mnemix.db").string());
    sql::WriteScope tx(db);
    auto st = db.prepare(
        "INSERT INTO memories (id, content, content_hash, memory_type, importance, source_agent, project_id, "
        "tags, created_at, updated_at, access_count, is_archived) VALUES (?, ?, ?, 'fact', 0.5, ?, "
        "'00000000-0000-4000-a000-000000000001', '[]', '2026-01-01T00:00:00.000000', "
        "'2026-01-01T00:00:00.000000', 0, 0)");
    for (int a = 0; a < kAgents; ++a)
      for (int i = 0; i < kEach; ++i) {
        const std::string content = "Release note " + std::to_string(i) + " of agent " + std::to_string(a);
        st.reset();
        st.bind_all(uuid4(), content, sha256_hex(content), "agent-" + std::to_string(a));
        st.run();
      }
    tx.commit();
  }
  const int port = testing::free_port();
  // No model service: recall answers by keywords.
  EngineProcess engine(dir_.path().string(), port, "", {}, log_file("marks.log"));
  ASSERT_TRUE(engine.wait_ready());
  auto c = client_for(port);
  c->set_read_timeout(60, 0);
  sql::Database holder((dir_.path() / "mnemix.db").string());
  holder.set_busy_timeout(std::chrono::seconds(20));
  holder.exec("BEGIN IMMEDIATE");
  auto recall = [&](int agent) {
    return post(
        *c, "/api/v1/memories/recall",
        {{"query", "release note"}, {"source_agent", "agent-" + std::to_string(agent)}, {"limit", kEach}},
        200);
  };
  Json first = recall(0);
  ASSERT_EQ(first["memories"].size(), static_cast<size_t>(kEach));
  const std::string first_id = first["memories"][0]["id"];
  // The answers in between are not read: 300 KB of JSON each.
  for (int a = 1; a < kAgents - 1; ++a) {
    auto res = c->Post(
        "/api/v1/memories/recall",
        dump_json(Json{
            {"query", "release note"}, {"source_agent", "agent-" + std::to_string(a)}, {"limit", kEach}}),
        "application/json");
    ASSERT_TRUE(res && res->status == 200) << a;
  }
  // Answered while the lock is still held.
  Json beyond = recall(kAgents - 1);
  ASSERT_EQ(beyond["memories"].size(), static_cast<size_t>(kEach));
  EXPECT_EQ(beyond["retrieval_mode"], "keyword");
  const std::string unmarked = beyond["memories"][0]["id"];
  EXPECT_TRUE(testing::eventually(
      [&] {
        return engine.log().find(
                   "Recalls answer without recording their access marks until the marks waiting "
                   "can be written") != std::string::npos;
      },
      10s))
      << engine.log().substr(0, 2000);
  EXPECT_EQ(get(*c, "/api/v1/memories/" + first_id)["access_count"], 1);
  holder.exec("COMMIT");
  EXPECT_TRUE(testing::eventually(
      [&] {
        sql::Database db((dir_.path() / "mnemix.db").string());
        return db.query_int("SELECT access_count FROM memories WHERE id = ?", first_id).value_or(0) == 1;
      },
      60s));
  EXPECT_EQ(get(*c, "/api/v1/memories/" + unmarked)["access_count"], 0);
  EXPECT_EQ(engine.terminate(), 0);
}

TEST_F(EngineFaults, EventsAreRefusedWhenTheyCouldNotBeProcessed) {
  // Through an endpoint file that nothing has published, the client knows without a request that the model
  // service is not running.
  {
    const int port = testing::free_port();
    testing::TempDir other;
    EngineProcess engine(
        other.path().string(), port, "",
        {"LOOMWRIGHT_ENDPOINT_FILE=" + (other.path() / "loomwright-endpoint.json").string()});
    ASSERT_TRUE(engine.wait_ready());
    auto c = client_for(port);
    Json refused = post(*c, "/api/v1/events", {{"source", "codex"}, {"content", "We chose Postgres."}}, 503);
    EXPECT_NE(refused["error"].get<std::string>().find("Loomwright is not running"), std::string::npos);
  }
  // With the model service hanging, deliveries pile up until the queue is full.
  const int port = testing::free_port();
  EngineProcess engine(dir_.path().string(), port, standin_.base_url(),
                       {"LOOMWRIGHT_REQUEST_TIMEOUT_SECONDS=60"});
  ASSERT_TRUE(engine.wait_ready());
  standin_.set_delay(30s);
  auto c = client_for(port);
  c->set_keep_alive(true);
  int accepted = 0;
  Json last;
  for (int i = 0; i < 1100; ++i) {
    auto res = c->Post("/api/v1/events",
                       dump_json(Json{{"source", "codex"}, {"content", "note " + std::to_string(i)}}),
                       "application/json");
    ASSERT_TRUE(res);
    if (res->status == 202) {
      ++accepted;
      continue;
    }
    EXPECT_EQ(res->status, 503);
    last = parse_json(res->body);
    break;
  }
  EXPECT_EQ(last, Json({{"error", "event queue is full"}}));
  EXPECT_GE(accepted, 1000);
  EXPECT_LE(accepted, 1002);
  standin_.stop();
}

// The waiting deliveries are bounded by bytes as well as by number, and the candidates that extraction makes
// of an event count: three large candidates waiting on a hung embedding fill the queue, and a small event
// after them is refused although only a few deliveries wait.
TEST_F(EngineFaults, TheEventQueueIsBoundedByBytesCandidatesIncluded) {
  const int port = testing::free_port();
  EngineProcess engine(dir_.path().string(), port, standin_.base_url(),
                       {"MNEMIX_EVENT_QUEUE_MAX_BYTES=1000000", "LOOMWRIGHT_REQUEST_TIMEOUT_SECONDS=60"});
  ASSERT_TRUE(engine.wait_ready());
  Json candidates = Json::array();
  for (char c : {'a', 'b', 'c'})
    candidates.push_back({{"content", std::string(400000, c)}, {"memory_type", "fact"}, {"importance", 0.5}});
  standin_.set_generate_text(dump_json(Json{{"memories", candidates}}));
  standin_.set_delay(30s, loomwright::EMBED_PATH);
  auto c = client_for(port);
  post(*c, "/api/v1/events", {{"source", "codex"}, {"content", "We chose Postgres."}}, 202);
  // The extraction publishes its candidates once the model has answered.
  ASSERT_TRUE(
      testing::eventually([&] { return standin_.request_count(loomwright::GENERATE_PATH) > 0; }, 60s));
  Json refused;
  int accepted = 0;
  for (int i = 0; i < 100 && refused.is_null(); ++i) {
    auto res = c->Post("/api/v1/events",
                       dump_json(Json{{"source", "codex"}, {"content", "note " + std::to_string(i)}}),
                       "application/json");
    ASSERT_TRUE(res);
    if (res->status == 503) {
      refused = parse_json(res->body);
    } else {
      EXPECT_EQ(res->status, 202) << res->body;
      ++accepted;
      std::this_thread::sleep_for(50ms);  // extraction publishes meanwhile
    }
  }
  EXPECT_EQ(refused, Json({{"error", "event queue is full"}}));
  // Far below the bound by number (1,000): the first extraction's candidates filled it. It publishes within
  // a few events on an idle machine; under a full test run it may take a second.
  EXPECT_LE(accepted, 50);
  standin_.stop();
}

// SIGTERM ends the engine soon although deliveries wait and a write waits on a model service that takes
// every request and never answers: stopping cuts the model calls instead of waiting them out.
TEST_F(EngineFaults, SigtermEndsTheEngineWhileTheModelServiceHangs) {
  testing::LocalHttpServer hung;
  struct Hold {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> held{0};
    ~Hold() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      cv.notify_all();
    }
  } hold;
  auto hang = [&hold](const httplib::Request&, httplib::Response& res) {
    ++hold.held;
    std::unique_lock lock(hold.mutex);
    hold.cv.wait(lock, [&] { return hold.released; });
    res.status = 503;
  };
  hung.server().Get(".*", hang);
  hung.server().Post(".*", hang);
  hung.start();
  const int port = testing::free_port();
  EngineProcess engine(dir_.path().string(), port, hung.base_url(), {"LOOMWRIGHT_REQUEST_TIMEOUT_SECONDS=60"},
                       log_file("engine.log"));
  ASSERT_TRUE(engine.wait_ready());
  auto c = client_for(port);
  for (int i = 0; i < 50; ++i)
    post(*c, "/api/v1/events", {{"source", "codex"}, {"content", "note " + std::to_string(i)}}, 202);
  std::thread writer([port] {
    client_for(port)->Post("/api/v1/memories",
                           dump_json(Json{{"content", "waits on its embedding"}, {"memory_type", "fact"}}),
                           "application/json");
  });
  ASSERT_TRUE(testing::eventually([&] { return hold.held >= 2; }, 60s))
      << "the extraction and the write are both waiting on the model service";
  ::kill(engine.pid(), SIGTERM);
  EXPECT_EQ(engine.wait_exit(10s), 0) << "the engine did not end within 10 s of SIGTERM\n" << engine.log();
  writer.join();
}

// `levels` arrays around a text.
std::string deep_array(size_t levels) {
  return std::string(levels, '[') + "\"x\"" + std::string(levels, ']');
}

TEST_F(EngineFaults, ModelAnswersNestedToAnyDepthAreUnusableAnswersAndTheEngineStaysUp) {
  const int port = testing::free_port();
  EngineProcess engine(dir_.path().string(), port, standin_.base_url(), {}, log_file("engine.log"));
  ASSERT_TRUE(engine.wait_ready());
  auto c = client_for(port);
  post(*c, "/api/v1/memories", {{"content", "The API listens on port 8080"}, {"memory_type", "fact"}}, 201);
  post(*c, "/api/v1/memories", {{"content", "The API listens on port 9090"}, {"memory_type", "fact"}}, 201);
  Json billing = post(*c, "/api/v1/memories",
                      {{"content", "Deploy the billing service to kubernetes with blue green releases"},
                       {"memory_type", "decision"},
                       {"project", "billing"}},
                      201);

  // An answer too deep to read is one that cannot be read: the route's empty result.
  for (const std::string& answer :
       {R"([{"memory_ids": [)" + deep_array(50000) + R"(, "b"], "conflict": "c"}])",
        R"([{"memory_ids": ["a", "b"], "conflict": )" + deep_array(100000) + "}]"}) {
    standin_.script_generate({answer});
    EXPECT_EQ(post(*c, "/api/v1/reasoning/contradictions", Json::object(), 200),
              Json({{"contradictions", Json::array()}, {"memories_analyzed", 3}}));
  }

  // The run asks for gaps first, then holds the memory against the configuration; that finding is too deep.
  standin_.script_generate({"[]", R"([{"memory_id": ")" + billing["memory_id"].get<std::string>() +
                                      R"(", "confidence": 0.9, "finding": )" + deep_array(100000) + "}]"});
  Json run = post(*c, "/api/v1/audit/runs",
                  {{"scope", "project"},
                   {"project", "billing"},
                   {"config_files",
                    {{{"name", "rules.md"},
                      {"content", "Deploy the billing service to kubernetes with canary releases only"}}}}},
                  201);
  EXPECT_EQ(run["memories_analyzed"], 1);
  EXPECT_EQ(standin_.scripted_left(), 0u) << "the configuration was held against the memory";
  for (const auto& f : run["findings"]) EXPECT_NE(f["category"], "config_conflict") << f;
  EXPECT_EQ(get(*c, "/health")["status"], "ok");
  EXPECT_EQ(engine.terminate(), 0);
}

// An error page in front of the model service is named in one line with the status it gave, not echoed.
TEST_F(EngineFaults, AModelServiceErrorPageIsNamedInOneLine) {
  const int port = testing::free_port();
  EngineProcess engine(dir_.path().string(), port, standin_.base_url(), {}, log_file("engine.log"));
  ASSERT_TRUE(engine.wait_ready());
  auto c = client_for(port);
  standin_.set_fault(loomwright::EMBED_PATH, 502,
                     "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                     "<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n",
                     "text/html");
  Json answer = post(*c, "/api/v1/memories", {{"content", "Behind a proxy"}, {"memory_type", "fact"}}, 503);
  EXPECT_EQ(answer["error"],
            std::string("Loomwright request to ") + loomwright::EMBED_PATH + " failed with 502: Bad Gateway");
}

TEST_F(EngineFaults, ASigtermDuringTheAuditOfLargeMemoriesEndsTheEngine) {
  const int port = testing::free_port();
  EngineProcess engine(dir_.path().string(), port, standin_.base_url(), {}, log_file("engine.log"));
  ASSERT_TRUE(engine.wait_ready());
  auto c = client_for(port);
  // Four memories of 1 MiB of list lines each, the shape whose audit once grew with the square of its size;
  // their audit still takes long enough for the stop to come while it runs.
  for (int m = 0; m < 4; ++m) {
    std::string content;
    for (int i = 0; content.size() < 1024 * 1024; ++i)
      content += "- item " + std::to_string(m) + "." + std::to_string(i) + "\n";
    post(*c, "/api/v1/memories", {{"content", content}, {"memory_type", "context"}}, 201);
  }
  std::thread audit([port] {
    auto a = client_for(port);
    a->set_read_timeout(120, 0);
    a->Post("/api/v1/audit/runs", R"({"scope": "global"})", "application/json");
  });
  std::this_thread::sleep_for(300ms);
  ::kill(engine.pid(), SIGTERM);
  EXPECT_EQ(engine.wait_exit(10s), 0) << "the engine did not end within 10 s of SIGTERM";
  audit.join();
}

}  // namespace
}  // namespace mnemix
