#pragma once
// A stand-in for the Hearthkin assistant engine on 127.0.0.1: its health route with answers a test can switch
// (status, body, healthy, version, protocol, or no answer at all), fresh host challenges, and the check of a
// host's signature with the secret it reads from the same keyring entry as the desktop.
//   GET  /health                  the health answer
//   GET  /assistant/v1/challenge  {"challenge": <43 characters of unpadded base64url>}
//   POST /assistant/v1/verify     {"challenge", "signature"} -> 200 {"verified": true} or 401/409 with
//   "error" PUT  /standin/health          the HealthAnswer as JSON (the members below), for runs outside
//   tests
// Every member is thread-safe.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/json_text.hpp"
#include "desktop/core/hearthkin.hpp"

namespace httplib {
class Server;
}

namespace mnemix::hearthkin_standin {

struct HealthAnswer {
  int status = 200;
  // When set, the body as is; otherwise {"healthy", "version", "protocol"} from the members below (a member
  // that is null is left out).
  std::optional<std::string> body;
  Json healthy = true;
  Json version = "0.1.0-standin";
  Json protocol = 1;
  // Accepts the request and never answers it (until the stand-in stops).
  bool silent = false;
};
HealthAnswer health_answer_from_json(const Json& value);

class HearthkinStandin {
 public:
  explicit HearthkinStandin(desktop::HostSecretStore& secrets);
  ~HearthkinStandin();
  HearthkinStandin(const HearthkinStandin&) = delete;
  HearthkinStandin& operator=(const HearthkinStandin&) = delete;

  // Serves on 127.0.0.1:port (0 picks a free one); returns the port, or throws when it cannot bind.
  int start(int port = desktop::kHearthkinPort);
  void stop();
  int port() const { return port_; }
  void set_health(HealthAnswer answer);
  int verified_count() const;

 private:
  desktop::HostSecretStore& secrets_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mutex_;
  std::mutex secrets_mutex_;  // the store is used by one request at a time
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  HealthAnswer health_;
  std::set<std::string> issued_;
  int verified_ = 0;
};

}  // namespace mnemix::hearthkin_standin
