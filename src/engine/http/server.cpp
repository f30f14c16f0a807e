#include "engine/http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "engine/http/upload.hpp"

namespace mnemix::engine::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Any id of a memory an import stores can be named in a request's path, every byte percent-encoded.
static_assert(ServerOptions{}.max_target_bytes >= 3 * MAX_PATH_SEGMENT_BYTES + 1024);

auto server_log() {
  return module_logger("engine.http");
}

// How much and for how long at most a connection refused before its body was read keeps reading what the
// client still sends, so that the client reads the answer. (A pause longer than ServerOptions::linger_idle
// ends it sooner.)
constexpr size_t kLingerBytes = 16 * 1024 * 1024;
constexpr std::chrono::seconds kLingerLimit{60};

// Threads that run handlers; a full queue refuses new work instead of growing.
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { shutdown(); }

  bool try_post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(task));
    ready_.notify_one();
    return true;
  }

  // Drops what waits, lets the tasks under way finish, and joins.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      if (closed_ && threads_.empty()) return;
      closed_ = true;
      queue_.clear();
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        task();
      } catch (const std::exception& e) {
        server_log()->error("request worker failed: {}", e.what());
      }
    }
  }

  const size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

size_t worker_count(size_t wanted) {
  if (wanted > 0) return wanted;
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(32, 4 * cores);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What is wrong with the way a request frames its body, or none. Only a Content-Length or a
// Transfer-Encoding of chunked alone (the one coding the server decodes) is read: with any other coding the
// server would read a different body than a proxy in front of it, so such a request is refused whatever
// else it says. HTTP/1.0 has no transfer codings.
std::optional<std::string> framing_error(const bhttp::request_header<>& req) {
  auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return std::nullopt;
  if (req.version() < 11) return "Transfer-Encoding is not allowed in an HTTP/1.0 request";
  std::vector<std::string> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      size_t comma = std::min(list.find(','), list.size());
      std::string_view item = list.substr(0, comma);
      list.remove_prefix(std::min(comma + 1, list.size()));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.emplace_back(item);
    }
  }
  if (codings.size() != 1 || !iequals(codings.front(), "chunked"))
    return "Transfer-Encoding must be chunked alone";
  if (req.count(bhttp::field::content_length) > 0)
    return "request has both Content-Length and Transfer-Encoding";
  return std::nullopt;
}

class Session;

}  // namespace

// Members are destroyed in reverse: the workers are joined first, then the I/O context drops the handlers it
// still holds (and with them the sessions, which count themselves out of `connections`).
struct HttpServer::Impl {
  Impl(const Dispatcher& d, ServerOptions o)
      : dispatcher(d), options(o), acceptor(ioc), work(net::make_work_guard(ioc)) {}

  const Dispatcher& dispatcher;
  const ServerOptions options;
  // Open connections, less those closed to make room that have not ended yet. Changed under sessions_mutex.
  std::atomic<size_t> connections{0};
  // Every open connection, oldest first.
  std::mutex sessions_mutex;
  std::list<std::weak_ptr<Session>> sessions;
  std::atomic<bool> serving{false};
  std::atomic<bool> stopped{false};
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::steady_timer retry_timer{ioc};
  net::executor_work_guard<net::io_context::executor_type> work;
  std::unique_ptr<WorkerPool> pool;
  // Where lingering connections read what they drop: one buffer for all of them, since nothing reads it.
  std::vector<char> discard = std::vector<char>(64 * 1024);

  void accept();
  // At the connection cap: closes the connection that has waited longest idle between requests or for its
  // headers, so a new one can be served. False when every connection is busy with a request.
  bool make_room();
};

namespace {

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl* server) : stream_(std::move(socket)), server_(server) {}
  ~Session() {
    {
      std::lock_guard lock(server_->sessions_mutex);
      if (registered_) server_->sessions.erase(entry_);
      if (counted_) --server_->connections;
    }
    // An upload body that never reached the dispatcher.
    std::error_code ignored;
    if (!upload_path_.empty()) std::filesystem::remove(upload_path_, ignored);
  }

  void start() {
    {
      std::lock_guard lock(server_->sessions_mutex);
      ++server_->connections;
      counted_ = true;
      entry_ = server_->sessions.insert(server_->sessions.end(), weak_from_this());
      registered_ = true;
    }
    read_request();
  }

 private:
  friend struct HttpServer::Impl;

  const ServerOptions& options() const { return server_->options; }

  // Waiting: idle between requests or reading the headers, so the connection may be closed to make room.
  void set_waiting(bool waiting) {
    std::lock_guard lock(server_->sessions_mutex);
    waiting_ = waiting;
    if (waiting) waiting_since_ = Clock::now();
  }

  // On the session's strand, after make_room chose it: a request whose headers arrived meanwhile is still
  // answered, and the connection closes after it.
  void evict() {
    bool waiting;
    {
      std::lock_guard lock(server_->sessions_mutex);
      waiting = waiting_;
    }
    evicted_ = true;
    if (waiting) close();
  }

  void read_request() {
    set_waiting(true);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options().max_header_bytes));
    // No limit while the headers are read: the route's own limit is set once they name the route.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!first_ && buffer_.size() == 0) {
      // Between requests a connection may idle only briefly; its deadline for the headers starts with its
      // first byte.
      stream_.expires_after(options().idle_timeout);
      stream_.async_read_some(buffer_.prepare(4096),
                              [self = shared_from_this()](beast::error_code ec, size_t n) {
                                if (ec) return self->close();
                                self->buffer_.commit(n);
                                self->read_header();
                              });
      return;
    }
    read_header();
  }

  void read_header() {
    first_ = false;
    started_ = Clock::now();
    // One deadline over the whole request line and header block, however slowly it trickles in.
    stream_.expires_after(options().header_deadline);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    set_waiting(false);
    if (evicted_) return close();
    if (ec == bhttp::error::header_limit) {
      // Without a target the request line itself did not fit.
      if (parser_->get().target().empty()) return fail(414, "request target is too long");
      return fail(431, "request headers are too large");
    }
    if (ec) return fail_quietly(ec);
    const Request& req = parser_->get();
    method_ = std::string(req.method_string());
    if (req.target().size() > options().max_target_bytes) return fail(414, "request target is too long");
    size_t lines = static_cast<size_t>(std::distance(req.begin(), req.end()));
    if (lines > options().max_header_lines) return fail(431, "request has too many header lines");
    keep_alive_ = req.keep_alive();
    const unsigned version = req.version();
    if (auto framing = framing_error(req)) return fail(400, *framing);
    // The parser must read the body as chunked exactly when the check above let a Transfer-Encoding pass.
    if (req.count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked())
      return fail(400, "Transfer-Encoding must be chunked alone");
    size_t hosts = req.count(bhttp::field::host);
    if (hosts > 1) return fail(400, "request has more than one Host header");
    if (hosts == 0 && req.version() >= 11) return fail(400, "request has no Host header");
    // The header block as it is now: fields of a chunked body's trailer, which the parser adds later, never
    // reach the dispatcher.
    head_fields_.clear();
    for (const auto& field : req)
      head_fields_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const std::string_view target(req.target().data(), req.target().size());
    // A request that would be refused whatever its body holds (no token, a foreign Host, a target the router
    // refuses) is answered now: its body is never read, and an Expect: 100-continue is never answered.
    if (auto refused = server_->dispatcher.refuse_at_headers(method_, target, head_fields_))
      return refuse(std::move(*refused));
    // Read before the parser is handed to the file body below: the request it holds moves with it.
    const bool wants_continue = iequals(
        std::string_view(req[bhttp::field::expect].data(), req[bhttp::field::expect].size()), "100-continue");
    traits_ = server_->dispatcher.traits_for(method_, target);
    parser_->body_limit(traits_.body_limit);
    // The parser checks a declared length only while it reads the headers, under the default limit.
    if (auto length = parser_->content_length(); length && *length > traits_.body_limit)
      return fail(413, "request body is larger than " + std::to_string(traits_.body_limit) + " bytes");
    if (!traits_.upload_dir.empty()) {
      beast::file body_file;
      try {
        PrivateFile made = create_private_file(traits_.upload_dir, "request");
        upload_path_ = std::move(made.path);
        body_file.native_handle(made.fd);
      } catch (const std::exception& e) {
        server_log()->error("cannot store a request body: {}", e.what());
        return fail(500, "internal error");
      }
      file_parser_.emplace(std::move(*parser_));
      file_parser_->body_limit(traits_.body_limit);
      beast::error_code ec_open;
      file_parser_->get().body().reset(std::move(body_file), ec_open);
      if (ec_open) {
        server_log()->error("cannot store a request body: {}", ec_open.message());
        return fail(500, "internal error");
      }
    }
    if (file_parser_ ? file_parser_->is_done() : parser_->is_done()) return dispatch();
    if (wants_continue) {
      continue_.emplace(bhttp::status::continue_, version);
      stream_.expires_after(options().write_deadline);
      bhttp::async_write(stream_, *continue_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(options().body_deadline);
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == bhttp::error::body_limit)
        return self->fail(
            413, "request body is larger than " + std::to_string(self->traits_.body_limit) + " bytes");
      if (ec) return self->fail_quietly(ec);
      self->dispatch();
    };
    if (file_parser_)
      bhttp::async_read(stream_, buffer_, *file_parser_, std::move(done));
    else
      bhttp::async_read(stream_, buffer_, *parser_, std::move(done));
  }

  void dispatch() {
    IncomingRequest in;
    in.method = method_;
    in.headers = std::move(head_fields_);
    auto take_header = [&](const auto& req) { in.target = std::string(req.target()); };
    if (file_parser_) {
      auto req = file_parser_->release();
      file_parser_.reset();
      req.body().close();
      take_header(req);
      in.body_file = std::exchange(upload_path_, {});  // the dispatcher removes it
    } else {
      Request req = parser_->release();
      take_header(req);
      in.body = std::move(req.body());
    }
    stream_.expires_never();
    if (traits_.quick) return write(server_->dispatcher.handle(std::move(in)));
    auto self = shared_from_this();
    bool queued = server_->pool->try_post([self, in = std::move(in)]() mutable {
      HttpResponse answer = self->server_->dispatcher.handle(std::move(in));
      net::post(self->stream_.get_executor(),
                [self, answer = std::move(answer)]() mutable { self->write(std::move(answer)); });
    });
    if (!queued) fail(503, "the engine is busy; try again");
  }

  void write(HttpResponse answer, bool close_after = false) {
    if (method_ == "HEAD") return write_head(std::move(answer), close_after);
    if (!answer.body_file.empty()) return write_file(std::move(answer), close_after);
    if (server_->stopped) return close();
    auto res = std::make_shared<Response>(static_cast<bhttp::status>(answer.status), 11);
    res->set(bhttp::field::content_type, answer.content_type);
    for (const auto& [k, v] : answer.headers) res->set(k, v);
    res->body() = std::move(answer.body);
    res->keep_alive(keep_alive_ && !close_after && !evicted_);
    res->prepare_payload();
    send(std::move(res));
  }

  // The answer to a HEAD: the status and headers a GET would get, with the length of the body left out.
  void write_head(HttpResponse answer, bool close_after) {
    uint64_t length = answer.body.size();
    if (!answer.body_file.empty()) {
      std::error_code ec;
      length = std::filesystem::file_size(answer.body_file, ec);
      if (ec) length = 0;
      std::filesystem::remove(answer.body_file, ec);
    }
    if (server_->stopped) return close();
    auto res =
        std::make_shared<bhttp::response<bhttp::empty_body>>(static_cast<bhttp::status>(answer.status), 11);
    res->set(bhttp::field::content_type, answer.content_type);
    for (const auto& [k, v] : answer.headers) res->set(k, v);
    res->content_length(length);
    res->keep_alive(keep_alive_ && !close_after && !evicted_);
    send(std::move(res));
  }

  template <class Message>
  void send(std::shared_ptr<Message> res) {
    stream_.expires_after(options().write_deadline);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) return self->close();
      if (!res->keep_alive()) return self->unread_ ? self->linger() : self->close();
      self->read_request();
    });
  }

  // An answer whose body is a file: streamed from disk, and the file removed once written or dropped.
  void write_file(HttpResponse answer, bool close_after) {
    struct Sent {
      std::filesystem::path path;
      ~Sent() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
      }
    };
    auto sent = std::make_shared<Sent>();
    sent->path = answer.body_file;
    if (server_->stopped) return close();
    auto res =
        std::make_shared<bhttp::response<bhttp::file_body>>(static_cast<bhttp::status>(answer.status), 11);
    beast::error_code ec;
    res->body().open(sent->path.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      server_log()->error("cannot send {}: {}", sent->path.string(), ec.message());
      return write(error_answer(500, "internal error"), close_after);
    }
    res->set(bhttp::field::content_type, answer.content_type);
    for (const auto& [k, v] : answer.headers) res->set(k, v);
    res->keep_alive(keep_alive_ && !close_after && !evicted_);
    res->prepare_payload();
    stream_.expires_after(options().write_deadline);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res, sent](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) return self->close();
      self->read_request();
    });
  }

  // An answer the server gives itself; the connection closes after it, since the rest of the request is
  // unread.
  void fail(int status, const std::string& message) {
    Dispatcher::log_request(method_.empty() ? "-" : method_, "(refused by the server)", status, started_);
    keep_alive_ = false;
    unread_ = true;
    write(error_answer(status, message), true);
  }

  // An answer the dispatcher gave on the headers alone. A request with a body closes its connection after
  // the answer, the body unread; one without keeps it.
  void refuse(HttpResponse answer) {
    if (parser_->is_done()) return write(std::move(answer));
    keep_alive_ = false;
    unread_ = true;
    write(std::move(answer), true);
  }

  // After an answer given before the whole request was read. Many clients send their whole body before they
  // read; closing at once would make the kernel reset the connection when the rest arrives, and the client
  // would see a broken pipe instead of the answer (a reset also drops the answer it has not read yet). So
  // the write side is shut and whatever still comes is read and dropped until the client closes, up to a
  // bounded size. The time allowed is counted from the last bytes that came, not from the answer: a client
  // that a loaded machine slows still sends steadily and reads its answer.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    set_waiting(true);  // nothing more is served here: the cap may close it for a new connection
    // What was read of the request is of no more use; a flood of refused requests should cost little.
    parser_.reset();
    file_parser_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    linger_end_ = Clock::now() + kLingerLimit;
    drain();
  }

  void drain() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(linger_end_ - Clock::now());
    if (left.count() <= 0) return close();
    stream_.expires_after(std::min(options().linger_idle, left));
    stream_.async_read_some(net::buffer(server_->discard),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void fail_quietly(beast::error_code ec) {
    // A client that went away or ran out of time gets no answer; a malformed request gets a 400.
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted ||
        ec == bhttp::error::partial_message)
      return close();
    fail(400, "bad request");
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  HttpServer::Impl* server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // Takes over from parser_ after the headers when the route's body goes to a file.
  std::optional<bhttp::request_parser<bhttp::file_body>> file_parser_;
  std::filesystem::path upload_path_;
  // The request's header fields as they stood when the header block ended.
  std::vector<std::pair<std::string, std::string>> head_fields_;
  std::optional<bhttp::response<bhttp::empty_body>> continue_;
  Dispatcher::RouteTraits traits_;
  std::string method_;
  Clock::time_point started_ = Clock::now();
  bool first_ = true;
  bool keep_alive_ = false;
  bool evicted_ = false;  // on the strand only
  bool unread_ = false;   // an answer went out before the request was read whole
  size_t drained_ = 0;
  Clock::time_point linger_end_;
  // Guarded by server_->sessions_mutex.
  std::list<std::weak_ptr<Session>>::iterator entry_;
  bool registered_ = false;
  bool counted_ = false;
  bool waiting_ = false;
  Clock::time_point waiting_since_;
};

}  // namespace

bool HttpServer::Impl::make_room() {
  // Sessions are held here only outside the lock: the last reference of one that ends meanwhile runs its
  // destructor, which takes the lock.
  std::vector<std::shared_ptr<Session>> open;
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(sessions_mutex);
    open.reserve(sessions.size());
    for (const auto& entry : sessions)
      if (auto session = entry.lock()) open.push_back(std::move(session));
    for (const auto& session : open)
      if (session->counted_ && session->waiting_ &&
          (!victim || session->waiting_since_ < victim->waiting_since_))
        victim = session;
    if (!victim) return false;
    victim->counted_ = false;
    --connections;
  }
  net::post(victim->stream_.get_executor(), [victim] { victim->evict(); });
  return true;
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [self = this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!self->acceptor.is_open()) return;
      // Out of descriptors or a similar passing failure: retry a little later instead of spinning.
      self->retry_timer.expires_after(std::chrono::milliseconds(50));
      self->retry_timer.async_wait([self](beast::error_code wait_ec) {
        if (!wait_ec && self->acceptor.is_open()) self->accept();
      });
      return;
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      if (self->connections >= self->options.max_connections && !self->make_room()) {
        // Refused at once: a short answer on a fresh socket does not block.
        std::string body = dump_json(Json{{"error", "too many connections"}});
        std::string answer =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        net::write(socket, net::buffer(answer), ignored);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
      } else {
        std::make_shared<Session>(std::move(socket), self)->start();
      }
    }
    self->accept();
  });
}

HttpServer::HttpServer(const Dispatcher& dispatcher, ServerOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, options)) {}

HttpServer::~HttpServer() {
  stop();
  if (impl_->pool) impl_->pool->shutdown();
}

int HttpServer::bind(const std::string& host, int port) {
  auto& acceptor = impl_->acceptor;
  beast::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) throw std::runtime_error("cannot listen on " + host + ": not an IP address");
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR only lets a restart bind past old connections in TIME_WAIT; without SO_REUSEPORT a second
  // listener on the same port is refused.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    if (ec == net::error::address_in_use)
      throw std::runtime_error("port " + std::to_string(port) + " on " + host + " is already in use");
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  }
  return acceptor.local_endpoint().port();
}

void HttpServer::serve() {
  Impl* impl = impl_.get();
  if (!impl->acceptor.is_open() || impl->stopped) return;
  impl->pool = std::make_unique<WorkerPool>(worker_count(impl->options.workers), impl->options.max_queued);
  impl->accept();
  impl->serving = true;
  std::vector<std::thread> extra;
  for (size_t i = 1; i < std::max<size_t>(1, impl->options.io_threads); ++i)
    extra.emplace_back([impl] { impl->ioc.run(); });
  impl->ioc.run();
  for (auto& t : extra) t.join();
  // Handlers under way finish before serve returns, so the engine can close its stores after it.
  impl->pool->shutdown();
  impl->serving = false;
}

void HttpServer::stop() {
  Impl* impl = impl_.get();
  if (impl->stopped.exchange(true)) return;
  net::post(impl->ioc, [impl] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry_timer.cancel();
    impl->work.reset();
    impl->ioc.stop();
  });
}

bool HttpServer::running() const {
  return impl_->serving;
}

}  // namespace mnemix::engine::http
