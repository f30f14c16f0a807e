/*
 * Tests for SessionLeaseStore, which keeps one lease per project and session id, with start,
 * heartbeat, expiry and end times written as ISO-8601 strings. The Leases fixture drives the store
 * with a wall clock set by hand. One test also supplies a monotonic clock, showing that a lease's
 * lifetime runs on it while the printed times follow the wall clock. upsert and heartbeat take or
 * renew a lease, end marks it ended, and the listings split active leases from recently ended
 * ones. Leases ended or lapsed more than a day ago are pruned, and times past the year 9999 raise
 * out_of_range.
 */
#include "services/leasebook/leasebook.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mnemix {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// The microsecond fraction lets the tests see when fractions are written and when they are
// dropped.
const TimePoint T0 = parse_iso8601_utc("2025-03-04T05:06:07.123456+00:00");

// A store on a clock that the test moves by hand.
struct Leases {
  TimePoint now = T0;
  // The clock lambda captures this, so a Leases must not be copied or moved once built, or its
  // store would read another object's time.
  SessionLeaseStore store{SessionLeaseStore::Options{.now = [this] { return now; }}};
  // A ttl of nullopt leaves the store's default; agent type and project default to codex and
  // /work/p.
  SessionLease take(std::string session, std::optional<int64_t> ttl = std::nullopt,
                    std::string type = "codex", std::string project = "/work/p") {
    return store.upsert({.project = std::move(project),
                         .session_id = std::move(session),
                         .agent_type = type,
                         .ttl_seconds = ttl});
  }
  std::vector<std::string> active(std::string project = "/work/p") {
    std::vector<std::string> ids;
    for (const auto& l : store.active_for_project(project)) ids.push_back(l.session_id);
    return ids;
  }
  std::vector<std::string> ended(int64_t within, std::string project = "/work/p") {
    std::vector<std::string> ids;
    for (const auto& l : store.recently_ended_for_project(project, within)) ids.push_back(l.session_id);
    return ids;
  }
};

using Ids = std::vector<std::string>;

TEST(SessionLeaseStore, UpsertTakesAndRenews) {
  Leases l;
  EXPECT_TRUE(l.active().empty());
  EXPECT_TRUE(l.ended(3600).empty());

  // The default ttl is 300 seconds: 05:06:07.123456 expires at 05:11:07.123456.
  auto first = l.take("s1");
  EXPECT_EQ(first.project, "/work/p");
  EXPECT_EQ(first.agent_type, "codex");
  EXPECT_EQ(first.started_at, "2025-03-04T05:06:07.123456+00:00");
  EXPECT_EQ(first.last_heartbeat_at, first.started_at);
  EXPECT_EQ(first.expires_at, "2025-03-04T05:11:07.123456+00:00");
  EXPECT_FALSE(first.ended_at);
  EXPECT_TRUE(first.active(l.now));
  EXPECT_EQ(l.take("s2", 0).expires_at, first.expires_at);  // 0 takes the default too

  // .123456 plus 876544 microseconds lands on exactly 05:06:08, which is written without a
  // fraction.
  l.now = T0 + microseconds(876544);  // a whole second: no fraction is written
  // A ttl of 60 sets expiry to 05:07:08 and keeps the start time.
  auto renewed =
      l.store.heartbeat({.project = "/work/p", .session_id = "s1", .agent_type = "", .ttl_seconds = 60});
  EXPECT_EQ(renewed.started_at, first.started_at);
  EXPECT_EQ(renewed.last_heartbeat_at, "2025-03-04T05:06:08+00:00");
  EXPECT_EQ(renewed.expires_at, "2025-03-04T05:07:08+00:00");
  EXPECT_EQ(renewed.agent_type, "codex");  // an empty type keeps the stored one
  // A new lease stores an empty agent type as given.
  EXPECT_EQ(l.take("s3", std::nullopt, "").agent_type, "");
  // A non-empty type on an existing lease replaces the stored one.
  EXPECT_EQ(l.take("s1", std::nullopt, "claude").agent_type, "claude");

  // A heartbeat with no lease takes one; renewing never moves a lease in the listing.
  l.store.heartbeat({.project = "/work/p", .session_id = "s0"});
  l.take("s2");
  // Listing order is the order in which keys were first taken; s0 joins last because it was taken
  // through a heartbeat.
  EXPECT_EQ(l.active(), (Ids{"s1", "s2", "s3", "s0"}));
  EXPECT_TRUE(l.active("/work/other").empty());
}

TEST(SessionLeaseStore, EndAndRevive) {
  Leases l;
  // Ending an unknown session returns an empty optional.
  EXPECT_FALSE(l.store.end("/work/p", "nobody"));
  auto held = l.take("s1", 600);
  l.now += seconds(10);
  auto ended = l.store.end("/work/p", "s1");
  ASSERT_TRUE(ended);
  // ended_at is the moment of ending, 10 seconds in, and expires_at is pulled back to match it.
  EXPECT_EQ(ended->ended_at, "2025-03-04T05:06:17.123456+00:00");
  EXPECT_EQ(ended->expires_at, *ended->ended_at);
  EXPECT_FALSE(ended->active(l.now));
  EXPECT_FALSE(held.ended_at);  // callers get copies
  EXPECT_TRUE(l.active().empty());
  // The lease ended exactly now, so a window of 10 seconds includes it.
  EXPECT_EQ(l.ended(10), (Ids{"s1"}));
  l.now += seconds(5);
  // Ending an ended lease again moves ended_at forward to the new time.
  EXPECT_EQ(l.store.end("/work/p", "s1")->ended_at, "2025-03-04T05:06:22.123456+00:00");

  // Taking an ended lease revives it with its original start, and it leaves the ended listing.
  auto revived = l.take("s1");
  EXPECT_FALSE(revived.ended_at);
  EXPECT_TRUE(revived.active(l.now));
  EXPECT_EQ(revived.started_at, held.started_at);
  EXPECT_TRUE(l.ended(3600).empty());
}

TEST(SessionLeaseStore, ExpiryAndRetentionBoundaries) {
  struct Case {
    const char* name;
    int64_t ttl;
    microseconds later;  // how long after taking the lease the listing runs
    bool active;
    bool listed_as_ended;  // within the last day
  };
  const auto day = std::chrono::duration_cast<microseconds>(seconds(86400));
  // Expiry equal to now already counts as inactive, and a negative ttl, unlike 0, is lapsed at
  // once. The one-day window is inclusive: ended exactly 86400 seconds ago is listed, and one
  // microsecond more is not, by which point the lease has also been pruned.
  const std::vector<Case> cases = {
      {"expiry one microsecond ahead", 60, seconds(60) - microseconds(1), true, false},
      {"expiry exactly now", 60, seconds(60), false, true},
      {"negative ttl", -1, microseconds(0), false, true},
      {"ended exactly at the retention cutoff", 60, seconds(60) + day, false, true},
      {"ended one microsecond before the cutoff", 60, seconds(60) + day + microseconds(1), false, false},
      {"lapsed longer ago than retention", 60, seconds(60) + 2 * day, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Leases l;
    auto lease = l.take("s", c.ttl);
    l.now += c.later;
    EXPECT_EQ(l.active().size(), c.active ? 1u : 0u);
    auto ended = l.store.recently_ended_for_project("/work/p", 86400);
    ASSERT_EQ(ended.size(), c.listed_as_ended ? 1u : 0u);
    // A lapsed lease counts as ended at the moment it expired.
    if (c.listed_as_ended) EXPECT_EQ(ended[0].ended_at, lease.expires_at);
    EXPECT_EQ(l.store.size(), c.later > seconds(60) + day ? 0u : 1u);
  }
}

TEST(SessionLeaseStore, RecentlyEndedWindow) {
  Leases l;
  // The three leases end at +10, +100 and +1000.
  l.take("early", 10);
  l.take("late", 100);
  l.take("live", 1000);
  l.now += seconds(200);
  // Windows of zero or less list nothing.
  EXPECT_TRUE(l.ended(0).empty());
  EXPECT_TRUE(l.ended(-5).empty());
  EXPECT_EQ(l.ended(100), (Ids{"late"}));  // ended at +100, the cutoff exactly
  EXPECT_EQ(l.ended(99), Ids{});
  // At +200 a window of 190 reaches back to +10, the end of "early", which is included exactly.
  EXPECT_EQ(l.ended(190), (Ids{"early", "late"}));
  EXPECT_EQ(l.active(), (Ids{"live"}));
}

TEST(SessionLeaseStore, PrunedKeysReenterAtTheEndAndTakingANewKeyPrunes) {
  Leases l;
  l.take("a", 10);
  l.take("b", 1000000);
  // "a" expired at +10 and is now more than 86400 seconds past its end.
  l.now += seconds(10 + 86401);
  // "a" lapsed more than a day ago: taking another key drops it even though nothing was listed.
  l.take("c");
  EXPECT_EQ(l.store.size(), 2u);
  // The retaken key is a new lease: its start is now, and it joins the end of the listing.
  auto fresh = l.take("a");
  EXPECT_EQ(fresh.started_at, format_iso8601(l.now, IsoSuffix::PlusZero));
  EXPECT_EQ(l.active(), (Ids{"b", "c", "a"}));
}

TEST(SessionLeaseStore, TimesBeyondTheYear9999AreRefused) {
  Leases l;
  l.take("s");
  try {
    // About 40,000 years of ttl passes the year 9999; the error names ttl_seconds.
    l.take("s", 400LL * 365 * 86400 * 100);
    FAIL() << "expected out_of_range";
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("ttl_seconds"), std::string::npos);
  }
  // The extreme int64 values are refused too, rather than wrapping around.
  EXPECT_THROW(l.take("t", INT64_MAX), std::out_of_range);
  EXPECT_THROW(l.take("t", INT64_MIN), std::out_of_range);
  try {
    l.store.recently_ended_for_project("/work/p", INT64_MAX);
    FAIL() << "expected out_of_range";
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("within_seconds"), std::string::npos);
  }
  // None of the refused calls changed the store.
  EXPECT_EQ(l.active(), (Ids{"s"}));  // nothing changed
  // The last representable day still works.
  l.now = parse_iso8601_utc("9999-12-31T23:59:58Z");
  // From 23:59:58, a ttl of 1 reaches the last whole second of 9999, while a ttl of 2 would fall
  // in the year 10000.
  EXPECT_EQ(l.take("edge", 1).expires_at, "9999-12-31T23:59:59+00:00");
  EXPECT_THROW(l.take("edge", 2), std::out_of_range);
}

// The system's clock jumps ahead and back while the monotonic clock goes on: a lease lives its time on the
// monotonic clock, shows its expiry on the system's clock as it is now, and a renewal keeps its start.
TEST(SessionLeaseStore, AJumpOfTheSystemClockNeitherEndsNorKeepsALease) {
  using std::chrono::hours;
  using std::chrono::minutes;
  TimePoint wall = T0;
  // The monotonic clock starts at 5 seconds, apart from the wall clock.
  microseconds mono{5'000'000};
  SessionLeaseStore store{{.now = [&] { return wall; }, .monotonic_now = [&] { return mono; }}};
  const SessionLeaseStore::UpsertArgs args{.project = "/work/p", .session_id = "s", .ttl_seconds = 600};
  const auto iso = [](TimePoint t) { return format_iso8601(t, IsoSuffix::PlusZero); };
  const SessionLease first = store.upsert(args);

  // The wall clock jumps by 2h1m while the monotonic clock moves 1m, so the printed expiry is wall
  // plus the 9 minutes left of 10.
  wall += hours(2) + minutes(1);
  mono += minutes(1);
  auto active = store.active_for_project("/work/p");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].expires_at, iso(wall + minutes(9)));
  EXPECT_TRUE(active[0].active(wall));
  // A renewal grants 10 more monotonic minutes and keeps the original start.
  const SessionLease renewed = store.heartbeat(args);
  EXPECT_EQ(renewed.started_at, first.started_at);
  EXPECT_EQ(renewed.expires_at, iso(wall + minutes(10)));

  // The wall clock goes back 3 hours while the monotonic clock moves 1 microsecond short of the
  // renewed expiry, so the lease still has 1 microsecond left.
  wall -= hours(3);
  mono += minutes(10) - microseconds(1);
  active = store.active_for_project("/work/p");
  ASSERT_EQ(active.size(), 1u) << "a lease ends at its time, not earlier";
  EXPECT_EQ(active[0].expires_at, iso(wall + microseconds(1)));
  // Both clocks reach the expiry exactly, so the lease is no longer active, and its ended_at shows
  // the wall time at that moment.
  wall += microseconds(1);
  mono += microseconds(1);
  EXPECT_TRUE(store.active_for_project("/work/p").empty());
  auto ended = store.recently_ended_for_project("/work/p", 1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].ended_at, iso(wall));
}

TEST(SessionLeaseStore, OperationsFromSeveralThreads) {
  SessionLeaseStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread uses 50 ids, so 200 keys in all. Ended leases stay inside the one-day
        // retention, so all 200 are kept.
        std::string id = std::to_string(t) + "-" + std::to_string(i % 50);
        store.upsert({.project = "/work/p", .session_id = id});
        if (i % 3 == 0) store.end("/work/p", id);
        store.active_for_project("/work/p");
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.size(), 200u);
}

TEST(NormalizeProject, HomeRelativeAndDotFormsShareAKey) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.file("real") / "proj");
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
  const std::string home = dir.path().string();
  // HOME points at the temporary folder so "~" resolves there.
  testing::ScopedEnv home_env("HOME", home);
  const std::string canonical = std::filesystem::canonical(dir.file("real") / "proj").string();
  // The tilde, absolute, dot-segment, trailing-slash, symlinked-parent and ".." forms all
  // canonicalize to the same real path.
  for (const std::string& form :
       {std::string("~/real/proj"), home + "/real/proj", home + "/real/./proj", home + "/real/proj/",
        home + "/link/proj", std::string("~/real/x/../proj")}) {
    EXPECT_EQ(leasebook::_normalize_project(form), canonical) << form;
  }
  EXPECT_EQ(leasebook::_normalize_project("~"), std::filesystem::canonical(home).string());
  // A path that does not exist is normalised as far as it goes.
  EXPECT_EQ(leasebook::_normalize_project("~/real/missing/./deeper/"),
            canonical.substr(0, canonical.size() - 4) + "missing/deeper");
  // An empty project means the working directory, and a relative one is joined to it.
  EXPECT_EQ(leasebook::_normalize_project(""), std::filesystem::current_path().string());
  EXPECT_EQ(leasebook::_normalize_project("rel"), (std::filesystem::current_path() / "rel").string());
  // A tilde with a user name that does not exist throws invalid_argument.
  EXPECT_THROW(leasebook::_normalize_project("~no-such-user-here/x"), std::invalid_argument);

  SessionLeaseStore store;
  // Stored under the normalized key, so a differently spelled lookup finds it.
  store.upsert({.project = "~/real/proj", .session_id = "s"});
  EXPECT_EQ(store.active_for_project(home + "/real/./proj").size(), 1u);
}

TEST(SessionLease, JsonForm) {
  SessionLease lease{.project = "/p",
                     .session_id = "s",
                     .agent_type = "codex",
                     .started_at = "2025-01-01T00:00:00+00:00",
                     .last_heartbeat_at = "2025-01-01T00:00:00+00:00",
                     .expires_at = "2025-01-01T00:05:00+00:00"};
  // to_json judges active at the time given; one microsecond before expiry it is true, and a
  // missing end is written as null.
  EXPECT_EQ(
      dump_json_compact(lease.to_json(parse_iso8601_utc("2025-01-01T00:04:59.999999Z"))),
      R"({"project":"/p","session_id":"s","agent_type":"codex","started_at":"2025-01-01T00:00:00+00:00",)"
      R"("last_heartbeat_at":"2025-01-01T00:00:00+00:00","expires_at":"2025-01-01T00:05:00+00:00",)"
      R"("ended_at":null,"active":true})");
  EXPECT_FALSE(lease.active(parse_iso8601_utc("2025-01-01T00:05:00Z")));
  lease.expires_at = "garbage";
  // An expiry that does not parse makes the lease inactive, even at a time long before.
  EXPECT_FALSE(lease.active(parse_iso8601_utc("2000-01-01T00:00:00Z")));
}

}  // namespace
}  // namespace mnemix
