#pragma once
// A plain Redis connection for tests (hiredis), to look at what the engine's cache left on the server. Header
// only: a test that includes it links hiredis and mnemix_redis.
#include <hiredis/hiredis.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "services/redis/redis_hotcache.hpp"

namespace mnemix::testing {

// A plain connection of the test's own, to look at what a cache left on the server.
class RawRedis {
 public:
  explicit RawRedis(const std::string& url) {
    auto ep = redis::parse_redis_url(url);
    ctx_ = redisConnect(ep.host.c_str(), ep.port);
    if (!ctx_ || ctx_->err) throw std::runtime_error("test connection to Redis failed");
    if (ep.db) run({"SELECT", std::to_string(ep.db)});
  }
  ~RawRedis() { redisFree(ctx_); }

  // The reply as text: strings and statuses as they are, integers in decimal, nil as "(nil)".
  std::string run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx_, int(argv.size()), argv.data(), lens.data()));
    if (!r) throw std::runtime_error("test connection to Redis broke");
    std::string out;
    switch (r->type) {
      case REDIS_REPLY_INTEGER:
        out = std::to_string(r->integer);
        break;
      case REDIS_REPLY_NIL:
        out = "(nil)";
        break;
      case REDIS_REPLY_ERROR:
        out = "(error) " + std::string(r->str, r->len);
        break;
      case REDIS_REPLY_ARRAY:
        out = "(array)";
        break;
      default:
        out.assign(r->str, r->len);
    }
    freeReplyObject(r);
    return out;
  }
  long long ttl(const std::string& key) { return std::stoll(run({"TTL", key})); }
  bool exists(const std::string& key) { return run({"EXISTS", key}) == "1"; }

 private:
  redisContext* ctx_ = nullptr;
};

}  // namespace mnemix::testing
