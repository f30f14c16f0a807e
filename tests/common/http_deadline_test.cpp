#include "common/http_deadline.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/http_server.hpp"

using namespace mnemix::http;
using namespace std::chrono_literals;
using mnemix::testing::LocalHttpServer;

namespace {

HttpTarget local(int port, std::string path) {
  return {.https = false, .host = "127.0.0.1", .port = port, .path = path};
}

DeadlineRequest get(int port, std::string path, std::chrono::milliseconds limit) {
  return {.target = local(port, std::move(path)), .deadline = std::chrono::steady_clock::now() + limit};
}

// A request that succeeds is a test failure. Transport is returned only so that the caller's
// comparison has a value.
HttpFailure failure_of(const DeadlineRequest& r) {
  try {
    send_with_deadline(r);
  } catch (const HttpRequestError& e) {
    return e.failure;
  }
  ADD_FAILURE() << "no error";
  return HttpFailure::Transport;
}

// A listener that accepts one connection, reads the request and then sends `answer` one byte every `gap`;
// with an empty answer it holds the connection open without a word.
class TricklingPeer {
 public:
  // The zeroed address has port 0, so the system picks a free port, and getsockname reads it back.
  TricklingPeer(std::string answer, std::chrono::milliseconds gap) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread serves a single connection. stop_ lets the destructor cut a long trickle or the
    // silent wait short.
    thread_ = std::thread([this, answer = std::move(answer), gap] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      for (char ch : answer) {
        // MSG_NOSIGNAL keeps a client that has hung up from raising SIGPIPE. A failed send ends
        // the trickle.
        if (stop_ || ::send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(gap);
      }
      while (answer.empty() && !stop_) std::this_thread::sleep_for(5ms);  // a peer that never answers
      ::close(c);
    });
  }
  // stop_ is set first so the serving loop exits at its next check. The listener is then shut down
  // and closed before the join.
  ~TricklingPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(HttpDeadline, ParsesUrls) {
  struct Case {
    const char* url;
    bool ok;
    bool https;
    const char* host;
    int port;
    const char* path;
  };
  // The fragment is dropped, a query without a path gets "/", the scheme is matched without regard
  // to case, and the default ports are 80 and 443. User info, port 0, ports above 65535, an empty
  // port, a space, an unclosed bracket and a missing scheme are all refused.
  const Case cases[] = {
      {"http://127.0.0.1:8765/health", true, false, "127.0.0.1", 8765, "/health"},
      {"HTTPS://example.test", true, true, "example.test", 443, "/"},
      {"http://[::1]:9/a?b=c#frag", true, false, "::1", 9, "/a?b=c"},
      {"http://h?x=1", true, false, "h", 80, "/?x=1"},
      {"ftp://h/", false},
      {"http://", false},
      {"http://u:p@h/", false},
      {"http://h:0/", false},
      {"http://h:65536/", false},
      {"http://h:/", false},
      {"http://h x/", false},
      {"http://[::1/", false},
      {"127.0.0.1:80", false},
  };
  for (const auto& c : cases) {
    auto t = parse_http_url(c.url);
    // ASSERT ends the whole test at the first URL whose acceptance is wrong, before its fields are
    // compared.
    ASSERT_EQ(t.has_value(), c.ok) << c.url;
    if (!t) continue;
    EXPECT_EQ(t->https, c.https) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
  }
}

TEST(HttpDeadline, AnswersHeadersBodiesAndCaps) {
  LocalHttpServer server;
  server.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Seen", req.get_header_value("X-Token"));
    res.set_content(req.body, "application/json");
  });
  server.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });
  server.start();

  DeadlineRequest post = get(server.port(), "/echo", 5s);
  post.method = "POST";
  post.body = R"({"a":1})";
  post.headers = {{"X-Token", "t"}};
  auto answer = send_with_deadline(post);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"a":1})");
  // The server set "X-Seen", but the test looks it up in lower case, so it expects header names to
  // match without regard to case.
  EXPECT_EQ(answer.header("x-seen"), "t");
  EXPECT_EQ(answer.header("content-type"), "application/json");

  auto capped = get(server.port(), "/big", 5s);
  // A cap one byte below the 5000-byte body fails as TooLarge. A cap equal to the body passes.
  capped.max_body_bytes = 4999;
  EXPECT_EQ(failure_of(capped), HttpFailure::TooLarge);
  capped.max_body_bytes = 5000;
  EXPECT_EQ(send_with_deadline(capped).body.size(), 5000u);

  uint64_t seen = 0, total = 0;
  auto streamed = get(server.port(), "/big", 5s);
  // The callback gets each piece, the running total and the announced length. It returns false
  // once so_far reaches 5000, which cancels the request after all 5000 bytes have been seen.
  streamed.on_body = [&](std::string_view piece, uint64_t so_far, uint64_t length) {
    seen += piece.size();
    total = length;
    return so_far < 5000;
  };
  EXPECT_EQ(failure_of(streamed), HttpFailure::Canceled);
  EXPECT_EQ(seen, 5000u);
  EXPECT_EQ(total, 5000u);

  EXPECT_EQ(send_with_deadline(get(server.port(), "/missing", 5s)).status, 404);
  // PATCH is refused with invalid_argument, not with an HttpRequestError.
  EXPECT_THROW(send_with_deadline({.method = "PATCH", .target = local(server.port(), "/")}),
               std::invalid_argument);
}

TEST(HttpDeadline, OneDeadlineOverATricklingAnswer) {
  // Each byte arrives well within any per-read limit; the answer as a whole takes far longer than the
  // deadline.
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + std::string(400, 'x');
  TricklingPeer peer(answer, 20ms);
  auto started = std::chrono::steady_clock::now();
  // 400 body bytes at 20 ms each take about 8 s, so only the 300 ms overall deadline can end the
  // request. The 3 s bound shows that it did.
  EXPECT_EQ(failure_of(get(peer.port(), "/", 300ms)), HttpFailure::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(HttpDeadline, ClosedPortAndSilentPeer) {
  int port;
  {
    LocalHttpServer gone;
    gone.start();
    port = gone.port();
  }
  EXPECT_EQ(failure_of(get(port, "/", 2s)), HttpFailure::Connect);
  TricklingPeer silent("", 0ms);
  EXPECT_EQ(failure_of(get(silent.port(), "/", 200ms)), HttpFailure::Timeout);
  // A deadline that has already passed still yields Timeout.
  EXPECT_EQ(failure_of(get(silent.port(), "/", -1ms)), HttpFailure::Timeout);
}

TEST(HttpDeadline, PhaseTimeoutEndsASilentPeerBeforeTheDeadline) {
  TricklingPeer silent("", 0ms);
  auto request = get(silent.port(), "/", 20s);
  // The 100 ms phase timeout must end the wait long before the 20 s deadline. Only the type of the
  // error is checked here, not its kind.
  request.phase_timeout = 100ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(send_with_deadline(request), HttpRequestError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}
