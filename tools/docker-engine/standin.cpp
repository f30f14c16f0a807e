/*
 * Serves a small HTTP/1.1 part of the Docker Engine API over a Unix socket, one request per
 * connection. start binds and listens, then an acceptor thread polls the listening socket and
 * starts one thread per accepted connection. Each of those runs serve, which reads the request
 * head, records method, path and query under mutex_, and passes the request to answer. answer
 * works on a copy of the description taken under the same lock, so set_description may run while
 * requests are served, and replies through the send_ helpers, all of which send Connection: close.
 * stop joins the acceptor, then every connection thread, then removes the socket.
 */
#include "tools/docker-engine/standin.hpp"

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mnemix::docker_standin {
namespace {

// Writes until every byte is sent or the peer fails, and a failure ends the write silently.
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and EINTR retries the send.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Only the statuses this file sends by name get a phrase; any other, such as a stats_status taken
// from the description, goes out with the generic "Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Sends a complete reply with a Content-Length; Connection: close matches serve answering a single
// request per connection.
void send_whole(int fd, int status, const std::string& type, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                     "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nApi-Version: 1.45\r\nConnection: close\r\n\r\n";
  write_all(fd, head + body);
}

// The trailing newline is part of the body and is counted in Content-Length.
void send_json(int fd, int status, const Json& body) {
  send_whole(fd, status, "application/json", dump_json_compact(body) + "\n");
}

void send_message(int fd, int status, const std::string& message) {
  send_json(fd, status, Json{{"message", message}});
}

// Chunked transfer, each chunk written on its own so that the reader sees the pieces apart.
void send_chunked(int fd, const std::string& type, const std::string& body, size_t piece) {
  write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                    "\r\nTransfer-Encoding: chunked\r\nApi-Version: 1.45\r\nConnection: close\r\n\r\n");
  // A piece size of 0 means one chunk holding the whole body. Example: a 10-byte body with piece 4
  // goes out as chunks of 4, 4 and 2 bytes, headed "4", "4" and "2" in hex. An empty body writes
  // only the closing zero chunk.
  if (piece == 0) piece = body.size();
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = std::string_view(body).substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    write_all(fd, std::string(size) + std::string(part) + "\r\n");
    // The 2 ms pause happens only when the body spans several chunks, so the pieces reach the
    // reader at separate times.
    if (piece < body.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  write_all(fd, "0\r\n\r\n");
}

// Splits on '&' and the first '=', percent-decoding both sides with '+' read as a space. A later
// duplicate key overwrites an earlier one, and a pair without '=' maps to "". Example:
// "all=1&filters=%7B%7D" gives all to "1" and filters to "{}". An empty query gives an empty map.
std::map<std::string, std::string> parse_query(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    size_t eq = pair.find('=');
    std::string key = httplib::detail::decode_url(pair.substr(0, eq), true);
    std::string value = eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
    out[key] = value;
    at = end + 1;
  }
  return out;
}

// The filters value is a JSON object, and only its "label" list counts. An entry "a" requires the
// label a to exist, and "a=b" also requires its value to be "b"; every entry must hold. Invalid
// JSON throws out to serve, which answers 500.
bool matches_labels(const Json& container, const std::map<std::string, std::string>& query) {
  auto it = query.find("filters");
  if (it == query.end()) return true;
  Json filters = parse_json(it->second);
  if (!filters.contains("label")) return true;
  Json labels = container.value("labels", Json::object());
  for (const Json& wanted : filters["label"]) {
    std::string text = wanted.get<std::string>();
    size_t eq = text.find('=');
    std::string key = text.substr(0, eq);
    if (!labels.contains(key)) return false;
    if (eq != std::string::npos && labels[key] != text.substr(eq + 1)) return false;
  }
  return true;
}

// Maps description fields to the listing's capitalized fields; Labels is always present, {} when
// the container has none.
Json listing_of(const Json& c) {
  Json item = Json::object();
  if (c.contains("id")) item["Id"] = c["id"];
  if (c.contains("names")) item["Names"] = c["names"];
  if (c.contains("image")) item["Image"] = c["image"];
  item["Labels"] = c.value("labels", Json::object());
  if (c.contains("state")) item["State"] = c["state"];
  if (c.contains("status")) item["Status"] = c["status"];
  return item;
}

// Matches the id exactly or any string name with or without a leading "/": a stored "/web" is
// found by "web" and "/web", a stored "web" only by "web". The first match in list order wins.
const Json* find_container(const Json& description, const std::string& key) {
  if (!description.contains("containers")) return nullptr;
  for (const Json& c : description["containers"]) {
    if (c.value("id", "") == key) return &c;
    for (const Json& n : c.value("names", Json::array()))
      if (n.is_string() && (n == key || n == "/" + key)) return &c;
  }
  return nullptr;
}

}  // namespace

// Example: stream 1 with "hello" gives the bytes 01 00 00 00 00 00 00 05 followed by "hello". The
// length is cast to 32 bits.
std::string log_frame(int stream, std::string_view bytes) {
  std::string frame(8, '\0');
  frame[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(bytes.size());
  frame[4] = static_cast<char>(n >> 24);
  frame[5] = static_cast<char>(n >> 16);
  frame[6] = static_cast<char>(n >> 8);
  frame[7] = static_cast<char>(n);
  frame.append(bytes);
  return frame;
}

DockerEngineStandin::DockerEngineStandin(Json description) : description_(std::move(description)) {}

// stop returns at once when not listening, so destruction without start, or after stop, does
// nothing more.
DockerEngineStandin::~DockerEngineStandin() {
  stop();
}

// Takes effect for requests answered afterwards; each answer works on its own copy.
void DockerEngineStandin::set_description(Json description) {
  std::lock_guard lock(mutex_);
  description_ = std::move(description);
}

// Returns a copy, so the caller can read it while connection threads still record.
std::vector<RecordedRequest> DockerEngineStandin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void DockerEngineStandin::start(const std::filesystem::path& path) {
  path_ = path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // sun_path needs room for the terminating null, so a path as long as the field is refused.
  if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  struct stat st {};
  // Only an existing socket is removed; a regular file at the path stays, and bind then fails on
  // it.
  if (::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(p.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string why = std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw std::runtime_error("bind " + p + ": " + why);
  }
  // Owner-only before anyone can connect: nothing is accepted until listen().
  ::chmod(p.c_str(), 0600);
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  // Cleared before the acceptor starts, so a start after stop serves again.
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Does nothing unless listening. The acceptor is joined first because it alone appends to
// connections_; once it ends, the list no longer grows and every connection thread can be joined.
// Closing and unlinking come last, when no thread still uses the socket.
void DockerEngineStandin::stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : connections_) t.join();
  connections_.clear();
  ::close(listen_fd_);
  listen_fd_ = -1;
  ::unlink(path_.c_str());
}

// poll waits at most 50 ms, so stopping_ is noticed within about that time after stop sets it; a
// timeout, an error or a failed accept just loops. Each accepted descriptor belongs to its thread,
// which closes it after serve.
void DockerEngineStandin::accept_loop() {
  while (!stopping_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

// Reads until the blank line that ends the head, and any body is never read. A 5 s receive
// timeout, a closed peer or more than 64 KiB of head ends it without a reply. Example: "GET
// /v1.45/containers/json?all=1 HTTP/1.1" splits at its first and last space into method GET, path
// /v1.45/containers/json and query all=1. A line with one space has sp2 equal to sp1 and gets 400
// without being recorded.
void DockerEngineStandin::serve(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || head.size() > (64u << 10)) return;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return send_message(fd, 400, "malformed request line");
  RecordedRequest request;
  request.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  request.path = target.substr(0, q);
  request.query = q == std::string::npos ? "" : target.substr(q + 1);
  {
    std::lock_guard lock(mutex_);
    // Recorded before answering, so requests answered 404 or 500 appear in requests() too.
    requests_.push_back(request);
  }
  // Exceptions from the description, such as a wrong type or an invalid filters or tail value,
  // become a 500 naming the cause.
  try {
    answer(fd, request);
  } catch (const std::exception& e) {
    send_message(fd, 500, std::string("stand-in failure: ") + e.what());
  }
}

// The description is copied under the lock so it cannot change mid-answer, and the lock is not
// held while writing to the socket.
void DockerEngineStandin::answer(int fd, const RecordedRequest& request) {
  Json description;
  {
    std::lock_guard lock(mutex_);
    description = description_;
  }
  const std::string prefix = "/v1.45/containers/";
  if (request.method != "GET") return send_message(fd, 404, "page not found");
  std::map<std::string, std::string> query = parse_query(request.query);
  if (request.path == "/v1.45/containers/json") {
    // list_raw is answered as is, whatever the query or filters. Without all=true or all=1, only
    // containers whose state is "running" are listed.
    if (description.contains("list_raw"))
      return send_whole(fd, 200, "application/json", description["list_raw"].get<std::string>());
    bool all = query["all"] == "true" || query["all"] == "1";
    Json list = Json::array();
    for (const Json& c : description.value("containers", Json::array())) {
      if (!matches_labels(c, query)) continue;
      if (!all && c.value("state", "") != "running") continue;
      list.push_back(listing_of(c));
    }
    return send_json(fd, 200, list);
  }
  if (request.path.rfind(prefix, 0) != 0) return send_message(fd, 404, "page not found");
  std::string rest = request.path.substr(prefix.size());
  // Example: "web/logs" splits at its last slash into name "web" and action "logs". The name is
  // decoded after the split, so an encoded %2F stays inside the name. An unknown action falls
  // through to the final 404.
  size_t slash = rest.rfind('/');
  if (slash == std::string::npos) return send_message(fd, 404, "page not found");
  std::string name = httplib::detail::decode_url(rest.substr(0, slash), false);
  std::string action = rest.substr(slash + 1);
  const Json* c = find_container(description, name);
  if (!c) return send_message(fd, 404, "No such container: " + name);
  if (action == "logs") {
    Json logs = c->value("logs", Json::array());
    size_t first = 0;
    // Example: with 5 log entries, tail=2 keeps entries 3 and 4, and a tail of 5 or more keeps
    // all. A tail that is not a number throws and is answered 500.
    if (query.count("tail") && query["tail"] != "all") {
      unsigned long long tail = std::stoull(query["tail"]);
      if (tail < logs.size()) first = logs.size() - tail;
    }
    // A container with a TTY has one raw stream, without frames.
    const bool tty = c->value("tty", false);
    std::string body;
    for (size_t i = first; i < logs.size(); ++i) {
      const std::string stream = logs[i].value("stream", "stdout");
      const std::string text = logs[i].value("text", "");
      // Frames use stream byte 2 for stderr, 3 for systemerr and 1 for anything else.
      body += tty ? text : log_frame(stream == "stderr" ? 2 : stream == "systemerr" ? 3 : 1, text);
    }
    // log_piece_bytes is read from the top level, not from the container; when absent it is 0,
    // giving one chunk.
    return send_chunked(
        fd, tty ? "application/vnd.docker.raw-stream" : "application/vnd.docker.multiplexed-stream", body,
        description.value("log_piece_bytes", size_t{0}));
  }
  // stats_status wins over stats_raw, which wins over stats; stats_raw must be a string. With none
  // of them the answer is 200 with an empty body.
  if (action == "stats") {
    if (c->contains("stats_status"))
      return send_message(fd, (*c)["stats_status"].get<int>(), "statistics are not available");
    if (c->contains("stats_raw")) return send_whole(fd, 200, "application/json", (*c)["stats_raw"]);
    if (!c->contains("stats")) return send_whole(fd, 200, "application/json", "");
    return send_json(fd, 200, (*c)["stats"]);
  }
  send_message(fd, 404, "page not found");
}

}  // namespace mnemix::docker_standin
