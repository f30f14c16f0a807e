// update-server-standin: serves signed update manifests and installers on 127.0.0.1 until SIGINT or SIGTERM.
//   --port N                 port to listen on; 0 (the default) picks a free one
//   --key-hex HEX            the raw Ed25519 private key (64 hexadecimal digits); without it a new key is
//   made
//   --key-id ID              the identifier sent as "keyId" (default kitefold-ed-01)
//   --label TEXT             the signing label without its line feed (default
//   kitefold-update-manifest-v1:mnemix)
//   --cert PEM --cert-key PEM   serve HTTPS with this certificate and key
//   --publish CHANNEL=FILE   serve FILE's text as the payload of CHANNEL (repeatable)
//   --file NAME=FILE         serve FILE's bytes as the installer NAME (repeatable)
// Prints the public key (base64 of its SubjectPublicKeyInfo) on one line, then the base URL once it serves.
#include <signal.h>

#include <iostream>
#include <string>

#include "common/fs.hpp"
#include "tools/common/standin_cli.hpp"
#include "tools/update-server/standin.hpp"

namespace {

constexpr const char* kUsage =
    "usage: update-server-standin [--port N] [--key-hex HEX] [--key-id ID] [--label TEXT]\n"
    "         [--cert PEM --cert-key PEM] [--publish CHANNEL=FILE]... [--file NAME=FILE]...";

int usage(const std::string& problem) {
  std::cerr << "update-server-standin: " << problem << "\n" << kUsage << "\n";
  return 2;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mnemix::updateserver;
  int port = 0;
  std::string key_hex, key_id = "kitefold-ed-01", label = "kitefold-update-manifest-v1:mnemix", cert,
                       cert_key;
  std::vector<std::pair<std::string, std::string>> publish, files;
  auto take = [&](const std::string& a, const std::string& v) -> std::optional<std::string> {
    auto pair = [&](std::vector<std::pair<std::string, std::string>>& into) {
      auto eq = v.find('=');
      if (eq == std::string::npos) return false;
      into.emplace_back(v.substr(0, eq), v.substr(eq + 1));
      return true;
    };
    if (a == "--port") return mnemix::standin::read_port(v, port);
    if (a == "--key-hex") {
      key_hex = v;
    } else if (a == "--key-id") {
      key_id = v;
    } else if (a == "--label") {
      label = v;
    } else if (a == "--cert") {
      cert = v;
    } else if (a == "--cert-key") {
      cert_key = v;
    } else if (a == "--publish") {
      if (!pair(publish)) return "--publish wants CHANNEL=FILE";
    } else if (a == "--file") {
      if (!pair(files)) return "--file wants NAME=FILE";
    } else {
      return std::nullopt;
    }
    return "";
  };
  if (auto done = mnemix::standin::read_options(argc, argv, "update-server-standin", kUsage, take))
    return *done;
  if (!key_hex.empty() && key_hex.size() != 64) return usage("--key-hex wants 64 hexadecimal digits");
  if (cert.empty() != cert_key.empty()) return usage("--cert and --cert-key go together");

  mnemix::standin::StopSignals signals;

  try {
    SigningKey key;
    if (key_hex.empty()) {
      key = generate_signing_key();
    } else {
      key.private_key = from_hex(key_hex);
    }
    UpdateServerStandin server(StandinOptions{.private_key = key.private_key,
                                              .key_id = key_id,
                                              .signing_label = label + "\n",
                                              .cert_file = cert,
                                              .key_file = cert_key});
    for (const auto& [channel, file] : publish) server.publish(channel, mnemix::read_file(file));
    for (const auto& [name, file] : files) server.add_file(name, mnemix::read_file(file));
    server.start(port);
    if (!key.public_spki.empty()) std::cout << key.public_key_base64() << "\n";
    std::cout << server.base_url() << std::endl;
    signals.wait();
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "update-server-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
