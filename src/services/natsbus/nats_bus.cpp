/*
 * Carries events over a JetStream stream: connect() opens one shared Connection, checks or creates
 * the stream and starts a heartbeat thread, and publish_event stores each event with its id as the
 * message id. Each start_pull_consumer starts a thread that fetches one message at a time from a
 * durable pull consumer and settles it by ack, delayed nak or term, depending on how the callback
 * ended. While a callback runs, the heartbeat marks its message in progress. close() stops the
 * threads, then closes the connection before freeing the subscriptions.
 */
#include "services/natsbus/nats_bus.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"

namespace mnemix {

namespace {

using namespace std::chrono_literals;

constexpr int64_t NANOS_PER_MS = 1'000'000;
// The stream drops messages after seven days, and within the two-minute window it drops a second
// message carrying the same Nats-Msg-Id.
constexpr int64_t STREAM_MAX_AGE_NS = int64_t{7} * 24 * 3600 * 1000 * NANOS_PER_MS;
constexpr int64_t STREAM_DUPLICATE_WINDOW_NS = int64_t{2} * 60 * 1000 * NANOS_PER_MS;
// Checked beside NATS_NOT_FOUND: a missing stream may come back either as that status or as this
// JetStream code.
constexpr int JS_STREAM_NOT_FOUND = 10059;

std::shared_ptr<spdlog::logger> bus_logger() {
  static auto logger = module_logger("natsbus");
  return logger;
}

// The status's own text and JetStream's error code; never the URL.
std::string status_text(natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
  std::string text = natsStatus_GetText(s);
  if (jerr != 0) text += " (JetStream error " + std::to_string(static_cast<int>(jerr)) + ")";
  return text;
}

// True for white space, a control character (below 0x20, or 0x7f) or any character of `forbidden`;
// with "*>", both "a b" and "a*" give true.
bool has_space_or(const std::string& text, const char* forbidden) {
  for (unsigned char c : text) {
    if (std::isspace(c) || c < 0x20 || c == 0x7f) return true;
    for (const char* f = forbidden; *f; ++f)
      if (c == static_cast<unsigned char>(*f)) return true;
  }
  return false;
}

// tls_wish has already cut off any port, so a colon can only come from an IPv6 host; digits and
// dots alone count as IPv4, and an empty host is no literal.
bool is_ip_literal(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;  // IPv6
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

// What a comma list of server URLs asks of TLS. The library reads no scheme: a "tls://" server would be
// spoken to in the clear (credentials included) unless the connection is made secure here. The certificate's
// host name is checked when every server names the same DNS host.
struct TlsWish {
  bool secure = false;
  std::string hostname;
};

TlsWish tls_wish(const std::string& urls) {
  TlsWish wish;
  std::string common;
  bool same_host = true;
  size_t start = 0;
  // start becomes size()+1 only once no comma is left, so the part after the last comma is read
  // too: "a,b" visits "a", then "b".
  while (start <= urls.size()) {
    size_t comma = urls.find(',', start);
    std::string one = urls.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? urls.size() + 1 : comma + 1;
    size_t scheme_end = one.find("://");
    std::string scheme = scheme_end == std::string::npos ? "" : one.substr(0, scheme_end);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "tls") wish.secure = true;
    std::string authority = scheme_end == std::string::npos ? one : one.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    // User info ends at the last '@', so a password that contains '@' does not end up in the host.
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string host;
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
      host = authority.substr(0, authority.rfind(':'));
    }
    // The first host becomes the one to match; any later host that differs turns off the name
    // check, so h1 and h2 give no hostname.
    if (common.empty() && same_host)
      common = host;
    else if (host != common)
      same_host = false;
  }
  if (wish.secure && same_host && !is_ip_literal(common)) wish.hostname = common;
  return wish;
}

// What the library's callback thread shares with the bus; the closed callback is the library's last call.
struct ConnectionState {
  // Set before a deliberate close, so the disconnect that closing causes is not logged as a lost
  // connection.
  std::atomic<bool> closing{false};
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

void on_closed(natsConnection*, void* closure) {
  auto* state = static_cast<ConnectionState*>(closure);
  std::lock_guard lock(state->mu);
  state->closed = true;
  state->cv.notify_all();
}

void on_disconnected(natsConnection*, void* closure) {
  if (!static_cast<ConnectionState*>(closure)->closing)
    bus_logger()->warn("NATS connection lost; reconnecting");
}

void on_reconnected(natsConnection*, void*) {
  bus_logger()->info("NATS connection restored");
}

}  // namespace

struct NatsBus::Connection {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  // Shared with the library's callbacks through a raw pointer: kept for good when the closed callback is
  // late, so a callback that comes after all never meets freed memory.
  ConnectionState* state = new ConnectionState;

  // Closes the connection and waits for the library's closed callback: after it the library's threads no
  // longer deliver to this connection's subscriptions. Idempotent.
  void shut() {
    if (!nc || shut_done) return;
    shut_done = true;
    state->closing = true;
    natsConnection_Close(nc);
    std::unique_lock lock(state->mu);
    // Bounded at five seconds; if the closed callback has not come by then, closed_in_time stays
    // false and ~Connection keeps state alive.
    closed_in_time = state->cv.wait_for(lock, std::chrono::seconds(5), [this] { return state->closed; });
  }
  ~Connection() {
    if (js) jsCtx_Destroy(js);
    if (nc) {
      shut();
      natsConnection_Destroy(nc);
    }
    // state is freed only when no callback can still reach it: no connection was made, or the
    // closed callback has already come.
    if (!nc || closed_in_time) delete state;
  }

 private:
  bool shut_done = false;
  bool closed_in_time = false;
};

struct NatsBus::Subscription {
  std::string subject;
  std::string durable;
  BusCallback callback;
  std::shared_ptr<Connection> conn;  // keeps the connection alive while the thread runs
  natsSubscription* sub = nullptr;
  std::mutex mu;               // guards current and last_mark
  natsMsg* current = nullptr;  // the message whose callback runs now
  std::chrono::steady_clock::time_point last_mark;
  std::jthread thread;
  ~Subscription() {
    // Joined in the body, before natsSubscription_Destroy, because the thread fetches through sub;
    // member destruction would come after the destroy call.
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
    // Destroying (unlike unsubscribing) keeps the durable consumer on the server.
    if (sub) natsSubscription_Destroy(sub);
  }
};

NatsBus::NatsBus(NatsBusOptions options, SettingsPtr settings)
    : settings(settings_or_default(std::move(settings))), options_(std::move(options)) {}

NatsBus::~NatsBus() {
  close();
}

void NatsBus::check_subject(const std::string& subject) {
  static const std::string prefix = "mnemix.";
  // "mnemix.a.b" passes; "mnemix." (nothing after the prefix), "mnemix.a..b", "mnemix.a." and
  // "mnemix.*" all fail.
  bool ok = subject.size() > prefix.size() && subject.compare(0, prefix.size(), prefix) == 0 &&
            !has_space_or(subject, "*>") && subject.find("..") == std::string::npos && subject.back() != '.';
  if (!ok)
    throw std::invalid_argument(
        "invalid bus subject '" + subject +
        "' (must begin with 'mnemix.' and hold no wildcard, empty token or white space)");
}

void NatsBus::check_durable(const std::string& durable) {
  if (durable.empty()) throw std::invalid_argument("invalid durable name '' (cannot be empty)");
  // Besides white space and control characters, '.', '*' and '>' are refused: "worker-1" passes,
  // "a.b" fails.
  if (has_space_or(durable, ".*>"))
    throw std::invalid_argument("invalid durable name '" + durable +
                                "' (cannot contain '.', '*', '>' or white space)");
}

void NatsBus::connect() {
  std::unique_lock lock(conn_mu_);
  // A second call while connected does nothing; the exclusive lock holds publishes and
  // subscriptions off until the stream check below is done.
  if (conn_) return;
  auto conn = std::make_shared<Connection>();
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  // Each step runs only while every earlier one succeeded, so s holds the first failure.
  if (s == NATS_OK) s = natsOptions_SetURL(opts, options_.url.c_str());
  if (TlsWish tls = tls_wish(options_.url); tls.secure && s == NATS_OK) {
    s = natsOptions_SetSecure(opts, true);
    if (s == NATS_OK && !tls.hostname.empty())
      s = natsOptions_SetExpectedHostname(opts, tls.hostname.c_str());
  }
  // -1 asks the library to keep reconnecting with no limit on tries.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, options_.reconnect_wait.count());
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, on_disconnected, conn->state);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, on_reconnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, on_closed, conn->state);
  if (s != NATS_OK) {
    natsOptions_Destroy(opts);
    throw BusUnavailableError("cannot set up the NATS connection: " + status_text(s));
  }
  s = natsConnection_Connect(&conn->nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    // Cleared so that ~Connection, run as conn goes out of scope, touches no connection and frees
    // state.
    conn->nc = nullptr;
    throw BusUnavailableError("cannot connect to NATS: " + status_text(s));
  }
  jsOptions jso;
  jsOptions_Init(&jso);
  jso.Wait = options_.publish_wait.count();
  s = natsConnection_JetStream(&conn->js, conn->nc, &jso);
  // From here on a throw destroys conn, whose destructor closes and frees the connection just
  // opened.
  if (s != NATS_OK) throw BusUnavailableError("cannot use JetStream: " + status_text(s));

  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  s = js_GetStreamInfo(&si, conn->js, NATS_STREAM_NAME, nullptr, &jerr);
  if (s == NATS_OK) {
    bool takes = false;
    // The stream must list NATS_STREAM_SUBJECTS exactly; a stream of that name without it is
    // reported as a runtime_error, not as BusUnavailableError.
    for (int i = 0; si->Config && i < si->Config->SubjectsLen; ++i)
      if (std::string(si->Config->Subjects[i]) == NATS_STREAM_SUBJECTS) takes = true;
    jsStreamInfo_Destroy(si);
    if (!takes)
      throw std::runtime_error(std::string("the NATS stream \"") + NATS_STREAM_NAME +
                               "\" exists but does not take the subjects \"" + NATS_STREAM_SUBJECTS +
                               "\"; change or delete that stream");
  } else if (s == NATS_NOT_FOUND || jerr == JS_STREAM_NOT_FOUND) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {NATS_STREAM_SUBJECTS};
    cfg.Name = NATS_STREAM_NAME;
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    // Limits retention keeps messages until they age out, acked or not, so each durable consumer
    // reads the stream for itself.
    cfg.Storage = js_FileStorage;
    cfg.Retention = js_LimitsPolicy;
    cfg.MaxAge = STREAM_MAX_AGE_NS;
    cfg.Duplicates = STREAM_DUPLICATE_WINDOW_NS;
    // Reset so that no code left from the failed lookup is reported with a failed create.
    jerr = static_cast<jsErrCode>(0);
    s = js_AddStream(&si, conn->js, &cfg, nullptr, &jerr);
    if (s != NATS_OK)
      throw std::runtime_error(std::string("cannot create the NATS stream \"") + NATS_STREAM_NAME +
                               "\": " + status_text(s, jerr));
    jsStreamInfo_Destroy(si);
  } else if (s == NATS_NO_RESPONDERS) {
    // Still retried: a server of a stack that starts together may not serve JetStream yet.
    throw BusUnavailableError(
        "the NATS server answers without JetStream; it must run with JetStream enabled (nats-server -js)");
  } else {
    throw BusUnavailableError(std::string("cannot look up the NATS stream \"") + NATS_STREAM_NAME +
                              "\": " + status_text(s, jerr));
  }
  // Set only once the stream is known, so a connect that failed leaves conn_ empty and a later
  // connect() starts over.
  conn_ = std::move(conn);
  std::lock_guard subs_lock(subs_mu_);
  // Started under subs_mu_, the lock the heartbeat holds while scanning; connect takes conn_mu_
  // before subs_mu_.
  heartbeat_ = std::jthread([this](std::stop_token stop) { run_heartbeat(stop); });
}

void NatsBus::close() {
  std::vector<std::unique_ptr<Subscription>> subs;
  std::jthread heartbeat;
  {
    std::lock_guard lock(subs_mu_);
    // After the swap subs_ is empty, so the heartbeat no longer reaches these subscriptions and
    // new consumers go into a fresh list.
    subs.swap(subs_);
    heartbeat = std::move(heartbeat_);
  }
  // Every stop is requested before any join, so the threads wind down together; each still
  // finishes its current fetch (up to fetch_wait) and its running callback.
  for (auto& sub : subs) sub->thread.request_stop();
  // Running callbacks finish (and may still publish) before the connection goes.
  for (auto& sub : subs)
    if (sub->thread.joinable()) sub->thread.join();
  if (heartbeat.joinable()) {
    heartbeat.request_stop();
    heartbeat_cv_.notify_all();
    heartbeat.join();
  }
  std::shared_ptr<Connection> conn;
  {
    std::unique_lock lock(conn_mu_);
    conn.swap(conn_);
  }
  // The connection closes before its subscriptions are freed: the library's reader thread may still be
  // handing a late message (an expired pull's status, a redelivery) to a subscription until then.
  if (conn) conn->shut();
  // Dropping the subscriptions destroys their handles and their references to the Connection; the
  // last reference runs ~Connection.
  subs.clear();
}

bool NatsBus::connected() const {
  std::shared_lock lock(conn_mu_);
  return conn_ && natsConnection_Status(conn_->nc) == NATS_CONN_STATUS_CONNECTED;
}

uint64_t NatsBus::stream_message_count() const {
  std::shared_lock lock(conn_mu_);
  if (!conn_) throw BusUnavailableError("the NATS bus is not connected");
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, conn_->js, NATS_STREAM_NAME, nullptr, &jerr);
  if (s != NATS_OK) throw BusUnavailableError("cannot read the NATS stream: " + status_text(s, jerr));
  uint64_t count = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  return count;
}

void NatsBus::publish_event(const std::string& subject, const MnemixEventModel& event) {
  check_subject(subject);
  // Serialized before the shared lock is taken, so encoding never holds up connect() or close().
  std::string payload = dump_json_compact(event.to_json(), false);
  std::shared_lock lock(conn_mu_);
  if (!conn_) throw BusUnavailableError("the NATS bus is not connected");
  // The server counts the header block ("NATS/1.0", one line per header, an empty line) with the payload.
  size_t bytes = payload.size();
  // The header block is "NATS/1.0\r\n", "Nats-Msg-Id: <id>\r\n" and "\r\n", 27 bytes plus the id:
  // a 1,000-byte payload with a 36-character id counts as 1,063.
  if (!event.id.empty()) bytes += std::string("NATS/1.0\r\nNats-Msg-Id: \r\n\r\n").size() + event.id.size();
  int64_t limit = natsConnection_GetMaxPayload(conn_->nc);
  // A limit of zero or less is treated as unknown, and the size is then left to the server's
  // NATS_MAX_PAYLOAD answer below.
  if (limit > 0 && bytes > static_cast<size_t>(limit))
    throw EventTooLargeError(bytes, static_cast<size_t>(limit));

  natsMsg* msg = nullptr;
  natsStatus s =
      natsMsg_Create(&msg, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size()));
  // With the id as Nats-Msg-Id, the stream drops a second publish of the same event within the
  // duplicate window; an event with no id gets no header.
  if (s == NATS_OK && !event.id.empty()) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", event.id.c_str());
  if (s != NATS_OK) {
    natsMsg_Destroy(msg);
    throw BusUnavailableError("cannot build the NATS message: " + status_text(s));
  }
  jsPubAck* ack = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  // Waits up to publish_wait for the stream's acknowledgment, so NATS_OK means the stream has
  // stored the event.
  s = js_PublishMsg(&ack, conn_->js, msg, nullptr, &jerr);
  natsMsg_Destroy(msg);
  if (ack) jsPubAck_Destroy(ack);
  if (s == NATS_MAX_PAYLOAD) throw EventTooLargeError(bytes, static_cast<size_t>(limit));
  if (s != NATS_OK)
    throw BusUnavailableError("the NATS stream did not store the event: " + status_text(s, jerr));
}

void NatsBus::start_pull_consumer(const std::string& subject, const std::string& durable,
                                  BusCallback callback) {
  check_subject(subject);
  check_durable(durable);
  if (!callback) throw std::invalid_argument("start_pull_consumer: callback must be callable");
  std::shared_ptr<Connection> conn;
  {
    std::shared_lock lock(conn_mu_);
    // Only the pointer is copied under the lock; the subscribe below talks to the server without
    // conn_mu_, and the copy keeps the connection alive for the thread.
    conn = conn_;
  }
  if (!conn) throw BusUnavailableError("the NATS bus is not connected");

  auto sub = std::make_unique<Subscription>();
  sub->subject = subject;
  sub->durable = durable;
  sub->callback = std::move(callback);
  sub->conn = conn;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = NATS_STREAM_NAME;
  // A durable made here starts at messages published from now on; AckWait goes from milliseconds
  // to nanoseconds, so 30,000 ms becomes 30,000,000,000 ns.
  so.Config.DeliverPolicy = js_DeliverNew;
  so.Config.AckPolicy = js_AckExplicit;
  so.Config.AckWait = options_.ack_wait.count() * NANOS_PER_MS;
  so.Config.MaxDeliver = options_.max_deliver;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_PullSubscribe(&sub->sub, conn->js, subject.c_str(), durable.c_str(), nullptr, &so, &jerr);
  if (s != NATS_OK) {
    // Cleared so that ~Subscription, run as the throw drops sub, destroys no handle; no thread has
    // been started yet.
    sub->sub = nullptr;
    std::string detail = nats_GetLastError(nullptr) ? nats_GetLastError(nullptr) : "";
    throw BusUnavailableError("cannot start the NATS consumer '" + durable + "' on " + subject + ": " +
                              status_text(s, jerr) + (detail.empty() ? "" : ": " + detail));
  }
  Subscription* raw = sub.get();
  // Added under subs_mu_ so the heartbeat never scans subs_ while it grows.
  std::lock_guard lock(subs_mu_);
  sub->thread = std::jthread([this, raw](std::stop_token stop) { run_subscription(stop, raw); });
  subs_.push_back(std::move(sub));
}

bool NatsBus::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(idle_mu_);
  // Counts only callbacks running in this process; messages still waiting on the server are not
  // counted.
  return idle_cv_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

void NatsBus::run_subscription(std::stop_token stop, Subscription* sub) {
  bool failing = false;
  // Sleeps 200 ms, or less if the stop is requested, on a local mutex and condition variable that
  // nothing else notifies.
  auto pause = [&stop] {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any().wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
  };
  while (!stop.stop_requested()) {
    // No pull request while the connection is down: the library would queue one per try and send them all at
    // the reconnect, each answered later by a message or a status for a fetch long gone.
    if (natsConnection_Status(sub->conn->nc) != NATS_CONN_STATUS_CONNECTED) {
      pause();
      continue;
    }
    natsMsgList list{};
    jsErrCode jerr = static_cast<jsErrCode>(0);
    // One message per fetch, waiting up to fetch_wait; a timeout is the normal empty case and goes
    // back to the stop check.
    natsStatus s = natsSubscription_Fetch(&list, sub->sub, 1, options_.fetch_wait.count(), &jerr);
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) {
      // Mostly a lost connection: the library reconnects; try again shortly.
      if (!failing)
        bus_logger()->warn("NATS consumer '{}' cannot fetch: {}", sub->durable, status_text(s, jerr));
      failing = true;
      pause();
      continue;
    }
    failing = false;
    for (int i = 0; i < list.Count; ++i) handle_message(*sub, list.Msgs[i]);
    // Destroying the list frees its messages, after handle_message has settled each one.
    natsMsgList_Destroy(&list);
  }
}

void NatsBus::handle_message(Subscription& sub, void* raw) {
  auto* msg = static_cast<natsMsg*>(raw);
  uint64_t sequence = 0;
  uint64_t delivered = 1;
  jsMsgMetaData* meta = nullptr;
  // Without metadata the log shows sequence 0, and the message counts as its first delivery.
  if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
    sequence = meta->Sequence.Stream;
    delivered = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
  }

  MnemixEventModel event;
  try {
    const char* data = natsMsg_GetData(msg);
    Json j = parse_json(std::string_view(data ? data : "", static_cast<size_t>(natsMsg_GetDataLength(msg))));
    // Anything but an object with a string id is refused before from_json, and a malformed message
    // is terminated at once so the server does not redeliver it.
    if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) throw std::runtime_error("not an event");
    event = MnemixEventModel::from_json(j);
  } catch (const std::exception&) {
    bus_logger()->error(
        "NATS message at stream sequence {} on consumer '{}' is not a valid event; terminated", sequence,
        sub.durable);
    natsMsg_Term(msg, nullptr);
    return;
  }

  {
    std::lock_guard lock(idle_mu_);
    // Counted only once the message is known to be an event, so wait_idle never waits on a
    // terminated malformed one.
    ++running_;
  }
  {
    std::lock_guard lock(sub.mu);
    sub.current = msg;
    // From last_mark on, the heartbeat marks this message in progress each time progress_interval
    // passes without a mark.
    sub.last_mark = std::chrono::steady_clock::now();
  }
  enum class Outcome { ack, retry, terminate } outcome = Outcome::ack;
  std::string error;
  try {
    sub.callback(event);
  } catch (const LoomwrightClientError& e) {
    outcome = Outcome::retry;
    error = e.what();
  } catch (const std::exception& e) {
    outcome = options_.retry_later && options_.retry_later(e) ? Outcome::retry : Outcome::terminate;
    error = e.what();
  } catch (...) {
    outcome = Outcome::terminate;
    error = "unknown error";
  }
  {
    std::lock_guard lock(sub.mu);
    // Cleared before the message is settled, so the heartbeat cannot mark a message that is being
    // acked or that the list will free.
    sub.current = nullptr;
  }
  switch (outcome) {
    case Outcome::ack:
      natsMsg_Ack(msg, nullptr);
      break;
    case Outcome::retry:
      // With max_deliver 5, delivery 5 is terminated, while delivery 4 is nak'd to come back after
      // nak_delay.
      if (delivered >= static_cast<uint64_t>(options_.max_deliver)) {
        bus_logger()->error("NATS consumer gave up on event {} {} after {} deliveries: {}", event.event_type,
                            event.id, delivered, error);
        natsMsg_Term(msg, nullptr);
      } else {
        bus_logger()->warn("NATS consumer will retry event {} {} (delivery {} of {}): {}", event.event_type,
                           event.id, delivered, options_.max_deliver, error);
        natsMsg_NakWithDelay(msg, options_.nak_delay.count(), nullptr);
      }
      break;
    case Outcome::terminate:
      bus_logger()->error("NATS consumer failed for event {} {}: {}", event.event_type, event.id, error);
      natsMsg_Term(msg, nullptr);
      break;
  }
  {
    std::lock_guard lock(idle_mu_);
    --running_;
  }
  idle_cv_.notify_all();
}

void NatsBus::run_heartbeat(std::stop_token stop) {
  // A quarter of the interval, at least 10 ms: with 30 s the check comes every 7.5 s, so a running
  // message is marked 30 to 37.5 s after its last mark.
  auto tick = std::max(options_.progress_interval / 4, std::chrono::milliseconds(10));
  std::unique_lock lock(subs_mu_);
  while (!stop.stop_requested()) {
    // The wait releases subs_mu_ and ends on the tick or on a stop request, so the lock is held
    // only while scanning.
    heartbeat_cv_.wait_for(lock, stop, tick, [] { return false; });
    if (stop.stop_requested()) break;
    auto now = std::chrono::steady_clock::now();
    for (auto& sub : subs_) {
      std::lock_guard sub_lock(sub->mu);
      if (sub->current && now - sub->last_mark >= options_.progress_interval) {
        // Tells the server that the message is still being worked on, which restarts its ack-wait
        // timer so it is not redelivered while the callback runs.
        natsMsg_InProgress(sub->current, nullptr);
        sub->last_mark = now;
      }
    }
  }
}

}  // namespace mnemix
