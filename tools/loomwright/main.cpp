// loomwright-standin: serves the stand-in on 127.0.0.1 until SIGINT or SIGTERM.
//   --port N             port to listen on; 0 (the default) picks a free one
//   --endpoint-file P    publish loomwright-endpoint.json at P (owner-only); removed again at exit
//   --token T            token every request must carry; with an endpoint file and no token, a random one
//   --model M            embedding model id (default nomic-embed-text)
// Prints the base URL on one line once it serves.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "tools/loomwright/standin.hpp"

namespace {

int usage(const std::string& problem) {
  std::cerr
      << "loomwright-standin: " << problem << "\n"
      << "usage: loomwright-standin [--port N] [--endpoint-file PATH] [--token TOKEN] [--model MODEL_ID]\n";
  return 2;
}

// True when the descriptor at `path` is still the one this process published.
bool descriptor_is_ours(const std::filesystem::path& path) {
  try {
    mnemix::Json d = mnemix::parse_json(mnemix::read_file(path));
    return d.is_object() && d.contains("pid") && d["pid"] == static_cast<int64_t>(::getpid());
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string endpoint_file;
  mnemix::loomwright::StandinOptions options;
  bool token_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage("serves the Loomwright routes on 127.0.0.1"), 0;
    if (i + 1 >= argc) return usage("missing value after " + arg);
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long p = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || p < 0 || p > 65535) return usage("bad port " + value);
      port = static_cast<int>(p);
    } else if (arg == "--endpoint-file") {
      endpoint_file = value;
    } else if (arg == "--token") {
      options.token = value;
      token_given = true;
    } else if (arg == "--model") {
      if (value.empty()) return usage("empty model id");
      options.model = value;
    } else {
      return usage("unknown option " + arg);
    }
  }
  // A published descriptor is only valid with a token, so one is made up when none was asked for.
  if (!endpoint_file.empty() && !token_given) options.token = mnemix::random_token_hex(16);

  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  mnemix::loomwright::LoomwrightStandin standin(options);
  try {
    standin.start(port);
    if (!endpoint_file.empty()) standin.write_endpoint_file(endpoint_file);
  } catch (const std::exception& e) {
    std::cerr << "loomwright-standin: " << e.what() << "\n";
    return 1;
  }
  std::cout << standin.base_url() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  standin.stop();
  if (!endpoint_file.empty() && descriptor_is_ours(endpoint_file)) {
    std::error_code ignored;
    std::filesystem::remove(endpoint_file, ignored);
  }
  return 0;
}
