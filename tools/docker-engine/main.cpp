// docker-engine-standin: serves a Docker Engine API stand-in on a Unix socket until SIGINT or SIGTERM.
//   --socket PATH       where to listen (required; created with mode 0600)
//   --containers FILE   the JSON description of the containers (see standin.hpp); default: none
//   --record FILE       appends one JSON line per request ({"method", "path", "query"}) when it stops
// Prints the socket path on one line once it serves.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/common/standin_cli.hpp"
#include "tools/docker-engine/standin.hpp"

int main(int argc, char** argv) {
  using namespace mnemix;
  std::string socket, containers, record;
  const std::string usage = "usage: docker-engine-standin --socket PATH [--containers FILE] [--record FILE]";
  auto take = [&](const std::string& name, const std::string& value) -> std::optional<std::string> {
    if (name == "--socket")
      socket = value;
    else if (name == "--containers")
      containers = value;
    else if (name == "--record")
      record = value;
    else
      return std::nullopt;
    return "";
  };
  if (auto done = standin::read_options(argc, argv, "docker-engine-standin", usage, take)) return *done;
  if (socket.empty()) {
    std::cerr << "docker-engine-standin: --socket is required\n";
    return 2;
  }
  Json description = Json::object();
  if (!containers.empty()) {
    std::ifstream in(containers);
    std::stringstream text;
    text << in.rdbuf();
    try {
      description = parse_json(text.str());
    } catch (const std::exception& e) {
      std::cerr << "docker-engine-standin: " << containers << ": " << e.what() << "\n";
      return 2;
    }
  }
  standin::StopSignals signals;

  docker_standin::DockerEngineStandin standin(description);
  try {
    standin.start(socket);
  } catch (const std::exception& e) {
    std::cerr << "docker-engine-standin: " << e.what() << "\n";
    return 1;
  }
  std::cout << socket << std::endl;
  signals.wait();
  standin.stop();
  if (!record.empty()) {
    std::ofstream out(record, std::ios::app);
    for (const auto& r : standin.requests())
      out << dump_json_compact(Json{{"method", r.method}, {"path", r.path}, {"query", r.query}}) << "\n";
  }
  return 0;
}
