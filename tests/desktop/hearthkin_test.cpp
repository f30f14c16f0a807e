// The Hearthkin bridge: discovery verdicts against the engine stand-in, signing with a steered keyring entry,
// the owner-only file keyring, the Secret Service (when one answers on the session bus), and the stand-in
// accepting the desktop's signatures.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libsecret/secret.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "desktop/core/hearthkin.hpp"
#include "desktop/platform/fake/fake_peers.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/suite/host_secret_store.hpp"
#include "support/temp_dir.hpp"
#include "tools/hearthkin/standin.hpp"

namespace mnemix::desktop {
namespace {

using namespace std::chrono_literals;
using hearthkin_standin::HealthAnswer;
using hearthkin_standin::HearthkinStandin;

// Forty-three characters, all from the base64url alphabet with no padding; the refusal cases below
// derive bad challenges from it by cutting, adding or replacing one character, while the signing
// tests show this exact shape is accepted.
const std::string kChallenge = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Q";
const std::string kNotResponding = "Hearthkin engine is not responding on localhost:";
const std::string kNotHealthy = "Hearthkin engine health check did not report healthy";
const std::string kMismatch = "Hearthkin protocol mismatch (expected 1)";

// Builds the verdict discover_engine must return; the compact dumps are compared as strings and
// the port test's literal lists the keys in this same order, so the insertion order is part of
// what is checked, and host_url is derived from the port even when nothing answers.
Json expected(bool available, bool compatible, Json version, Json protocol, Json reason, int port) {
  Json j = Json::object();
  j["available"] = available;
  j["compatible"] = compatible;
  j["version"] = std::move(version);
  j["protocol"] = std::move(protocol);
  j["reason"] = std::move(reason);
  j["host_url"] = "ws://127.0.0.1:" + std::to_string(port) + "/assistant/v1/host";
  j["foreign_engine"] = false;
  return j;
}

TEST(HearthkinDiscovery, VerdictsOfTheHealthAnswer) {
  fake::FakeSecretStore secrets;
  HearthkinStandin engine(secrets);
  // start(0) lets the system pick a free port and returns it; every expected verdict embeds it
  // both in host_url and in the not-responding reason.
  int port = engine.start(0);
  // raw fixes the HTTP status and body verbatim, for answers that are not a 200 or not a JSON
  // object; fields sets only healthy, version and protocol.
  auto raw = [](int status, std::string body) {
    HealthAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  };
  auto fields = [](Json healthy, Json version, Json protocol) {
    HealthAnswer a;
    a.healthy = std::move(healthy);
    a.version = std::move(version);
    a.protocol = std::move(protocol);
    return a;
  };
  // The reason for every answer that counts as no answer at all: a status other than 200, or a 200
  // whose body does not parse, as the 503, 400, "ok" and empty cases show; version and protocol
  // are then null even when the body carries them.
  const std::string silent = kNotResponding + std::to_string(port);
  // Read together, the cases fix the rules: available needs healthy to be the JSON boolean true
  // (the text "true" and 1 fail); compatible also needs protocol 1; 2 is kept but mismatched,
  // while -1, 1.0 and "1" are reported null; a version that is not a string, such as 7, becomes
  // null; a parsed array or string is answering but not healthy.
  const struct {
    const char* label;
    HealthAnswer answer;
    Json want;
  } cases[] = {
      {"healthy, protocol 1", fields(true, "1.4.2", 1), expected(true, true, "1.4.2", 1, nullptr, port)},
      {"protocol 2", fields(true, "1.4.2", 2), expected(true, false, "1.4.2", 2, kMismatch, port)},
      {"protocol 1.0", raw(200, R"({"healthy": true, "version": "1", "protocol": 1.0})"),
       expected(true, false, "1", nullptr, kMismatch, port)},
      {"protocol -1", fields(true, "1", -1), expected(true, false, "1", nullptr, kMismatch, port)},
      {"protocol as text", fields(true, "1", "1"), expected(true, false, "1", nullptr, kMismatch, port)},
      {"no protocol", fields(true, nullptr, nullptr),
       expected(true, false, nullptr, nullptr, kMismatch, port)},
      {"healthy as text", fields("true", "1.4.2", 1), expected(false, false, "1.4.2", 1, kNotHealthy, port)},
      {"healthy false", fields(false, 7, 1), expected(false, false, nullptr, 1, kNotHealthy, port)},
      {"healthy 1", fields(1, "v", 1), expected(false, false, "v", 1, kNotHealthy, port)},
      {"no healthy", fields(nullptr, "v", 1), expected(false, false, "v", 1, kNotHealthy, port)},
      {"array", raw(200, "[true]"), expected(false, false, nullptr, nullptr, kNotHealthy, port)},
      {"text", raw(200, "\"healthy\""), expected(false, false, nullptr, nullptr, kNotHealthy, port)},
      {"503 with JSON", raw(503, R"({"healthy": true, "version": "1", "protocol": 1})"),
       expected(false, false, nullptr, nullptr, silent, port)},
      {"400", raw(400, R"({"healthy": true, "protocol": 1})"),
       expected(false, false, nullptr, nullptr, silent, port)},
      {"not JSON", raw(200, "ok"), expected(false, false, nullptr, nullptr, silent, port)},
      {"empty", raw(200, ""), expected(false, false, nullptr, nullptr, silent, port)},
  };
  // set_health only changes what the one running engine answers, so all cases run in order against
  // the same listener and port; the label names a failing case in the output.
  for (const auto& c : cases) {
    engine.set_health(c.answer);
    Json got = discover_engine("127.0.0.1", port);
    EXPECT_EQ(dump_json_compact(got), dump_json_compact(c.want)) << c.label;
  }
}

TEST(HearthkinDiscovery, NoListenerAndSilentListenersAreNotResponding) {
  // Nothing listens on this port, so the first verdict comes from a refused connection.
  int port = testing::free_port();
  EXPECT_EQ(discover_engine("127.0.0.1", port),
            expected(false, false, nullptr, nullptr, kNotResponding + std::to_string(port), port));

  // A listener whose backlog takes the connection but that never reads or answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A zeroed address leaves sin_port at 0, so bind picks a free loopback port, which getsockname
  // then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes the handshake into the backlog without any accept, so discover_engine
  // connects but never gets an answer; it must give up and report exactly as for a port with no
  // listener.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int mute = ntohs(addr.sin_port);
  EXPECT_EQ(discover_engine("127.0.0.1", mute),
            expected(false, false, nullptr, nullptr, kNotResponding + std::to_string(mute), mute));
  ::close(fd);

  // The stand-in reads the request and holds it.
  fake::FakeSecretStore secrets;
  HearthkinStandin engine(secrets);
  int held = engine.start(0);
  // With silent set the engine reads the request and never replies; the 300 ms limit bounds how
  // long this case waits, and the reason is the same not-responding text.
  HealthAnswer quiet;
  quiet.silent = true;
  engine.set_health(quiet);
  EXPECT_EQ(discover_engine("127.0.0.1", held, 300ms)["reason"], kNotResponding + std::to_string(held));
}

TEST(HearthkinSigning, RefusalsBeforeTheKeyringIsTouched) {
  // The window must be "main", the empty name included in the refusal; a challenge must be 43
  // base64url characters, so 42, 44 and 0 fail on length and +, /, = or a space fail on alphabet.
  const struct {
    std::string window;
    std::string challenge;
    std::string error;
  } cases[] = {
      {"assistant-popout", kChallenge, "Assistant host signing is available only to the main window"},
      {"", kChallenge, "Assistant host signing is available only to the main window"},
      {"main", kChallenge.substr(0, 42), "invalid Assistant engine challenge"},
      {"main", kChallenge + "A", "invalid Assistant engine challenge"},
      {"main", "", "invalid Assistant engine challenge"},
      {"main", kChallenge.substr(0, 42) + "+", "invalid Assistant engine challenge"},
      {"main", kChallenge.substr(0, 42) + "/", "invalid Assistant engine challenge"},
      {"main", kChallenge.substr(0, 42) + "=", "invalid Assistant engine challenge"},
      {"main", kChallenge.substr(0, 42) + " ", "invalid Assistant engine challenge"},
      {"main", kChallenge.substr(0, 41) + "\xC3\xA9", "invalid Assistant engine challenge"},  // 43 bytes
  };
  // Fresh fakes per case, so touches() counts only this call; zero proves both checks run before
  // the keyring is opened or read.
  for (const auto& c : cases) {
    fake::FakeSecretStore secrets;
    fake::FakeRandom random;
    CommandResult got = sign_host_challenge(c.window, c.challenge, secrets, random);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, c.error) << c.window << " " << c.challenge;
    EXPECT_EQ(secrets.touches(), 0) << c.challenge;
  }
}

TEST(HearthkinSigning, KeyringOutcomes) {
  // The hex text of the first 32 bytes that a fresh FakeRandom yields, which is what a first
  // signing stores as the secret.
  const std::string first_secret = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";
  // arrange adjusts the fakes before the call; answer is the hex signature when ok and the error
  // message otherwise; stored_after is what the store holds afterwards, nullopt meaning nothing
  // was stored.
  struct Case {
    const char* label;
    std::function<void(fake::FakeSecretStore&, fake::FakeRandom&)> arrange;
    std::string answer;  // the signature, or the message
    bool ok;
    std::optional<std::string> stored_after;
  };
  // A stored secret is used byte for byte, surrounding white space included; a secret that is
  // empty or only white space is refused and left in place; 100 characters exceed the 64-byte
  // SHA-256 block, so HMAC hashes that key, while the stored text stays unchanged.
  const std::vector<Case> cases = {
      {"first use creates the secret", [](auto&, auto&) {},
       "bfd6723b9a87fa404032215c6e3ff8510722cb261be5795dc76d2df519d4f70e", true, first_secret},
      {"a secret is used as stored, white space included", [](auto& s, auto&) { s.secret = " abc "; },
       "befa622354233e099987849aee06e42c8dd221e7a81d565fefe31ea6ffef78a1", true, " abc "},
      {"a long secret is hashed first", [](auto& s, auto&) { s.secret = std::string(100, 'x'); },
       "1ea1a43b3311a54ecef4162bb5c8a95e8ddf7c26a041871ea0973295b5a8a009", true, std::string(100, 'x')},
      {"blank secret", [](auto& s, auto&) { s.secret = " \t\n"; },
       "the stored Hearthkin host secret is empty", false, " \t\n"},
      {"empty secret", [](auto& s, auto&) { s.secret = ""; }, "the stored Hearthkin host secret is empty",
       false, ""},
      {"keyring unusable", [](auto& s, auto&) { s.open_error = "no session bus"; },
       "could not access the OS keyring: no session bus", false, std::nullopt},
      {"read fails", [](auto& s, auto&) { s.read_error = "the collection is locked"; },
       "could not read the Hearthkin host secret: the collection is locked", false, std::nullopt},
      {"random source fails", [](auto&, auto& r) { r.fail = true; },
       "could not generate a host secret: the random source failed", false, std::nullopt},
      {"store fails", [](auto& s, auto&) { s.store_error = "permission denied"; },
       "could not store the Hearthkin host secret in the OS keyring: permission denied", false, std::nullopt},
  };
  for (const auto& c : cases) {
    fake::FakeSecretStore secrets;
    fake::FakeRandom random;
    c.arrange(secrets, random);
    CommandResult got = sign_host_challenge("main", kChallenge, secrets, random);
    EXPECT_EQ(got.ok, c.ok) << c.label << ": " << got.error;
    // One comparison covers both outcomes: the signature string on success, the message on
    // failure.
    EXPECT_EQ(got.ok ? got.value.get<std::string>() : got.error, c.answer) << c.label;
    EXPECT_EQ(secrets.secret, c.stored_after) << c.label;
    // Nothing about a secret ever reaches a message.
    if (!got.ok && secrets.secret && !secrets.secret->empty()) {
      EXPECT_EQ(got.error.find(*secrets.secret), std::string::npos);
    }
  }
}

TEST(HearthkinSigning, SecondSigningReusesTheSecretAndAFailedStoreTriesAgain) {
  fake::FakeSecretStore secrets;
  fake::FakeRandom random;
  CommandResult once = sign_host_challenge("main", kChallenge, secrets, random);
  CommandResult twice = sign_host_challenge("main", kChallenge, secrets, random);
  ASSERT_TRUE(once.ok && twice.ok);
  // Same secret and same challenge give the same signature, and stores staying at 1 shows the
  // second call read the secret back instead of creating another.
  EXPECT_EQ(once.value, twice.value);
  EXPECT_EQ(secrets.stores, 1);

  fake::FakeSecretStore flaky;
  fake::FakeRandom fresh;
  flaky.store_error = "the collection is locked";
  // This call draws 32 random bytes and fails to store them, so nothing is kept.
  EXPECT_FALSE(sign_host_challenge("main", kChallenge, flaky, fresh).ok);
  flaky.store_error.reset();
  // The retry does not reuse the unstored secret: it draws the next 32 bytes, stores them and
  // signs with them.
  CommandResult retried = sign_host_challenge("main", kChallenge, flaky, fresh);
  ASSERT_TRUE(retried.ok);
  // A new secret from the next 32 random bytes.
  EXPECT_EQ(flaky.secret, "2026138e82abc096308cc24c510fc527f967f0b09eb679d8445ca745535eb6b3");
  EXPECT_EQ(retried.value, "2ba18f3183bd62d4a8e6251e8f86c738548fc3262758be7513ca361d0639d7aa");
}

TEST(HearthkinCommands, BothNamesOfEachPairAndNoRestartCommand) {
  fake::ManualLoop loop;
  CommandRouter router(loop, 1);
  fake::FakeSecretStore secrets;
  fake::FakeRandom random;
  register_hearthkin_commands(router, secrets, random);
  // got.value() throws if the handler did not answer inside invoke, which would fail the test.
  auto call = [&](const std::string& name, Json args, const std::string& window) {
    std::optional<CommandResult> got;
    router.invoke(name, std::move(args), window, [&](CommandResult r) { got = std::move(r); });
    return got.value();  // main-thread commands answer at once
  };
  Json args = {{"challenge", kChallenge}};
  CommandResult a = call("sign_assistant_host_challenge", args, "main");
  CommandResult h = call("sign_hearthkin_host_challenge", args, "main");
  ASSERT_TRUE(a.ok && h.ok);
  EXPECT_EQ(a.value, h.value);
  // The hearthkin name applies the same main-window rule as the assistant name.
  EXPECT_EQ(call("sign_hearthkin_host_challenge", args, "second").error,
            "Assistant host signing is available only to the main window");
  // The missing-argument message names the command exactly as it was called.
  EXPECT_EQ(call("sign_assistant_host_challenge", Json::object(), "main").error,
            "command sign_assistant_host_challenge: missing required argument challenge");
  // No restart command is registered under this name, so the router gives its generic
  // unknown-command message.
  EXPECT_EQ(call("restart_assistant_engine", Json::object(), "main").error,
            unknown_command_message("restart_assistant_engine"));
}

// Members are built in declaration order and store's initializer calls dir(), which reads t, so t
// must stay declared before store; the file name is the target under which the secret is kept.
class FileKeyringTest : public ::testing::Test {
 protected:
  fs::path dir() const { return t.file("suite") / "keyring"; }
  fs::path file() const { return dir() / "hearthkin-host-secret@com.quorvane.suite"; }
  CommandResult sign() { return sign_host_challenge("main", kChallenge, store, random); }

  testing::TempDir t;
  OwnerOnlyFiles files{::getpid()};
  FileKeyringStore store{dir(), files};
  SystemRandom random;
};

// The first signing creates the keyring folder as 0700 and the secret file as 0600, holding 64
// lowercase hex characters, and signs with hmac_sha256_hex over that file content; a second
// signing returns the same value and leaves the file as it was.
TEST_F(FileKeyringTest, CreatesAnOwnerOnlySecretOnceAndSignsWithIt) {
  CommandResult first = sign();
  ASSERT_TRUE(first.ok) << first.error;
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string secret = read_file(file());
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.value, hmac_sha256_hex(secret, kChallenge));
  EXPECT_EQ(sign().value, first.value);
  EXPECT_EQ(read_file(file()), secret);
}

// Each fault is undone before the next, so every refusal below comes from one fault alone.
TEST_F(FileKeyringTest, RefusesEntriesOthersCouldHaveTouched) {
  ASSERT_TRUE(sign().ok);
  const std::string prefix = "could not read the Hearthkin host secret: " + file().string();

  ::chmod(file().c_str(), 0640);
  EXPECT_EQ(sign().error, prefix + " is readable or writable by group or others");
  ::chmod(file().c_str(), 0602);
  EXPECT_EQ(sign().error, prefix + " is readable or writable by group or others");
  ::chmod(file().c_str(), 0600);

  // The good secret moves to "real" and the link points at it, so the refusal comes from the link
  // itself, not from a bad target.
  fs::rename(file(), dir() / "real");
  fs::create_symlink(dir() / "real", file());
  EXPECT_EQ(sign().error, prefix + " is a link");
  fs::remove(file());
  // A directory at the entry's path is refused as not a regular file.
  fs::create_directory(file());
  EXPECT_EQ(sign().error, prefix + " is not a regular file");
  fs::remove(file());

  ::chmod(dir().c_str(), 0750);
  EXPECT_EQ(sign().error,
            "could not access the OS keyring: " + dir().string() + " is open to group or others");
}

TEST(SystemSecretStore, WithoutASessionBusTheFileKeyringIsUsed) {
  // The variables of this process only; GLib has not connected to a bus yet in this test process.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  // With the bus address pointing nowhere and no runtime folder, no Secret Service can answer,
  // which steers SystemHostSecretStore to the file keyring under the suite folder.
  EXPECT_FALSE(secret_service_answers());
  testing::TempDir t;
  fake::FakeFolders folders;
  folders.suite = t.file("kitefold");
  OwnerOnlyFiles files{::getpid()};
  SystemHostSecretStore store(folders, files);
  SystemRandom random;
  CommandResult got = sign_host_challenge("main", kChallenge, store, random);
  ASSERT_TRUE(got.ok) << got.error;
  // The signature matches the secret file in the suite folder's keyring subfolder, named by
  // kHostSecretTarget.
  EXPECT_EQ(got.value,
            hmac_sha256_hex(read_file(t.file("kitefold") / "keyring" / kHostSecretTarget), kChallenge));

  fake::FakeFolders nowhere;
  // Default FakeFolders give no suite folder, so with no Secret Service either there is no keyring
  // to choose.
  SystemHostSecretStore lost(nowhere, files);
  EXPECT_EQ(
      sign_host_challenge("main", kChallenge, lost, random).error,
      "could not access the OS keyring: no Secret Service answers and the suite folder cannot be determined");
}

TEST(SystemSecretStore, TheKeyringIsChosenOnceAndNamedOnce) {
  // Whether a Secret Service answers changes between the calls; the process keeps its first choice.
  testing::TempDir t;
  fake::FakeFolders folders;
  folders.suite = t.file("kitefold");
  OwnerOnlyFiles files{::getpid()};
  SystemRandom random;
  int probes = 0;
  std::vector<std::string> lines;
  bool answers = false;
  // The third argument collects the log lines and the fourth is the probe that decides whether a
  // Secret Service answers, counted here in probes.
  SystemHostSecretStore store(
      folders, files, [&](const std::string& line) { lines.push_back(line); },
      [&] {
        ++probes;
        return answers;
      });
  CommandResult first = sign_host_challenge("main", kChallenge, store, random);
  ASSERT_TRUE(first.ok) << first.error;
  answers = true;  // a Secret Service comes up
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sign_host_challenge("main", kChallenge, store, random).value, first.value);
  // One probe across four signings: the file keyring chosen first is kept after a Secret Service
  // comes up, and the choice is logged once.
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"host secret keyring: the file keyring in " +
                                            (t.file("kitefold") / "keyring").string() +
                                            " (no Secret Service answers on the session bus)"});

  // The other way round: a Secret Service that answered first stays the keyring after it is gone, so this
  // process never falls back to a file holding another secret.
  lines.clear();
  probes = 0;
  answers = true;
  // No bus at all behind the Secret Service that "answered": a locked keyring that a real bus starts on
  // demand would wait for a prompt.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  fake::FakeFolders other;
  other.suite = t.file("other");
  SystemHostSecretStore chose_service(
      other, files, [&](const std::string& line) { lines.push_back(line); },
      [&] {
        ++probes;
        // std::exchange returns true for the first probe and then sets answers to false, so any
        // second probe would see no service; probes staying at 1 shows none happens.
        return std::exchange(answers, false);
      });
  for (int i = 0; i < 2; ++i) {
    CommandResult got = sign_host_challenge("main", kChallenge, chose_service, random);
    EXPECT_FALSE(got.ok);
    // Both calls fail on the unreachable bus, yet the store neither probes again nor falls back to
    // a file.
    EXPECT_EQ(got.error.rfind("could not access the OS keyring: ", 0), 0u) << got.error;
  }
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"host secret keyring: the Secret Service on the session bus"});
  // The other suite folder is never created, which shows no file keyring was opened there.
  EXPECT_FALSE(fs::exists(t.file("other")));
}

TEST(SecretServiceStore, KeepsTheSecretInTheSessionKeyring) {
  // Only the unlocked keyring that scripts/test starts: one the bus would start on its own is locked, and
  // storing into it waits for a prompt that nobody answers.
  if (testing::service_env("MNEMIX_TEST_SECRET_SERVICE").empty() || !secret_service_answers())
    GTEST_SKIP() << "no Secret Service (org.freedesktop.secrets) started for the tests on the session bus";
  {
    // A default collection that is missing or locked would make the store wait for a prompt.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    // Usable only when the default alias resolves to an unlocked collection; both GObject
    // references are released and any error freed before the skip decision.
    bool usable = collection && !secret_collection_get_locked(collection);
    if (collection) g_object_unref(collection);
    g_object_unref(service);
    if (error) g_error_free(error);
    if (!usable) GTEST_SKIP() << "the Secret Service's default collection is missing or locked";
  }
  SecretServiceStore store;
  // open() returning nullopt means the Secret Service was reached without error.
  ASSERT_EQ(store.open(), std::nullopt);
  SystemRandom random;
  CommandResult first = sign_host_challenge("main", kChallenge, store, random);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(sign_host_challenge("main", kChallenge, store, random).value, first.value);

  // The item carries all three attributes, so a reader that asks for the target finds it too.
  static const SecretSchema generic = {"org.freedesktop.Secret.Generic",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GError* error = nullptr;
  // All three attributes must match for the lookup to find the item the desktop stored.
  gchar* found = secret_password_lookup_sync(&generic, nullptr, &error, "service", "com.quorvane.suite",
                                             "username", "hearthkin-host-secret", "target",
                                             "hearthkin-host-secret@com.quorvane.suite", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(found, nullptr);
  std::string secret = found;
  // The returned string is copied into secret first, then released with the libsecret free call.
  secret_password_free(found);
  EXPECT_EQ(first.value, hmac_sha256_hex(secret, kChallenge));

  // Every reader on this machine makes the same choice and finds the same secret.
  fake::FakeFolders folders;
  OwnerOnlyFiles files{::getpid()};
  // Empty FakeFolders give no suite folder, so this store can only succeed through the Secret
  // Service, and the same signature shows it reads the same item.
  SystemHostSecretStore system(folders, files);
  EXPECT_EQ(sign_host_challenge("main", kChallenge, system, random).value, first.value);
}

TEST(HearthkinEndToEnd, TheStandinAcceptsTheDesktopsSignatures) {
  testing::TempDir t;
  OwnerOnlyFiles files{::getpid()};
  // Both sides open the same keyring folder, so the desktop signs with the secret that the engine
  // side verifies against.
  FileKeyringStore desktop_side(t.file("keyring"), files);
  FileKeyringStore engine_side(t.file("keyring"), files);
  HearthkinStandin engine(engine_side);
  int port = engine.start(0);
  httplib::Client client("127.0.0.1", port);
  SystemRandom random;
  auto challenge = [&] {
    auto res = client.Get("/assistant/v1/challenge");
    EXPECT_TRUE(res && res->status == 200);
    return parse_json(res->body)["challenge"].get<std::string>();
  };
  auto verify = [&](const std::string& c, const std::string& signature) {
    auto res =
        client.Post("/assistant/v1/verify",
                    dump_json_compact(Json{{"challenge", c}, {"signature", signature}}), "application/json");
    // -1 stands for no HTTP response at all.
    return res ? res->status : -1;
  };
  std::string secret;
  for (int round = 0; round < 2; ++round) {
    std::string c = challenge();
    ASSERT_TRUE(valid_challenge(c)) << c;
    CommandResult signed_ = sign_host_challenge("main", c, desktop_side, random);
    ASSERT_TRUE(signed_.ok) << signed_.error;
    EXPECT_EQ(verify(c, signed_.value.get<std::string>()), 200);
    // A second verify of the same challenge is refused with 401, even with a correct signature.
    EXPECT_EQ(verify(c, signed_.value.get<std::string>()), 401);  // a challenge answers once
    // The secret created in round 0 is kept, and round 1 must find it unchanged.
    if (round == 0) secret = read_file(t.file("keyring") / kHostSecretTarget);
    EXPECT_EQ(read_file(t.file("keyring") / kHostSecretTarget), secret);
  }
  EXPECT_EQ(engine.verified_count(), 2);
  std::string c = challenge();
  // A signature made with another key over a fresh challenge is refused with 401, so acceptance
  // depends on the shared secret.
  EXPECT_EQ(verify(c, hmac_sha256_hex("another secret", c)), 401);
}

}  // namespace
}  // namespace mnemix::desktop
