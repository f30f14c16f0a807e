#include "host/settings.hpp"

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/logging.hpp"

namespace mnemix {
namespace {

TEST(Settings, ReadsTheEnvironmentAndDerivesPaths) {
  EnvMap env{{"MNEMIX_DATA_DIR", "/data/mx"},
             {"MNEMIX_ENGINE_PORT", "9191"},
             {"LOOMWRIGHT_BASE_URL", " http://127.0.0.1:5000 "},
             {"MNEMIX_EMBED_MODEL", "bge-m3"},
             {"MNEMIX_WRITE_DEDUP_THRESHOLD", "0.9"}};
  auto s = MnemixEngineSettings::from_environment(&env);
  EXPECT_EQ(s.data_dir, "/data/mx");
  EXPECT_EQ(s.sqlite_db_path, "/data/mx/mnemix.db");
  EXPECT_EQ(s.connections_db_path, "/data/mx/connections.db");
  EXPECT_EQ(s.engine_port, 9191);
  EXPECT_EQ(s.loomwright_base_url, "http://127.0.0.1:5000");
  EXPECT_EQ(s.embed_model, "bge-m3");
  EXPECT_TRUE(s.embed_model_explicit);
  EXPECT_DOUBLE_EQ(s.write_dedup_threshold, 0.9);
}

TEST(Settings, NatsUrlFallsBackToTheCommonName) {
  struct Case {
    EnvMap env;
    std::string expected;
  } cases[] = {
      {{{"NATS_URL", "nats://127.0.0.1:4222"}}, "nats://127.0.0.1:4222"},
      {{{"MNEMIX_NATS_URL", "nats://127.0.0.1:5222"}, {"NATS_URL", "nats://127.0.0.1:4222"}},
       "nats://127.0.0.1:5222"},
      {{}, ""},
  };
  for (auto& c : cases) EXPECT_EQ(MnemixEngineSettings::from_environment(&c.env).nats_url, c.expected);
}

TEST(Settings, DataDirectoryIsTakenUntrimmedUnlessBlank) {
  const std::filesystem::path fallback = xdg_data_home() / "com.quorvane.mnemix" / "data";
  const struct {
    std::optional<std::string> value;
    std::filesystem::path expected;
  } cases[] = {
      {" /tmp/with spaces ", " /tmp/with spaces "},
      {"/data/mx", "/data/mx"},
      {"   ", fallback},
      {"", fallback},
      {std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    EnvMap env;
    if (c.value) env.emplace("MNEMIX_DATA_DIR", *c.value);
    auto s = MnemixEngineSettings::from_environment(&env);
    EXPECT_EQ(s.data_dir, c.expected) << c.value.value_or("(unset)");
    EXPECT_EQ(s.sqlite_db_path, c.expected / "mnemix.db");
  }
}

TEST(Settings, MalformedNumbersKeepTheirDefaults) {
  EnvMap env{{"MNEMIX_ENGINE_PORT", "90x"},
             {"MNEMIX_WRITE_DEDUP_THRESHOLD", "high"},
             {"MNEMIX_REDIS_MEMORY_TTL_SECONDS", ""}};
  auto s = MnemixEngineSettings::from_environment(&env);
  MnemixEngineSettings d;
  EXPECT_EQ(s.engine_port, d.engine_port);
  EXPECT_DOUBLE_EQ(s.write_dedup_threshold, d.write_dedup_threshold);
  EXPECT_EQ(s.redis_memory_ttl_seconds, d.redis_memory_ttl_seconds);
  EXPECT_FALSE(s.embed_model_explicit);
  EXPECT_EQ(s.sqlite_db_path.filename(), "mnemix.db");
}

TEST(Settings, PeerHostTakesOnlyABareHost) {
  struct Case {
    const char* value;
    const char* host;
    bool warns;
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1", false},
      {"  ", "127.0.0.1", false},
      {"host.docker.internal", "host.docker.internal", false},
      {"10.0.0.7", "10.0.0.7", false},
      {"::1", "[::1]", false},
      {"[fe80::1]", "[fe80::1]", false},
      {"http://host.docker.internal", "127.0.0.1", true},
      {"host.docker.internal:8765", "127.0.0.1", true},
      {"host/path", "127.0.0.1", true},
      {"user@host", "127.0.0.1", true},
      {" host", "127.0.0.1", true},
      {"ho st", "127.0.0.1", true},
      {"[::1]:80", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvMap env;
    if (c.value) env["MNEMIX_PEER_HOST"] = c.value;
    LogCapture logs;
    EXPECT_EQ(MnemixEngineSettings::from_environment(&env).peer_host, c.host);
    EXPECT_EQ(logs.contains("MNEMIX_PEER_HOST"), c.warns);
  }
}

}  // namespace
}  // namespace mnemix
