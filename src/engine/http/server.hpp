#pragma once
// The engine's HTTP server on Boost.Beast: a few I/O threads read and write every connection asynchronously
// under deadlines, and a pool of workers runs the handlers, which may block on a store or the model service.
// A slow or idle client costs a socket, never a worker, and a request refused on its headers (no token, a
// foreign Host, a framing other than Content-Length or chunked alone) costs no read of its body. Answers the
// server makes itself (a body over the limit, too many headers, a malformed request) take the same JSON error
// form.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "engine/http/dispatcher.hpp"

namespace mnemix::engine::http {

struct ServerOptions {
  // The request line and every header must arrive within this time, however the client spreads them.
  std::chrono::milliseconds header_deadline{10000};
  // A kept-alive connection that sends nothing for this long is closed.
  std::chrono::milliseconds idle_timeout{5000};
  // The whole body must arrive within this time once the headers are in.
  std::chrono::milliseconds body_deadline{60000};
  std::chrono::milliseconds write_deadline{30000};
  // After an answer given before the body was read (a 413), the rest of the body is read and dropped while
  // it keeps coming; a pause this long ends it.
  std::chrono::milliseconds linger_idle{5000};
  size_t max_header_lines = 100;
  size_t max_header_bytes = 64 * 1024;
  size_t max_target_bytes = 8 * 1024;
  // Workers for handlers that block; 0: four per core, at least 32.
  size_t workers = 0;
  // Requests waiting for a worker; beyond this the server answers 503 at once.
  size_t max_queued = 1024;
  // Open connections; beyond this a new one is answered 503 and closed. Below the usual limit of 1024 open
  // files, so the database and log keep theirs.
  size_t max_connections = 512;
  size_t io_threads = 2;
};

class HttpServer {
 public:
  explicit HttpServer(const Dispatcher& dispatcher, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port without port sharing (0 picks a free port) and returns the port; throws
  // std::runtime_error naming the address when it cannot (a port in use among them).
  int bind(const std::string& host, int port);
  // Serves until stop(); returns once every handler under way has finished.
  void serve();
  // Stops serving; safe from any thread, also before serve().
  void stop();
  bool running() const;

  struct Impl;  // the server's state, shared with its connections in server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mnemix::engine::http
