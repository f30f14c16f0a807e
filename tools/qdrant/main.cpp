// qdrant-standin: serves the in-memory Qdrant stand-in on 127.0.0.1 until SIGINT or SIGTERM. Vectors live in
// memory only and are gone when it stops.
//   --port N        port to listen on; 0 (the default) picks a free one
//   --api-key KEY   key every request must carry (api-key header); default: none
// Prints the base URL on one line once it serves.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/common/standin_cli.hpp"
#include "tools/qdrant/standin.hpp"

int main(int argc, char** argv) {
  using namespace mnemix;
  int port = 0;
  std::string api_key;
  auto take = [&](const std::string& name, const std::string& value) -> std::optional<std::string> {
    if (name == "--port") return standin::read_port(value, port);
    if (name != "--api-key") return std::nullopt;
    api_key = value;
    return "";
  };
  if (auto done = standin::read_options(argc, argv, "qdrant-standin",
                                        "usage: qdrant-standin [--port N] [--api-key KEY]", take))
    return *done;
  standin::StopSignals signals;

  qdrant_standin::QdrantStandin standin;
  standin.set_api_key(api_key);
  try {
    standin.start(port);
  } catch (const std::exception& e) {
    std::cerr << "qdrant-standin: " << e.what() << "\n";
    return 1;
  }
  std::cout << standin.base_url() << std::endl;
  signals.wait();
  standin.stop();
  return 0;
}
