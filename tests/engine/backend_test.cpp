// The backend checks that run before the engine builds anything: unknown backends, missing container-mode
// settings and malformed URLs, each refused with a message that never repeats a URL.
#include "engine/backend.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::engine {
namespace {

MnemixEngineSettings container_settings() {
  MnemixEngineSettings s;
  s.backend = "docker";
  s.database_url = "postgresql://mnemix:pg-secret@127.0.0.1:5432/mnemix";
  s.qdrant_url = "http://127.0.0.1:6333";
  s.redis_url = "redis://:redis-secret@127.0.0.1:6379/2";
  s.nats_url = "nats://user:nats-secret@127.0.0.1:4222";
  return s;
}

// The message of the refusal, or "" when the settings pass.
std::string refusal(const MnemixEngineSettings& s) {
  try {
    check_backend_settings(s);
    return "";
  } catch (const BackendSettingsError& e) {
    return e.what();
  }
}

TEST(BackendSettings, AcceptsBothModesAndRefusesOthers) {
  MnemixEngineSettings embedded;
  EXPECT_EQ(refusal(embedded), "");
  EXPECT_EQ(refusal(container_settings()), "");
  MnemixEngineSettings other;
  other.backend = "sqlite";
  EXPECT_EQ(refusal(other), "MNEMIX_BACKEND must be \"embedded\" or \"docker\", not 'sqlite'");
  // The embedded mode needs none of the container URLs.
  embedded.database_url = "not a url";
  EXPECT_EQ(refusal(embedded), "");
}

TEST(BackendSettings, NamesEveryMissingContainerSetting) {
  auto s = container_settings();
  s.database_url.clear();
  s.nats_url.clear();
  EXPECT_EQ(refusal(s),
            "the container mode (MNEMIX_BACKEND=docker) needs MNEMIX_DATABASE_URL, MNEMIX_NATS_URL; "
            "set every one of them");
  MnemixEngineSettings none;
  none.backend = "docker";
  EXPECT_NE(refusal(none).find("MNEMIX_DATABASE_URL, MNEMIX_QDRANT_URL, MNEMIX_REDIS_URL, MNEMIX_NATS_URL"),
            std::string::npos);
}

TEST(BackendSettings, MalformedUrlsAreRefusedWithTheirReasonOnly) {
  struct Case {
    std::string MnemixEngineSettings::*field;
    std::string url;
    const char* expected;  // "" when accepted
  } cases[] = {
      {&MnemixEngineSettings::database_url, "mysql://root:pw-1234@db/mnemix",
       "MNEMIX_DATABASE_URL is malformed: it must begin with postgresql:// or postgres://"},
      {&MnemixEngineSettings::database_url, "postgres://u:pw-1234@db:99999/x",
       "MNEMIX_DATABASE_URL is malformed: the port is not a number from 1 to 65535"},
      {&MnemixEngineSettings::database_url, "postgresql://u:pw-1234@db/my db",
       "MNEMIX_DATABASE_URL is malformed: it holds white space or a control character"},
      {&MnemixEngineSettings::database_url, "postgresql:///mnemix?host=/run/postgresql", ""},
      {&MnemixEngineSettings::database_url, "POSTGRESQL://u@h1:5432,h2:5433/x", ""},
      {&MnemixEngineSettings::qdrant_url, "qdrant:6333",
       "MNEMIX_QDRANT_URL is malformed: it must be http(s)://host[:port][/path] without user info or white "
       "space"},
      {&MnemixEngineSettings::qdrant_url, "https://key-1234@qdrant.example:6333",
       "MNEMIX_QDRANT_URL is malformed: it must be http(s)://host[:port][/path] without user info or white "
       "space"},
      {&MnemixEngineSettings::qdrant_url, "http://127.0.0.1:6333/q?api-key=1234",
       "MNEMIX_QDRANT_URL is malformed: it must not carry a query"},
      {&MnemixEngineSettings::qdrant_url, "https://qdrant.example/prefix", ""},
      {&MnemixEngineSettings::nats_url, "127.0.0.1:4222",
       "MNEMIX_NATS_URL is malformed: each server must begin with nats:// or tls://"},
      {&MnemixEngineSettings::nats_url, "nats://tok-1234@:4222",
       "MNEMIX_NATS_URL is malformed: it names no host"},
      {&MnemixEngineSettings::nats_url, "nats://a:4222,http://b:4222",
       "MNEMIX_NATS_URL is malformed: each server must begin with nats:// or tls://"},
      {&MnemixEngineSettings::nats_url, "nats://a:4222/stream",
       "MNEMIX_NATS_URL is malformed: it must not carry a path or query"},
      {&MnemixEngineSettings::nats_url, "tls://user:pw-1234@a:4222,nats://[::1]:4223/", ""},
      {&MnemixEngineSettings::redis_url, "rediss://:pw-1234@cache:6380",
       "MNEMIX_REDIS_URL is malformed: invalid Redis URL: TLS (rediss://) is not supported by this engine"},
  };
  for (const auto& c : cases) {
    auto s = container_settings();
    s.*(c.field) = c.url;
    std::string message = refusal(s);
    EXPECT_EQ(message, c.expected) << c.url;
    EXPECT_EQ(message.find("1234"), std::string::npos) << c.url;
  }
  // Every malformed URL at once, in one line.
  auto s = container_settings();
  s.qdrant_url = "ftp://q";
  s.nats_url = "q:1";
  EXPECT_EQ(
      refusal(s),
      "MNEMIX_QDRANT_URL is malformed: it must be http(s)://host[:port][/path] without user info or white "
      "space; MNEMIX_NATS_URL is malformed: each server must begin with nats:// or tls://");
  // A malformed Redis URL is refused in the embedded mode too.
  MnemixEngineSettings embedded;
  embedded.redis_url = "http://cache";
  EXPECT_EQ(refusal(embedded),
            "MNEMIX_REDIS_URL is malformed: invalid Redis URL: the scheme must be redis:// or unix://");
}

TEST(UuidText, OnlyTheHyphenatedFormOfThirtySixCharacters) {
  EXPECT_TRUE(is_uuid_text(uuid4()));
  EXPECT_TRUE(is_uuid_text("F0000000-0000-4000-8000-00000000000A"));
  for (const char* bad :
       {"", "abc", "f0000000000040008000000000000001", "{f0000000-0000-4000-8000-000000000001}",
        "f0000000-0000-4000-8000-00000000000g", "f0000000-0000-4000-8000-0000000000012",
        "f0000000_0000-4000-8000-000000000001", " f0000000-0000-4000-8000-00000000001"})
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

// Every service of the container mode away: each is named with a short reason that holds neither its URL nor
// its password, and nothing is created in the data directory.
TEST(ServiceStates, NameEachServiceAwayWithoutItsUrl) {
  testing::TempDir dir;
  auto s = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(dir.path()));
  s->backend = "docker";
  s->database_url =
      "postgresql://mnemix:pg-secret-9931@127.0.0.1:" + std::to_string(testing::free_port()) + "/m";
  s->qdrant_url = "http://127.0.0.1:" + std::to_string(testing::free_port());
  s->qdrant_api_key = "qdrant-key-9931";
  s->qdrant_timeout_seconds = 2;
  s->redis_url = "redis://:redis-secret-9931@127.0.0.1:" + std::to_string(testing::free_port()) + "/3";
  s->nats_url = "nats://u:nats-secret-9931@127.0.0.1:" + std::to_string(testing::free_port());
  Engine engine(s);
  EXPECT_TRUE(engine.container_mode());
  auto states = engine.check_services();
  ASSERT_EQ(states.size(), 4u);
  const char* names[] = {"postgres", "qdrant", "redis", "nats"};
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i].name, names[i]);
    EXPECT_FALSE(states[i].ok) << names[i];
    EXPECT_FALSE(states[i].error.empty()) << names[i];
    EXPECT_LE(code_point_count(states[i].error), 203u) << states[i].error;
    EXPECT_EQ(states[i].error.find("9931"), std::string::npos) << states[i].error;
    EXPECT_EQ(states[i].error.find("://"), std::string::npos) << states[i].error;
  }
  engine.stop();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace mnemix::engine
