// hearthkin-standin: serves the Hearthkin engine stand-in on 127.0.0.1 until SIGINT or SIGTERM.
//   --port N       port to listen on (default 8767; 0 picks a free one)
//   --health JSON  the first health answer, e.g. {"healthy": false} or {"status": 503} or {"silent": true}
// The host secret comes from the same keyring entry the desktop uses. Prints the base URL once it serves.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "desktop/platform/linux/linux_platform.hpp"
#include "desktop/platform/linux/secret_store.hpp"
#include "tools/hearthkin/standin.hpp"

int main(int argc, char** argv) {
  using namespace mnemix;
  int port = desktop::kHearthkinPort;
  std::optional<hearthkin_standin::HealthAnswer> health;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << "usage: hearthkin-standin [--port N] [--health JSON]\n";
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "hearthkin-standin: missing value after " << arg << "\n";
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long p = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || p < 0 || p > 65535) {
        std::cerr << "hearthkin-standin: bad port " << value << "\n";
        return 2;
      }
      port = static_cast<int>(p);
    } else if (arg == "--health") {
      try {
        health = hearthkin_standin::health_answer_from_json(parse_json(value));
      } catch (const std::exception& e) {
        std::cerr << "hearthkin-standin: bad --health: " << e.what() << "\n";
        return 2;
      }
    } else {
      std::cerr << "hearthkin-standin: unknown option " << arg << "\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  desktop::LinuxEnvironment env;
  desktop::XdgFolders folders(env);
  desktop::OwnerOnlyFiles files(env.process_id());
  desktop::SystemHostSecretStore secrets(folders, files);
  hearthkin_standin::HearthkinStandin standin(secrets);
  if (health) standin.set_health(*health);
  try {
    port = standin.start(port);
  } catch (const std::exception& e) {
    std::cerr << "hearthkin-standin: " << e.what() << "\n";
    return 1;
  }
  std::cout << "http://127.0.0.1:" << port << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  standin.stop();
  return 0;
}
