// qdrant-standin: serves the in-memory Qdrant stand-in on 127.0.0.1 until SIGINT or SIGTERM. Vectors live in
// memory only and are gone when it stops.
//   --port N        port to listen on; 0 (the default) picks a free one
//   --api-key KEY   key every request must carry (api-key header); default: none
// Prints the base URL on one line once it serves.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/qdrant/standin.hpp"

int main(int argc, char** argv) {
  int port = 0;
  std::string api_key;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << "usage: qdrant-standin [--port N] [--api-key KEY]\n";
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "qdrant-standin: missing value after " << arg << "\n";
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long p = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || p < 0 || p > 65535) {
        std::cerr << "qdrant-standin: bad port " << value << "\n";
        return 2;
      }
      port = static_cast<int>(p);
    } else if (arg == "--api-key") {
      api_key = value;
    } else {
      std::cerr << "qdrant-standin: unknown option " << arg << "\n";
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  mnemix::qdrant_standin::QdrantStandin standin;
  standin.set_api_key(api_key);
  try {
    standin.start(port);
  } catch (const std::exception& e) {
    std::cerr << "qdrant-standin: " << e.what() << "\n";
    return 1;
  }
  std::cout << standin.base_url() << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  standin.stop();
  return 0;
}
