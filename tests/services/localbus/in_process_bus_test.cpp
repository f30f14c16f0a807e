#include "services/localbus/in_process_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "support/processes.hpp"

namespace mnemix {
namespace {

using namespace std::chrono_literals;

constexpr auto WAIT = 5s;

MnemixEventModel make_event(int n, std::string type = "memory_write") {
  MnemixEventModel e;
  e.id = "event-" + std::to_string(n);
  e.source = "test";
  e.event_type = std::move(type);
  e.content = "content " + std::to_string(n);
  e.timestamp = "2025-01-01T00:00:00+00:00";
  return e;
}

// What one subscriber saw, with a way to wait for it.
class Recorder {
 public:
  BusCallback callback() {
    return [this](const MnemixEventModel& e) { record(e); };
  }
  void record(const MnemixEventModel& e) {
    std::lock_guard lock(mu_);
    ids_.push_back(e.id);
    addresses_.push_back(&e);
    cv_.notify_all();
  }
  bool wait_for(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, WAIT, [&] { return ids_.size() >= count; });
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::vector<const MnemixEventModel*> addresses() const {
    std::lock_guard lock(mu_);
    return addresses_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
  std::vector<const MnemixEventModel*> addresses_;
};

// Holds a consumer inside its callback until opened.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, WAIT, [&] { return entered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

std::vector<std::string> ids_up_to(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("event-" + std::to_string(i));
  return ids;
}

TEST(InProcessBus, PublishWithoutSubscribersDropsTheEventSilently) {
  LogCapture logs;
  InProcessBus bus;
  bus.connect();
  bus.publish_event("mnemix.memory.write", make_event(1));
  EXPECT_TRUE(bus.wait_idle(WAIT));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(InProcessBus, EachSubscriberGetsEveryEventInPublishOrderAndSubscribersShareTheEvent) {
  Recorder first, second;
  InProcessBus bus;
  bus.start_pull_consumer("mnemix.memory.write", "ingest", first.callback());
  bus.start_pull_consumer("mnemix.memory.write", "audit", second.callback());
  constexpr int N = 300;
  for (int i = 0; i < N; ++i) bus.publish_event("mnemix.memory.write", make_event(i));
  ASSERT_TRUE(first.wait_for(N));
  ASSERT_TRUE(second.wait_for(N));
  EXPECT_EQ(first.ids(), ids_up_to(N));
  EXPECT_EQ(second.ids(), ids_up_to(N));
  // One copy of each event serves every subscriber.
  EXPECT_EQ(first.addresses().front(), second.addresses().front());
  EXPECT_TRUE(bus.wait_idle(WAIT));
}

TEST(InProcessBus, SubjectsMatchExactlyAndACallbackSubscribedTwiceHearsTwice) {
  Recorder writes, conflicts;
  InProcessBus bus;
  bus.start_pull_consumer("mnemix.memory.write", "a", writes.callback());
  bus.start_pull_consumer("mnemix.memory.conflict", "b", conflicts.callback());
  bus.start_pull_consumer("mnemix.memory.conflict", "b", conflicts.callback());
  bus.publish_event("mnemix.memory.conflict", make_event(1, "memory_conflict"));
  bus.publish_event("mnemix.memory", make_event(2));
  bus.publish_event("mnemix.memory.write.extra", make_event(3));
  ASSERT_TRUE(bus.wait_idle(WAIT));
  EXPECT_TRUE(writes.ids().empty());
  EXPECT_EQ(conflicts.ids(), (std::vector<std::string>{"event-1", "event-1"}));
}

TEST(InProcessBus, ASlowConsumerDelaysOnlyItselfAndConsumersMayPublish) {
  Gate gate;
  Recorder slow, fast, chained;
  InProcessBus bus;
  bus.start_pull_consumer("s", "slow", [&](const MnemixEventModel& e) {
    gate.pass();
    slow.record(e);
  });
  bus.start_pull_consumer("s", "fast", [&](const MnemixEventModel& e) {
    fast.record(e);
    bus.publish_event("chained", make_event(100 + static_cast<int>(fast.ids().size())));
  });
  bus.start_pull_consumer("chained", "c", chained.callback());
  for (int i = 0; i < 3; ++i) bus.publish_event("s", make_event(i));
  ASSERT_TRUE(gate.wait_entered());
  ASSERT_TRUE(fast.wait_for(3));
  ASSERT_TRUE(chained.wait_for(3));
  EXPECT_TRUE(slow.ids().empty());
  gate.open();
  ASSERT_TRUE(slow.wait_for(3));
  EXPECT_EQ(slow.ids(), ids_up_to(3));
  EXPECT_TRUE(bus.wait_idle(WAIT));
}

TEST(InProcessBus, AFailingConsumerIsLoggedOnceAndStopsNoOne) {
  LogCapture logs;
  Recorder healthy, failing_seen;
  InProcessBus bus;
  bus.start_pull_consumer("mnemix.memory.write", "bad", [&](const MnemixEventModel& e) {
    failing_seen.record(e);
    if (e.id == "event-0") throw std::runtime_error("store unavailable");
  });
  bus.start_pull_consumer("mnemix.memory.write", "good", healthy.callback());
  bus.publish_event("mnemix.memory.write", make_event(0));
  bus.publish_event("mnemix.memory.write", make_event(1));
  ASSERT_TRUE(bus.wait_idle(WAIT));
  EXPECT_EQ(healthy.ids(), ids_up_to(2));
  // The failing subscriber goes on receiving later events.
  EXPECT_EQ(failing_seen.ids(), ids_up_to(2));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].logger, "localbus");
  EXPECT_EQ(lines[0].message.rfind("In-process consumer failed for event memory_write", 0), 0u)
      << lines[0].message;
  EXPECT_NE(lines[0].message.find("event-0"), std::string::npos);
  EXPECT_NE(lines[0].message.find("store unavailable"), std::string::npos);
  // The event's content is never written to the log.
  EXPECT_EQ(lines[0].message.find("content 0"), std::string::npos);
}

TEST(InProcessBus, CloseStopsDeliveriesWithoutWaitingAndForgetsSubscriptions) {
  LogCapture logs;
  Gate gate;
  std::atomic<int> calls = 0;
  std::atomic<bool> saw_stop = false;
  Recorder later;
  {
    InProcessBus bus;
    bus.start_pull_consumer("mnemix.memory.write", "ingest", [&](const MnemixEventModel&) {
      ++calls;
      gate.pass();
      saw_stop = InProcessBus::current_delivery_stop_token().stop_requested();
      throw std::runtime_error("cancelled on the way out");
    });
    bus.publish_event("mnemix.memory.write", make_event(0));
    bus.publish_event("mnemix.memory.write", make_event(1));  // queued behind the running one
    ASSERT_TRUE(gate.wait_entered());
    bus.close();  // returns although the running consumer is still held at the gate
    EXPECT_TRUE(bus.wait_idle(WAIT));
    bus.publish_event("mnemix.memory.write", make_event(2));  // no one is subscribed any more
    bus.start_pull_consumer("mnemix.memory.write", "again", later.callback());
    bus.publish_event("mnemix.memory.write", make_event(3));
    ASSERT_TRUE(later.wait_for(1));
    gate.open();
  }  // destruction waits for the cancelled delivery to end
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(later.ids(), (std::vector<std::string>{"event-3"}));
  EXPECT_FALSE(logs.contains("In-process consumer failed"));
}

// What waits is weighed in bytes as well as counted: one event shared by two subscriptions weighs once, and
// what a consumer publishes weighs from its publish until its own delivery ends.
TEST(InProcessBus, PendingBytesWeighEveryWaitingEventOnce) {
  Gate conversation_gate, write_gate;
  InProcessBus bus;
  MnemixEventModel big = make_event(0);
  big.content = std::string(100000, 'x');
  big.metadata = Json{{"project", "p"}};
  const size_t weight = InProcessBus::event_bytes(big);
  EXPECT_GE(weight, 100000u + dump_json_compact(big.metadata).size());
  MnemixEventModel candidate = make_event(1);
  candidate.content = std::string(50000, 'c');
  bus.start_pull_consumer("conversation", "extract", [&](const MnemixEventModel&) {
    conversation_gate.pass();
    bus.publish_event("write", candidate);
  });
  bus.start_pull_consumer("conversation", "audit",
                          [&](const MnemixEventModel&) { conversation_gate.pass(); });
  bus.start_pull_consumer("write", "ingest", [&](const MnemixEventModel&) { write_gate.pass(); });
  EXPECT_EQ(bus.pending_bytes(), 0u);
  bus.publish_event("conversation", big);
  EXPECT_EQ(bus.pending_bytes(), weight) << "two deliveries share one event";
  conversation_gate.open();
  ASSERT_TRUE(write_gate.wait_entered());
  testing::eventually([&] { return bus.pending_deliveries() <= 1; }, 30s);
  ASSERT_EQ(bus.pending_deliveries(), 1u);
  EXPECT_EQ(bus.pending_bytes(), InProcessBus::event_bytes(candidate));
  write_gate.open();
  ASSERT_TRUE(bus.wait_idle(WAIT));
  EXPECT_EQ(bus.pending_bytes(), 0u);
  bus.publish_event("nobody", big);
  EXPECT_EQ(bus.pending_bytes(), 0u) << "an event without subscribers is not kept";
}

TEST(InProcessBus, ASubscriptionSeesOnlyEventsPublishedAfterIt) {
  Recorder early, late;
  InProcessBus bus;
  bus.start_pull_consumer("s", "early", early.callback());
  bus.publish_event("s", make_event(0));
  ASSERT_TRUE(bus.wait_idle(WAIT));
  bus.start_pull_consumer("s", "late", late.callback());
  bus.publish_event("s", make_event(1));
  ASSERT_TRUE(bus.wait_idle(WAIT));
  EXPECT_EQ(early.ids(), ids_up_to(2));
  EXPECT_EQ(late.ids(), (std::vector<std::string>{"event-1"}));
}

TEST(InProcessBus, RefusesAnEmptyCallbackAndPublishesThroughItsPublisher) {
  Recorder r;
  InProcessBus bus;
  EXPECT_THROW(bus.start_pull_consumer("s", "d", BusCallback{}), std::invalid_argument);
  bus.start_pull_consumer("s", "d", r.callback());
  PublishFn publish = bus.publisher();
  publish("s", make_event(7));
  ASSERT_TRUE(r.wait_for(1));
  EXPECT_EQ(r.ids(), (std::vector<std::string>{"event-7"}));
  EXPECT_NE(bus.settings, nullptr);
}

}  // namespace
}  // namespace mnemix
