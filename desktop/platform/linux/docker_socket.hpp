#pragma once
// The Docker transport on Linux: the daemon's Unix socket, spoken to through libcurl.
#include <chrono>

#include "desktop/core/docker.hpp"

namespace mnemix::desktop {

// Clients for the daemon's socket. "Connecting" finds the socket (fixed, or from the environment at each
// call as docker_socket_path says) and checks that the path exists and is a socket; each client sends its
// requests with the given timeout for the whole exchange.
class UnixSocketDockerConnector : public DockerConnector {
 public:
  explicit UnixSocketDockerConnector(fs::path socket_path,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(120))
      : socket_path_(std::move(socket_path)), timeout_(timeout) {}
  explicit UnixSocketDockerConnector(const Environment& env,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(120))
      : env_(&env), timeout_(timeout) {}
  std::variant<std::unique_ptr<DockerClient>, std::string> connect() override;

 private:
  const Environment* env_ = nullptr;
  fs::path socket_path_;
  std::chrono::milliseconds timeout_;
};

}  // namespace mnemix::desktop
