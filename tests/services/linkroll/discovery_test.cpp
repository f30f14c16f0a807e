/*
 * Runs connection discovery against throwaway loopback HTTP peers, then checks what it returns,
 * stores and logs. Each Peer owns a LocalHttpServer whose route handlers count requests in `hits`.
 * A test builds a list of PeerAddress values from the peers' URLs and passes it in
 * DiscoveryOptions to discover_connections or a DiscoveryRunner. It then compares the returned
 * LinkrollEntry ids with a LinkrollStore backed by a SQLite file in a TempDir. A peer must outlive
 * the discovery call that probes it, since destroying one stops its server.
 */
#include "services/linkroll/discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/logging.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace mnemix {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::TempDir;

// A peer on a loopback port: /health answers `health_status`, /connections/manifest answers `manifest` with
// 200 when the version header is sent, 400 otherwise.
struct Peer {
  std::unique_ptr<LocalHttpServer> http = std::make_unique<LocalHttpServer>();
  // Incremented from the server's handler threads while the test thread reads it, hence atomic; it
  // counts requests to either route.
  std::atomic<int> hits{0};
  // Read by the trickling provider before every chunk; once set, the provider returns false, which
  // ends an otherwise endless response.
  std::atomic<bool> stopping{false};

  // The Peer lives on the heap and its raw pointer is captured as `self`, so the handlers keep a
  // valid address after the unique_ptr moves to the caller.
  static std::unique_ptr<Peer> answering(std::string manifest, int health_status = 200,
                                         std::chrono::milliseconds delay = 0ms) {
    auto p = std::make_unique<Peer>();
    auto* self = p.get();
    p->http->server().Get("/health",
                          [self, health_status, delay](const httplib::Request&, httplib::Response& res) {
                            ++self->hits;
                            // The delay applies only to /health, so a slow peer answers late
                            // before its manifest is fetched at all.
                            std::this_thread::sleep_for(delay);
                            res.status = health_status;
                            res.set_content("{\"status\": \"ok\"}", "application/json");
                          });
    p->http->server().Get("/connections/manifest",
                          [self, manifest](const httplib::Request& req, httplib::Response& res) {
                            ++self->hits;
                            // A request without exactly version 1.0 in this header gets a 400 with
                            // no body.
                            if (req.get_header_value("X-Connection-Api-Version") != "1.0") {
                              res.status = 400;
                              return;
                            }
                            res.set_content(manifest, "application/json");
                          });
    p->http->start();
    return p;
  }

  // Answers every route with a body that never ends, one byte at a time.
  static std::unique_ptr<Peer> trickling() {
    auto p = std::make_unique<Peer>();
    auto* self = p.get();
    // The pattern matches every path, so both /health and the manifest route trickle.
    p->http->server().Get(".*", [self](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [self](size_t, httplib::DataSink& sink) {
        // Without this check the server thread would keep writing a space every 50 ms and stop()
        // could not finish.
        if (self->stopping) return false;
        std::this_thread::sleep_for(50ms);
        return sink.write(" ", 1);
      });
    });
    p->http->start();
    return p;
  }

  // `stopping` is set before stop() so a provider still mid-stream returns false and lets the
  // server shut down.
  ~Peer() {
    stopping = true;
    http->stop();
  }
  std::string url() const { return http->base_url(); }
};

// Only the database path is set; every other setting keeps its default.
SettingsPtr discovery_settings_at(const std::filesystem::path& file) {
  auto s = std::make_shared<MnemixEngineSettings>();
  s->connections_db_path = file;
  return s;
}

std::vector<std::string> ids(const std::vector<LinkrollEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.connection_id);
  return out;
}

using Ids = std::vector<std::string>;

// The well-known list is three peers on the given host at fixed ports, and the default peer_host
// is loopback.
TEST(Discovery, WellKnownPeersAreOnTheConfiguredHost) {
  auto peers = well_known_peers("127.0.0.1");
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].peer_id, "tarnbeck");
  EXPECT_EQ(peers[0].base_url, "http://127.0.0.1:8765");
  EXPECT_EQ(peers[1].base_url, "http://127.0.0.1:5001");
  EXPECT_EQ(peers[2].base_url, "http://127.0.0.1:8766");
  EXPECT_EQ(well_known_peers("host.docker.internal")[1].base_url, "http://host.docker.internal:5001");
  EXPECT_EQ(MnemixEngineSettings{}.peer_host, "127.0.0.1");
}

// Every kind of bad answer sits among good ones in one run; each peer is kept or dropped on its
// own answer, and no bad one fails the run as a whole.
TEST(Discovery, EachPeerIsJudgedOnItsOwnAnswer) {
  auto target = Peer::answering(R"({"connectionId": "never-reached"})");
  auto redirecting = std::make_unique<Peer>();
  // The redirect targets a peer that would answer validly, so zero hits on that peer show the 301
  // was not followed.
  redirecting->http->server().Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target->url() + "/health", 301);
  });
  redirecting->http->start();

  // A manifest padded with one mebibyte of 'x', which is expected to be left out.
  const std::string huge_manifest = "{\"pad\": \"" + std::string(1024 * 1024, 'x') + "\"}";
  // One character over the cap: long-id is rejected while its 256-character substring at
  // longest-id is kept.
  const std::string long_id(257, 'a');
  struct Case {
    const char* peer_id;
    std::unique_ptr<Peer> peer;
    std::optional<std::string> chosen;  // nullopt: left out
  };
  std::vector<Case> cases;
  auto add = [&](const char* peer_id, std::unique_ptr<Peer> peer, std::optional<std::string> chosen) {
    cases.push_back({peer_id, std::move(peer), std::move(chosen)});
  };
  add("plain", Peer::answering(R"({"connectionId": "conn-1", "pluginId": "plug"})"), "conn-1");
  add("health-204", Peer::answering("{}", 204), std::nullopt);
  add("health-500", Peer::answering("{}", 500), std::nullopt);
  add("not-json", Peer::answering("<html>"), std::nullopt);
  add("bad-utf8", Peer::answering("{\"name\": \"\xff\"}"), std::nullopt);
  add("array", Peer::answering("[1, 2]"), std::nullopt);
  // An empty connectionId falls back to the pluginId.
  add("empty-conn-id", Peer::answering(R"({"connectionId": "", "pluginId": "plug-2"})"), "plug-2");
  // Ids that are falsy or empty containers fall back to the peer's own id, so the expected id here
  // is the peer_id string.
  add("falsy-ids", Peer::answering(R"({"connectionId": 0, "pluginId": false})"), "falsy-ids");
  add("empty-containers", Peer::answering(R"({"connectionId": [], "pluginId": {}})"), "empty-containers");
  add("no-ids", Peer::answering(R"({"name": "x"})"), "no-ids");
  // A number as connectionId is not a fallback case; the peer is dropped and named in the log.
  add("numeric-id", Peer::answering(R"({"connectionId": 7})"), std::nullopt);
  add("object-plugin-id", Peer::answering(R"({"pluginId": {"a": 1}})"), std::nullopt);
  add("long-id", Peer::answering("{\"connectionId\": \"" + long_id + "\"}"), std::nullopt);
  add("longest-id", Peer::answering("{\"connectionId\": \"" + long_id.substr(1) + "\"}"), long_id.substr(1));
  // One control character anywhere in the id rejects it.
  add("control-id", Peer::answering(R"({"connectionId": "a\u0007b"})"), std::nullopt);
  add("unicode-id", Peer::answering(R"({"connectionId": "caf\u00e9"})"), "caf\u00e9");
  add("huge-manifest", Peer::answering(huge_manifest), std::nullopt);
  // A null peer here gets its URL from huge_health, which is built after the case list.
  add("huge-health", std::unique_ptr<Peer>(), std::nullopt);
  add("trickling", Peer::trickling(), std::nullopt);
  // This null peer gets a free port with nothing listening, so the connection is refused.
  add("refused", std::unique_ptr<Peer>(), std::nullopt);

  // The /health body is 64 KiB plus one byte, and this peer is expected to be left out.
  auto huge_health = std::make_unique<Peer>();
  huge_health->http->server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(64 * 1024 + 1, ' '), "text/plain");
  });
  huge_health->http->server().Get(
      "/connections/manifest",
      [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  huge_health->http->start();

  // Each request is bounded by 800 ms, which is what ends the probe of the trickling peer.
  DiscoveryOptions options{.request_limit = 800ms};
  // Engaged so that only the addresses pushed below are probed.
  options.peers.emplace();
  Ids expected;
  // Expected ids are collected in case order, since results follow the list order.
  for (auto& c : cases) {
    std::string url = c.peer ? c.peer->url()
                      : std::string(c.peer_id) == "huge-health"
                          ? huge_health->url()
                          : "http://127.0.0.1:" + std::to_string(testing::free_port());
    options.peers->push_back({c.peer_id, url});
    if (c.chosen) expected.push_back(*c.chosen);
  }
  // Listed last with no expected id, so it must be absent from the results.
  options.peers->push_back({"redirect", redirecting->url()});

  TempDir dir;
  LinkrollStore store(discovery_settings_at(dir.file("connections.db")));
  LogCapture logs;
  // `before` and `after` bracket the run so that every entry's timestamp can be checked to fall
  // inside it.
  const auto before = now_utc();
  auto found = discover_connections(&store, options);
  const auto after = now_utc();

  EXPECT_EQ(ids(found), expected);
  EXPECT_EQ(target->hits, 0);  // redirects are not followed
  // The store lists rows in byte order of id, unlike the results, which follow list order.
  EXPECT_EQ(ids(store.list()), (Ids{long_id.substr(1), "caf\u00e9", "conn-1", "empty-containers", "falsy-ids",
                                    "no-ids", "plug-2"}));
  for (const auto& e : found) {
    SCOPED_TRACE(e.connection_id);
    EXPECT_EQ(e.source, "probe");
    // A probe sets last_seen_at and updated_at to the same UTC time, written with an explicit
    // +00:00 offset.
    EXPECT_EQ(e.last_seen_at, e.updated_at);
    ASSERT_TRUE(e.last_seen_at && e.last_seen_at->ends_with("+00:00"));
    auto seen = parse_iso8601_utc(*e.last_seen_at);
    EXPECT_LE(before, seen);
    EXPECT_LE(seen, after);
    // Each returned entry equals the stored row exactly.
    EXPECT_EQ(store.get(e.connection_id), e);
  }
  EXPECT_EQ(found[0].base_url, cases[0].peer->url());
  EXPECT_EQ(found[0].manifest, Json::parse(R"({"connectionId": "conn-1", "pluginId": "plug"})"));
  // Malformed answers are named; the run as a whole did not fail.
  EXPECT_TRUE(logs.contains("Peer array at"));
  EXPECT_TRUE(logs.contains("Peer numeric-id at"));
  EXPECT_FALSE(logs.contains("Connection discovery probe failed at startup"));
}

// The slow peer is listed first but answers last, so list order, not finishing order, decides both
// the result order and which duplicate is written last.
TEST(Discovery, ResultsFollowListOrderAndTheLaterDuplicateIsKept) {
  auto slow = Peer::answering(R"({"connectionId": "shared", "n": 1})", 200, 300ms);
  auto middle = Peer::answering(R"({"n": 2})", 200, 150ms);
  auto fast = Peer::answering(R"({"connectionId": "shared", "n": 3})");
  TempDir dir;
  LinkrollStore store(discovery_settings_at(dir.file("connections.db")));
  auto found = discover_connections(
      &store, {.peers = std::vector<PeerAddress>{
                   {"tarnbeck", slow->url()}, {"loomwright", middle->url()}, {"quillmere", fast->url()}}});
  // The middle peer's manifest has no ids, so it is reported under its peer id.
  EXPECT_EQ(ids(found), (Ids{"shared", "loomwright", "shared"}));
  // The stored row holds the third peer's manifest (n is 3) and its URL.
  EXPECT_EQ(store.get("shared")->manifest->at("n"), 3);
  EXPECT_EQ(store.get("shared")->base_url, fast->url());
}

// The pinned row is not overwritten by the probe, yet the run still returns the probe's entry with
// the peer's live URL.
TEST(Discovery, PinnedRowIsKeptButStillReported) {
  auto peer = Peer::answering(R"({"connectionId": "tarnbeck"})");
  TempDir dir;
  LinkrollStore store(discovery_settings_at(dir.file("connections.db")));
  const LinkrollEntry pin{.connection_id = "tarnbeck",
                          .base_url = "http://127.0.0.1:1",
                          .source = "pinned",
                          .last_seen_at = std::nullopt,
                          .updated_at = "2025-01-01T00:00:00+00:00"};
  store.upsert(pin);
  auto found = discover_connections(&store, {.peers = std::vector<PeerAddress>{{"tarnbeck", peer->url()}}});
  ASSERT_EQ(ids(found), Ids{"tarnbeck"});
  EXPECT_EQ(found[0].base_url, peer->url());
  EXPECT_EQ(store.get("tarnbeck"), pin);
}

// With a null store the database path comes from the environment; a run where nothing answers
// creates no file and logs nothing.
TEST(Discovery, RunWithoutAStoreOpensOneOnlyWhenSomethingAnswers) {
  TempDir dir;
  const auto file = dir.file("connections.db");
  const char* old = std::getenv("MNEMIX_CONNECTIONS_DB_PATH");
  std::string saved = old ? old : "";
  // The overwrite flag is 1 so any value already set is replaced; the saved one is put back at the
  // end.
  setenv("MNEMIX_CONNECTIONS_DB_PATH", file.c_str(), 1);

  {
    LogCapture logs;
    auto found = discover_connections(
        nullptr, {.peers = std::vector<PeerAddress>{
                      {"a", "http://127.0.0.1:" + std::to_string(testing::free_port())},
                      {"b", "http://127.0.0.1:" + std::to_string(testing::free_port())}}});
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(logs.lines().empty());
  }
  auto peer = Peer::answering("{}");
  auto found = discover_connections(nullptr, {.peers = std::vector<PeerAddress>{{"quillmere", peer->url()}}});
  EXPECT_EQ(ids(found), Ids{"quillmere"});
  // The store was closed: the last connection of a WAL database removes the log when it goes.
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(dir.file("connections.db-wal")));
  // A separate store reading the same file sees the row, so it was committed.
  LinkrollStore reader(discovery_settings_at(file));
  EXPECT_EQ(ids(reader.list()), Ids{"quillmere"});

  if (old)
    setenv("MNEMIX_CONNECTIONS_DB_PATH", saved.c_str(), 1);
  else
    unsetenv("MNEMIX_CONNECTIONS_DB_PATH");
}

// A trigger aborts the second insert; discovery then returns nothing and logs the failure, but the
// first row stays and the store it was given stays open.
TEST(Discovery, AFailingStoreEndsTheRunAndAGivenStoreStaysOpen) {
  auto first = Peer::answering(R"({"connectionId": "one"})");
  auto second = Peer::answering(R"({"connectionId": "two"})");
  TempDir dir;
  LinkrollStore store(discovery_settings_at(dir.file("connections.db")));
  // Connecting first creates the table, so the trigger can be attached through a separate
  // connection.
  store.connect();
  {
    sql::Database raw(dir.file("connections.db").string());
    raw.exec(
        "CREATE TRIGGER refuse_two BEFORE INSERT ON linkroll WHEN new.connection_id = 'two' "
        "BEGIN SELECT RAISE(ABORT, 'no two'); END");
  }
  LogCapture logs;
  auto found = discover_connections(
      &store, {.peers = std::vector<PeerAddress>{{"a", first->url()}, {"b", second->url()}}});
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(logs.contains("Connection discovery probe failed at startup"));
  EXPECT_TRUE(store.is_open());
  EXPECT_EQ(ids(store.list()), Ids{"one"});  // written before the failure

  // A store whose folder does not exist cannot open; that failure is reported the same way.
  LinkrollStore nowhere(discovery_settings_at(dir.file("missing") / "connections.db"));
  logs.clear();
  EXPECT_TRUE(
      discover_connections(&nowhere, {.peers = std::vector<PeerAddress>{{"a", first->url()}}}).empty());
  EXPECT_TRUE(logs.contains("Connection discovery probe failed at startup"));
}

// The cap counts characters, not bytes: the last case is 257 bytes but 256 code points and passes.
// Tab, DEL, the two-byte C1 control and invalid UTF-8 are refused, while a plain space is allowed.
TEST(Discovery, ConnectionIdRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"tarnbeck", true},
      {"", false},
      {std::string(256, 'x'), true},
      {std::string(257, 'x'), false},
      {"a b", true},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},
      {"\xc3\xa9", true},
      {"\xff", false},
      {std::string(256, 'x').replace(0, 1, "\xc3\xa9"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(linkroll::valid_connection_id(c.id), c.valid) << c.id;
}

// A second start_background while the first run is going is ignored, while run() still probes on
// the calling thread; wait() lets the background run end before the runner is destroyed.
TEST(Discovery, RunnerRunsInTheBackgroundAndOnRequest) {
  auto peer = Peer::answering(R"({"connectionId": "bg"})", 200, 100ms);
  TempDir dir;
  auto store = std::make_shared<LinkrollStore>(discovery_settings_at(dir.file("connections.db")));
  {
    DiscoveryRunner runner(store, {.peers = std::vector<PeerAddress>{{"tarnbeck", peer->url()}}});
    runner.start_background();
    runner.start_background();  // the first run is still going: nothing more starts
    EXPECT_EQ(ids(runner.run()), Ids{"bg"});
    runner.wait();
  }
  EXPECT_EQ(peer->hits, 4);  // two runs, two requests each
  // The runner shares the store and leaves it open when it is destroyed.
  EXPECT_TRUE(store->is_open());
  EXPECT_EQ(ids(store->list()), Ids{"bg"});
}

}  // namespace
}  // namespace mnemix
