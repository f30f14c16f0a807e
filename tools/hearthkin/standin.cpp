#include "tools/hearthkin/standin.hpp"

#include <httplib.h>

#include <stdexcept>

#include "common/crypto.hpp"
#include "tools/common/loopback_server.hpp"

namespace mnemix::hearthkin_standin {
namespace {

// 32 random bytes in unpadded base64url: 43 characters.
std::string new_challenge() {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes = random_bytes(32);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Bits collect in acc, and whenever 6 or more are pending the top 6 become one character; the
  // 0x3F mask drops older bits. 32 bytes are 256 bits: 42 characters use 252, and the last 4 bits,
  // shifted left by 2, give the 43rd.
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump_json_compact(body), "application/json");
}

}  // namespace

// Starts from the defaults, so a member left out keeps its default: {"status": 503} still sends
// healthy, version and protocol. A null body keeps the generated body; healthy, version and
// protocol take any JSON, and null removes that member from the answer. Wrong types throw from
// get.
HealthAnswer health_answer_from_json(const Json& value) {
  HealthAnswer a;
  if (!value.is_object()) throw std::invalid_argument("the health answer must be an object");
  if (value.contains("status")) a.status = value["status"].get<int>();
  if (value.contains("body") && !value["body"].is_null()) a.body = value["body"].get<std::string>();
  if (value.contains("healthy")) a.healthy = value["healthy"];
  if (value.contains("version")) a.version = value["version"];
  if (value.contains("protocol")) a.protocol = value["protocol"];
  if (value.contains("silent")) a.silent = value["silent"].get<bool>();
  return a;
}

HearthkinStandin::HearthkinStandin(desktop::HostSecretStore& secrets)
    : secrets_(secrets), server_(std::make_unique<httplib::Server>()) {
  server_->Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    // Copied under the lock, which is released before the body is built, so set_health is not held
    // up.
    HealthAnswer a = health_;
    if (a.silent) {
      // Hold the request until the stand-in stops; the caller's deadline ends it first.
      stopping_cv_.wait(lock, [&] { return stopping_; });
      res.status = 503;
      return;
    }
    lock.unlock();
    std::string body;
    if (a.body) {
      body = *a.body;
    } else {
      Json j = Json::object();
      if (!a.healthy.is_null()) j["healthy"] = a.healthy;
      if (!a.version.is_null()) j["version"] = a.version;
      if (!a.protocol.is_null()) j["protocol"] = a.protocol;
      body = dump_json_compact(j);
    }
    res.status = a.status;
    res.set_content(body, "application/json");
  });
  // Any parse or type error becomes 400 and leaves the current answer in place.
  server_->Put("/standin/health", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      set_health(health_answer_from_json(parse_json(req.body)));
      reply_json(res, 200, Json{{"ok", true}});
    } catch (const std::exception& e) {
      reply_json(res, 400, Json{{"error", e.what()}});
    }
  });
  server_->Get("/assistant/v1/challenge", [this](const httplib::Request&, httplib::Response& res) {
    std::string challenge = new_challenge();
    {
      std::lock_guard lock(mutex_);
      issued_.insert(challenge);
    }
    reply_json(res, 200, Json{{"challenge", challenge}});
  });
  server_->Post("/assistant/v1/verify", [this](const httplib::Request& req, httplib::Response& res) {
    Json body;
    try {
      body = parse_json(req.body);
    } catch (const std::exception&) {
      return reply_json(res, 400, Json{{"verified", false}, {"error", "the body is not JSON"}});
    }
    if (!body.is_object() || !body.contains("challenge") || !body["challenge"].is_string() ||
        !body.contains("signature") || !body["signature"].is_string())
      return reply_json(res, 400,
                        Json{{"verified", false}, {"error", "challenge and signature are required"}});
    std::string challenge = body["challenge"].get<std::string>();
    {
      // Each challenge answers once.
      std::lock_guard lock(mutex_);
      // The challenge is erased before the signature is checked, so a wrong signature also spends
      // it.
      if (issued_.erase(challenge) == 0)
        return reply_json(res, 401, Json{{"verified", false}, {"error", "unknown challenge"}});
    }
    // Only open and read run under secrets_mutex_; the HMAC is computed after unlocking.
    std::unique_lock secrets_lock(secrets_mutex_);
    if (auto why = secrets_.open())
      return reply_json(res, 409, Json{{"verified", false}, {"error", "keyring: " + *why}});
    desktop::SecretLookup lookup = secrets_.read();
    secrets_lock.unlock();
    if (lookup.status != desktop::SecretLookup::Status::kFound)
      return reply_json(res, 409, Json{{"verified", false}, {"error", "no host secret"}});
    std::string expected = hmac_sha256_hex(lookup.secret, challenge);
    if (!constant_time_equals(expected, body["signature"].get<std::string>()))
      return reply_json(res, 401, Json{{"verified", false}, {"error", "signature mismatch"}});
    {
      std::lock_guard lock(mutex_);
      ++verified_;
    }
    reply_json(res, 200, Json{{"verified", true}});
  });
}

HearthkinStandin::~HearthkinStandin() {
  stop();
}

// A running server is stopped first, so start may be called again, and stopping_ is cleared so a
// silent health answer holds again. It returns only once is_running is true, so a caller can
// connect right away.
int HearthkinStandin::start(int port) {
  stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  port_ = standin::bind_loopback(*server_, port);
  if (port_ < 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
  return port_;
}

void HearthkinStandin::stop() {
  // Does nothing when not serving. Held silent /health requests are woken before the server is
  // told to stop.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  thread_.join();
}

void HearthkinStandin::set_health(HealthAnswer answer) {
  std::lock_guard lock(mutex_);
  health_ = std::move(answer);
}

int HearthkinStandin::verified_count() const {
  std::lock_guard lock(mutex_);
  return verified_;
}

}  // namespace mnemix::hearthkin_standin
