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

#include "tools/docker-engine/standin.hpp"

int main(int argc, char** argv) {
  using namespace mnemix;
  std::string socket, containers, record;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << "usage: docker-engine-standin --socket PATH [--containers FILE] [--record FILE]\n";
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "docker-engine-standin: missing value after " << arg << "\n";
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--socket") {
      socket = value;
    } else if (arg == "--containers") {
      containers = value;
    } else if (arg == "--record") {
      record = value;
    } else {
      std::cerr << "docker-engine-standin: unknown option " << arg << "\n";
      return 2;
    }
  }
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
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  docker_standin::DockerEngineStandin standin(description);
  try {
    standin.start(socket);
  } catch (const std::exception& e) {
    std::cerr << "docker-engine-standin: " << e.what() << "\n";
    return 1;
  }
  std::cout << socket << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  standin.stop();
  if (!record.empty()) {
    std::ofstream out(record, std::ios::app);
    for (const auto& r : standin.requests())
      out << dump_json_compact(Json{{"method", r.method}, {"path", r.path}, {"query", r.query}}) << "\n";
  }
  return 0;
}
