#pragma once
// The engine's HTTP API: JSON routes under /api/v1 behind the engine token, and an open /health.
#include <string>

#include <httplib.h>

namespace mnemix::engine {

class Engine;

// A request that names something that does not exist (answered 404).
class NotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request whose input is wrong (answered 400 with the message).
class BadRequestError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Registers every route on `server`. `token` is the engine token; the engine must outlive the server.
void register_routes(httplib::Server& server, Engine& engine, const std::string& token);

}  // namespace mnemix::engine
