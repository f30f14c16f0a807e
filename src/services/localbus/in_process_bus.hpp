#pragma once
// The bus of the embedded mode: events travel between the engine's components inside the process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.hpp"
#include "contracts/bus.hpp"
#include "host/settings.hpp"

namespace mnemix {

// Every subscription has a delivery thread of its own that runs the subscription's deliveries one after
// another, in publish order; subscriptions never wait for each other. A consumer that throws is logged and
// skipped. Publishing never waits for a consumer. Thread-safe.
class InProcessBus final : public Bus {
 public:
  explicit InProcessBus(SettingsPtr settings = nullptr);
  // Closes, then waits for deliveries that were still running.
  ~InProcessBus() override;
  InProcessBus(const InProcessBus&) = delete;
  InProcessBus& operator=(const InProcessBus&) = delete;

  // Nothing to open.
  void connect() override;
  // Deliveries not started yet never start, running ones see their stop token requested and are not logged
  // if they fail; every subscription is forgotten. Returns without waiting for running deliveries. The bus
  // stays usable: later subscriptions and publishes work as on a new bus.
  void close() override;
  // One delivery per subscription of exactly `subject`, all sharing one copy of the event. Returns before any
  // of them starts; an event nobody subscribed to is dropped silently.
  void publish_event(const std::string& subject, const MnemixEventModel& event) override;
  // `durable` has no meaning in process; subscribing one callback twice delivers every event to it twice.
  // Throws std::invalid_argument for an empty callback.
  void start_pull_consumer(const std::string& subject, const std::string& durable,
                           BusCallback callback) override;

  // Waits until no delivery is queued or running (deliveries published by consumers meanwhile included).
  // False when `timeout` passed first. For shutdown and tests.
  bool wait_idle(std::chrono::milliseconds timeout) override;
  // Deliveries queued or running on live subscriptions.
  size_t pending_deliveries() const;
  // What the events held by queued or running deliveries weigh, in event_bytes (an event shared by several
  // subscriptions counts once); a delivery that close() stopped counts until its callback returns.
  size_t pending_bytes() const;
  // About how many bytes an event holds: its texts and its metadata as JSON text.
  static size_t event_bytes(const MnemixEventModel& event);

  // Inside a delivery: the token that close() requests, so a long consumer can stop early. Elsewhere a token
  // that is never requested.
  static std::stop_token current_delivery_stop_token();

  const SettingsPtr settings;

 private:
  // One published event, shared by its deliveries; its weight leaves pending_bytes with the last of them.
  struct Payload {
    Payload(const MnemixEventModel& event, std::shared_ptr<std::atomic<size_t>> counter)
        : event(event), bytes(event_bytes(event)), counter(std::move(counter)) {
      *this->counter += bytes;
    }
    ~Payload() { *counter -= bytes; }
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;
    const MnemixEventModel event;
    const size_t bytes;
    const std::shared_ptr<std::atomic<size_t>> counter;
  };
  struct Delivery {
    std::shared_ptr<const Payload> payload;
  };
  struct Subscription {
    BusCallback callback;
    std::deque<Delivery> queue;
    bool running = false;   // a delivery of this subscription is in its callback
    bool finished = false;  // the thread has left its loop
    std::jthread thread;
  };

  void run_subscription(std::stop_token stop, Subscription* sub);
  void dispatch(const Subscription& sub, const MnemixEventModel& event, const std::stop_token& stop);

  mutable std::mutex mu_;
  std::condition_variable_any work_cv_;  // a queue got a delivery, or a stop was requested
  std::condition_variable idle_cv_;      // a delivery ended or was dropped
  std::map<std::string, std::vector<std::shared_ptr<Subscription>>> subscribers_;
  size_t pending_ = 0;  // deliveries queued or running on live subscriptions
  // Shared with the payloads, which may end after close() has forgotten their subscription.
  const std::shared_ptr<std::atomic<size_t>> pending_bytes_ = std::make_shared<std::atomic<size_t>>(0);
  // Subscriptions dropped by close() whose threads may still be finishing a delivery; joined at destruction.
  std::list<std::shared_ptr<Subscription>> retired_;
  // Events are made on the server's threads and freed on the delivery threads, so a queue that drains leaves
  // its memory in heaps the deliveries do not use: with 64 MiB of 64 KiB conversations draining, the engine
  // went from 102 MiB when full to 156 MiB and kept 83 MiB. Handing back each MiB drained (a few malloc_trim
  // calls a second at most), it peaked at 104 MiB and kept 51 MiB; at every 8 MiB it still peaked at 114 MiB.
  MemoryGiveBack give_back_{size_t{1} << 20};
};

}  // namespace mnemix
