// The real mnemix-engine program: its checkpoint, prune and diagnostics routes, the periodic checkpoint, and
// the parent watch that ends the engine when the process that started it is gone.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/json_text.hpp"
#include "support/engine_process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Size of the database's write-ahead log; 0 when it is gone.
int64_t wal_bytes(const fs::path& db) {
  struct stat st {};
  return ::stat((db.string() + "-wal").c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

class HousekeepingEndToEnd : public ::testing::Test {
 protected:
  void start_engine(std::vector<std::string> extra_env) {
    standin_.start(0);
    port_ = testing::free_port();
    extra_env.push_back("KITEFOLD_STATE_DIR=" + (dir_.path() / "state").string());
    engine_ = std::make_unique<testing::EngineProcess>((dir_.path() / "data").string(), port_,
                                                       standin_.base_url(), extra_env);
    ASSERT_TRUE(engine_->wait_ready()) << "mnemix-engine did not come up";
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(20, 0);
    client_->set_default_headers({{"Authorization", std::string("Bearer ") + testing::kEngineToken}});
  }
  fs::path db() const { return dir_.path() / "data" / "mnemix.db"; }

  Json call(const char* method, const std::string& path, const std::optional<Json>& body, int expected) {
    httplib::Result res = std::string(method) == "PUT"
                              ? client_->Put(path, body ? dump_json(*body) : "", "application/json")
                              : client_->Post(path, body ? dump_json(*body) : "", "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return Json();
    EXPECT_EQ(res->status, expected) << path << " " << res->body;
    return parse_json(res->body);
  }
  Json get(const std::string& path) {
    auto res = client_->Get(path);
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? parse_json(res->body) : Json();
  }
  std::string write(const std::string& content, double importance) {
    Json r = call("POST", "/api/v1/memories",
                  Json{{"content", content},
                       {"memory_type", "pattern"},
                       {"importance", importance},
                       {"project", "demo"}},
                  201);
    return r["memory_id"];
  }

  testing::TempDir dir_;
  loomwright::LoomwrightStandin standin_;
  int port_ = 0;
  std::unique_ptr<testing::EngineProcess> engine_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(HousekeepingEndToEnd, CheckpointPruneAndPreferenceRoutes) {
  // Without the timer: its first checkpoint, at start, can overlap the requested one below, which then
  // rightly reports busy.
  start_engine({"MNEMIX_WAL_CHECKPOINT_SECONDS=0"});
  std::string keep = write("Run the database migrations before deploying the API server", 0.9);
  std::string twin = write("Always run database migrations before the API server is deployed", 0.8);
  std::string stale = write("The login page crashed when the session cookie expired", 0.1);

  // The checkpoint needs the token like every /api/ route.
  {
    httplib::Client anonymous("127.0.0.1", port_);
    auto res = anonymous.Post("/api/v1/maintenance/checkpoint", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  // The writes' bus deliveries may still be reading or writing the database in the background; a checkpoint
  // that meets them reports busy, so the route is asked again until they are done.
  Json cp = call("POST", "/api/v1/maintenance/checkpoint", std::nullopt, 200);
  for (int attempt = 0; attempt < 100 && cp.value("busy", true); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cp = call("POST", "/api/v1/maintenance/checkpoint", std::nullopt, 200);
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : cp.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"busy", "log_frames", "checkpointed_frames", "wal_bytes"}));
  EXPECT_FALSE(cp["busy"].get<bool>());
  EXPECT_EQ(cp["wal_bytes"], 0);

  // Bad input names the field; an unknown project is not created.
  for (const Json& bad :
       {Json{{"min_age_days", -1}}, Json{{"max_access_count", "1"}},
        Json{{"min_importance", 0.6}, {"max_importance", 0.5}}, Json{{"dedup_threshold", 0}},
        Json{{"max_importance", 1.5}}, Json{{"include_tags", Json::array({1})}}}) {
    Json err = call("POST", "/api/v1/memories/prune/auto", bad, 400);
    EXPECT_NE(err["error"].get<std::string>().find(bad.begin().key()), std::string::npos) << err;
  }
  call("POST", "/api/v1/memories/prune/auto", Json{{"project", "nowhere"}}, 404);

  const Json options = {{"min_age_days", 0}, {"dedup_threshold", 0.3}, {"project", "demo"}};
  Json dry_options = options;
  dry_options["dry_run"] = true;
  Json dry = call("POST", "/api/v1/memories/prune/auto", dry_options, 200);
  EXPECT_TRUE(dry["dry_run"].get<bool>());
  EXPECT_EQ(dry["archived_stale_ids"], Json::array({stale}));
  EXPECT_EQ(dry["embedding_failures"], 0);
  ASSERT_FALSE(dry["dupe_previews"].empty()) << dry;
  EXPECT_EQ(dry["dupe_previews"][0]["keep_id"], keep);
  EXPECT_EQ(dry["dupe_previews"][0]["drop_id"], twin);
  EXPECT_FALSE(get("/api/v1/memories/" + twin)["is_archived"].get<bool>());

  Json real = call("POST", "/api/v1/memories/prune/auto", options, 200);
  EXPECT_FALSE(real["dry_run"].get<bool>());
  EXPECT_EQ(real["archived_stale_ids"], Json::array({stale}));
  EXPECT_EQ(real["archived_dupes_ids"], Json::array({twin}));
  EXPECT_TRUE(get("/api/v1/memories/" + twin)["is_archived"].get<bool>());
  EXPECT_TRUE(get("/api/v1/memories/" + stale)["is_archived"].get<bool>());
  EXPECT_FALSE(get("/api/v1/memories/" + keep)["is_archived"].get<bool>());
  // Nothing is left to prune.
  Json again = call("POST", "/api/v1/memories/prune/auto", options, 200);
  EXPECT_EQ(again["archived_stale_count"], 0);
  EXPECT_EQ(again["archived_dupes_count"], 0);

  // The crash-diagnostics preference, off until the user opts in.
  EXPECT_EQ(get("/api/v1/diagnostics/preference"), Json({{"crashDiagnosticsEnabled", false}}));
  EXPECT_EQ(call("PUT", "/api/v1/diagnostics/preference", Json{{"crashDiagnosticsEnabled", true}}, 200),
            Json({{"crashDiagnosticsEnabled", true}}));
  EXPECT_EQ(get("/api/v1/diagnostics/preference"), Json({{"crashDiagnosticsEnabled", true}}));
  EXPECT_TRUE(fs::exists(dir_.path() / "state" / "diagnostics" / "mnemix.json"));
  call("PUT", "/api/v1/diagnostics/preference", Json{{"crashDiagnosticsEnabled", "yes"}}, 400);

  EXPECT_EQ(engine_->terminate(), 0);
  EXPECT_EQ(wal_bytes(db()), 0);
}

TEST_F(HousekeepingEndToEnd, PeriodicCheckpointsRunAndTheEngineEndsWithItsParent) {
  testing::WaitingChild desktop;  // stands in for the desktop that started the engine
  start_engine({"MNEMIX_PARENT_PID=" + std::to_string(desktop.pid()), "MNEMIX_WAL_CHECKPOINT_SECONDS=1"});
  write("Checkpoints keep the write-ahead log small", 0.5);
  write("The engine ends when the desktop is gone", 0.5);
  EXPECT_TRUE(testing::eventually([&] { return wal_bytes(db()) == 0; }, 60s))
      << "the periodic checkpoint never emptied the log";
  write("A third memory lands in the log again", 0.5);

  desktop.end();
  desktop.reap();
  // The watch tests every five seconds; allow for a slow machine.
  EXPECT_EQ(engine_->wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(wal_bytes(db()), 0);
}

}  // namespace
}  // namespace mnemix
