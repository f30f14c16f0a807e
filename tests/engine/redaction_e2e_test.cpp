// The real engine keeps no secret an agent pastes: generated secrets of every form written as memories stay
// out of the database, its WAL, the log and the model's requests, and every other road a text takes (event
// metadata, project names, reasoning answers, a backup's import) redacts the same way. The redaction key that
// makes markers stable is never silently replaced.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "redact/redact.hpp"
#include "services/backup/fixture.hpp"
#include "support/engine_process.hpp"
#include "support/held_out_forms.hpp"
#include "support/processes.hpp"
#include "support/secret_forms.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::file_bytes;

class EngineRedaction : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_.start(0);
    start();
  }

  void start() {
    port_ = testing::free_port();
    engine_ = std::make_unique<testing::EngineProcess>(dir_.path().string(), port_, standin_.base_url(),
                                                       std::vector<std::string>{}, log_path());
    ASSERT_TRUE(engine_->wait_ready()) << engine_->log();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30, 0);
    client_->set_default_headers({{"Authorization", std::string("Bearer ") + testing::kEngineToken}});
  }

  std::string log_path() const { return (dir_.path() / "engine.log").string(); }

  Json call(const std::string& method, const std::string& path, const Json& body = Json()) {
    auto res = method == "GET" ? client_->Get(path.c_str())
                               : client_->Post(path.c_str(), dump_json(body), "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return Json();
    EXPECT_LT(res->status, 300) << path << " " << res->body;
    return parse_json(res->body);
  }

  // Every place a secret could be left: the database and its WAL, the log, every request to the model.
  void expect_nowhere(const std::vector<std::string>& secrets, const std::string& what) {
    const std::string db = testing::database_bytes(dir_.path());
    const std::string log = file_bytes(log_path());
    std::string sent;
    for (const auto& r : standin_.requests()) sent += r.body + "\n";
    for (const auto& s : secrets) {
      EXPECT_EQ(db.find(s), std::string::npos) << what << ": in the database: " << s;
      EXPECT_EQ(log.find(s), std::string::npos) << what << ": in the log: " << s;
      EXPECT_EQ(sent.find(s), std::string::npos) << what << ": sent to the model: " << s;
    }
  }

  testing::TempDir dir_;
  loomwright::LoomwrightStandin standin_;
  int port_ = 0;
  std::unique_ptr<testing::EngineProcess> engine_;
  std::unique_ptr<httplib::Client> client_;
};

// Each form written as a memory, and written again: the answer says secrets were stripped both times, the
// stored text holds nothing the redactor would still take, and the secret is nowhere.
TEST_F(EngineRedaction, EveryFormOfSecretIsKeptOutOfTheStoreTheLogAndTheModel) {
  const auto forms = testing::generated_secret_forms(static_cast<uint32_t>(::getpid()));
  std::vector<std::string> secrets;
  for (const auto& form : forms) {
    const Json write = {{"content", form.text}, {"memory_type", "fact"}, {"project", "forms"}};
    const Json first = call("POST", "/api/v1/memories", write);
    EXPECT_EQ(first.value("secrets_stripped", false), true) << form.family << ": " << first;
    const Json again = call("POST", "/api/v1/memories", write);
    EXPECT_EQ(again.value("duplicate", false), true) << form.family;
    EXPECT_EQ(again.value("secrets_stripped", false), true)
        << form.family << ": a repeat says what its text held";
    const Json stored = call("GET", "/api/v1/memories/" + first.value("memory_id", std::string()));
    const std::string content = stored.value("content", std::string());
    EXPECT_EQ(redact_sensitive_content(content).text, content) << form.family;
    EXPECT_EQ(stored.value("content_hash", std::string()), sha256_hex(content)) << form.family;
    for (const auto& s : form.secrets)
      EXPECT_EQ(content.find(s), std::string::npos) << form.family << ": " << s;
    secrets.insert(secrets.end(), form.secrets.begin(), form.secrets.end());
  }
  expect_nowhere(secrets, "memories");
}

// A value under a secret's name in an event's metadata goes whole, however plain, nested objects included:
// the extraction prompt never holds it.
TEST_F(EngineRedaction, EventMetadataLosesTheValuesOfSecretNames) {
  const std::string api_key = "Acme7Key3391" + std::to_string(::getpid());
  const std::string db_password = "purple_monkey_" + std::to_string(::getpid());
  const std::string token = "plainwordtoken";
  call("POST", "/api/v1/events",
       {{"source", "deploy-bot"},
        {"content", "We decided to run the nightly export against the read replica."},
        {"metadata",
         {{"project", "ops"},
          {"api_key", api_key},
          {"source_session", {{"run", 7}, {"DB_PASSWORD", db_password}, {"nested", {{"token", token}}}}}}}});
  ASSERT_TRUE(
      testing::eventually([&] { return standin_.request_count(loomwright::GENERATE_PATH) >= 1; }, 60s));
  bool prompt_has_session = false;
  for (const auto& r : standin_.requests())
    if (r.body.find("Source session: ") != std::string::npos) prompt_has_session = true;
  EXPECT_TRUE(prompt_has_session);
  expect_nowhere({api_key, db_password, token}, "event metadata");
}

// A project named after a repository URL with its token, or with a password in it, is kept and listed
// without it, and the same name still finds the same project.
TEST_F(EngineRedaction, ProjectNamesLoseTheirSecrets) {
  const std::string pid = std::to_string(::getpid());
  const std::vector<std::pair<std::string, std::string>> names = {
      {"https://oauth2:glpat-Q7rTzX2mKpL9vNcW4bYd" + pid + "@gitlab.example.com/acme/api.git",
       "glpat-Q7rTzX2mKpL9vNcW4bYd" + pid},
      {"https://x-access-token:ghs_" + std::string(36 - pid.size(), 'k') + pid + "@github.com/acme/web",
       "ghs_" + std::string(36 - pid.size(), 'k') + pid},
      {"billing DB_PASSWORD=Harbor2024Secret!" + pid, "Harbor2024Secret!" + pid},
      {"deploy sk-proj-" + std::string(40, 'Z') + pid, std::string(40, 'Z') + pid},
      {"acme api_key=Acme9Key7731xQ" + pid, "Acme9Key7731xQ" + pid},
  };
  std::vector<std::string> secrets;
  for (const auto& [name, secret] : names) {
    const Json written = call("POST", "/api/v1/memories",
                              {{"content", "Release notes live in the wiki for " + pid + secret.substr(0, 3)},
                               {"memory_type", "fact"},
                               {"project", name}});
    const std::string id = written.value("memory_id", std::string());
    httplib::Params query = {{"project", name}};
    auto listed = client_->Get("/api/v1/memories", query, httplib::Headers{});
    ASSERT_TRUE(listed);
    EXPECT_EQ(parse_json(listed->body).value("total", 0), 1) << name << ": " << listed->body;
    auto resolved =
        client_->Get("/api/v1/projects/resolve", httplib::Params{{"name", name}}, httplib::Headers{});
    ASSERT_TRUE(resolved);
    EXPECT_EQ(parse_json(resolved->body)["id"], call("GET", "/api/v1/memories/" + id)["project_id"]) << name;
    secrets.push_back(secret);
  }
  const std::string projects = dump_json(call("GET", "/api/v1/projects"));
  for (const auto& s : secrets) EXPECT_EQ(projects.find(s), std::string::npos) << projects;
  expect_nowhere(secrets, "project names");
}

// A query that holds a secret reaches the model without it, and finds the memory that held the same secret:
// both carry the same marker.
TEST_F(EngineRedaction, QueriesLoseTheirSecretsAndFindTheMemoryThatHeldThem) {
  const std::string pid = std::to_string(::getpid());
  const std::string token = "ghp_" + std::string(36 - pid.size(), 'Q') + pid;
  const Json write = call("POST", "/api/v1/memories",
                          {{"content", "The release job pushes with " + token}, {"memory_type", "fact"}});
  const std::string id = write.value("memory_id", std::string());
  const size_t embeds = standin_.request_count(loomwright::EMBED_PATH);
  const Json recall = call("POST", "/api/v1/memories/recall", {{"query", "which job uses " + token}});
  EXPECT_GT(standin_.request_count(loomwright::EMBED_PATH), embeds) << "the query was embedded";
  bool found = false;
  for (const Json& m : recall.value("memories", Json::array())) found = found || m.value("id", "") == id;
  EXPECT_TRUE(found) << recall;
  const Json search = call("GET", "/api/v1/memories/search?query=" + token);
  EXPECT_EQ(dump_json(search).find(token), std::string::npos) << search;
  EXPECT_NE(dump_json(search).find(id), std::string::npos) << search;
  expect_nowhere({token}, "queries");
}

// Synthesis and patterns store the model's answer without its secrets and answer with what they stored:
// the insight is the content of the memory its id names.
TEST_F(EngineRedaction, ReasoningAnswersWithWhatItStored) {
  const std::string pid = std::to_string(::getpid());
  call("POST", "/api/v1/memories",
       {{"content", "The nightly export runs on the read replica " + pid}, {"memory_type", "decision"}});
  const std::string token = "ghp_" + std::string(36 - pid.size(), 'R') + pid;
  const std::string password = "Walnut" + pid + "Secret!";
  standin_.set_generate_text("Rotate the deploy token " + token + " and set DB_PASSWORD=" + password +
                             " weekly.");
  const Json synthesis = call("POST", "/api/v1/reasoning/synthesize", Json::object());
  const std::string insight = synthesis.value("insight", std::string());
  ASSERT_FALSE(insight.empty()) << synthesis;
  EXPECT_EQ(insight.find(token), std::string::npos) << insight;
  EXPECT_EQ(insight.find(password), std::string::npos) << insight;
  EXPECT_EQ(call("GET", "/api/v1/memories/" + synthesis.value("memory_id", std::string()))["content"],
            insight);

  const std::string key = "sk-proj-" + std::string(40, 'P') + pid;
  standin_.set_generate_text(dump_json(Json{{"patterns", {"Deploys use " + key + " from the vault"}},
                                            {"summary", "Jobs log in with password: " + password}}));
  const Json patterns = call("POST", "/api/v1/reasoning/patterns", Json::object());
  const std::string answered = dump_json(patterns);
  EXPECT_EQ(answered.find(key), std::string::npos) << answered;
  EXPECT_EQ(answered.find(password), std::string::npos) << answered;
  const std::string stored =
      call("GET", "/api/v1/memories/" + patterns.value("memory_id", std::string())).value("content", "");
  EXPECT_NE(stored.find(patterns.value("summary", std::string())), std::string::npos) << stored;
  standin_.set_generate_text(std::nullopt);
  expect_nowhere({token, password, key}, "reasoning");
}

// An archive written elsewhere brings its memories in as writes do: secrets removed, the hash that of the
// stored text, so a second import finds them stored.
TEST_F(EngineRedaction, ImportedMemoriesAreRedactedAsWrites) {
  const std::string pid = std::to_string(::getpid());
  const std::string password = "Copper" + pid + "Pass!";
  const std::string token = "xoxb-123456789012-1234567890123-" + std::string(24 - pid.size(), 'T') + pid;
  StoredMemoryRecord m;
  m.id = "3f1c2a44-0000-4000-8000-" + std::string(12 - pid.size(), '0') + pid;
  m.content = "Deploy with password=" + password + " from the release host";
  m.content_hash = sha256_hex(m.content);
  m.memory_type = "fact";
  m.importance = 0.5;
  m.source_agent = "bot " + token;
  m.project_id = "default";
  m.tags = {"deploy"};
  m.created_at = m.updated_at = "2025-01-02T03:04:05Z";
  const std::string archive = backup_test::pack(backup_test::memory_line(m));
  auto import = [&] {
    httplib::MultipartFormDataItems items = {
        {"archive", archive, "foreign.mnemixpack", "application/octet-stream"}};
    auto res = client_->Post("/api/v1/backup/import", items);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? parse_json(res->body) : Json();
  };
  EXPECT_EQ(import()["inserted"]["memories"], 1);
  const Json stored = call("GET", "/api/v1/memories/" + m.id);
  const std::string content = stored.value("content", std::string());
  EXPECT_EQ(without_redaction_tags(content), "Deploy with password=[REDACTED:secret] from the release host");
  EXPECT_EQ(stored.value("content_hash", std::string()), sha256_hex(content));
  EXPECT_EQ(import()["skipped"]["memories"], 1);
  expect_nowhere({password, token}, "import");
}

// Every road a text takes into the engine gives the verdict its content gets: ordinary lines of the corpora
// stay or change alike everywhere, and a secret goes from each road the same way. The texts: lines of
// tests/redact_corpora/text (kept today, changed today, a credential) and held-out forms whose values are
// drawn for this run. A road that dedupes or caches by the text is given the text with a word or a line
// before it, and matched with what the redactor makes of that.
TEST_F(EngineRedaction, EveryChannelGivesTheVerdictOfAMemorysContent) {
  const std::string pid = std::to_string(::getpid());
  std::vector<std::string> texts = {
      "--api-key is read from the environment when it is not given on the command line",
      "Merge commit 9fceb02d0ae598e95dc970b74767f19372d61af8 into release/2.4",
      "const theme = { keyword: 'magenta', token: 'yellow', string: 'green', comment: 'gray' };",
      "deb https://apt:debian@example.org/debian bookworm main",
  };
  for (const auto& form : testing::held_out_forms(static_cast<uint64_t>(::getpid())))
    for (const char* name : {"token shape: GitHub OAuth token", "client command line: sqlcmd -P",
                             "secret name: PSK env", "token shape: Feishu bot hook"})
      if (form.name == name) texts.push_back(form.text);
  ASSERT_EQ(texts.size(), 8u);
  auto memory = [&](const std::string& id) { return call("GET", "/api/v1/memories/" + id); };
  auto write = [&](Json body) {
    body["memory_type"] = "fact";
    return call("POST", "/api/v1/memories", body).value("memory_id", "");
  };
  // The text of the embed request the call makes; none when the call made none.
  auto embedded = [&](const std::function<void()>& query) {
    const size_t before = standin_.request_count(loomwright::EMBED_PATH);
    query();
    const auto requests = standin_.requests();
    if (standin_.request_count(loomwright::EMBED_PATH) == before) return std::string("(no embed request)");
    for (auto r = requests.rbegin(); r != requests.rend(); ++r)
      if (r->path == loomwright::EMBED_PATH) return parse_json(r->body).value("text", std::string());
    return std::string();
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    const std::string tag = " (channel check " + std::to_string(i) + ", " + pid + ")";
    // Queries first, while no write has put the text's embedding in the cache.
    const std::string recalled = embedded([&] {
      call("POST", "/api/v1/memories/recall", {{"query", text}});
    });
    EXPECT_TRUE(same_apart_from_redactions(recalled, redact_sensitive_content(text).text))
        << "recall query: " << text << "\n  -> " << recalled;
    const std::string searched = embedded([&] {
      auto r = client_->Get("/api/v1/memories/search", httplib::Params{{"query", "find " + text}},
                            httplib::Headers{});
      EXPECT_TRUE(r && r->status == 200) << text;
    });
    EXPECT_TRUE(same_apart_from_redactions(searched, redact_sensitive_content("find " + text).text))
        << "search query: " << text << "\n  -> " << searched;

    const std::string content =
        memory(write({{"content", text}, {"project", "channels"}})).value("content", "");
    EXPECT_TRUE(same_apart_from_redactions(content, redact_sensitive_content(text).text)) << text;
    std::map<std::string, std::string> roads;
    roads["source agent"] =
        memory(write({{"content", "by agent" + tag}, {"source_agent", text}})).value("source_agent", "");
    const std::string project =
        memory(write({{"content", "in project" + tag}, {"project", text}})).value("project_id", "");
    for (const Json& p : call("GET", "/api/v1/projects").value("projects", Json::array()))
      if (p.value("id", "") == project) roads["project name"] = p.value("name", "");
    call("POST", "/api/v1/events",
         {{"source", text},
          {"content", "by event" + tag},
          {"subject", "mnemix.memory.write"},
          {"metadata", {{"project", "channels"}, {"memory_type", "fact"}, {"source_session", text}}}});
    Json event_memory;
    ASSERT_TRUE(testing::eventually([&] {
      for (const Json& m :
           call("GET", "/api/v1/memories?project=channels&limit=100").value("memories", Json::array()))
        if (m.value("content", "") == "by event" + tag) event_memory = m;
      return !event_memory.is_null();
    })) << text;
    roads["event source"] = event_memory.value("source_agent", "");
    roads["event metadata"] = event_memory.value("source_session", "");
    for (const auto& [road, got] : roads) EXPECT_EQ(got, content) << road << " of: " << text;

    // An archive's memory is stored as a write; the same text would be a repeat of the one written above.
    StoredMemoryRecord m;
    m.id = "5e1d7c20-0000-4000-8000-" + std::string(12 - pid.size() - 1, '0') + std::to_string(i) + pid;
    m.content = "From the old notes:\n" + text;
    m.content_hash = sha256_hex(m.content);
    m.memory_type = "fact";
    m.importance = 0.5;
    m.source_agent = "importer";
    m.project_id = "default";
    m.created_at = m.updated_at = "2025-01-02T03:04:05Z";
    httplib::MultipartFormDataItems items = {{"archive", backup_test::pack(backup_test::memory_line(m)),
                                              "notes.mnemixpack", "application/octet-stream"}};
    auto imported = client_->Post("/api/v1/backup/import", items);
    ASSERT_TRUE(imported && imported->status == 200) << (imported ? imported->body : "no answer");
    const std::string restored = memory(m.id).value("content", "");
    EXPECT_TRUE(same_apart_from_redactions(restored, redact_sensitive_content(m.content).text))
        << "backup import: " << text << "\n  -> " << restored;
  }
}

// A key file that is there but cannot be read as a key stops the start, naming the file, and is left as it
// was; a missing one is made anew with a warning that says what that costs.
TEST_F(EngineRedaction, ARedactionKeyThatIsNoKeyStopsTheStartAndIsKept) {
  call("POST", "/api/v1/memories",
       {{"content", "Set password=Sunrise-4096 for the job"}, {"memory_type", "fact"}});
  ASSERT_EQ(engine_->terminate(), 0);
  const fs::path key = dir_.path() / "redaction-key";
  const std::string original = file_bytes(key);
  const fs::path elsewhere = dir_.path() / "key-elsewhere";
  std::ofstream(elsewhere) << original;

  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"cut short", [&] { std::ofstream(key, std::ios::trunc) << original.substr(0, 20); }},
      {"not hex", [&] { std::ofstream(key, std::ios::trunc) << std::string(64, 'z') << "\n"; }},
      {"empty", [&] { std::ofstream(key, std::ios::trunc); }},
      {"a folder", [&] { fs::create_directory(key); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); }},
      {"a symbolic link", [&] { fs::create_symlink(elsewhere, key); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(key);
    c.make();
    const auto type = fs::symlink_status(key).type();
    const std::string before = type == fs::file_type::regular ? file_bytes(key) : "";
    fs::remove(log_path());
    testing::EngineProcess engine(dir_.path().string(), testing::free_port(), standin_.base_url(), {},
                                  log_path());
    EXPECT_NE(engine.wait_exit(30s), 0) << c.what;
    EXPECT_NE(engine.log().find("redaction key file " + key.string()), std::string::npos)
        << c.what << engine.log();
    EXPECT_EQ(fs::symlink_status(key).type(), type) << c.what;
    if (type == fs::file_type::regular) EXPECT_EQ(file_bytes(key), before) << c.what;
  }

  // The key put back: the text written before is a repeat again.
  fs::remove_all(key);
  std::ofstream(key) << original;
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(log_path());
  start();
  EXPECT_EQ(
      call("POST", "/api/v1/memories",
           {{"content", "Set password=Sunrise-4096 for the job"}, {"memory_type", "fact"}})["duplicate"],
      true);
  ASSERT_EQ(engine_->terminate(), 0);

  // Missing: a new key, and a warning that says what it costs.
  fs::remove(key);
  fs::remove(log_path());
  start();
  EXPECT_TRUE(fs::is_regular_file(key));
  EXPECT_NE(file_bytes(key), original);
  EXPECT_NE(engine_->log().find("is missing: a new key is made"), std::string::npos) << engine_->log();
  EXPECT_NE(engine_->log().find("stored again"), std::string::npos) << engine_->log();
}

}  // namespace
}  // namespace mnemix
