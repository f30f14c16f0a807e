#include "engine/http/server.hpp"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace mnemix::engine::http {

struct HttpServer::Impl {
  explicit Impl(const Dispatcher& d) : dispatcher(d) {}
  const Dispatcher& dispatcher;
  httplib::Server server;
};

namespace {

void write_answer(const HttpResponse& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [k, v] : answer.headers) res.set_header(k, v);
  res.set_content(answer.body, answer.content_type);
}

IncomingRequest incoming_of(const httplib::Request& req) {
  IncomingRequest in;
  in.method = req.method;
  in.target = req.target;
  for (const auto& [k, v] : req.headers) in.headers.emplace_back(k, v);
  return in;
}

}  // namespace

HttpServer::HttpServer(const Dispatcher& dispatcher) : impl_(std::make_unique<Impl>(dispatcher)) {
  auto& server = impl_->server;
  const Dispatcher* d = &dispatcher;
  // Answers are small; without this each one can wait out the client's delayed ACK.
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(DEFAULT_BODY_LIMIT);
  auto plain = [d](const httplib::Request& req, httplib::Response& res) {
    IncomingRequest in = incoming_of(req);
    in.body = req.body;
    write_answer(d->handle(std::move(in)), res);
  };
  // Bodies are read here, counted as they arrive (chunked or not), so the route's limit holds for every body.
  auto streamed = [d](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
    auto started = std::chrono::steady_clock::now();
    IncomingRequest in = incoming_of(req);
    size_t limit = d->body_limit_for(req.method, req.target);
    bool too_large = false;
    reader([&](const char* data, size_t length) {
      if (in.body.size() + length > limit) {
        too_large = true;
        return false;
      }
      in.body.append(data, length);
      return true;
    });
    if (too_large) {
      write_answer(error_answer(413, "request body is larger than " + std::to_string(limit) + " bytes"), res);
      res.set_header("Connection", "close");
      Dispatcher::log_request(req.method, "(body too large)", 413, started);
      return;
    }
    write_answer(d->handle(std::move(in)), res);
  };
  server.Get(".*", plain);
  server.Options(".*", plain);
  server.Post(".*", streamed);
  server.Put(".*", streamed);
  server.Patch(".*", streamed);
  server.Delete(".*", streamed);
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      const char* message = res.status == 413   ? "request body is too large"
                            : res.status == 414 ? "request target is too long"
                            : res.status == 404 ? "not found"
                                                : "bad request";
      write_answer(error_answer(res.status, message), res);
    }
  });
}

HttpServer::~HttpServer() {
  stop();
}

int HttpServer::bind(const std::string& host, int port) {
  int bound = port;
  if (port == 0)
    bound = impl_->server.bind_to_any_port(host);
  else if (!impl_->server.bind_to_port(host, port))
    bound = -1;
  if (bound <= 0) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  return bound;
}

void HttpServer::serve() {
  impl_->server.listen_after_bind();
}

void HttpServer::stop() {
  impl_->server.stop();
}

bool HttpServer::running() const {
  return impl_->server.is_running();
}

}  // namespace mnemix::engine::http
