#pragma once
// The event bus between the engine's components: in process (InProcessBus) or NATS JetStream in the container
// mode. Producers never see the bus; they receive a PublishFn bound to publish_event. Thread-safe.
#include <functional>
#include <string>

#include "contracts/types.hpp"
#include "host/records.hpp"

namespace mnemix {

// Subjects, compared as whole exact texts.
inline constexpr const char* SUBJECT_INGEST_FILEWATCHER = "mnemix.ingest.filewatcher";
inline constexpr const char* SUBJECT_MEMORY_WRITE = "mnemix.memory.write";
inline constexpr const char* SUBJECT_MEMORY_CONFLICT = "mnemix.memory.conflict";
inline constexpr const char* SUBJECT_METRICS_CACHE = "mnemix.metrics.cache";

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

  // A publish function bound to this bus, for producers. The bus must outlive it.
  PublishFn publisher() {
    return
        [this](const std::string& subject, const MnemixEventModel& event) { publish_event(subject, event); };
  }
};

}  // namespace mnemix
