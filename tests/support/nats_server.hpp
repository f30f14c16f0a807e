#pragma once
// A nats-server with JetStream of its own for one test, on a free loopback port, its store under the given
// folder. The program is MNEMIX_TEST_NATS_SERVER (scripts/test exports it).
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace mnemix::testing {

struct NatsServerOptions {
  int max_payload = 0;  // > 0 lowers the message limit
  bool jetstream = true;
  // Both set: clients must speak TLS, and the server shows this certificate.
  std::filesystem::path tls_cert, tls_key;
};

class NatsServer {
 public:
  // Starts the server and waits until it is ready. Throws std::runtime_error when it does not come up.
  explicit NatsServer(std::filesystem::path dir, int max_payload = 0);
  NatsServer(std::filesystem::path dir, NatsServerOptions options);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Stops the server (SIGTERM, then waits); start() brings it back on the same port with the same store.
  void stop();
  void start();

  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  NatsServerOptions options_;
  int starts_ = 0;
  pid_t pid_ = -1;
};

// Skips a test that needs nats-server when scripts/test did not provide one; under CI=true it fails instead.
#define MNEMIX_REQUIRE_NATS()                                                                        \
  do {                                                                                               \
    if (::mnemix::testing::service_env("MNEMIX_TEST_NATS_SERVER").empty()) {                         \
      if (std::getenv("CI")) FAIL() << "MNEMIX_TEST_NATS_SERVER is not set: nats-server is missing"; \
      GTEST_SKIP() << "nats-server not available (set MNEMIX_TEST_NATS_SERVER)";                     \
    }                                                                                                \
  } while (0)

}  // namespace mnemix::testing
