#pragma once
// The event bus between the engine's components: in process (InProcessBus) or NATS JetStream in the container
// mode. Producers never see the bus; they receive a PublishFn bound to publish_event. Thread-safe.
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "contracts/types.hpp"
#include "host/records.hpp"

namespace mnemix {

// Subjects, compared as whole exact texts.
inline constexpr const char* SUBJECT_INGEST_FILEWATCHER = "mnemix.ingest.filewatcher";
inline constexpr const char* SUBJECT_MEMORY_WRITE = "mnemix.memory.write";
inline constexpr const char* SUBJECT_MEMORY_CONFLICT = "mnemix.memory.conflict";
inline constexpr const char* SUBJECT_METRICS_CACHE = "mnemix.metrics.cache";

// The bus cannot take the event now (no connection, or the server did not acknowledge it in time).
class BusUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An event whose message would exceed the largest message the bus's server accepts; nothing was sent.
class EventTooLargeError : public std::runtime_error {
 public:
  EventTooLargeError(size_t bytes, size_t limit)
      : std::runtime_error("event too large for the bus (" + std::to_string(bytes) + " bytes, limit " +
                           std::to_string(limit) + ")"),
        bytes(bytes),
        limit(limit) {}
  size_t bytes;
  size_t limit;
};

// A consumer of one event. What it throws is the bus's to log; it never reaches the publisher.
using BusCallback = std::function<void(const MnemixEventModel& event)>;

class Bus {
 public:
  virtual ~Bus() = default;
  // Opens the bus; the in-process bus needs nothing.
  virtual void connect() = 0;
  // Stops deliveries that have not finished and forgets every subscription; the bus stays usable.
  virtual void close() = 0;
  // Hands `event` to every callback subscribed to exactly `subject`, without waiting for any of them.
  virtual void publish_event(const std::string& subject, const MnemixEventModel& event) = 0;
  // Subscribes `callback` to `subject`; `durable` names the consumer where the bus keeps durable consumers.
  virtual void start_pull_consumer(const std::string& subject, const std::string& durable,
                                   BusCallback callback) = 0;
  // Waits until no callback of this bus is running or queued in the process. False when `timeout` passed
  // first. For shutdown and tests.
  virtual bool wait_idle(std::chrono::milliseconds timeout) = 0;

  // A publish function bound to this bus, for producers. The bus must outlive it.
  PublishFn publisher() {
    return
        [this](const std::string& subject, const MnemixEventModel& event) { publish_event(subject, event); };
  }
};

}  // namespace mnemix
