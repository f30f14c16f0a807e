#pragma once
// The Docker transport on Linux: the daemon's Unix socket, spoken to through libcurl.
#include <chrono>

#include "desktop/core/docker.hpp"

namespace mnemix::desktop {

// Clients for the daemon's socket. "Connecting" checks that the path exists and is a socket; each client
// sends its requests with the given timeout for the whole exchange.
class UnixSocketDockerConnector : public DockerConnector {
 public:
  explicit UnixSocketDockerConnector(fs::path socket_path = kDockerSocketPath,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(120))
      : socket_path_(std::move(socket_path)), timeout_(timeout) {}
  std::variant<std::unique_ptr<DockerClient>, std::string> connect() override;

 private:
  fs::path socket_path_;
  std::chrono::milliseconds timeout_;
};

}  // namespace mnemix::desktop
