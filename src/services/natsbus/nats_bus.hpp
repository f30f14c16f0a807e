#pragma once
// The bus of the container mode: events travel through a NATS JetStream stream, so they survive an engine
// restart and several engines can share them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "contracts/bus.hpp"
#include "host/settings.hpp"

namespace mnemix {

inline constexpr const char* NATS_STREAM_NAME = "MNEMIX";
inline constexpr const char* NATS_STREAM_SUBJECTS = "mnemix.>";

struct NatsBusOptions {
  std::string url;  // nats:// or tls://, credentials in the URL when the server wants them
  std::chrono::milliseconds reconnect_wait{2000};
  std::chrono::milliseconds publish_wait{5000};  // for the stream's acknowledgement
  std::chrono::milliseconds ack_wait{30000};     // before the server redelivers an unacknowledged message
  std::chrono::milliseconds progress_interval{10000};  // in-progress marks of a long callback
  std::chrono::milliseconds nak_delay{30000};          // redelivery delay while the model service is away
  std::chrono::milliseconds fetch_wait{1000};  // one fetch; bounds how long close() waits for a thread
  int max_deliver = 5;
  // Errors other than the model service's that are worth another delivery after `nak_delay`: a store that is
  // away for a while, whose event would otherwise be dropped with the write it carries. None when empty.
  std::function<bool(const std::exception&)> retry_later;
};

// Events are stored in the stream "MNEMIX" (subjects "mnemix.>", on file, kept 7 days, duplicates by event id
// dropped within 2 minutes). Each subscription is a durable pull consumer on exactly its subject, with a
// thread of its own that runs the callback for one message at a time in stream order. A callback that returns
// acks its message; one that throws LoomwrightClientError (or an error `retry_later` accepts) has it
// delivered again after `nak_delay`, up to `max_deliver` deliveries; any other error is logged and the
// message terminated. Thread-safe.
class NatsBus final : public Bus {
 public:
  explicit NatsBus(NatsBusOptions options, SettingsPtr settings = nullptr);
  // Closes.
  ~NatsBus() override;
  NatsBus(const NatsBus&) = delete;
  NatsBus& operator=(const NatsBus&) = delete;

  // Connects (reconnecting forever after a loss) and makes sure of the stream. Throws BusUnavailableError
  // when the server cannot be reached, std::runtime_error when an existing stream "MNEMIX" does not take
  // "mnemix.>" or the stream cannot be made. Connecting a connected bus does nothing.
  void connect() override;
  // Stops fetching, waits for running callbacks, closes the connection. The durable consumers stay on the
  // server; the bus can connect again.
  void close() override;
  // Returns once the stream has stored the event. Throws std::invalid_argument for a bad subject,
  // EventTooLargeError for an event over the connection's limit (nothing sent), BusUnavailableError when the
  // bus is not connected or the stream did not acknowledge.
  void publish_event(const std::string& subject, const MnemixEventModel& event) override;
  // Creates the durable consumer `durable` on `subject` (delivering only messages stored from now on) or
  // resumes an existing one. Throws std::invalid_argument for a bad subject, durable name or an empty
  // callback, BusUnavailableError when not connected or the consumer cannot be made.
  void start_pull_consumer(const std::string& subject, const std::string& durable,
                           BusCallback callback) override;
  // Waits until no callback is running in this process.
  bool wait_idle(std::chrono::milliseconds timeout) override;

  // True while the connection is up.
  bool connected() const;
  // Messages the stream holds now. Throws BusUnavailableError when it cannot be asked.
  uint64_t stream_message_count() const;

  // The checks that publish_event and start_pull_consumer run before sending anything.
  static void check_subject(const std::string& subject);
  static void check_durable(const std::string& durable);

  const SettingsPtr settings;

 private:
  struct Connection;
  struct Subscription;

  void run_subscription(std::stop_token stop, Subscription* sub);
  void handle_message(Subscription& sub, void* msg);
  void run_heartbeat(std::stop_token stop);

  const NatsBusOptions options_;
  mutable std::shared_mutex conn_mu_;  // guards conn_; shared by publishes, unique to connect and close
  std::shared_ptr<Connection> conn_;
  std::mutex subs_mu_;  // guards subs_ and the heartbeat
  std::vector<std::unique_ptr<Subscription>> subs_;
  std::jthread heartbeat_;
  std::condition_variable_any heartbeat_cv_;
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  int running_ = 0;  // callbacks running, guarded by idle_mu_
};

}  // namespace mnemix
