// The real mnemix-engine program in the container mode (MNEMIX_BACKEND=docker) against a PostgreSQL database
// with the base schema, a Redis database number of its own, a nats-server of its own, the Qdrant stand-in and
// the model-service stand-in, all on loopback ports; and the start-up refusals of that mode.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "common/json_text.hpp"
#include "contracts/bus.hpp"
#include "services/natsbus/nats_bus.hpp"
#include "services/qdrant/qdrant_store.hpp"
#include "support/engine_process.hpp"
#include "support/nats_server.hpp"
#include "support/pg_database.hpp"
#include "support/project_exports.hpp"
#include "support/raw_redis.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"
#include "tools/qdrant/standin.hpp"

namespace mnemix {
namespace {

using namespace std::chrono_literals;
using testing::EngineProcess;

constexpr const char* kNatsSecret = "nats-e2e-secret-7781";

// The test database on the server of MNEMIX_TEST_DATABASE_URL, as a URL.
std::string database_url(const std::string& admin_url, const std::string& database) {
  size_t scheme = admin_url.find("://");
  size_t slash = scheme == std::string::npos ? std::string::npos : admin_url.find('/', scheme + 3);
  return admin_url.substr(0, slash) + "/" + database;
}

// MNEMIX_TEST_REDIS_URL with another database number, so nothing here meets the other tests' keys.
std::string redis_url_with_db(const std::string& url, int db) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme + 3);
  return url.substr(0, slash) + "/" + std::to_string(db);
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class ContainerMode : public ::testing::Test {
 protected:
  void SetUp() override {
    MNEMIX_REQUIRE_POSTGRES();
    MNEMIX_REQUIRE_NATS();
    redis_admin_ = testing::service_env("MNEMIX_TEST_REDIS_URL");
    if (redis_admin_.empty()) {
      if (std::getenv("CI")) FAIL() << "MNEMIX_TEST_REDIS_URL is not set: redis-server is missing";
      GTEST_SKIP() << "redis-server not available (set MNEMIX_TEST_REDIS_URL)";
    }
    db_ = testing::PgDatabase::create();
    ASSERT_TRUE(db_);
    redis_url_ = redis_url_with_db(redis_admin_, 11);
    redis_ = std::make_unique<testing::RawRedis>(redis_url_);
    redis_->run({"FLUSHDB"});
    nats_ = std::make_unique<testing::NatsServer>(dir_.path() / "nats");
    qdrant_.start(0);
    loomwright_.start(0);
  }

  // The services' settings, the NATS URL with credentials the server does not ask for (none may show up).
  std::vector<std::string> container_env() const {
    return {
        "MNEMIX_BACKEND=docker",
        "MNEMIX_DATABASE_URL=" + database_url(testing::service_env("MNEMIX_TEST_DATABASE_URL"), db_->name()),
        "MNEMIX_QDRANT_URL=" + qdrant_.base_url(),
        "MNEMIX_QDRANT_TIMEOUT_SECONDS=3",
        "MNEMIX_REDIS_URL=" + redis_url_,
        "MNEMIX_NATS_URL=nats://mnemix:" + std::string(kNatsSecret) +
            "@127.0.0.1:" + std::to_string(nats_->port()),
        "TZ=America/Los_Angeles"};
  }

  void start_engine() {
    port_ = testing::free_port();
    engine_ = std::make_unique<EngineProcess>((dir_.path() / "data").string(), port_, loomwright_.base_url(),
                                              container_env(), (dir_.path() / "engine.log").string());
    ASSERT_TRUE(engine_->wait_ready()) << engine_->log();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30, 0);
    client_->set_default_headers({{"Authorization", std::string("Bearer ") + testing::kEngineToken}});
  }

  Json call(const std::string& method, const std::string& path, const Json& body, int expected) {
    httplib::Result res = method == "POST" ? client_->Post(path.c_str(), dump_json(body), "application/json")
                          : method == "DELETE" ? client_->Delete(path.c_str())
                                               : client_->Get(path.c_str());
    EXPECT_TRUE(res) << method << " " << path;
    if (!res) return Json();
    EXPECT_EQ(res->status, expected) << method << " " << path << " " << res->body;
    return parse_json(res->body);
  }
  Json post(const std::string& path, const Json& body, int expected) {
    return call("POST", path, body, expected);
  }
  Json get(const std::string& path, int expected = 200) { return call("GET", path, Json(), expected); }

  std::string memory_collection() const { return qdrant_.aliases().at(qdrant::MEMORY_ALIAS); }
  std::string row_count(const std::string& id) const {
    return db_->query("SELECT count(*) FROM memories WHERE id = '" + id + "'");
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PgDatabase> db_;
  std::string redis_admin_, redis_url_;
  std::unique_ptr<testing::RawRedis> redis_;
  std::unique_ptr<testing::NatsServer> nats_;
  qdrant_standin::QdrantStandin qdrant_;
  loomwright::LoomwrightStandin loomwright_;
  int port_ = 0;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ContainerMode, ServesEveryRoadFromTheFourServices) {
  start_engine();
  Json health = get("/health");
  EXPECT_EQ(health["backend"], "docker");
  EXPECT_EQ(health.size(), 4u);
  Json services = get("/api/v1/services");
  EXPECT_EQ(services["backend"], "docker");
  for (const char* name : {"postgres", "qdrant", "redis", "nats"})
    EXPECT_EQ(services["services"][name], Json({{"ok", true}, {"error", nullptr}})) << name;
  EXPECT_EQ(services["services"].size(), 4u);

  // The write road: a memory, its duplicate, one holding a secret.
  Json first = post("/api/v1/memories",
                    {{"content", "Use PostgreSQL advisory locks so two engines never run one migration"},
                     {"memory_type", "decision"},
                     {"importance", 0.9},
                     {"project", "mnemix"},
                     {"source_agent", "claude-code"},
                     {"tags", {"postgres", "storage"}}},
                    201);
  const std::string first_id = first["memory_id"];
  Json again = post("/api/v1/memories",
                    {{"content", "Use PostgreSQL advisory locks so two engines never run one migration"},
                     {"memory_type", "decision"},
                     {"project", "mnemix"}},
                    200);
  EXPECT_TRUE(again["duplicate"].get<bool>());
  EXPECT_EQ(again["memory_id"], first_id);
  Json secret = post("/api/v1/memories",
                     {{"content", "Deploy key for staging is AKIAIOSFODNN7EXAMPLE, rotate it monthly"},
                      {"memory_type", "fact"},
                      {"project", "mnemix"}},
                     201);
  EXPECT_TRUE(secret["secrets_stripped"].get<bool>());
  const std::string secret_id = secret["memory_id"];
  post("/api/v1/memories",
       {{"content", "Use PostgreSQL advisory locks in the other service as well"},
        {"memory_type", "decision"},
        {"project", "elsewhere"},
        {"tags", {"storage"}}},
       201);

  // The PostgreSQL row: redacted content, the hash of the stored text, times in UTC without a zone (the
  // engine runs in Los Angeles, the server in Kiritimati).
  EXPECT_EQ(row_count(first_id), "1");
  std::string stored = db_->query("SELECT content FROM memories WHERE id = '" + secret_id + "'");
  EXPECT_EQ(stored.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);
  EXPECT_EQ(db_->query("SELECT content_hash FROM memories WHERE id = '" + secret_id + "'"),
            sha256_hex(stored));
  EXPECT_EQ(db_->query("SELECT pg_typeof(created_at)::text FROM memories LIMIT 1"),
            "timestamp without time zone");
  EXPECT_EQ(db_->query("SELECT abs(extract(epoch FROM created_at - (now() AT TIME ZONE 'UTC'))) < 600 "
                       "FROM memories WHERE id = '" +
                       first_id + "'"),
            "t");
  Json first_record = get("/api/v1/memories/" + first_id);
  const std::string project_id = first_record["project_id"];
  EXPECT_EQ(first_record["created_at"].get<std::string>().back(), 'Z');

  // The Qdrant point: the eight-key payload, not archived.
  auto payload = qdrant_.point_payload(memory_collection(), first_id);
  ASSERT_TRUE(payload);
  std::set<std::string> keys;
  for (const auto& [key, value] : payload->items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"memory_type", "project_id", "source_agent", "importance",
                                         "created_at", "is_archived", "supersedes", "tags"}));
  EXPECT_EQ((*payload)["is_archived"], false);
  EXPECT_EQ((*payload)["project_id"], project_id);

  // The Redis keys of the recent-memory cache.
  EXPECT_EQ(redis_->run({"EXISTS", "mnemix:memory:" + project_id + ":" + first_id}), "1");
  EXPECT_NE(redis_->run({"ZSCORE", "mnemix:recent:" + project_id, first_id}), "(nil)");

  // The extraction road through JetStream: the conversation, then one memory-write event per memory.
  {
    int64_t before = get("/api/v1/stats")["memory_count"];
    post("/api/v1/events",
         {{"source", "codex"},
          {"content",
           "We decided to switch the job queue to Redis streams for retries.\n"
           "The nightly export fails with a timeout on large projects."},
          {"metadata", {{"project", "mnemix"}}}},
         202);
    EXPECT_TRUE(eventually([&] { return get("/api/v1/stats")["memory_count"] == before + 2; }))
        << engine_->log();
    NatsBus observer(NatsBusOptions{.url = nats_->url()});
    observer.connect();
    EXPECT_GE(observer.stream_message_count(), 3u);
    // A conversation the engine takes but the server's message limit (1 MiB) does not: refused, not sent.
    uint64_t stored = observer.stream_message_count();
    const std::string error =
        post("/api/v1/events", {{"source", "codex"}, {"content", std::string(1500 * 1024, 'x')}}, 413)
            .value("error", "");
    EXPECT_EQ(error.rfind("event too large for the bus (", 0), 0u) << error;
    EXPECT_NE(error.find(" bytes, limit 1048576)"), std::string::npos) << error;
    EXPECT_EQ(observer.stream_message_count(), stored);
    // Texts PostgreSQL cannot store would be dropped by the consumer after a 202: refused here instead.
    const std::string nul("\0", 1);
    const std::pair<Json, const char*> unstorable[] = {
        {{{"source", "co" + nul + "dex"}, {"content", "The queue retries three times."}}, "'source'"},
        {{{"source", "codex"}, {"content", "The queue retries" + nul + " three times."}}, "'content'"},
        {{{"source", "codex"},
          {"content", "The queue retries three times."},
          {"subject", "mnemix.memory.write"},
          {"metadata", {{"memory_type", "fact"}, {"tags", {"queue", "re" + nul + "try"}}}}},
         "'metadata'"},
        {{{"source", "codex"},
          {"content", "The queue retries three times."},
          {"metadata", {{"source_session", nul}}}},
         "'metadata'"},
    };
    for (const auto& [body, field] : unstorable)
      EXPECT_EQ(post("/api/v1/events", body, 400).value("error", ""),
                std::string(field) + " must not contain a NUL character")
          << body.dump();
    EXPECT_EQ(observer.stream_message_count(), stored);
    observer.close();
  }

  // Recall ranked and filtered by project and tags; search paging; listing; stats with the vector count.
  Json recall =
      post("/api/v1/memories/recall",
           {{"query", "PostgreSQL advisory locks migration"}, {"limit", 5}, {"project", "mnemix"}}, 200);
  EXPECT_EQ(recall["retrieval_mode"], "semantic");
  ASSERT_FALSE(recall["memories"].empty());
  EXPECT_EQ(recall["memories"][0]["id"], first_id);
  for (const auto& m : recall["memories"]) EXPECT_EQ(m["project_id"], project_id);
  Json tagged = post("/api/v1/memories/recall",
                     {{"query", "advisory locks"}, {"limit", 5}, {"tags", {"storage"}}}, 200);
  ASSERT_EQ(tagged["memories"].size(), 2u);
  for (const auto& m : tagged["memories"])
    EXPECT_NE(m["content"].get<std::string>().find("advisory"), std::string::npos);
  Json page = get("/api/v1/memories/search?query=advisory%20locks&page=1&page_size=1&project=mnemix");
  ASSERT_EQ(page["memories"].size(), 1u);
  EXPECT_EQ(page["memories"][0]["id"], first_id);
  Json listed = get("/api/v1/memories?project=mnemix&limit=10");
  EXPECT_EQ(listed["total"], 4);
  EXPECT_EQ(
      get("/api/v1/projects")["projects"],
      Json::parse(
          R"([{"id": ")" + get("/api/v1/projects/resolve?name=elsewhere")["id"].get<std::string>() +
          R"(", "name": "elsewhere"}, {"id": ")" + project_id +
          R"(", "name": "mnemix"}, {"id": "00000000-0000-4000-a000-000000000001", "name": "default"}])"));
  // Every project listed exports by its id and by its name, the default project (which has no row) too.
  using Counts = std::pair<int64_t, int64_t>;
  EXPECT_EQ(testing::export_counts_per_project(*client_),
            (std::map<std::string, Counts>{{"default", {0, 0}}, {"elsewhere", {1, 1}}, {"mnemix", {4, 4}}}));
  Json stats = get("/api/v1/stats");
  EXPECT_EQ(stats["memory_count"], 5);
  EXPECT_EQ(stats["qdrant_vector_count"], 5);
  EXPECT_EQ(qdrant_.point_count(memory_collection()), 5u);

  // Text that PostgreSQL cannot hold is bad input that names its field; nothing is written.
  const std::string nul("cut\0here", 8);
  for (const auto& [field, body] :
       {std::pair<std::string, Json>{"'content'", {{"content", nul}, {"memory_type", "fact"}}},
        std::pair<std::string, Json>{"'tags'",
                                     {{"content", "tagged"}, {"memory_type", "fact"}, {"tags", {nul}}}}}) {
    const std::string error = post("/api/v1/memories", body, 400).value("error", "");
    EXPECT_EQ(error.rfind(field, 0), 0u) << error;
  }
  EXPECT_EQ(get("/api/v1/stats")["memory_count"], 5);

  // Ids that are not UUIDs name no memory; delete removes the row and the point.
  EXPECT_EQ(get("/api/v1/memories/not-a-uuid", 404), Json({{"error", "no memory with id not-a-uuid"}}));
  EXPECT_EQ(call("DELETE", "/api/v1/memories/12345", Json(), 404)["error"], "no memory with id 12345");
  EXPECT_EQ(get("/api/v1/audit/runs/run-1", 404)["error"], "Audit run 'run-1' not found");
  EXPECT_EQ(post("/api/v1/audit/runs/run-1/apply", {{"finding_ids", {"f1"}}}, 404)["error"],
            "Audit run 'run-1' not found");
  EXPECT_EQ(get("/api/v1/audit/runs/" + uuid4(), 404)["error"].get<std::string>().find("Audit run"), 0u);
  EXPECT_EQ(redis_->run({"EXISTS", "mnemix:memory:" + project_id + ":" + secret_id}), "1");
  call("DELETE", "/api/v1/memories/" + secret_id, Json(), 200);
  EXPECT_EQ(row_count(secret_id), "0");
  EXPECT_FALSE(qdrant_.point_payload(memory_collection(), secret_id));
  // The recent-memory cache lets it go at once: its key and its place in the project's index.
  EXPECT_EQ(redis_->run({"EXISTS", "mnemix:memory:" + project_id + ":" + secret_id}), "0");
  EXPECT_EQ(redis_->run({"ZSCORE", "mnemix:recent:" + project_id, secret_id}), "(nil)");
  EXPECT_EQ(get("/api/v1/stats")["recent_cache_failures"], 0);

  // A write that another program's transaction shuts out is answered busy once the lock timeout has passed,
  // not held without end; it goes in when tried again after the lock is let go.
  {
    PGconn* holder = PQconnectdb(db_->url().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    for (const char* sql : {"BEGIN", "LOCK TABLE memories IN EXCLUSIVE MODE"}) PQclear(PQexec(holder, sql));
    const Json body = {{"content", "Written past another program's lock"}, {"memory_type", "fact"}};
    httplib::Result res = client_->Post("/api/v1/memories", dump_json(body), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503) << res->body;
    EXPECT_EQ(res->get_header_value("Retry-After"), "2");
    EXPECT_EQ(
        parse_json(res->body)["error"],
        "the database is busy: another program holds a lock on what this request writes; try again shortly");
    PQclear(PQexec(holder, "COMMIT"));
    PQfinish(holder);
    EXPECT_FALSE(post("/api/v1/memories", body, 201)["duplicate"].get<bool>());
  }

  // Stopped with SIGTERM; a memory-write event stored while no engine runs is written once one starts.
  EXPECT_EQ(engine_->terminate(), 0);
  MnemixEventModel offline;
  offline.id = uuid4();
  offline.source = "codex";
  offline.event_type = "memory";
  offline.content = "The release checklist lives in docs/RELEASE.md and runs before every tag";
  offline.content_hash = sha256_hex(offline.content);
  offline.timestamp = now_iso(IsoSuffix::Z);
  offline.metadata = {{"project", project_id}, {"memory_type", "fact"}, {"tags", {"release"}}};
  {
    NatsBus producer(NatsBusOptions{.url = nats_->url()});
    producer.connect();
    producer.publish_event(SUBJECT_MEMORY_WRITE, offline);
    producer.close();
  }
  start_engine();
  EXPECT_TRUE(eventually([&] {
    return db_->query("SELECT count(*) FROM memories WHERE content_hash = '" + offline.content_hash + "'") ==
           "1";
  })) << engine_->log();

  // A second engine with a data directory of its own shares the stack: it reads what the first wrote, and a
  // conversation handed to it becomes a memory through the shared durables, whichever engine takes it.
  {
    int second_port = testing::free_port();
    EngineProcess second((dir_.path() / "data-2").string(), second_port, loomwright_.base_url(),
                         container_env(), (dir_.path() / "engine-2.log").string());
    ASSERT_TRUE(second.wait_ready()) << second.log();
    httplib::Client other("127.0.0.1", second_port);
    other.set_read_timeout(30, 0);
    other.set_default_headers({{"Authorization", std::string("Bearer ") + testing::kEngineToken}});
    auto seen = other.Get(("/api/v1/memories/" + first_id).c_str());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->status, 200);
    int64_t before = get("/api/v1/stats")["memory_count"];
    auto handed =
        other.Post("/api/v1/events",
                   dump_json(Json{{"source", "codex"},
                                  {"content", "We decided to keep one schema migration per pull request."},
                                  {"metadata", {{"project", "mnemix"}}}}),
                   "application/json");
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->status, 202);
    EXPECT_TRUE(eventually([&] { return get("/api/v1/stats")["memory_count"] == before + 1; }));
    EXPECT_EQ(second.terminate(), 0);
  }

  // Qdrant away: writes and the index answer 503 and the services route names it. Recall embeds first, and
  // the model check of that embedding needs Qdrant, so recall answers from keyword search as it does when the
  // model client fails.
  qdrant_.stop();
  EXPECT_EQ(post("/api/v1/memories",
                 {{"content", "a fact written while Qdrant is away"}, {"memory_type", "fact"}}, 503),
            Json({{"error", "vector store unavailable"}}));
  EXPECT_EQ(get("/api/v1/embedding/status", 503), Json({{"error", "vector store unavailable"}}));
  EXPECT_EQ(post("/api/v1/memories/recall", {{"query", "advisory locks"}}, 200)["retrieval_mode"], "keyword");
  Json degraded = get("/api/v1/services", 503);
  EXPECT_FALSE(degraded["services"]["qdrant"]["ok"].get<bool>());
  EXPECT_FALSE(degraded["services"]["qdrant"]["error"].get<std::string>().empty());
  EXPECT_TRUE(degraded["services"]["postgres"]["ok"].get<bool>());
  EXPECT_TRUE(degraded["services"]["nats"]["ok"].get<bool>());

  // The model service away: recall falls back to PostgreSQL's keyword search; writes answer 503.
  loomwright_.stop();
  Json keyword = post("/api/v1/memories/recall", {{"query", "release checklist"}, {"limit", 5}}, 200);
  EXPECT_EQ(keyword["retrieval_mode"], "keyword");
  ASSERT_EQ(keyword["memories"].size(), 1u);
  EXPECT_EQ(keyword["memories"][0]["content_hash"], offline.content_hash);
  post("/api/v1/memories", {{"content", "a fact written while the model is away"}, {"memory_type", "fact"}},
       503);

  EXPECT_EQ(engine_->terminate(), 0);
  std::string log = engine_->log();
  EXPECT_EQ(log.find(kNatsSecret), std::string::npos);
  EXPECT_NE(log.find("vector store unavailable (qdrant: "), std::string::npos);
  // Nothing of the embedded store exists in this mode.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "mnemix.db"));
}

// Settings the mode cannot start with end the program before it serves: 2 for the settings themselves, 1 for
// a bus that stays unreachable. No message repeats a URL.
TEST(ContainerModeStart, RefusesBadSettingsAndAnUnreachableBus) {
  testing::TempDir dir;
  const std::string db = "MNEMIX_DATABASE_URL=postgresql://mnemix:pg-secret-5521@127.0.0.1:" +
                         std::to_string(testing::free_port()) + "/mnemix";
  const std::string nats =
      "MNEMIX_NATS_URL=nats://u:nats-secret-5521@127.0.0.1:" + std::to_string(testing::free_port());
  struct Case {
    std::vector<std::string> env;
    int exit_code;
    std::string said;
  } cases[] = {
      {{"MNEMIX_BACKEND=cloud"}, 2, "MNEMIX_BACKEND must be \"embedded\" or \"docker\", not 'cloud'"},
      {{"MNEMIX_BACKEND=docker", "MNEMIX_QDRANT_URL=http://127.0.0.1:1"},
       2,
       "needs MNEMIX_DATABASE_URL, MNEMIX_REDIS_URL, MNEMIX_NATS_URL; set every one of them"},
      {{"MNEMIX_BACKEND=docker", db, "MNEMIX_QDRANT_URL=http://127.0.0.1:1",
        "MNEMIX_REDIS_URL=redis://127.0.0.1:1", "MNEMIX_NATS_URL=127.0.0.1:4222"},
       2,
       "MNEMIX_NATS_URL is malformed: each server must begin with nats:// or tls://"},
      {{"MNEMIX_BACKEND=DOCKER", db, "MNEMIX_QDRANT_URL=http://127.0.0.1:1",
        "MNEMIX_REDIS_URL=redis://127.0.0.1:1", nats, "MNEMIX_NATS_CONNECT_TIMEOUT_SECONDS=1"},
       1,
       "the NATS server of MNEMIX_NATS_URL could not be reached within 1 s"},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string log_path = (dir.path() / ("engine-" + std::to_string(++n) + ".log")).string();
    EngineProcess engine((dir.path() / "data").string(), testing::free_port(), "", c.env, log_path);
    EXPECT_EQ(engine.wait_exit(), c.exit_code) << c.said;
    std::string log = engine.log();
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-5521"), std::string::npos) << log;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "mnemix.db"));
}

}  // namespace
}  // namespace mnemix
