// The real mnemix-engine program: export over HTTP (plain and sealed), import into a fresh data directory,
// recall, a tampered archive refused, and the launch backup at start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/json_text.hpp"
#include "engine_process.hpp"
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
  EXPECT_NE(sealed->get_header_value("Content-Disposition").find(".mnemixpack\""), std::string::npos);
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

}  // namespace
}  // namespace mnemix
