/*
 * Parses Redis URLs into endpoints and implements RedisHotcache over one hiredis connection. Each
 * public call takes the object's mutex, creates the client from settings->redis_url through
 * connect_locked and runs its commands through Client::command. That method blocks SIGPIPE for the
 * call, connects with login and database selection on first use, and turns error replies into
 * RedisError. The memory writes go through write_or_skip, which refuses calls for a back-off
 * period after a RedisError; ping and dedupe bypass it. A broken connection is freed inside
 * Client, so the next command connects again.
 */
#include "services/redis/redis_hotcache.hpp"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <vector>

#include "common/errors.hpp"
#include "common/url.hpp"

namespace mnemix {
namespace redis {
namespace {

constexpr int DEFAULT_PORT = 6379;

// The whole text must be a non-negative decimal: "3" gives 3, while "3x", "-1", "" or a value
// beyond int64 throw.
int64_t parse_db(std::string_view text) {
  int64_t db = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
  if (ec != std::errc() || end != text.data() + text.size() || db < 0)
    throw RedisError("invalid Redis URL: the database number must be a non-negative integer");
  return db;
}

}  // namespace

// A socket path is shown as it is; a host holding a colon is bracketed, so host ::1 with port 6379
// gives "[::1]:6379".
std::string RedisEndpoint::describe() const {
  if (!socket_path.empty()) return socket_path;
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

RedisEndpoint parse_redis_url(std::string_view url) {
  RedisEndpoint ep;
  // Order of work: the scheme, then the query and fragment are cut off, then the credentials, then
  // host, port and database; the query parameters are applied last so their values win.
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) throw RedisError("invalid Redis URL: it has no scheme");
  std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  bool unix_socket = false;
  if (scheme == "unix") {
    unix_socket = true;
  } else if (scheme == "rediss") {
    throw RedisError("invalid Redis URL: TLS (rediss://) is not supported by this engine");
  } else if (scheme != "redis") {
    throw RedisError("invalid Redis URL: the scheme must be redis:// or unix://");
  }

  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (auto f = rest.find('#'); f != std::string_view::npos) rest = rest.substr(0, f);

  // Credentials end at the last '@' so that a password may hold one.
  std::string_view location = rest;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    location = rest.substr(at + 1);
    // The user ends at the first ':', so a password may hold colons; an empty user, as in
    // ":secret@host", leaves username unset while setting the password.
    auto colon = userinfo.find(':');
    std::string_view user = colon == std::string_view::npos ? userinfo : userinfo.substr(0, colon);
    if (!user.empty()) ep.username = percent_decode(user);
    if (colon != std::string_view::npos) ep.password = percent_decode(userinfo.substr(colon + 1));
  }

  if (unix_socket) {
    ep.socket_path = percent_decode(location);
    if (ep.socket_path.empty() || ep.socket_path.front() != '/')
      throw RedisError("invalid Redis URL: a unix:// URL needs an absolute socket path");
  } else {
    std::string_view hostport = location;
    std::string_view path;
    if (auto slash = location.find('/'); slash != std::string_view::npos) {
      hostport = location.substr(0, slash);
      path = location.substr(slash + 1);
    }
    std::string_view port_text;
    // The brackets are removed from the host, so "[::1]:6380" gives host ::1 and port 6380.
    if (!hostport.empty() && hostport.front() == '[') {
      auto close = hostport.find(']');
      if (close == std::string_view::npos) throw RedisError("invalid Redis URL: unclosed '[' in the host");
      ep.host = std::string(hostport.substr(1, close - 1));
      std::string_view after = hostport.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') throw RedisError("invalid Redis URL: unexpected text after the host");
        port_text = after.substr(1);
      }
    } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
      ep.host = std::string(hostport.substr(0, colon));
      port_text = hostport.substr(colon + 1);
    } else {
      ep.host = std::string(hostport);
    }
    if (ep.host.empty()) ep.host = "localhost";
    ep.port = DEFAULT_PORT;
    if (!port_text.empty()) {
      int port = 0;
      auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535)
        throw RedisError("invalid Redis URL: the port must be a number from 1 to 65535");
      ep.port = port;
    }
    // The path "/2" selects database 2; a trailing slash alone leaves db at its default.
    if (!path.empty()) ep.db = parse_db(path);
  }

  // Query parameters: db and password override what the URL's other parts say; others are ignored.
  while (!query.empty()) {
    // A pair without '=' gives an empty value: for db that empty text throws, and for password it
    // sets an empty password.
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (name == "db")
      ep.db = parse_db(value);
    else if (name == "password")
      ep.password = value;
    else if (name == "username")
      ep.username = value;
  }
  return ep;
}

}  // namespace redis

namespace {

// A cache that is slow must cost a write little: the server on loopback or a local network answers in
// microseconds, so half a second means it is down or hung.
constexpr timeval CONNECT_TIMEOUT{0, 500000};
// Set on the context after connecting, so it bounds each command's socket reads and writes, AUTH
// and SELECT included.
constexpr timeval COMMAND_TIMEOUT{0, 500000};
// After a failure the cache calls of the memory write skip the server this long, rather than each waiting
// for it in turn.
constexpr auto BACK_OFF = std::chrono::seconds(5);

// Writing to a socket the server has closed raises SIGPIPE, which would end the engine. The signal is held
// back in this thread for the duration of one command and a SIGPIPE it caused is taken off again.
class SigpipeGuard {
 public:
  // Notes whether SIGPIPE was already pending before blocking it, so the destructor consumes only
  // a SIGPIPE raised during the guarded command and leaves an earlier one for the thread.
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    // If blocking fails the destructor does nothing, and the command runs under the previous mask.
    blocked_ = pthread_sigmask(SIG_BLOCK, &block, &previous_) == 0;
  }
  ~SigpipeGuard() {
    if (!blocked_) return;
    if (!already_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        timespec zero{0, 0};
        int saved = errno;
        // A zero timeout only polls: it takes the pending SIGPIPE without waiting and retries only
        // when interrupted. errno is saved and restored around it so the wait leaves it as it was.
        while (sigtimedwait(&only, nullptr, &zero) == -1 && errno == EINTR) {
        }
        errno = saved;
      }
    }
    // The old mask comes back only after the pending signal is taken, so unblocking cannot deliver
    // it.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t previous_{};
  bool blocked_ = false;
  bool already_pending_ = false;
};

struct ReplyDeleter {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

}  // namespace

// The parsed endpoint and a connection opened with the first command. A connection that fails is dropped,
// so the next command opens a fresh one.
class RedisHotcache::Client {
 public:
  explicit Client(redis::RedisEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  ~Client() { drop(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void close() { drop(); }

  // The guard is made before open, so connecting, login and database selection also run with
  // SIGPIPE blocked. An error reply throws but keeps the connection; only a missing reply drops
  // it.
  ReplyPtr command(const std::vector<std::string>& args) {
    SigpipeGuard guard;
    open();
    ReplyPtr reply = send(args);
    if (reply->type == REDIS_REPLY_ERROR) throw RedisError(reply_text(*reply));
    return reply;
  }

 private:
  // A reply without a text gives an empty message.
  static std::string reply_text(const redisReply& r) { return r.str ? std::string(r.str, r.len) : ""; }

  void drop() {
    if (ctx_) {
      redisFree(ctx_);
      ctx_ = nullptr;
    }
  }

  ReplyPtr send(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* raw = static_cast<redisReply*>(
        redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    // A null reply means the connection broke or timed out; the context is freed so the next
    // command reconnects.
    if (!raw) {
      // errstr is copied before drop frees the context.
      std::string why = ctx_->errstr[0] ? ctx_->errstr : "connection lost";
      drop();
      throw RedisError("Redis server at " + endpoint_.describe() + ": " + why);
    }
    return ReplyPtr(raw);
  }

  void open() {
    if (ctx_) return;
    // A socket path takes precedence over host and port.
    redisContext* c = endpoint_.socket_path.empty()
                          ? redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, CONNECT_TIMEOUT)
                          : redisConnectUnixWithTimeout(endpoint_.socket_path.c_str(), CONNECT_TIMEOUT);
    if (!c) throw RedisError("Redis server at " + endpoint_.describe() + ": cannot allocate a connection");
    if (c->err) {
      std::string why = c->errstr;
      redisFree(c);
      throw RedisError("Redis server at " + endpoint_.describe() + ": " + why);
    }
    redisSetTimeout(c, COMMAND_TIMEOUT);
    // ctx_ is set before login because send uses it; any failure in the block below frees it
    // again, so a connection that failed login or SELECT is not kept.
    ctx_ = c;
    try {
      if (endpoint_.password || endpoint_.username) {
        std::vector<std::string> auth{"AUTH"};
        if (endpoint_.username) auth.push_back(*endpoint_.username);
        // A user without a password sends an empty password as the last AUTH argument.
        auth.push_back(endpoint_.password.value_or(""));
        ReplyPtr r = send(auth);
        // The server's own words; they never repeat the password.
        if (r->type == REDIS_REPLY_ERROR)
          throw RedisError("Redis server at " + endpoint_.describe() +
                           " refused the login: " + reply_text(*r));
      }
      // Database 0 needs no SELECT.
      if (endpoint_.db != 0) {
        ReplyPtr r = send({"SELECT", std::to_string(endpoint_.db)});
        if (r->type == REDIS_REPLY_ERROR)
          throw RedisError("Redis server at " + endpoint_.describe() + ": " + reply_text(*r));
      }
    } catch (...) {
      drop();
      throw;
    }
  }

  redis::RedisEndpoint endpoint_;
  redisContext* ctx_ = nullptr;
};

RedisHotcache::RedisHotcache(SettingsPtr settings) : settings(settings_or_default(std::move(settings))) {}

RedisHotcache::~RedisHotcache() = default;

void RedisHotcache::connect() {
  std::lock_guard lock(mutex_);
  connect_locked();
}

// Creating the client only parses the URL, and no socket is opened until the first command. A URL
// error leaves client_ null, so each later call parses again and throws again.
void RedisHotcache::connect_locked() {
  if (client_) return;
  if (settings->redis_url.empty()) throw RedisError("no Redis URL is configured (redis_url is empty)");
  client_ = std::make_unique<Client>(redis::parse_redis_url(settings->redis_url));
}

// Frees the connection and the parsed endpoint, so the next call reads settings->redis_url again.
void RedisHotcache::close() {
  std::lock_guard lock(mutex_);
  if (!client_) return;
  client_->close();
  client_.reset();
}

bool RedisHotcache::has_client() const {
  std::lock_guard lock(mutex_);
  return client_ != nullptr;
}

// Callers hold mutex_.
RedisHotcache::Client& RedisHotcache::connected_client_locked() {
  connect_locked();
  if (!client_) throw AssertionError("Redis client missing after connect");
  return *client_;
}

bool RedisHotcache::ping() {
  std::lock_guard lock(mutex_);
  Client& client = connected_client_locked();
  ReplyPtr r = client.command({"PING"});
  // True only for the text PONG as a status or string reply; an error reply has already thrown
  // inside command.
  return (r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_STRING) && r->str &&
         std::string_view(r->str, r->len) == "PONG";
}

// The back-off deadline is set after the failure, so a command that hung until its timeout still
// starts a full back-off. Errors other than RedisError pass through without starting one.
void RedisHotcache::write_or_skip(const std::function<void(Client&)>& commands) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // During the back-off no connection is tried: a failure at 0 s makes every write before 5 s
  // throw at once.
  if (now < skip_until_)
    throw RedisError("the Redis server failed a moment ago; it is left alone for a few seconds");
  try {
    commands(connected_client_locked());
  } catch (const RedisError&) {
    skip_until_ = std::chrono::steady_clock::now() + BACK_OFF;
    throw;
  }
}

void RedisHotcache::cache_memory(const std::string& project_id, const Json& memory, int64_t ttl_seconds) {
  write_or_skip([&](Client& client) {
    std::string key = redis::memory_key(project_id, memory);
    // SETEX sets the value and its lifetime in one command, so the key is never left without an
    // expiry.
    client.command({"SETEX", key, std::to_string(ttl_seconds), dump_json(memory)});
  });
}

void RedisHotcache::add_recent_memory(const std::string& project_id, const std::string& memory_id,
                                      const std::string& timestamp) {
  write_or_skip([&](Client& client) {
    double score = redis::timestamp_score(timestamp);
    const std::string index = redis::recent_key(project_id);
    client.command({"ZADD", index, format_float(score), memory_id});
    // A member created longer than a cached memory lives before this one names a memory that has left.
    const double ttl = static_cast<double>(std::max<int64_t>(settings->redis_memory_ttl_seconds, 0));
    // The "(" makes the bound exclusive: with score 1000 and a TTL of 300, members scored below
    // 700 are removed and one at exactly 700 stays.
    client.command({"ZREMRANGEBYSCORE", index, "-inf", "(" + format_float(score - ttl)});
  });
}

void RedisHotcache::forget_memory(const std::string& project_id, const std::string& memory_id) {
  // The key is built from an object holding only the id, before the lock is taken and before the
  // back-off check.
  const std::string key = redis::memory_key(project_id, Json{{"id", memory_id}});
  write_or_skip([&](Client& client) {
    // The two commands run in turn; if DEL throws, ZREM is not sent.
    client.command({"DEL", key});
    client.command({"ZREM", redis::recent_key(project_id), memory_id});
  });
}

// Bypasses write_or_skip, so it neither waits out nor starts a back-off. It returns true when the
// key already existed, which means a repeat within ttl_seconds, and false when this call set it.
bool RedisHotcache::dedupe(const std::string& key, int64_t ttl_seconds) {
  std::lock_guard lock(mutex_);
  Client& client = connected_client_locked();
  ReplyPtr r = client.command({"SET", key, "1", "EX", std::to_string(ttl_seconds), "NX"});
  // NX answers nil when the key was already there.
  return r->type == REDIS_REPLY_NIL;
}

}  // namespace mnemix
