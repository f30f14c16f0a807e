// The bus contract, run against the in-process bus and the NATS JetStream bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "contracts/bus.hpp"
#include "services/localbus/in_process_bus.hpp"
#include "services/natsbus/nats_bus.hpp"
#include "support/nats_server.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace mnemix {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;
using testing::TempDir;

// Upper bound for every wait in these tests: the recorders, eventually and wait_idle all use it. A
// wait that runs out fails its assertion instead of hanging.
constexpr auto WAIT = 15s;

// Builds an event whose id ends in n, padded with zeros to twelve digits, so n = 3 gives
// "00000000-0000-4000-8000-000000000003". The same n always yields the same id, which the tests
// use to rebuild the ids they expect.
MnemixEventModel make_event(int n, std::string type = "memory_write") {
  MnemixEventModel e;
  e.id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n);
  e.source = "test";
  e.event_type = std::move(type);
  e.content = "content " + std::to_string(n);
  e.content_hash = "hash";
  e.timestamp = "2025-01-01T00:00:00+00:00";
  return e;
}

// Collects the ids a consumer is handed, in arrival order, so a test can wait for a count and then
// compare the whole sequence.
class Recorder {
 public:
  BusCallback callback() {
    // Appends under the mutex and wakes every waiter, because the bus may call this from a thread
    // of its own.
    return [this](const MnemixEventModel& e) {
      std::lock_guard lock(mu_);
      ids_.push_back(e.id);
      cv_.notify_all();
    };
  }
  // Returns true once at least count ids have arrived, or false if WAIT passes first; more than
  // count may have arrived by then.
  bool wait_for(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, WAIT, [&] { return ids_.size() >= count; });
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
};

enum class Kind { in_process, nats };

// Lets gtest print the parameter by bus name in failure messages.
void PrintTo(Kind kind, std::ostream* os) {
  *os << (kind == Kind::nats ? "NatsBus" : "InProcessBus");
}

class BusContract : public ::testing::TestWithParam<Kind> {
 protected:
  // For NATS the bus talks to a server started for this test, with its files under the temp
  // directory, and the short fetch wait keeps pull loops responsive. Either kind is connected
  // before the test body runs.
  void SetUp() override {
    if (GetParam() == Kind::nats) {
      MNEMIX_REQUIRE_NATS();
      server_ = std::make_unique<NatsServer>(dir_.file("nats"));
      NatsBusOptions options;
      options.url = server_->url();
      options.fetch_wait = 200ms;
      bus_ = std::make_unique<NatsBus>(options);
    } else {
      bus_ = std::make_unique<InProcessBus>();
    }
    bus_->connect();
  }
  // bus_ is null if SetUp stopped before creating it.
  void TearDown() override {
    if (bus_) bus_->close();
  }

  // Declared first, so it is destroyed after bus_ and server_, which may still use its files.
  TempDir dir_;
  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<Bus> bus_;
};

TEST_P(BusContract, DeliversOnlyOnTheExactSubject) {
  Recorder writes;
  // The consumer is bound to SUBJECT_MEMORY_WRITE only, so the conflict subject and a longer
  // subject sharing its prefix must both be ignored.
  bus_->start_pull_consumer(SUBJECT_MEMORY_WRITE, "writes", writes.callback());
  bus_->publish_event(SUBJECT_MEMORY_CONFLICT, make_event(1, "memory_conflict"));
  bus_->publish_event("mnemix.memory.write.more", make_event(2));
  bus_->publish_event(SUBJECT_MEMORY_WRITE, make_event(3));
  ASSERT_TRUE(writes.wait_for(1));
  // Waiting for idle after the one expected delivery gives the two other events time to arrive
  // wrongly before the ids are compared.
  ASSERT_TRUE(bus_->wait_idle(WAIT));
  EXPECT_EQ(writes.ids(), std::vector<std::string>{make_event(3).id});
}

TEST_P(BusContract, EveryDurableReceivesEveryEventInPublishOrder) {
  Recorder a, b;
  // Two durable names on one subject each get their own full copy of the events, not a share of
  // them.
  bus_->start_pull_consumer(SUBJECT_MEMORY_WRITE, "first", a.callback());
  bus_->start_pull_consumer(SUBJECT_MEMORY_WRITE, "second", b.callback());
  std::vector<std::string> published;
  for (int i = 1; i <= 6; ++i) {
    bus_->publish_event(SUBJECT_MEMORY_WRITE, make_event(i));
    published.push_back(make_event(i).id);
  }
  ASSERT_TRUE(a.wait_for(6));
  ASSERT_TRUE(b.wait_for(6));
  ASSERT_TRUE(bus_->wait_idle(WAIT));
  EXPECT_EQ(a.ids(), published);
  EXPECT_EQ(b.ids(), published);
}

TEST_P(BusContract, AFailingConsumerIsLoggedOnceAndOthersStillReceive) {
  LogCapture logs;
  std::atomic<int> calls{0};
  Recorder good;
  // Throws on every event; the bus must catch it, log it and not deliver the event again.
  bus_->start_pull_consumer(SUBJECT_METRICS_CACHE, "failing", [&](const MnemixEventModel&) {
    ++calls;
    throw std::runtime_error("consumer broke");
  });
  bus_->start_pull_consumer(SUBJECT_METRICS_CACHE, "good", good.callback());
  bus_->publish_event(SUBJECT_METRICS_CACHE, make_event(1, "metric"));
  ASSERT_TRUE(good.wait_for(1));
  ASSERT_TRUE(testing::eventually([&] { return calls.load() >= 1; }, WAIT));
  ASSERT_TRUE(bus_->wait_idle(WAIT));
  // A later event through the same consumers shows the failed one was not delivered again meanwhile.
  bus_->publish_event(SUBJECT_METRICS_CACHE, make_event(2, "metric"));
  ASSERT_TRUE(good.wait_for(2));
  ASSERT_TRUE(testing::eventually([&] { return calls.load() >= 2; }, WAIT));
  ASSERT_TRUE(bus_->wait_idle(WAIT));
  // Exactly two calls for two events shows the failed event was not retried.
  EXPECT_EQ(calls.load(), 2);
  int failures = 0;
  for (const auto& line : logs.lines())
    if (line.message.find("consumer failed for event metric") != std::string::npos) {
      ++failures;
      EXPECT_NE(line.message.find("consumer broke"), std::string::npos);
      // The log line names the failure and the thrown message but must not carry the event's
      // content.
      EXPECT_EQ(line.message.find("content 1"), std::string::npos);
    }
  EXPECT_EQ(failures, 2);
}

TEST_P(BusContract, PublishingWithoutSubscribersSucceedsSilently) {
  LogCapture logs;
  EXPECT_NO_THROW(bus_->publish_event(SUBJECT_INGEST_FILEWATCHER, make_event(1, "ingest")));
  EXPECT_TRUE(bus_->wait_idle(WAIT));
  // Any warning or error logged while publishing to a subject with no consumers fails here, with
  // its message printed.
  for (const auto& line : logs.lines()) EXPECT_LT(line.level, spdlog::level::warn) << line.message;
}

TEST_P(BusContract, ClosedBusConnectsAgainAndDeliversToNewSubscriptions) {
  Recorder before, after;
  bus_->start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest", before.callback());
  bus_->publish_event(SUBJECT_MEMORY_WRITE, make_event(1));
  ASSERT_TRUE(before.wait_for(1));
  // Reconnecting after close must work on the same object, and the durable name "ingest" may be
  // used again.
  bus_->close();
  bus_->connect();
  bus_->start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest", after.callback());
  bus_->publish_event(SUBJECT_MEMORY_WRITE, make_event(2));
  ASSERT_TRUE(after.wait_for(1));
  ASSERT_TRUE(bus_->wait_idle(WAIT));
  EXPECT_EQ(before.ids(), std::vector<std::string>{make_event(1).id});
  // after sees only event 2: event 1, handed out before close, is not replayed to the new
  // subscription.
  EXPECT_EQ(after.ids(), std::vector<std::string>{make_event(2).id});
}

// Runs every test once per bus, and the name generator gives the test names the suffixes Nats and
// InProcess.
INSTANTIATE_TEST_SUITE_P(Buses, BusContract, ::testing::Values(Kind::in_process, Kind::nats),
                         [](const auto& info) { return info.param == Kind::nats ? "Nats" : "InProcess"; });

}  // namespace
}  // namespace mnemix
