// The discovery commands on the engine's fixed port, with the stand-in there when the port is free.
#include <gtest/gtest.h>

#include "desktop/core/hearthkin.hpp"
#include "desktop/platform/fake/fake_peers.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "tools/hearthkin/standin.hpp"

namespace mnemix::desktop {
namespace {

// Binds the HearthkinStandin to kHearthkinPort itself, because the discovery commands take no port
// argument and probe that fixed port; the expected JSON below hard-codes 8767, so when something
// else holds the port the test skips instead of failing.
TEST(HearthkinPort, DiscoveryCommandsProbeTheFixedPort) {
  fake::FakeSecretStore secrets;
  hearthkin_standin::HearthkinStandin engine(secrets);
  try {
    engine.start(kHearthkinPort);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port 8767 is taken: " << e.what();
  }
  fake::ManualLoop loop;
  CommandRouter router(loop, 1);
  fake::FakeRandom random;
  register_hearthkin_commands(router, secrets, random);
  // The result is read right after invoke without running the ManualLoop, so each discovery
  // command must answer inside invoke; "any-window" shows that any window may call it, and both
  // command names must give the same compact JSON, first with the engine up and then after stop().
  auto discover = [&](const std::string& name) {
    std::optional<CommandResult> got;
    router.invoke(name, Json::object(), "any-window", [&](CommandResult r) { got = std::move(r); });
    EXPECT_TRUE(got && got->ok);
    return dump_json_compact(got->value);
  };
  const std::string found =
      R"({"available":true,"compatible":true,"version":"0.1.0-standin","protocol":1,"reason":null,)"
      R"("host_url":"ws://127.0.0.1:8767/assistant/v1/host","foreign_engine":false})";
  EXPECT_EQ(discover("discover_assistant_engine"), found);
  EXPECT_EQ(discover("discover_hearthkin_engine"), found);
  engine.stop();
  const std::string gone = R"({"available":false,"compatible":false,"version":null,"protocol":null,)"
                           R"("reason":"Hearthkin engine is not responding on localhost:8767",)"
                           R"("host_url":"ws://127.0.0.1:8767/assistant/v1/host","foreign_engine":false})";
  EXPECT_EQ(discover("discover_assistant_engine"), gone);
  EXPECT_EQ(discover("discover_hearthkin_engine"), gone);
}

}  // namespace
}  // namespace mnemix::desktop
