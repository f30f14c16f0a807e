// The write road through the real engine: a supersession or a merge that fails half-way is undone and
// finished by its retry, and the writers that may keep a memory without its vector (merges, reasoning) say
// so and get the vector once the model service answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/sqlite.hpp"
#include "support/engine_client.hpp"
#include "support/engine_process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {

using namespace std::chrono_literals;
using testing::EngineClient;
using testing::EngineProcess;

class WriteRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_.start(0);
    port_ = testing::free_port();
    // The conflict check asks about every neighbour, however far: the stand-in's vectors of related texts
    // are not as close as a model's.
    engine_ =
        std::make_unique<EngineProcess>(dir_.path().string(), port_, standin_.base_url(),
                                        std::vector<std::string>{"MNEMIX_CONFLICT_SIMILARITY_THRESHOLD=0"});
    ASSERT_TRUE(engine_->wait_ready());
    client_ = std::make_unique<EngineClient>(port_);
  }

  std::string write(const std::string& content, const char* type = "decision", int expected = 201) {
    return client_->post("/api/v1/memories", {{"content", content}, {"memory_type", type}}, expected)
        .value("memory_id", "");
  }
  Json memory(const std::string& id) { return client_->get("/api/v1/memories/" + id, 200); }
  // True when semantic recall of the memory's own text finds it: only a memory with a vector is found so.
  bool found_by_meaning(const std::string& id) {
    Json r = client_->post("/api/v1/memories/recall", {{"query", memory(id)["content"]}, {"limit", 5}}, 200);
    if (r["retrieval_mode"] != "semantic") return false;
    for (const auto& m : r["memories"])
      if (m["id"] == id) return true;
    return false;
  }
  // Runs SQL on the engine's database beside the engine, as another program would.
  void on_database(const std::string& sql) {
    sql::Database db((dir_.path() / "mnemix.db").string());
    db.set_busy_timeout(std::chrono::milliseconds(5000));
    db.exec(sql);
  }

  testing::TempDir dir_;
  loomwright::LoomwrightStandin standin_;
  int port_ = 0;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<EngineClient> client_;
};

// A superseding write whose archive of the old memory is refused, and whose take-back would be refused as
// well, leaves both as they were; its retry stores the new memory and archives the old one.
TEST_F(WriteRoad, ASupersessionThatFailsIsFinishedByItsRetry) {
  const std::string old_id = write("The CI pipeline runs on Jenkins");
  on_database(
      "CREATE TRIGGER refuse_archive BEFORE UPDATE OF is_archived ON memories "
      "BEGIN SELECT RAISE(ABORT, 'archive refused'); END;"
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON memories BEGIN SELECT RAISE(ABORT, 'delete refused'); "
      "END");
  const Json body = {{"content", "The CI pipeline switched to GitHub Actions now"},
                     {"memory_type", "decision"}};
  testing::EngineAnswer failed = client_->post("/api/v1/memories", body);
  EXPECT_GE(failed.status, 500) << dump_json(failed.body);
  EXPECT_FALSE(memory(old_id)["is_archived"].get<bool>());
  EXPECT_EQ(client_->get("/api/v1/memories?limit=10", 200)["total"], 1)
      << "nothing of the failed write stays";

  on_database("DROP TRIGGER refuse_archive; DROP TRIGGER refuse_delete");
  Json retried = client_->post("/api/v1/memories", body, 201);
  EXPECT_FALSE(retried["duplicate"].get<bool>());
  EXPECT_TRUE(memory(old_id)["is_archived"].get<bool>());
  EXPECT_EQ(memory(retried["memory_id"])["supersedes"], old_id);
  EXPECT_TRUE(found_by_meaning(retried["memory_id"]));
}

// A merge whose archive of its second original is refused stores no merged memory and leaves both originals
// active; its retry stores the merged memory and archives both.
TEST_F(WriteRoad, AMergeThatFailsHalfWayIsUndoneAndItsRetryMergesWhole) {
  const std::string a = write("Every service logs in JSON", "fact");
  const std::string b = write("Services write their logs as JSON lines", "fact");
  on_database("CREATE TRIGGER refuse_archive BEFORE UPDATE OF is_archived ON memories WHEN OLD.id = '" + b +
              "' BEGIN SELECT RAISE(ABORT, 'archive refused'); END");
  const Json body = {{"memory_ids", {a, b}}};
  testing::EngineAnswer failed = client_->post("/api/v1/memories/merge", body);
  EXPECT_GE(failed.status, 500) << dump_json(failed.body);
  EXPECT_FALSE(memory(a)["is_archived"].get<bool>());
  EXPECT_FALSE(memory(b)["is_archived"].get<bool>());
  Json left = client_->get("/api/v1/memories?limit=10", 200);
  EXPECT_EQ(left["total"], 2) << "no merged memory stays";

  on_database("DROP TRIGGER refuse_archive");
  Json merged = client_->post("/api/v1/memories/merge", body, 200);
  EXPECT_EQ(merged["archived_ids"], Json::array({a, b})) << dump_json(merged);
  EXPECT_TRUE(memory(a)["is_archived"].get<bool>() && memory(b)["is_archived"].get<bool>());
  Json listed = client_->get("/api/v1/memories?limit=10", 200);
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["memories"][0]["id"], merged["memory_id"]);
  EXPECT_TRUE(found_by_meaning(merged["memory_id"]));
}

// A merge and a synthesis made while the model service embeds nothing (it fails, or it has changed its
// model, which the index refuses) store their memory without its vector and say so; once the service
// answers as before, the memories get their vectors without a restart.
TEST_F(WriteRoad, MemoriesStoredWithoutTheirVectorSaySoAndGetItOnceTheModelAnswers) {
  struct Case {
    const char* outage;
    std::function<void(loomwright::LoomwrightStandin&)> begin, end;
    const char* texts[2];
  } cases[] = {
      {"the embed route fails",
       [](auto& s) {
         s.set_fault(loomwright::EMBED_PATH, 503, R"({"error": "embedding model is loading"})");
       },
       [](auto& s) { s.clear_faults(); },
       {"Release builds are signed with the team key", "Every release build gets signed before upload"}},
      {"the embedding model changed",
       [](auto& s) { s.set_model("other-embed-model"); },
       [](auto& s) { s.set_model("nomic-embed-text"); },
       {"Nightly database backups go to the vault", "The vault keeps every nightly database backup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outage);
    const std::string a = write(c.texts[0], "fact");
    const std::string b = write(c.texts[1], "fact");
    c.begin(standin_);
    Json merged = client_->post("/api/v1/memories/merge", {{"memory_ids", {a, b}}}, 200);
    EXPECT_EQ(merged.value("vector_pending", false), true) << dump_json(merged);
    Json insight = client_->post("/api/v1/reasoning/synthesize", {{"limit", 2}}, 200);
    ASSERT_TRUE(insight["memory_id"].is_string()) << dump_json(insight);
    EXPECT_EQ(insight.value("vector_pending", false), true) << dump_json(insight);
    c.end(standin_);

    const std::string ids[] = {merged["memory_id"], insight["memory_id"]};
    for (const std::string& id : ids) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!found_by_meaning(id) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(found_by_meaning(id)) << id;
    }
  }
}

}  // namespace
}  // namespace mnemix
