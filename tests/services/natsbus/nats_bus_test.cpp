#include "services/natsbus/nats_bus.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "support/nats_server.hpp"
#include "support/temp_dir.hpp"

namespace mnemix {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;
using testing::TempDir;

constexpr auto NATS_WAIT = 20s;

MnemixEventModel nats_event(int n, std::string content = "") {
  MnemixEventModel e;
  e.id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n);
  e.source = "test";
  e.event_type = "memory_write";
  e.content = content.empty() ? "content " + std::to_string(n) : content;
  e.content_hash = "hash";
  e.timestamp = "2025-01-01T00:00:00+00:00";
  return e;
}

// Every delivery a callback saw, by event id, with a way to wait for a total. A test declares it (and whatever
// else a callback reads) before the bus: the bus stops its consumers as it goes, so a late redelivery, as after a
// server restart, never meets a recorder that is already gone.
class Deliveries {
 public:
  void add(const std::string& id) {
    std::lock_guard lock(mu_);
    ++count_[id];
    order_.push_back(id);
    cv_.notify_all();
  }
  bool wait_total(size_t total) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, NATS_WAIT, [&] { return order_.size() >= total; });
  }
  bool wait_count(const std::string& id, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, NATS_WAIT, [&] { return count_[id] >= n; });
  }
  int count(const std::string& id) {
    std::lock_guard lock(mu_);
    return count_[id];
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> count_;
  std::vector<std::string> order_;
};

class NatsBusTest : public ::testing::Test {
 protected:
  void SetUp() override { MNEMIX_REQUIRE_NATS(); }

  NatsBusOptions options(const NatsServer& server) {
    NatsBusOptions o;
    o.url = server.url();
    o.fetch_wait = 200ms;
    o.reconnect_wait = 200ms;
    return o;
  }
  void start_server(int max_payload = 0) {
    server_ = std::make_unique<NatsServer>(dir_.file("nats"), max_payload);
  }

  TempDir dir_;
  std::unique_ptr<NatsServer> server_;
};

TEST(NatsBusChecks, RefusesBadSubjectsAndDurablesBeforeSending) {
  NatsBus bus(NatsBusOptions{});  // never connected: a check that passed would meet "not connected"
  auto noop = [](const MnemixEventModel&) {};
  for (std::string subject : {"", "other.memory", "mnemix.", "mnemix", "mnemix.*", "mnemix.>", "mnemix.a.*.b",
                              "mnemix.a b", "mnemix.a\tb", "mnemix..write", "mnemix.write."}) {
    EXPECT_THROW(bus.publish_event(subject, nats_event(1)), std::invalid_argument) << subject;
    EXPECT_THROW(bus.start_pull_consumer(subject, "ingest", noop), std::invalid_argument) << subject;
  }
  for (std::string durable : {"", "in.gest", "in*", "in>", "in gest", "in\ngest"})
    EXPECT_THROW(bus.start_pull_consumer(SUBJECT_MEMORY_WRITE, durable, noop), std::invalid_argument)
        << durable;
  EXPECT_THROW(bus.start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest", nullptr), std::invalid_argument);
  EXPECT_THROW(bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(1)), BusUnavailableError);
  EXPECT_THROW(bus.start_pull_consumer(SUBJECT_MEMORY_WRITE, "in-gest_1", noop), BusUnavailableError);
}

TEST_F(NatsBusTest, ConnectFailsClearlyWithoutAServer) {
  NatsBusOptions o;
  o.url = "nats://user:secret@127.0.0.1:" + std::to_string(testing::free_port());
  NatsBus bus(o);
  try {
    bus.connect();
    FAIL() << "connected without a server";
  } catch (const BusUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
}

TEST_F(NatsBusTest, TwoSubscriptionsOfOneDurableShareItsEvents) {
  start_server();
  Deliveries seen;
  std::atomic<int> by_one{0}, by_two{0};
  NatsBus one(options(*server_)), two(options(*server_));
  one.connect();
  two.connect();
  one.start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest", [&](const MnemixEventModel& e) {
    ++by_one;
    seen.add(e.id);
    std::this_thread::sleep_for(20ms);
  });
  two.start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest", [&](const MnemixEventModel& e) {
    ++by_two;
    seen.add(e.id);
    std::this_thread::sleep_for(20ms);
  });
  for (int i = 1; i <= 20; ++i) one.publish_event(SUBJECT_MEMORY_WRITE, nats_event(i));
  ASSERT_TRUE(seen.wait_total(20));
  ASSERT_TRUE(one.wait_idle(NATS_WAIT));
  ASSERT_TRUE(two.wait_idle(NATS_WAIT));
  std::this_thread::sleep_for(300ms);  // room for a wrong second delivery to show
  auto order = seen.order();
  EXPECT_EQ(order.size(), 20u);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), 20u);
  EXPECT_GT(by_one.load(), 0);
  EXPECT_GT(by_two.load(), 0);
}

TEST_F(NatsBusTest, DurableResumesWithWhatWasPublishedWhileItWasAwayAndANewOneStartsFresh) {
  start_server();
  Deliveries first;
  Deliveries resumed, fresh;
  NatsBus bus(options(*server_));
  bus.connect();
  bus.start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest",
                          [&](const MnemixEventModel& e) { first.add(e.id); });
  bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(1));
  ASSERT_TRUE(first.wait_total(1));
  bus.close();

  NatsBus publisher(options(*server_));
  publisher.connect();
  publisher.publish_event(SUBJECT_MEMORY_WRITE, nats_event(2));

  bus.connect();
  bus.start_pull_consumer(SUBJECT_MEMORY_WRITE, "fresh", [&](const MnemixEventModel& e) { fresh.add(e.id); });
  bus.start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest",
                          [&](const MnemixEventModel& e) { resumed.add(e.id); });
  publisher.publish_event(SUBJECT_MEMORY_WRITE, nats_event(3));
  ASSERT_TRUE(resumed.wait_total(2));
  ASSERT_TRUE(fresh.wait_total(1));
  ASSERT_TRUE(bus.wait_idle(NATS_WAIT));
  EXPECT_EQ(resumed.order(), (std::vector<std::string>{nats_event(2).id, nats_event(3).id}));
  EXPECT_EQ(fresh.order(), std::vector<std::string>{nats_event(3).id});
}

TEST_F(NatsBusTest, APublishRepeatedWithOneEventIdIsStoredOnce) {
  start_server();
  Deliveries seen;
  NatsBus bus(options(*server_));
  bus.connect();
  bus.start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest", [&](const MnemixEventModel& e) { seen.add(e.id); });
  bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(1));
  bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(1));
  bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(2));
  ASSERT_TRUE(seen.wait_total(2));
  ASSERT_TRUE(bus.wait_idle(NATS_WAIT));
  EXPECT_EQ(bus.stream_message_count(), 2u);
  EXPECT_EQ(seen.order(), (std::vector<std::string>{nats_event(1).id, nats_event(2).id}));
}

struct StoreAway : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(NatsBusTest, ModelAndStoreAwayErrorsAreRetriedUpToTheDeliveryLimitOtherErrorsAreNot) {
  start_server();
  auto o = options(*server_);
  o.nak_delay = 50ms;
  o.retry_later = [](const std::exception& e) { return dynamic_cast<const StoreAway*>(&e) != nullptr; };
  LogCapture logs;
  Deliveries seen;
  const auto away = nats_event(1).id, recovers = nats_event(2).id, broken = nats_event(3).id,
             store_back = nats_event(5).id;
  NatsBus bus(o);
  bus.connect();
  bus.start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest", [&](const MnemixEventModel& e) {
    seen.add(e.id);
    if (e.id == away) throw LoomwrightClientError("model service away");
    if (e.id == recovers && seen.count(e.id) < 3) throw LoomwrightClientError("model service away");
    if (e.id == broken) throw std::runtime_error("bad input");
    if (e.id == store_back && seen.count(e.id) < 2) throw StoreAway("database unavailable");
  });
  for (int i : {1, 2, 3, 5}) bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(i));
  ASSERT_TRUE(seen.wait_count(away, 5));
  ASSERT_TRUE(seen.wait_count(recovers, 3));
  ASSERT_TRUE(seen.wait_count(store_back, 2));
  // Well past several retry delays: nothing more arrives.
  bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(4));
  ASSERT_TRUE(seen.wait_count(nats_event(4).id, 1));
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(bus.wait_idle(NATS_WAIT));
  EXPECT_EQ(seen.count(away), 5);
  EXPECT_EQ(seen.count(recovers), 3);
  EXPECT_EQ(seen.count(broken), 1);
  EXPECT_EQ(seen.count(store_back), 2);
  EXPECT_TRUE(logs.contains("NATS consumer failed for event memory_write " + broken + ": bad input"));
  EXPECT_TRUE(logs.contains("gave up on event memory_write " + away));
}

TEST_F(NatsBusTest, ASlowCallbackIsMarkedInProgressAndNotRedelivered) {
  start_server();
  auto o = options(*server_);
  o.ack_wait = 1s;
  o.progress_interval = 250ms;
  Deliveries seen;
  NatsBus bus(o);
  bus.connect();
  bus.start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest", [&](const MnemixEventModel& e) {
    seen.add(e.id);
    if (e.id == nats_event(1).id) std::this_thread::sleep_for(3s);
  });
  bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(1));
  bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(2));
  ASSERT_TRUE(seen.wait_count(nats_event(2).id, 1));
  std::this_thread::sleep_for(1500ms);  // past the ack wait, had the first been left unacknowledged
  ASSERT_TRUE(bus.wait_idle(NATS_WAIT));
  EXPECT_EQ(seen.order(), (std::vector<std::string>{nats_event(1).id, nats_event(2).id}));
}

TEST_F(NatsBusTest, AnEventOverTheServersLimitIsRefusedBeforeSending) {
  start_server(4096);
  NatsBus bus(options(*server_));
  bus.connect();
  try {
    bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(1, std::string(5000, 'x')));
    FAIL() << "published an event over the limit";
  } catch (const EventTooLargeError& e) {
    EXPECT_EQ(e.limit, 4096u);
    EXPECT_GT(e.bytes, 5000u);
    EXPECT_EQ(std::string(e.what()),
              "event too large for the bus (" + std::to_string(e.bytes) + " bytes, limit 4096)");
  }
  EXPECT_NO_THROW(bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(2, std::string(3000, 'x'))));
  EXPECT_EQ(bus.stream_message_count(), 1u);
}

TEST_F(NatsBusTest, PublishingAndConsumingResumeAfterTheServerRestarts) {
  start_server();
  Deliveries seen;
  NatsBus bus(options(*server_));
  bus.connect();
  bus.start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest", [&](const MnemixEventModel& e) { seen.add(e.id); });
  bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(1));
  ASSERT_TRUE(seen.wait_total(1));
  server_->stop();
  EXPECT_THROW(bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(99)), BusUnavailableError);
  server_->start();
  auto deadline = std::chrono::steady_clock::now() + NATS_WAIT;
  bool published = false;
  while (!published && std::chrono::steady_clock::now() < deadline) {
    try {
      bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(2));
      published = true;
    } catch (const BusUnavailableError&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(published);
  ASSERT_TRUE(seen.wait_count(nats_event(2).id, 1));
  EXPECT_TRUE(bus.connected());
}

TEST_F(NatsBusTest, NonEventMessagesAreTerminatedAndTheConsumerGoesOn) {
  start_server();
  LogCapture logs;
  Deliveries seen;
  NatsBus bus(options(*server_));
  bus.connect();
  bus.start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest", [&](const MnemixEventModel& e) { seen.add(e.id); });
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server_->url().c_str()), NATS_OK);
  for (const char* body : {"not json", "[1,2]", "{\"source\":\"x\"}"})
    ASSERT_EQ(natsConnection_PublishString(nc, SUBJECT_MEMORY_WRITE, body), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  natsConnection_Destroy(nc);
  bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(1));
  ASSERT_TRUE(seen.wait_total(1));
  EXPECT_EQ(seen.order(), std::vector<std::string>{nats_event(1).id});
  for (int seq : {1, 2, 3}) EXPECT_TRUE(logs.contains("stream sequence " + std::to_string(seq) + " ")) << seq;
  EXPECT_FALSE(logs.contains("not json"));
}

TEST_F(NatsBusTest, AStreamOnOtherSubjectsIsRefusedAtConnect) {
  start_server();
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server_->url().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const char* subjects[] = {"other.>"};
  cfg.Name = "MNEMIX";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_AddStream(&si, js, &cfg, nullptr, nullptr), NATS_OK);
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);

  NatsBus bus(options(*server_));
  try {
    bus.connect();
    FAIL() << "connected to a stream that does not take mnemix.>";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("does not take the subjects \"mnemix.>\""), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(bus.connected());
}

TEST_F(NatsBusTest, AServerWithoutJetStreamIsNamedAsSuch) {
  server_ = std::make_unique<NatsServer>(dir_.file("nats"), testing::NatsServerOptions{.jetstream = false});
  NatsBus bus(options(*server_));
  try {
    bus.connect();
    FAIL() << "connected to a server without JetStream";
  } catch (const BusUnavailableError& e) {
    EXPECT_NE(std::string(e.what()).find("without JetStream"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(bus.connected());
}

// A self-signed certificate for `dns_name`, written as PEM files into `dir`.
std::pair<std::filesystem::path, std::filesystem::path> self_signed(const std::filesystem::path& dir,
                                                                    const std::string& dns_name) {
  std::filesystem::create_directories(dir);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, ("DNS:" + dns_name).c_str());
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  auto cert_path = dir / "cert.pem", key_path = dir / "key.pem";
  FILE* out = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {cert_path, key_path};
}

// "tls://" is kept: never the clear to a server without TLS, and a certificate must be trusted and name the
// host.
TEST_F(NatsBusTest, ATlsUrlConnectsOnlyOverTlsToTheNamedHost) {
  start_server();
  NatsBusOptions plain = options(*server_);
  plain.url = "tls://user:tls-secret@127.0.0.1:" + std::to_string(server_->port());
  NatsBus refused(plain);
  try {
    refused.connect();
    FAIL() << "a tls:// URL connected to a server without TLS";
  } catch (const BusUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()).find("tls-secret"), std::string::npos) << e.what();
  }

  // The certificates are their own trust anchors, through OpenSSL's default trust file.
  struct Case {
    const char* certified_name;
    const char* url_host;
    bool connects;
  } cases[] = {{"localhost", "localhost", true}, {"elsewhere.test", "localhost", false}};
  int n = 0;
  for (const auto& c : cases) {
    auto [cert, key] = self_signed(dir_.file("tls-" + std::to_string(++n)), c.certified_name);
    ASSERT_EQ(setenv("SSL_CERT_FILE", cert.c_str(), 1), 0);
    NatsServer secured(dir_.file("nats-tls-" + std::to_string(n)),
                       testing::NatsServerOptions{.tls_cert = cert, .tls_key = key});
    NatsBusOptions o = options(secured);
    o.url = std::string("tls://") + c.url_host + ":" + std::to_string(secured.port());
    Deliveries seen;
    NatsBus bus(o);
    if (!c.connects) {
      EXPECT_THROW(bus.connect(), BusUnavailableError) << c.certified_name;
      continue;
    }
    ASSERT_NO_THROW(bus.connect()) << c.certified_name;
    bus.start_pull_consumer(SUBJECT_MEMORY_WRITE, "ingest",
                            [&](const MnemixEventModel& e) { seen.add(e.id); });
    bus.publish_event(SUBJECT_MEMORY_WRITE, nats_event(1));
    EXPECT_TRUE(seen.wait_total(1));
    bus.close();
  }
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace mnemix
