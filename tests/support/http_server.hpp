#pragma once
// A local HTTP server on 127.0.0.1 and a free port, serving on a thread of its own until destroyed.
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace mnemix::testing {

class LocalHttpServer {
 public:
  LocalHttpServer();
  ~LocalHttpServer();
  httplib::Server& server() { return server_; }
  // Binds and starts serving; routes must be registered before.
  void start();
  void stop();
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace mnemix::testing
