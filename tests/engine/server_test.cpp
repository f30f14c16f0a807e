// The HTTP server's limits, on a real socket with short deadlines.
#include "engine/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/processes.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::engine::http {
namespace {

using namespace std::chrono_literals;
using testing::raw_body;
using testing::raw_exchange;
using testing::raw_status;
using testing::RawConnection;

// A gate that blocking handlers wait on until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteList routes;
    routes.add({.method = "GET",
                .pattern = "/health",
                .handler =
                    [](const HttpRequest&) {
                      return json_answer(200, Json{{"status", "ok"}});
                    },
                .quick = true});
    routes.post("/echo", BodyKind::OptionalJson, [](const HttpRequest& r) {
      return json_answer(200, Json{{"size", r.body.size()}});
    });
    routes.add({.method = "POST",
                .pattern = "/small",
                .body = BodyKind::None,
                .handler =
                    [](const HttpRequest& r) {
                      return json_answer(200, Json{{"size", r.body.size()}});
                    },
                .body_limit = 1024});
    // An upload goes to a file in its folder, under its own limit.
    routes.add({.method = "POST",
                .pattern = "/upload",
                .body = BodyKind::Upload,
                .handler =
                    [](const HttpRequest& r) {
                      Json sizes = Json::array();
                      for (const auto& part : r.uploads)
                        sizes.push_back(part.file.empty() ? part.content.size()
                                                          : std::filesystem::file_size(part.file));
                      return json_answer(200, Json{{"sizes", sizes}});
                    },
                .body_limit = 1024,
                .upload_dir = uploads_.path()});
    // Under /api/, so it needs the token "t".
    routes.post("/api/echo", BodyKind::OptionalJson, [](const HttpRequest& r) {
      return json_answer(200, Json{{"size", r.body.size()}});
    });
    routes.post("/headers", BodyKind::OptionalJson, [](const HttpRequest& r) {
      Json names = Json::array();
      for (const auto& [name, value] : r.headers) names.push_back(name);
      return json_answer(200, Json{{"headers", names}, {"size", r.body.size()}});
    });
    routes.get("/block", [this](const HttpRequest&) {
      gate_.wait();
      return json_answer(200, Json::object());
    });
    dispatcher_ = std::make_unique<Dispatcher>(std::move(routes), "t");
    server_ = std::make_unique<HttpServer>(*dispatcher_, options());
    port_ = server_->bind("127.0.0.1", 0);
    thread_ = std::thread([this] { server_->serve(); });
  }
  virtual ServerOptions options() const {
    return ServerOptions{.header_deadline = 600ms,
                         .idle_timeout = 300ms,
                         .body_deadline = 2000ms,
                         .workers = 2,
                         .max_queued = 4};
  }
  void TearDown() override {
    gate_.release();
    server_->stop();
    thread_.join();
  }

  Gate gate_;
  testing::TempDir uploads_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ServerTest, RefusesOversizedAndMalformedRequestsWithJsonErrors) {
  std::string many_headers;
  for (int i = 0; i < 101; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* error;
  } cases[] = {
      {"chunked body past the route's limit",
       "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
           std::string(1024, 'a') + "\r\n10\r\n" + std::string(16, 'b') + "\r\n0\r\n\r\n",
       413, "request body is larger than 1024 bytes"},
      {"declared length past the limit",
       "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n", 413,
       "request body is larger than 1024 bytes"},
      {"101 header lines", "GET /health HTTP/1.1\r\n" + many_headers + "\r\n", 431,
       "request has too many header lines"},
      {"headers over 64 KiB", "GET /health HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'h') + "\r\n\r\n",
       431, "request headers are too large"},
      {"target over 8 KiB", "GET /health?" + std::string(9000, 'q') + " HTTP/1.1\r\n\r\n", 414,
       "request target is too long"},
      {"target over the header limit", "GET /" + std::string(70 * 1024, 'q') + " HTTP/1.1\r\n\r\n", 414,
       "request target is too long"},
      {"bad request line", "NONSENSE\r\n\r\n", 400, "bad request"},
  };
  for (const auto& c : cases) {
    std::string res = raw_exchange(port_, c.request);
    EXPECT_EQ(raw_status(res), c.status) << c.name << ": " << res.substr(0, 200);
    EXPECT_EQ(raw_body(res), dump_json(Json{{"error", c.error}})) << c.name;
  }
  // A chunked body within the limit is read whole.
  std::string ok =
      raw_exchange(port_,
                   "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(raw_status(ok), 200);
  EXPECT_EQ(raw_body(ok), dump_json(Json{{"size", 5}}));
}

// Deadlines that none of these requests comes near on a loaded machine: what is tested is the read and drop
// of a refused body, which goes on while bytes keep coming and ends after a pause of two seconds.
class RefusedBodyTest : public ServerTest {
 protected:
  ServerOptions options() const override {
    return ServerOptions{.header_deadline = 30s,
                         .idle_timeout = 30s,
                         .body_deadline = 60s,
                         .linger_idle = 2s,
                         .workers = 2,
                         .max_queued = 4};
  }
};

// Clients that send their whole request before they read (Python's http.client among them) still read an
// answer the server gave before the body: a refused body is read and dropped, and the connection closes after
// it.
TEST_F(RefusedBodyTest, AnAnswerBeforeTheBodyReachesAClientThatWritesItAllFirst) {
  const std::string body(9 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"declared length past the limit",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n"},
      {"chunked body past the limit",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\n900000\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    EXPECT_TRUE(conn.send(c.head + body)) << c.name << ": the server cut the connection while the body came";
    std::string res = conn.read_response(30s);
    EXPECT_EQ(raw_status(res), 413) << c.name << ": " << res.substr(0, 200);
    EXPECT_TRUE(conn.closed_by_peer(30s)) << c.name;
  }
}

// A request that has no token for its route is answered from its headers: no 100 Continue, no wait for the
// body, whatever its framing; the connection then closes, after it has read and dropped what the client
// still sends. A request without a body keeps its connection.
TEST_F(RefusedBodyTest, ARequestWithoutItsTokenIsAnsweredFromItsHeaders) {
  const std::string body(8 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"declared length, Expect: 100-continue",
       "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8388608\r\nExpect: "
       "100-continue\r\n\r\n"},
      {"declared length", "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8388608\r\n\r\n"},
      {"chunked, Expect: 100-continue",
       "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nExpect: "
       "100-continue\r\n\r\n"},
      {"a wrong token",
       "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\nContent-Length: "
       "8388608\r\n\r\n"},
      {"an unknown route under /api/",
       "POST /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8388608\r\n\r\n"},
      {"an HTTP/1.0 request", "POST /api/echo HTTP/1.0\r\nContent-Length: 8388608\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send(c.head)) << c.name;
    std::string res = conn.read_response(5s);
    EXPECT_EQ(raw_status(res), 401) << c.name << ": " << res.substr(0, 200);
    EXPECT_EQ(raw_body(res), dump_json(Json{{"error", "unauthorized"}})) << c.name;
    // The rest of the body is read and dropped, then the server closes.
    EXPECT_TRUE(conn.send(body)) << c.name << ": the server cut the connection while the body came";
    EXPECT_TRUE(conn.closed_by_peer(5s)) << c.name;
  }
  // A client that writes its whole request first still reads the answer.
  RawConnection all_first(port_);
  EXPECT_TRUE(
      all_first.send("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8388608\r\n\r\n" + body));
  EXPECT_EQ(raw_status(all_first.read_response(5s)), 401);
  // Without a body the connection stays open for the next request.
  RawConnection kept(port_);
  ASSERT_TRUE(kept.send("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(raw_status(kept.read_response(5s)), 401);
  ASSERT_TRUE(
      kept.send("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
                "Content-Length: 2\r\n\r\n{}"));
  std::string served = kept.read_response(5s);
  EXPECT_EQ(raw_status(served), 200) << served;
  EXPECT_EQ(raw_body(served), dump_json(Json{{"size", 2}}));
}

// Only Content-Length or a Transfer-Encoding of chunked alone frames a body; every other framing, and a
// request whose Host is missing or repeated, is refused with 400 and the connection closes (what follows
// would otherwise be read as a request of its own).
TEST_F(ServerTest, OnlyPlainFramingAndOneHostAreServed) {
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunk = "5\r\nabcde\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string error;
  } cases[] = {
      {"gzip alone", head + "Transfer-Encoding: gzip\r\n\r\n" + smuggled,
       "Transfer-Encoding must be chunked alone"},
      {"gzip, then Content-Length",
       head + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde" + smuggled,
       "Transfer-Encoding must be chunked alone"},
      {"Content-Length, then gzip",
       head + "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nabcde" + smuggled, "bad request"},
      {"chunked, then gzip", head + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunk + smuggled,
       "Transfer-Encoding must be chunked alone"},
      {"gzip, then chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk + smuggled,
       "Transfer-Encoding must be chunked alone"},
      {"gzip and chunked on two lines",
       head + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk,
       "Transfer-Encoding must be chunked alone"},
      {"chunked twice", head + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunk,
       "Transfer-Encoding must be chunked alone"},
      {"identity", head + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nabcde",
       "Transfer-Encoding must be chunked alone"},
      {"an unknown coding", head + "Transfer-Encoding: xchunked\r\n\r\n" + chunk,
       "Transfer-Encoding must be chunked alone"},
      {"an empty coding", head + "Transfer-Encoding: \r\nContent-Length: 5\r\n\r\nabcde",
       "Transfer-Encoding must be chunked alone"},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk,
       "Transfer-Encoding is not allowed in an HTTP/1.0 request"},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", "request has no Host header"},
      {"two Host lines", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n",
       "request has more than one Host header"},
  };
  for (const auto& c : cases) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send(c.request)) << c.name;
    std::string res = conn.read_response(5s);
    EXPECT_EQ(raw_status(res), 400) << c.name << ": " << res.substr(0, 200);
    EXPECT_EQ(raw_body(res), dump_json(Json{{"error", c.error}})) << c.name;
    EXPECT_TRUE(conn.closed_by_peer(5s)) << c.name << ": a second answer came";
  }
  // The codings the server does read, in any case and with space around; HTTP/1.0 needs no Host.
  for (const std::string& coding : {"chunked", "Chunked", " CHUNKED "}) {
    std::string res = raw_exchange(
        port_, "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding:" + coding + "\r\n\r\n" + chunk);
    EXPECT_EQ(raw_status(res), 200) << "'" << coding << "': " << res.substr(0, 200);
    EXPECT_EQ(raw_body(res), dump_json(Json{{"size", 5}})) << coding;
  }
  EXPECT_EQ(raw_status(raw_exchange(port_, "GET /health HTTP/1.0\r\n\r\n")), 200);
}

// Fields of a chunked body's trailer never reach a handler as headers, nor stand in for the token.
TEST_F(ServerTest, TrailerFieldsAreDropped) {
  std::string res = raw_exchange(
      port_,
      "POST /headers HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\n{}\r\n0\r\nAuthorization: Bearer t\r\nX-Late: 1\r\nContent-Type: text/plain\r\n\r\n");
  ASSERT_EQ(raw_status(res), 200) << res;
  EXPECT_EQ(parse_json(raw_body(res)), (Json{{"headers", {"host", "transfer-encoding"}}, {"size", 2}}));
  std::string refused =
      raw_exchange(port_,
                   "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "2\r\n{}\r\n0\r\nAuthorization: Bearer t\r\n\r\n");
  EXPECT_EQ(raw_status(refused), 401) << refused;
}

// HEAD is answered wherever GET is, with GET's status and headers and no body: the next request on the
// connection is read right after the headers.
TEST_F(ServerTest, HeadIsGetWithoutTheBody) {
  RawConnection conn(port_);
  ASSERT_TRUE(
      conn.send("HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "HEAD /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "HEAD /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string all = conn.read_all(5s);
  std::vector<std::string> heads;
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = all.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos) << all;
    heads.push_back(all.substr(at, end + 4 - at));
    at = end + 4;
  }
  const std::string body = dump_json(Json{{"status", "ok"}});
  EXPECT_EQ(raw_status(heads[0]), 200) << heads[0];
  EXPECT_NE(heads[0].find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
      << heads[0];
  EXPECT_EQ(raw_status(heads[1]), 401) << heads[1];
  EXPECT_EQ(raw_status(heads[2]), 405) << heads[2];
  EXPECT_NE(heads[2].find("Allow: POST\r\n"), std::string::npos) << heads[2];
  // What follows the three heads is the GET's whole answer, nothing before it.
  std::string last = all.substr(at);
  EXPECT_EQ(raw_status(last), 200) << last;
  EXPECT_EQ(raw_body(last), body);
}

// A client that a loaded machine slows sends the rest of a refused body for longer than the server ever
// lingered in all (five seconds), but steadily: it is read while it keeps coming, and the connection closes
// after a pause.
TEST_F(RefusedBodyTest, ARefusedBodySentSlowlyIsReadWhileItKeepsComing) {
  RawConnection conn(port_);
  ASSERT_TRUE(
      conn.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 9437184\r\n\r\n"));
  // 60 pieces 100 ms apart: six seconds and more.
  const std::string piece(64 * 1024, 'x');
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(conn.send(piece)) << "the server cut the connection after " << i << " pieces";
    std::this_thread::sleep_for(100ms);
  }
  std::string res = conn.read_response(30s);
  EXPECT_EQ(raw_status(res), 413) << res.substr(0, 200);
  EXPECT_EQ(raw_body(res), dump_json(Json{{"error", "request body is larger than 8388608 bytes"}}));
  EXPECT_TRUE(conn.closed_by_peer(30s));
}

TEST_F(ServerTest, ChunkedUploadsCountAgainstTheRoutesLimitAndLeaveNoFile) {
  auto form = [](const std::string& data) {
    return "--B\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"a\"\r\n\r\n" + data +
           "\r\n--B--\r\n";
  };
  auto chunked = [](const std::string& body) {
    std::string out =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 300) {
      std::string piece = body.substr(at, 300);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      out += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  std::string over = raw_exchange(port_, chunked(form(std::string(1100, 'a'))));
  EXPECT_EQ(raw_status(over), 413) << over.substr(0, 200);
  EXPECT_EQ(raw_body(over), dump_json(Json{{"error", "request body is larger than 1024 bytes"}}));
  std::string within = raw_exchange(port_, chunked(form(std::string(900, 'a'))));
  EXPECT_EQ(raw_status(within), 200) << within.substr(0, 200);
  EXPECT_EQ(raw_body(within), dump_json(Json{{"sizes", {900}}}));
  // The refused body's file goes with its connection, which the server ends once the client has closed.
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::is_empty(uploads_.path()); }, 30s));
}

TEST_F(ServerTest, SlowHeadersAndIdleConnectionsAreCut) {
  // One header line every 200 ms never completes within the 600 ms deadline, however each line restarts
  // reads: the connection is cut while the lines still come (a deadline per read would let all 20 through).
  RawConnection slow(port_);
  ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\n"));
  bool cut = false;
  for (int i = 0; i < 20 && !cut; ++i) {
    std::this_thread::sleep_for(200ms);
    cut = !slow.send("X-Slow-" + std::to_string(i) + ": 1\r\n") || slow.closed_by_peer(1ms);
  }
  EXPECT_TRUE(cut) << "twenty header lines 200 ms apart were never cut";

  // A kept-alive connection answers, then is closed once idle.
  RawConnection kept(port_);
  ASSERT_TRUE(kept.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(raw_status(kept.read_response(30s)), 200);
  ASSERT_TRUE(kept.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(raw_status(kept.read_response(30s)), 200);
  EXPECT_TRUE(kept.closed_by_peer(30s));
}

TEST_F(ServerTest, QuickRoutesAnswerWhileWorkersWaitAndSlowClientsHang) {
  std::vector<std::thread> blocked;
  std::vector<std::string> answers(2);
  for (int i = 0; i < 2; ++i)
    blocked.emplace_back([this, i, &answers] {
      answers[static_cast<size_t>(i)] =
          raw_exchange(port_, "GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 10s);
    });
  ASSERT_TRUE(testing::eventually([&] { return gate_.waiting >= 2; }, 30s));
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    slow.back()->send("GET /health HTTP/1.1\r\nX-Partial: ");
  }
  // Answered while both workers are held (a route that queued for them would not answer until the end).
  EXPECT_EQ(raw_status(raw_exchange(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 30s)), 200);
  // With both workers held and the queue full, the server says it is busy instead of queuing without end.
  // Four requests fill the queue; a request that finds room because one of them has not been read yet waits
  // in the queue in its place, and the next one is asked.
  std::vector<std::unique_ptr<RawConnection>> queued;
  std::string busy;
  for (int i = 0; i < 12 && raw_status(busy) != 503; ++i) {
    queued.push_back(std::make_unique<RawConnection>(port_));
    queued.back()->send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (i >= 4) busy = queued.back()->read_response(500ms);
  }
  EXPECT_EQ(raw_status(busy), 503) << busy;
  EXPECT_EQ(raw_body(busy), dump_json(Json{{"error", "the engine is busy; try again"}}));
  gate_.release();
  for (auto& t : blocked) t.join();
  for (const auto& a : answers) EXPECT_EQ(raw_status(a), 200);
}

// Eight connections at most, six workers, and deadlines long enough that no connection ends by itself during
// a test.
class ConnectionCapTest : public ServerTest {
 protected:
  ServerOptions options() const override {
    return ServerOptions{.header_deadline = 30s,
                         .idle_timeout = 30s,
                         .body_deadline = 30s,
                         .workers = 6,
                         .max_queued = 8,
                         .max_connections = 8,
                         .io_threads = 1};
  }
  // One I/O thread handles the server's events in the order they come, so connections begin to wait in the
  // order the helpers below make them: a new one is accepted after the answer to the one before has gone
  // out, and an answer goes out after the connections made before its request were accepted.
  // A connection kept alive after one answer.
  std::unique_ptr<RawConnection> kept_alive() {
    auto c = std::make_unique<RawConnection>(port_);
    c->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(raw_status(c->read_response(30s)), 200);
    return c;
  }
  // A connection whose headers have not all arrived.
  std::unique_ptr<RawConnection> partial() {
    auto c = std::make_unique<RawConnection>(port_);
    c->send("GET /health HTTP/1.1\r\nX-Partial: ");
    return c;
  }
};

// At the cap, a new connection is served: the connection that has waited longest, idle after an answer or
// still without its headers, is closed for it, one per new connection. A connection in the middle of a
// request is never taken.
TEST_F(ConnectionCapTest, ConnectionsThatWaitMakeRoomLongestWaitingFirst) {
  RawConnection uploading(port_);
  ASSERT_TRUE(
      uploading.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: 14\r\n\r\n{\"a\": "));
  std::vector<std::unique_ptr<RawConnection>> waiting;  // in the order they began to wait
  waiting.push_back(partial());
  waiting.push_back(kept_alive());
  waiting.push_back(partial());
  waiting.push_back(kept_alive());
  waiting.push_back(partial());
  waiting.push_back(kept_alive());
  waiting.push_back(partial());  // eight open now

  std::vector<std::unique_ptr<RawConnection>> served;
  for (size_t i = 0; i < waiting.size() + 1; ++i) {
    served.push_back(kept_alive());  // waits from now on, after all the others
    RawConnection& closed = i < waiting.size() ? *waiting[i] : *served.front();
    EXPECT_TRUE(closed.closed_by_peer(30s)) << "new connection " << i;
    if (i + 1 < waiting.size()) EXPECT_FALSE(waiting[i + 1]->closed_by_peer(1ms)) << "new connection " << i;
  }
  // The request under way was left alone and is answered.
  ASSERT_TRUE(uploading.send("\"bcdef\"}"));
  EXPECT_EQ(raw_body(uploading.read_response(30s)), dump_json(Json{{"size", 14}}));
}

TEST_F(ConnectionCapTest, WhenEveryConnectionIsBusyANewOneIsRefused) {
  std::vector<std::unique_ptr<RawConnection>> busy;
  auto send = [&](const std::string& request) {
    busy.push_back(std::make_unique<RawConnection>(port_));
    busy.back()->send(request);
  };
  for (int i = 0; i < 6; ++i) send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");  // in the workers
  ASSERT_TRUE(testing::eventually([&] { return gate_.waiting >= 6; }, 30s));
  // Two bodies under way: the server has read their headers once it asks for the rest.
  for (int i = 0; i < 2; ++i) {
    send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(raw_status(busy.back()->read_response(30s)), 100);
    busy.back()->send("ab");
  }
  std::string refused = raw_exchange(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(raw_status(refused), 503);
  EXPECT_EQ(raw_body(refused), dump_json(Json{{"error", "too many connections"}}));
}

TEST(HttpServerBind, APortInUseIsRefusedAndNamed) {
  RouteList routes;
  Dispatcher d(std::move(routes), "t");
  HttpServer first(d);
  int port = first.bind("127.0.0.1", 0);
  HttpServer second(d);
  try {
    second.bind("127.0.0.1", port);
    FAIL() << "a second server bound the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "port " + std::to_string(port) + " on 127.0.0.1 is already in use");
  }
}

}  // namespace
}  // namespace mnemix::engine::http
