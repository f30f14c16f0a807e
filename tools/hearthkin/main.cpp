// hearthkin-standin: serves the Hearthkin engine stand-in on 127.0.0.1 until SIGINT or SIGTERM.
//   --port N       port to listen on (default 8767; 0 picks a free one)
//   --health JSON  the first health answer, e.g. {"healthy": false} or {"status": 503} or {"silent": true}
// The host secret comes from the same keyring entry the desktop uses. Prints the base URL once it serves.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "desktop/suite/host_secret_store.hpp"
#include "desktop/suite/linux_files.hpp"
#include "tools/common/standin_cli.hpp"
#include "tools/hearthkin/standin.hpp"

int main(int argc, char** argv) {
  using namespace mnemix;
  int port = desktop::kHearthkinPort;
  std::optional<hearthkin_standin::HealthAnswer> health;
  auto take = [&](const std::string& name, const std::string& value) -> std::optional<std::string> {
    if (name == "--port") return standin::read_port(value, port);
    if (name != "--health") return std::nullopt;
    try {
      health = hearthkin_standin::health_answer_from_json(parse_json(value));
    } catch (const std::exception& e) {
      return std::string("bad --health: ") + e.what();
    }
    return "";
  };
  if (auto done = standin::read_options(argc, argv, "hearthkin-standin",
                                        "usage: hearthkin-standin [--port N] [--health JSON]", take))
    return *done;
  standin::StopSignals signals;

  desktop::LinuxEnvironment env;
  desktop::XdgFolders folders(env);
  desktop::OwnerOnlyFiles files(env.process_id());
  desktop::SystemHostSecretStore secrets(folders, files, [](const std::string& line) {
    std::cerr << "hearthkin-standin: " << line << std::endl;
  });
  hearthkin_standin::HearthkinStandin standin(secrets);
  if (health) standin.set_health(*health);
  try {
    port = standin.start(port);
  } catch (const std::exception& e) {
    std::cerr << "hearthkin-standin: " << e.what() << "\n";
    return 1;
  }
  std::cout << "http://127.0.0.1:" << port << std::endl;
  signals.wait();
  standin.stop();
  return 0;
}
