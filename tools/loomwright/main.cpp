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
#include "tools/common/standin_cli.hpp"
#include "tools/loomwright/standin.hpp"

namespace {

constexpr const char* kUsage =
    "usage: loomwright-standin [--port N] [--endpoint-file PATH] [--token TOKEN] [--model MODEL_ID]";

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
  auto take = [&](const std::string& name, const std::string& value) -> std::optional<std::string> {
    if (name == "--port") return mnemix::standin::read_port(value, port);
    if (name == "--endpoint-file") {
      endpoint_file = value;
    } else if (name == "--token") {
      options.token = value;
      token_given = true;
    } else if (name == "--model") {
      if (value.empty()) return "empty model id";
      options.model = value;
    } else {
      return std::nullopt;
    }
    return "";
  };
  if (auto done = mnemix::standin::read_options(argc, argv, "loomwright-standin", kUsage, take)) return *done;
  // A published descriptor is only valid with a token, so one is made up when none was asked for.
  if (!endpoint_file.empty() && !token_given) options.token = mnemix::random_token_hex(16);

  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  mnemix::standin::StopSignals stop_signals;

  mnemix::loomwright::LoomwrightStandin standin(options);
  try {
    standin.start(port);
    if (!endpoint_file.empty()) standin.write_endpoint_file(endpoint_file);
  } catch (const std::exception& e) {
    std::cerr << "loomwright-standin: " << e.what() << "\n";
    return 1;
  }
  std::cout << standin.base_url() << std::endl;

  stop_signals.wait();
  standin.stop();
  if (!endpoint_file.empty() && descriptor_is_ours(endpoint_file)) {
    std::error_code ignored;
    std::filesystem::remove(endpoint_file, ignored);
  }
  return 0;
}
