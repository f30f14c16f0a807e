// The update check and install against the update server stand-in on loopback ports: every manifest
// rejection, redirects, TLS, the anti-rollback floor, downloads with their faults, and the commands.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "desktop/core/updater_commands.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "tools/update-server/standin.hpp"

namespace mnemix::desktop {
namespace {

using namespace std::chrono_literals;
using updateserver::DownloadFault;
using updateserver::RedirectPlan;
using updateserver::Route;
using updateserver::UpdateServerStandin;

// The label is put in front of the payload text before signing, as signed_envelope below does; a
// manifest signed without it fails as invalid.
constexpr const char* kLabel = "kitefold-update-manifest-v1:mnemix\n";
constexpr const char* kKeyId = "kitefold-ed-01";
constexpr const char* kInstaller = "mnemix-2.0.0.run";

using testing::file_bytes;

// Makes parent folders so a settings file can be planted before the updater has made its data
// folder; trunc replaces any earlier content.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Deterministic filler: each step multiplies and adds into the 32-bit seed and keeps bits 16 to 23
// as the byte. The same size and seed always give the same bytes, and another seed gives a
// different file of equal size, which the checksum rows rely on.
std::string pattern_bytes(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
}

// Polls every 10 ms until condition holds or the limit passes, then checks once more, so a
// condition that turns true at the last moment still counts.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Each test starts a fresh update server that signs with a newly made key. Data and cache folders
// live under a temporary folder, and every updater built here trusts that key and sends its events
// to events_.
class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fp_.folders.app_data = dir_.path() / "data";
    fp_.folders.cache = dir_.path() / "cache";
    fp_.self.exe = "/opt/mnemix/mnemix";
    server_.start();
  }
  void TearDown() override {
    // A successful install asks for the exit from a thread of its own; it must be done before the loop goes.
    if (expect_exit_) EXPECT_TRUE(eventually([&] { return fp_.loop.exits() == 1; }));
  }

  // Takes the server as an argument so a test can point an updater at a second server with the
  // same key, key id and label.
  UpdaterConfig config(const UpdateServerStandin& server) const {
    UpdaterConfig c;
    c.base_url = server.base_url();
    c.key_id = kKeyId;
    c.public_key = key_.public_key_base64();
    c.signing_label = kLabel;
    return c;
  }
  UpdaterConfig config() const { return config(server_); }
  // exit_delay 0 makes a successful install ask for the exit at once. events is a function, so the
  // sink is looked up when an event is sent.
  std::shared_ptr<Updater> updater(UpdaterConfig c, const std::string& version = "1.0.0") {
    return std::make_shared<Updater>(fp_.platform, launcher_,
                                     Updater::Options{.config = std::move(c),
                                                      .current_version = version,
                                                      .events = [this] { return &events_; },
                                                      .exit_delay = 0ms});
  }
  std::shared_ptr<Updater> updater() { return updater(config()); }

  // sequence is the number the anti-rollback floor compares. artifacts starts empty, so this
  // payload lists no installer for any platform until a test adds one.
  static Json payload(uint64_t sequence, const std::string& version = "2.0.0",
                      const std::string& channel = "release") {
    Json p = Json::object();
    p["schemaVersion"] = 1;
    p["sequence"] = sequence;
    p["app"] = "mnemix";
    p["channel"] = channel;
    p["version"] = version;
    p["releaseNotes"] = "Notes";
    p["artifacts"] = Json::object();
    return p;
  }
  // Publishes an installer of these bytes under "linux" in a release manifest of sequence 3.
  Json publish_installer(const std::string& bytes, const std::string& name = kInstaller) {
    Json p = payload(3);
    // sha256 and size are taken from the very bytes served, so a download matches unless a test
    // sets a fault.
    p["artifacts"]["linux"] = {{"file", name}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
    server_.publish("release", p);
    server_.add_file(name, bytes);
    return p;
  }

  // The message of a failing call, or "ok".
  template <typename F>
  static std::string message_of(F call) {
    try {
      call();
    } catch (const UpdateFailure& e) {
      return e.what();
    }
    return "ok";
  }
  std::string check_message(const std::optional<std::string>& channel = std::nullopt) {
    return message_of([&] { updater()->check(channel); });
  }
  std::string install_message() {
    return message_of([&] { updater()->install(std::nullopt); });
  }
  // The progress events that reached the sink through the main loop.
  std::vector<Json> progress() {
    // Progress events are posted to the main loop, so pending tasks must run before they reach
    // events_.
    fp_.loop.run_pending();
    std::vector<Json> out;
    for (const auto& [name, payload] : events_.events)
      if (name == "update-progress") out.push_back(payload);
    return out;
  }
  fs::path settings_file() const { return dir_.path() / "data" / "update.json"; }
  fs::path download_dir() const { return dir_.path() / "cache" / "kitefold-updates" / "mnemix"; }

  testing::TempDir dir_;
  updateserver::SigningKey key_ = updateserver::generate_signing_key();
  UpdateServerStandin server_{{.private_key = key_.private_key, .key_id = kKeyId, .signing_label = kLabel}};
  fake::FakePlatform fp_;
  fake::FakeInstallerLauncher launcher_;
  fake::RecordingEvents events_;
  bool expect_exit_ = false;
};

// A check answers the manifest's fields with the current version and stores the accepted sequence
// under its channel in update.json. channel is written as null because none was chosen.
TEST_F(UpdateServerTest, ACheckAnswersTheResultAndRecordsTheSequence) {
  Json p = payload(4, "2.0.0");
  p["isCritical"] = true;
  p["artifacts"]["linux"] = {{"file", "m.run"}, {"sha256", std::string(64, 'a')}, {"size", 5}};
  server_.publish("release", p);
  Json r = updater()->check(std::nullopt);
  EXPECT_EQ(dump_json(r),
            R"({"currentVersion": "1.0.0", "channel": "release", "status": "available", )"
            R"("latestVersion": "2.0.0", "releaseNotes": "Notes", "isCritical": true, )"
            R"("unsupported": false, "installerAvailable": true, "manualNote": null, "sequence": 4})");
  // The settings file is written indented by two spaces.
  EXPECT_EQ(file_bytes(settings_file()),
            "{\n  \"channel\": null,\n  \"lastSequence\": {\n    \"release\": 4\n  }\n}");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/update-manifest/kitefold/mnemix?channel=release");
  // The client's own defaults only: nothing of ours.
  for (const auto& [name, value] : requests[0].headers)
    EXPECT_TRUE(name == "Host" || name == "Accept" || name == "User-Agent" || name == "Accept-Encoding" ||
                name == "Connection" || name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
                name == "LOCAL_ADDR" || name == "LOCAL_PORT")
        << name;

  // keyId null or absent: the trusted key is used.
  server_.set_key_id(Json(nullptr));
  EXPECT_EQ(check_message(), "ok");
  server_.omit_key_id(true);
  EXPECT_EQ(check_message(), "ok");
}

// Each row starts a fresh server with a good payload and breaks one thing, and no row may create
// the settings file. Some rows pin the order of checks: the key id before base64, and the
// signature before the schema.
TEST_F(UpdateServerTest, EveryManifestRuleAnswersItsMessageAndWritesNothing) {
  const std::string good = dump_json(payload(3));
  // Signs the exact payload text with the label in front. extra is spliced in before the closing
  // brace of the envelope, which adds keys outside the signed text.
  auto signed_envelope = [&](const std::string& payload_text, const std::string& extra = "") {
    Json e = Json::object();
    e["payload"] = payload_text;
    e["signature"] = base64_encode(updateserver::sign_ed25519(key_.private_key, kLabel + payload_text));
    std::string text = dump_json(e, {.ensure_ascii = false});
    // text.size() - 1 is the position of the envelope's final "}".
    if (!extra.empty()) text.insert(text.size() - 1, extra);
    return text;
  };
  auto with = [&](const char* key, Json value) {
    Json p = payload(3);
    p[key] = std::move(value);
    return p;
  };
  struct Row {
    std::string name;
    std::function<void(UpdateServerStandin&)> setup;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"not JSON", [](auto& s) { s.set_raw_manifest("not json"); },
       "The update manifest is not in the expected format"},
      {"trailing text", [&](auto& s) { s.set_raw_manifest(signed_envelope(good) + " x"); },
       "The update manifest is not in the expected format"},
      {"key twice", [&](auto& s) { s.set_raw_manifest(signed_envelope(good, R"(, "payload": "{}")")); },
       "The update manifest is not in the expected format"},
      {"no signature", [&](auto& s) { s.set_raw_manifest(R"({"payload": "{}"})"); },
       "The update manifest is not in the expected format"},
      {"other key id before base64",
       [](auto& s) {
         s.set_key_id(Json("kitefold-ed-99"));
         s.set_signature_text("%%% not base64");
       },
       "The update manifest was signed by an untrusted key \"kitefold-ed-99\""},
      {"not base64", [](auto& s) { s.set_signature_text("AAAA AAAA"); },
       "The update manifest signature is not valid base64"},
      {"url alphabet", [](auto& s) { s.set_signature_text(std::string(84, '-') + "==="); },
       "The update manifest signature is not valid base64"},
      {"63 bytes", [](auto& s) { s.set_signature_text(base64_encode(std::string(63, 'x'))); },
       "The update manifest signature is malformed"},
      {"65 bytes", [](auto& s) { s.set_signature_text(base64_encode(std::string(65, 'x'))); },
       "The update manifest signature is malformed"},
      {"payload byte changed", [](auto& s) { s.tamper_payload(true); },
       "The update manifest signature is invalid"},
      {"signed without the label", [](auto& s) { s.sign_without_label(true); },
       "The update manifest signature is invalid"},
      {"another key", [](auto& s) { s.sign_with(updateserver::generate_signing_key().private_key); },
       "The update manifest signature is invalid"},
      {"extra white space in the payload",
       [&](auto& s) {
         // The payload string carries one trailing space that the signature does not cover.
         // Signatures are therefore checked over the exact payload bytes, not over the parsed
         // JSON.
         Json e = Json::object();
         e["payload"] = good + " ";
         e["signature"] = base64_encode(updateserver::sign_ed25519(key_.private_key, kLabel + good));
         s.set_raw_manifest(dump_json(e));
       },
       "The update manifest signature is invalid"},
      {"signature checked before the schema",
       [&](auto& s) {
         s.publish("release", with("schemaVersion", 2));
         s.tamper_payload(true);
       },
       "The update manifest signature is invalid"},
      {"payload 1.0", [&](auto& s) { s.publish("release", with("sequence", 1.0)); },
       "The update manifest payload is not valid"},
      {"payload key twice",
       [&](auto& s) { s.publish("release", good.substr(0, good.size() - 1) + R"(, "app": "x"})"); },
       "The update manifest payload is not valid"},
      {"payload nested too deep",
       [&](auto& s) {
         s.publish("release", good.substr(0, good.size() - 1) + ", \"x\": " + std::string(64, '[') +
                                  std::string(64, ']') + "}");
       },
       "The update manifest payload is not valid"},
      {"payload not an object", [](auto& s) { s.publish("release", std::string("[1]")); },
       "The update manifest payload is not valid"},
      {"schema 2", [&](auto& s) { s.publish("release", with("schemaVersion", 2)); },
       "This update manifest needs a newer version of the app"},
      {"unreadable version", [&](auto& s) { s.publish("release", with("version", "1.2")); },
       "The update manifest has an unreadable version"},
      {"untrusted artifact of another platform",
       [&](auto& s) {
         // The linux entry is fine, yet the windows entry's name C:evil.exe rejects the whole
         // manifest, so every platform's artifact is checked, as the size 0 row also shows.
         Json p = payload(3);
         p["artifacts"]["linux"] = {{"file", "ok.run"}, {"sha256", std::string(64, 'a')}, {"size", 1}};
         p["artifacts"]["windows"] = {{"file", "C:evil.exe"}, {"sha256", std::string(64, 'a')}, {"size", 1}};
         s.publish("release", p);
       },
       "The update manifest lists an installer it cannot trust"},
      {"artifact size 0",
       [&](auto& s) {
         Json p = payload(3);
         p["artifacts"]["macos"] = {{"file", "m.dmg"}, {"sha256", std::string(64, 'a')}, {"size", 0}};
         s.publish("release", p);
       },
       "The update manifest lists an installer it cannot trust"},
      {"another product", [&](auto& s) { s.publish("release", with("app", "hearthkin")); },
       "The update manifest is for hearthkin, not mnemix"},
      {"another channel", [&](auto& s) { s.publish("release", with("channel", "beta")); },
       "The update manifest is for the beta channel, not release"},
      {"404", [](auto& s) { s.set_status(Route::Manifest, 404); },
       "No update has been published for this channel yet"},
      {"nothing published", [](auto& s) { s.unpublish("release"); },
       "No update has been published for this channel yet"},
      {"500", [](auto& s) { s.set_status(Route::Manifest, 500); }, "The update server answered HTTP 500"},
      {"six redirects",
       [](auto& s) {
         // Six redirects exceed the limit of five named in the message.
         s.set_redirects(Route::Manifest, RedirectPlan{6, ""});
       },
       "Could not reach the update server: more than 5 redirects"},
      {"redirect to another scheme",
       [](auto& s) {
         s.set_redirects(Route::Manifest, RedirectPlan{1, "ftp://127.0.0.1:21"});
       },
       "Could not reach the update server: a redirect from http to ftp was refused"},
      {"body over 10 MiB", [](auto& s) { s.set_oversize_manifest(true); },
       "Could not read the update manifest: the manifest is larger than 10485760 bytes"},
  };
  // A fresh server per row keeps one row's setup from leaking into the next.
  for (const auto& row : rows) {
    UpdateServerStandin server({.private_key = key_.private_key, .key_id = kKeyId, .signing_label = kLabel});
    server.publish("release", good);
    row.setup(server);
    server.start();
    auto u = updater(config(server));
    EXPECT_EQ(message_of([&] { u->check(std::nullopt); }), row.message) << row.name;
    EXPECT_FALSE(fs::exists(settings_file())) << row.name;
  }

  // Invalid UTF-8 outside the signed text is replaced, and the envelope still reads.
  server_.set_raw_manifest(signed_envelope(good, ", \"note\": \"\xff\xfe\""));
  EXPECT_EQ(check_message(), "ok");

  // A closed port.
  UpdaterConfig closed = config();
  // Nothing listens on this port, so the connection itself fails and only the prefix of the
  // message is fixed.
  closed.base_url = "http://127.0.0.1:" + std::to_string(testing::free_port());
  std::string m = message_of([&] { updater(closed)->check(std::nullopt); });
  EXPECT_EQ(m.rfind("Could not reach the update server: ", 0), 0u) << m;
  // A bad channel argument, before anything is fetched.
  server_.clear_requests();
  // Channel names are case-sensitive, and the server sees no request.
  EXPECT_EQ(check_message("Release"), "The update channel must be release or beta");
  EXPECT_EQ(server_.requests().size(), 0u);
}

// Five redirects are allowed: the manifest route is asked six times, and the last answer is used.
TEST_F(UpdateServerTest, RedirectsAreFollowedWithinTheirLimits) {
  server_.publish("release", payload(3));
  server_.set_redirects(Route::Manifest, RedirectPlan{5, ""});
  EXPECT_EQ(check_message(), "ok");
  EXPECT_EQ(server_.request_count(Route::Manifest), 6u);

  // To another loopback port of the same scheme: followed, and the content is that server's.
  UpdateServerStandin other({.private_key = key_.private_key, .key_id = kKeyId, .signing_label = kLabel});
  other.publish("release", payload(8));
  other.start();
  // After two redirects the request goes to the other server; its sequence 8 in the answer proves
  // the content came from there.
  server_.set_redirects(Route::Manifest, RedirectPlan{2, other.base_url()});
  EXPECT_EQ(updater()->check(std::nullopt)["sequence"], 8);
  EXPECT_EQ(other.requests().at(0).target, "/update-manifest/kitefold/mnemix?channel=release");
}

// HTTPS is verified against the CA file in the config: the test CA succeeds and a CA of another
// name fails to connect.
TEST_F(UpdateServerTest, HttpsWithTheTestCaAndNotWithAnUnknownOne) {
  fs::create_directories(dir_.path() / "tls1");
  fs::create_directories(dir_.path() / "tls2");
  auto trusted = updateserver::make_test_tls(dir_.path() / "tls1");
  auto unknown = updateserver::make_test_tls(dir_.path() / "tls2", "Somebody else's CA");
  UpdateServerStandin tls({.private_key = key_.private_key,
                           .key_id = kKeyId,
                           .signing_label = kLabel,
                           .cert_file = trusted.cert_file.string(),
                           .key_file = trusted.key_file.string()});
  tls.publish("release", payload(3));
  tls.start();
  UpdaterConfig c = config(tls);
  ASSERT_EQ(c.base_url.rfind("https://", 0), 0u);
  c.ca_file = trusted.ca_file.string();
  EXPECT_EQ(message_of([&] { updater(c)->check(std::nullopt); }), "ok");

  c.ca_file = unknown.ca_file.string();
  std::string m = message_of([&] { updater(c)->check(std::nullopt); });
  EXPECT_EQ(m.rfind("Could not reach the update server: ", 0), 0u) << m;

  // An HTTPS answer that redirects to plain HTTP is refused.
  c.ca_file = trusted.ca_file.string();
  // The TLS server redirects once to the plain-HTTP server; the refusal comes before any request
  // reaches it.
  tls.set_redirects(Route::Manifest, RedirectPlan{1, server_.base_url()});
  server_.publish("release", payload(3));
  EXPECT_EQ(message_of([&] { updater(c)->check(std::nullopt); }),
            "Could not reach the update server: a redirect from https to http was refused");
  EXPECT_EQ(server_.requests().size(), 0u);
}

// Cases: an equal sequence over a stored 7 passes, a lower one fails with both numbers in the
// message, and sequence 0 fails even over a stored 0. A refused manifest leaves the settings file
// byte for byte as it was.
TEST_F(UpdateServerTest, AntiRollbackFloor) {
  struct Case {
    uint64_t stored;
    uint64_t offered;
    std::string message;
  };
  const Case cases[] = {
      {7, 7, "ok"},
      {7, 8, "ok"},
      {7, 6, "The update manifest (sequence 6) is not newer than the one already accepted (7)"},
      {0, 0, "The update manifest (sequence 0) is not newer than the one already accepted (0)"},
      {0, 1, "ok"},
  };
  for (const auto& c : cases) {
    const std::string stored =
        R"({"channel": "release", "lastSequence": {"release": )" + std::to_string(c.stored) + "}}";
    write(settings_file(), stored);
    server_.publish("release", payload(c.offered));
    EXPECT_EQ(check_message(), c.message) << c.stored << " " << c.offered;
    if (c.message != "ok") EXPECT_EQ(file_bytes(settings_file()), stored);
  }
  // The floor belongs to its channel.
  write(settings_file(), R"({"lastSequence": {"beta": 50}})");
  server_.publish("release", payload(1));
  EXPECT_EQ(check_message(), "ok");

  // 9 over 7 rewrites the file with what was read and the new entry; the same manifest again writes nothing.
  write(settings_file(), R"({"channel": "beta", "lastSequence": {"release": 7, "beta": 2}})");
  server_.publish("release", payload(9));
  EXPECT_EQ(check_message("release"), "ok");
  EXPECT_EQ(
      file_bytes(settings_file()),
      "{\n  \"channel\": \"beta\",\n  \"lastSequence\": {\n    \"beta\": 2,\n    \"release\": 9\n  }\n}");
  const std::string compact = R"({"channel":"beta","lastSequence":{"release":9,"beta":2}})";
  write(settings_file(), compact);
  EXPECT_EQ(check_message("release"), "ok");
  EXPECT_EQ(file_bytes(settings_file()), compact);
}

// A 10,000,000-byte installer whose name has spaces and é is downloaded into the cache, and the
// .part file is gone afterwards. The launcher gets the installer and the program path, and both
// download folders are made with mode 0700.
TEST_F(UpdateServerTest, InstallDownloadsVerifiesAndStartsTheInstaller) {
  const std::string bytes = pattern_bytes(10 * 1000 * 1000);
  publish_installer(bytes, "a b é.run");
  write(settings_file(), R"({"lastSequence": {"release": 2}})");
  const std::string before = file_bytes(settings_file());
  Json answer = updater()->install(std::nullopt);
  expect_exit_ = true;
  EXPECT_EQ(dump_json(answer),
            R"({"kind": "restarting", "message": "Installing the update. The app will close and )"
            R"(open again.", "path": null})");
  const fs::path installer = download_dir() / "a b é.run";
  EXPECT_EQ(file_bytes(installer), bytes);
  EXPECT_FALSE(fs::exists(download_dir() / "a b é.part"));
  ASSERT_EQ(launcher_.started.size(), 1u);
  EXPECT_EQ(launcher_.started[0].first, installer);
  EXPECT_EQ(launcher_.started[0].second, fs::path("/opt/mnemix/mnemix"));
  EXPECT_EQ(file_bytes(settings_file()), before);  // an install records no sequence
  struct stat st {};
  ASSERT_EQ(::stat(download_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(download_dir().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The file name is percent-encoded from its UTF-8 bytes in the download request.
  EXPECT_EQ(requests[1].target, "/download/kitefold/mnemix/a%20b%20%C3%A9.run");

  // Events at least 256 KiB apart, the last one complete.
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  uint64_t last = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e["total"], bytes.size());
    uint64_t d = e["downloaded"];
    // Each gap is at least 262144 bytes except before the final event. For 10,000,000 bytes the
    // bound is 10,000,000 / 262144 = 38, plus 1, so 39 events at most.
    if (&e != &events.back()) EXPECT_GE(d - last, 262144u);
    last = d;
  }
  EXPECT_EQ(events.back()["downloaded"], bytes.size());
  EXPECT_LE(events.size(), bytes.size() / 262144 + 1);
  EXPECT_TRUE(eventually([&] { return fp_.loop.exits() == 1; }));
}

// 100,000 bytes are under one 262144-byte step, so only the final, complete event is sent.
TEST_F(UpdateServerTest, ProgressOfSmallAndUnsizedDownloads) {
  const std::string bytes = pattern_bytes(100 * 1000);
  publish_installer(bytes);
  Json answer = updater()->install(std::nullopt);
  expect_exit_ = true;
  EXPECT_EQ(answer["kind"], "restarting");
  auto events = progress();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(dump_json(events[0]), R"({"downloaded": 100000, "total": 100000})");
  ASSERT_TRUE(eventually([&] { return fp_.loop.exits() == 1; }));

  // Without Content-Length: total 0 throughout, and the last bytes may come without an event.
  events_.events.clear();
  const std::string big = pattern_bytes(1000 * 1000, 7);
  publish_installer(big);
  server_.set_download_fault(DownloadFault{.no_content_length = true});
  auto second = updater();
  EXPECT_EQ(second->install(std::nullopt)["kind"], "restarting");
  events = progress();
  // For 1,000,000 bytes without a length, three full steps make 786,432 bytes and three events;
  // the remaining 213,568 bytes arrive without one.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e["total"], 0);
  EXPECT_EQ(file_bytes(download_dir() / kInstaller), big);
  EXPECT_TRUE(eventually([&] { return fp_.loop.exits() == 2; }));
  // Both exits were checked just above, and TearDown would expect exactly one.
  expect_exit_ = false;
}

// Each row resets the cache and the server, then breaks the download one way. A failed download
// never leaves the installer or starts it, and only an interrupted transfer leaves the .part file.
TEST_F(UpdateServerTest, DownloadFaults) {
  const std::string bytes = pattern_bytes(300 * 1000, 3);
  const std::string n = std::to_string(bytes.size());
  UpdateServerStandin other({.private_key = key_.private_key, .key_id = kKeyId, .signing_label = kLabel});
  other.add_file(kInstaller, pattern_bytes(bytes.size(), 4));
  other.start();
  struct Row {
    std::string name;
    std::function<void()> setup;
    std::string message;  // a message ending in "*" is a prefix
    bool part_left;
  };
  const std::vector<Row> rows = {
      {"cut short", [&] { server_.set_download_fault(DownloadFault{.cut_short = 1000}); },
       "The download was interrupted: *", true},
      {"one byte short", [&] { server_.set_download_fault(DownloadFault{.content = bytes.substr(1)}); },
       "The downloaded installer is " + std::to_string(bytes.size() - 1) +
           " bytes; the signed manifest says " + n,
       false},
      {"one byte long", [&] { server_.set_download_fault(DownloadFault{.extra = "x"}); },
       "The downloaded installer is " + std::to_string(bytes.size() + 1) +
           " bytes; the signed manifest says " + n,
       false},
      {"without end", [&] { server_.set_download_fault(DownloadFault{.endless = true}); },
       "The downloaded installer is *", false},
      {"other bytes",
       [&] { server_.set_download_fault(DownloadFault{.content = pattern_bytes(bytes.size(), 9)}); },
       "The downloaded installer does not match its signed checksum; it was not run", false},
      {"redirect to a server with other bytes",
       [&] {
         server_.set_redirects(Route::Download, RedirectPlan{1, other.base_url()});
       },
       "The downloaded installer does not match its signed checksum; it was not run", false},
      {"404", [&] { server_.set_status(Route::Download, 404); }, "The download server answered HTTP 404",
       false},
      {"six redirects",
       [&] {
         server_.set_redirects(Route::Download, RedirectPlan{6, ""});
       },
       "Could not download the update: more than 5 redirects", false},
      {"redirect to another scheme",
       [&] {
         server_.set_redirects(Route::Download, RedirectPlan{1, "https://127.0.0.1:1"});
       },
       "Could not download the update: a redirect from http to https was refused", false},
  };
  // Clears the download folder and every fault, sets status 0 (meaning no override here) and
  // republishes the installer.
  auto reset = [&] {
    fs::remove_all(download_dir());
    server_.set_download_fault({});
    server_.set_redirects(Route::Download, {});
    server_.set_status(Route::Download, 0);
    publish_installer(bytes);
  };
  for (const auto& row : rows) {
    reset();
    row.setup();
    std::string m = install_message();
    if (row.message.back() == '*')
      EXPECT_EQ(m.rfind(row.message.substr(0, row.message.size() - 1), 0), 0u) << row.name << ": " << m;
    else
      EXPECT_EQ(m, row.message) << row.name;
    EXPECT_FALSE(fs::exists(download_dir() / kInstaller)) << row.name;
    EXPECT_EQ(fs::exists(download_dir() / "mnemix-2.0.0.part"), row.part_left) << row.name;
    EXPECT_TRUE(launcher_.started.empty()) << row.name;
  }
  // No row got far enough to ask the loop for an exit.
  EXPECT_EQ(fp_.loop.exits(), 0);

  // A stopped endless body names what it received, more than the signed size.
  reset();
  server_.set_download_fault(DownloadFault{.endless = true});
  std::string m = install_message();
  // The number right after the fixed prefix is the byte count received. It is above the signed
  // size but at most 64 KiB over, so reading stops soon after the limit is passed.
  uint64_t received = std::stoull(m.substr(std::string("The downloaded installer is ").size()));
  EXPECT_GT(received, bytes.size());
  EXPECT_LE(received, bytes.size() + 64 * 1024);
}

// A version that is not newer, or a manifest with no installer for linux, refuses before any
// download and writes no settings.
TEST_F(UpdateServerTest, InstallRefusalsBeforeAndAfterTheDownload) {
  const std::string bytes = pattern_bytes(5000);
  // Nothing newer, or nothing for this platform: no download request.
  Json p = publish_installer(bytes);
  p["version"] = "1.0.0";
  server_.publish("release", p);
  EXPECT_EQ(install_message(), "This install is already up to date for the selected channel");
  p["version"] = "0.9.0";
  server_.publish("release", p);
  EXPECT_EQ(install_message(), "This install is already up to date for the selected channel");
  p["version"] = "2.0.0";
  p["artifacts"].erase("linux");
  p["artifacts"]["windows"] = {{"file", "m.exe"}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
  server_.publish("release", p);
  EXPECT_EQ(install_message(),
            "No installer is published for this platform (linux) yet; download it from the website.");
  EXPECT_EQ(server_.request_count(Route::Download), 0u);
  EXPECT_FALSE(fs::exists(settings_file()));

  // An install checks the manifest as a check does: an older sequence or a bad signature downloads nothing,
  // and the stored sequences stay as they are.
  const std::string stored = R"({"lastSequence": {"release": 5}})";
  write(settings_file(), stored);
  publish_installer(bytes);
  EXPECT_EQ(install_message(),
            "The update manifest (sequence 3) is not newer than the one already accepted (5)");
  write(settings_file(), R"({"lastSequence": {"release": 3}})");
  server_.tamper_payload(true);
  EXPECT_EQ(install_message(), "The update manifest signature is invalid");
  server_.tamper_payload(false);
  EXPECT_EQ(server_.request_count(Route::Download), 0u);
  EXPECT_EQ(file_bytes(settings_file()), R"({"lastSequence": {"release": 3}})");
  fs::remove(settings_file());

  // Upper-case sha256 is accepted; a failure after verification keeps the verified installer.
  p = publish_installer(bytes);
  std::string upper = sha256_hex(bytes);
  // Upper-case hex of the same digest is accepted as the checksum.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  p["artifacts"]["linux"]["sha256"] = upper;
  server_.publish("release", p);
  fp_.self.exe.reset();
  // After verification, a missing program path fails but the verified installer stays in the
  // cache. A launcher failure does the same, and neither asks for an exit.
  EXPECT_EQ(install_message(), "Could not find this app's program: /proc/self/exe cannot be read");
  EXPECT_EQ(file_bytes(download_dir() / kInstaller), bytes);
  fp_.self.exe = "/opt/mnemix/mnemix";
  launcher_.fail = "Permission denied";
  EXPECT_EQ(install_message(), "Could not start the installer: Permission denied");
  EXPECT_EQ(file_bytes(download_dir() / kInstaller), bytes);
  EXPECT_EQ(fp_.loop.exits(), 0);

  // A cache folder that cannot be made.
  launcher_.fail.reset();
  fs::remove_all(dir_.path() / "cache");
  // A regular file at the cache path makes the download folder impossible to create.
  write(dir_.path() / "cache", "a file in the way");
  std::string m = install_message();
  EXPECT_EQ(m.rfind("Could not prepare the download folder: ", 0), 0u) << m;
}

// hold_downloads keeps the first download open, so a second install on the same updater is refused
// while it is in flight. After success the updater keeps refusing.
TEST_F(UpdateServerTest, OneInstallAtATime) {
  const std::string bytes = pattern_bytes(50000);
  publish_installer(bytes);
  server_.hold_downloads(true);
  auto u = updater();
  std::string first;
  std::thread t([&] { first = message_of([&] { u->install(std::nullopt); }); });
  ASSERT_TRUE(eventually([&] { return server_.request_count(Route::Download) == 1; }));
  EXPECT_EQ(message_of([&] { u->install(std::nullopt); }), "An update is already being installed");
  server_.hold_downloads(false);
  t.join();
  EXPECT_EQ(first, "ok");
  expect_exit_ = true;
  EXPECT_EQ(launcher_.started.size(), 1u);
  EXPECT_EQ(server_.request_count(Route::Download), 1u);
  // The program is on its way out: a later install does not touch the started installer either.
  EXPECT_EQ(message_of([&] { u->install(std::nullopt); }), "An update is already being installed");

  // After a failed install the next one may run.
  auto v = updater();
  server_.set_status(Route::Download, 500);
  EXPECT_EQ(message_of([&] { v->install(std::nullopt); }), "The download server answered HTTP 500");
  server_.set_status(Route::Download, 0);
  EXPECT_EQ(message_of([&] { v->install(std::nullopt); }), "ok");
  EXPECT_TRUE(eventually([&] { return fp_.loop.exits() == 2; }));
  expect_exit_ = false;
}

TEST_F(UpdateServerTest, CommandsThroughTheRouter) {
  CommandRouter router(fp_.loop, 2);
  register_update_commands(router, updater());
  // Results come back through the main loop, so call pumps the fake loop, waiting up to 5 s for
  // each task, until the callback has stored a result.
  auto call = [&](const std::string& name, Json args) {
    std::optional<CommandResult> result;
    router.invoke(name, std::move(args), "main", [&](CommandResult r) { result = std::move(r); });
    while (!result) {
      fp_.loop.wait_for_task(5s);
      fp_.loop.run_pending();
    }
    return *result;
  };
  EXPECT_EQ(call("update_get_channel", Json::object()).value, "release");
  // "Beta" is refused. A valid channel rewrites the file indented with sorted keys and keeps the
  // stored sequences.
  CommandResult capital = call("update_set_channel", {{"channel", "Beta"}});
  EXPECT_EQ(capital.error, "The update channel must be release or beta");
  write(settings_file(), R"({"channel": "release", "lastSequence": {"beta": 4, "release": 2}})");
  EXPECT_EQ(call("update_set_channel", {{"channel", "beta"}}).value, "beta");
  EXPECT_EQ(
      file_bytes(settings_file()),
      "{\n  \"channel\": \"beta\",\n  \"lastSequence\": {\n    \"beta\": 4,\n    \"release\": 2\n  }\n}");
  EXPECT_EQ(call("update_get_channel", Json::object()).value, "beta");

  server_.publish("beta", payload(5, "2.0.0-beta.1", "beta"));
  // A null channel means the stored one, beta here, so the beta manifest at sequence 5 is checked.
  CommandResult checked = call("update_check", {{"channel", nullptr}});
  ASSERT_TRUE(checked.ok) << checked.error;
  EXPECT_EQ(checked.value["channel"], "beta");
  EXPECT_EQ(checked.value["sequence"], 5);
  EXPECT_EQ(call("update_check", {{"channel", "nightly"}}).error,
            "The update channel must be release or beta");

  // An error that escapes the work of an install.
  const std::string bytes = pattern_bytes(1000);
  Json p = payload(6, "2.0.0", "beta");
  p["artifacts"]["linux"] = {{"file", kInstaller}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
  server_.publish("beta", p);
  server_.add_file(kInstaller, bytes);
  // The launcher's thrown text reaches the caller behind "The update did not finish: ".
  launcher_.throw_error = "launcher exploded";
  EXPECT_EQ(call("update_install", Json::object()).error, "The update did not finish: launcher exploded");

  // No app data folder.
  fp_.folders.app_data.reset();
  // Only the message prefix is fixed; the reason after it comes from the platform.
  EXPECT_EQ(call("update_get_channel", Json::object()).error.rfind("Could not find the app data folder: ", 0),
            0u);
  EXPECT_EQ(call("update_check", Json::object()).error.rfind("Could not find the app data folder: ", 0), 0u);
}

}  // namespace
}  // namespace mnemix::desktop
