#pragma once
// The engine's HTTP server: accepts connections on one loopback address, reads each request within its limits
// and hands it to the dispatcher. Answers it makes itself (a body over the limit, a malformed request) take
// the same JSON error form.
#include <memory>
#include <string>

#include "engine/http/dispatcher.hpp"

namespace mnemix::engine::http {

class HttpServer {
 public:
  explicit HttpServer(const Dispatcher& dispatcher);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (0 picks a free port) and returns the port; throws std::runtime_error naming the address
  // when it cannot.
  int bind(const std::string& host, int port);
  // Serves until stop(); returns at once when not bound.
  void serve();
  // Stops serving; safe from any thread, also before serve().
  void stop();
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mnemix::engine::http
