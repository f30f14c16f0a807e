// Stored rows that cannot be read as records, through the real engine: they never cut a page, a limit or a
// total short, they are counted where the store is described, and a project among them still goes out with
// the export, so that its memories keep their project in the engine that imports them.
#include <gtest/gtest.h>

#include <set>

#include "common/sqlite.hpp"
#include "support/engine_client.hpp"
#include "support/engine_process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {

using testing::EngineClient;
using testing::EngineProcess;

// One engine on a data directory of its own.
struct Engine {
  explicit Engine(const std::string& model_url)
      : port(testing::free_port()), process(dir.path().string(), port, model_url), client(port) {}
  // Runs SQL on the engine's database beside the engine, as another program would.
  void on_database(const std::string& sql) {
    sql::Database db((dir.path() / "mnemix.db").string());
    db.set_busy_timeout(std::chrono::milliseconds(5000));
    db.exec(sql);
  }
  std::string write(const std::string& content, const std::string& project = "") {
    Json body = {{"content", content}, {"memory_type", "fact"}};
    if (!project.empty()) body["project"] = project;
    return client.post("/api/v1/memories", body, 201)["memory_id"];
  }

  testing::TempDir dir;
  int port;
  EngineProcess process;
  EngineClient client;
};

std::string in_list(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "'" : ", '") + id + "'";
  return "(" + out + ")";
}

class UnreadableRows : public ::testing::Test {
 protected:
  void SetUp() override { standin_.start(0); }
  loomwright::LoomwrightStandin standin_;
};

const char* const TEXTS[] = {
    "The staging cluster runs three nodes", "Invoices are sent on the first of the month",
    "The mobile app targets Android 12",    "Backups are encrypted with age",
    "Design reviews happen on Thursdays",   "The API gateway is Envoy",
    "Support rotates weekly between teams", "Feature flags live in LaunchDarkly",
    "The data warehouse is BigQuery",       "Passwords are hashed with Argon2",
    "The office closes at six on Fridays",  "Release notes are written in Markdown",
};

// Half of twelve memories cannot be read (tags that are not JSON, an infinite importance that sorts first, a
// creation time past the year 9999): every page of the listing is full of the six that can, the totals and
// has_more count those, and the listing, the stats and the embedding status count the six apart.
TEST_F(UnreadableRows, NeverCutAPageALimitOrATotalShort) {
  Engine engine(standin_.base_url());
  ASSERT_TRUE(engine.process.wait_ready());
  std::vector<std::string> ids;
  for (const char* text : TEXTS) ids.push_back(engine.write(text));
  engine.on_database("UPDATE memories SET tags = 'not json' WHERE id IN " + in_list({ids[0], ids[1]}) +
                     "; UPDATE memories SET importance = 9e999 WHERE id IN " + in_list({ids[2], ids[3]}) +
                     "; UPDATE memories SET created_at = '10000-01-01T00:00:00.000000' WHERE id IN " +
                     in_list({ids[4], ids[5]}));
  const std::set<std::string> readable(ids.begin() + 6, ids.end());
  auto& c = engine.client;

  struct Listing {
    const char* path;
    size_t per_page;
  } listings[] = {{"/api/v1/memories?limit=2&offset=", 2},
                  {"/api/v1/memories?memory_type=fact&limit=2&offset=", 2},
                  {"/api/v1/memories?page_size=4&offset=", 4}};
  for (const auto& l : listings) {
    SCOPED_TRACE(l.path);
    std::set<std::string> listed;
    for (size_t offset = 0; offset < readable.size(); offset += l.per_page) {
      Json page = c.get(l.path + std::to_string(offset), 200);
      EXPECT_EQ(page["memories"].size(), std::min(l.per_page, readable.size() - offset)) << offset;
      for (const auto& m : page["memories"]) listed.insert(m["id"].get<std::string>());
      if (page.contains("total")) {
        EXPECT_EQ(page["total"], 6);
        EXPECT_EQ(page["unreadable_memories"], 6);
      }
    }
    EXPECT_EQ(listed, readable);
    EXPECT_EQ(c.get(l.path + std::to_string(readable.size()), 200)["memories"].size(), 0u);
  }

  Json recalled = c.post("/api/v1/memories/recall", {{"query", ""}, {"limit", 3}}, 200);
  EXPECT_EQ(recalled["memories"].size(), 3u);
  EXPECT_EQ(recalled["total"], 3);
  Json first = c.get("/api/v1/memories/search?query=&page_size=4&page=1", 200);
  EXPECT_EQ(first["memories"].size(), 4u);
  EXPECT_TRUE(first["has_more"].get<bool>());
  Json last = c.get("/api/v1/memories/search?query=&page_size=4&page=2", 200);
  EXPECT_EQ(last["memories"].size(), 2u);
  EXPECT_FALSE(last["has_more"].get<bool>());

  EXPECT_EQ(c.get("/api/v1/stats", 200)["unreadable_memories"], 6);
  EXPECT_EQ(c.get("/api/v1/embedding/status", 200)["unreadableMemoryCount"], 6);
}

// A project whose row cannot be read (a creation time past the year 9999) goes out with its id and name: in
// a fresh engine that imports the archive, the listing, the recall and the export by its name find its
// memories.
TEST_F(UnreadableRows, AProjectThatCannotBeReadStillNamesItsMemoriesAfterAnImport) {
  std::string archive;
  {
    Engine first(standin_.base_url());
    ASSERT_TRUE(first.process.wait_ready());
    for (int i = 0; i < 3; ++i) first.write(TEXTS[i], "webshop");
    first.on_database(
        "UPDATE projects SET created_at = '10000-01-01T00:00:00.000000' WHERE name = 'webshop'");
    testing::EngineAnswer exported = first.client.post("/api/v1/backup/export", Json::object());
    ASSERT_EQ(exported.status, 200) << exported.raw;
    EXPECT_EQ(parse_json(exported.header("X-Mnemix-Export-Counts"))["projects"], 1);
    EXPECT_EQ(exported.header("X-Mnemix-Export-Unreadable-Projects"), "0");
    archive = exported.raw;
  }
  Engine second(standin_.base_url());
  ASSERT_TRUE(second.process.wait_ready());
  testing::EngineAnswer imported = second.client.import(archive);
  ASSERT_EQ(imported.status, 200) << imported.raw;
  EXPECT_EQ(imported.body["inserted"]["projects"], 1);

  auto& c = second.client;
  EXPECT_EQ(c.get("/api/v1/memories?project=webshop", 200)["memories"].size(), 3u);
  EXPECT_EQ(c.post("/api/v1/memories/recall", {{"query", TEXTS[0]}, {"project", "webshop"}}, 200)["memories"]
                .size(),
            3u);
  testing::EngineAnswer by_name =
      c.post("/api/v1/backup/export", {{"scope", {{"project_filter", {"webshop"}}}}});
  ASSERT_EQ(by_name.status, 200) << by_name.raw;
  EXPECT_EQ(parse_json(by_name.header("X-Mnemix-Export-Counts"))["memories"], 3);
}

}  // namespace
}  // namespace mnemix
