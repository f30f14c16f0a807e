#pragma once
// Session leases: which agent sessions are live on which project, kept in memory only. A session takes or
// renews its lease with upsert or heartbeat, gives it back with end, and loses it when it stops renewing.
// Ended leases stay listed for a retention period. Expiry and retention are measured on a monotonic clock:
// a change of the system's time (an NTP step, a suspended laptop's clock set again) neither ends a lease
// early nor keeps one longer, and the times a lease shows follow the system's clock as it is now.
//
// Safe to call from several threads: one mutex is held for each operation, and every operation returns
// copies of the leases taken under it (a lease returned earlier does not show later changes).
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/isotime.hpp"
#include "common/json_text.hpp"

namespace mnemix {

// Times are ISO-8601 UTC texts with "+00:00", microseconds shown only when not zero.
struct SessionLease {
  std::string project;  // the normalised project path
  std::string session_id;
  std::string agent_type;
  std::string started_at;
  std::string last_heartbeat_at;
  std::string expires_at;
  std::optional<std::string> ended_at;

  // False once ended; otherwise whether expires_at lies strictly after `now` (false when it does not parse).
  bool active(TimePoint now) const;
  bool active() const { return active(now_utc()); }
  // The seven fields in order, then "active" as of `now`.
  Json to_json(TimePoint now) const;

  bool operator==(const SessionLease&) const = default;
};

namespace leasebook {

// The current time in UTC.
TimePoint _now();
// The key text of a project path: a leading "~" expanded to the home folder, made absolute against the
// working directory, then resolved as far as it exists (links followed, "." and ".." removed). A "~user"
// whose user is unknown throws std::invalid_argument.
std::string _normalize_project(std::string_view project);

}  // namespace leasebook

class SessionLeaseStore {
 public:
  struct Options {
    int64_t default_ttl_seconds = 300;
    int64_t ended_retention_seconds = 86400;
    // The clock for every time written; the system clock when empty.
    std::function<TimePoint()> now;
    // The clock that expiry and retention are measured on, in microseconds from any start: the steady clock
    // when empty, or `now` when only that is given (a test's clock, which moves only when it is moved).
    std::function<std::chrono::microseconds()> monotonic_now;
  };

  struct UpsertArgs {
    std::string project;
    std::string session_id;
    std::string agent_type = "codex";
    // Absent or 0 takes the default; a negative value makes a lease that has already expired.
    std::optional<int64_t> ttl_seconds;
  };

  SessionLeaseStore();
  explicit SessionLeaseStore(Options options);

  int64_t default_ttl_seconds() const { return options_.default_ttl_seconds; }
  int64_t ended_retention_seconds() const { return options_.ended_retention_seconds; }
  // The store's clock.
  TimePoint now() const;

  // Takes or renews the lease of (project, session): it keeps its started_at, and an empty agent_type keeps
  // the stored one. An ended lease comes back to life. Throws std::out_of_range naming ttl_seconds when the
  // expiry would lie outside the years 1 to 9999.
  SessionLease upsert(const UpsertArgs& args);
  SessionLease heartbeat(const UpsertArgs& args) { return upsert(args); }
  // Ends the lease now (ended_at and expires_at both the current time); nullopt when there is none.
  std::optional<SessionLease> end(std::string_view project, std::string_view session_id);
  // The project's active leases, in the order their keys first entered the store.
  std::vector<SessionLease> active_for_project(std::string_view project);
  // The project's leases that ended at or after now minus `within_seconds`; empty for 0 or less. Throws
  // std::out_of_range naming within_seconds when that time lies before the year 1.
  std::vector<SessionLease> recently_ended_for_project(std::string_view project, int64_t within_seconds);
  // Ends the leases whose expiry has come (at their expiry) and drops those ended longer ago than the
  // retention period, or with a time that does not parse.
  void prune_expired();

  size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;
  using Lock = std::lock_guard<std::mutex>;
  using Mono = std::chrono::microseconds;
  // Both clocks read at once.
  struct Clocks {
    TimePoint wall;
    Mono mono;
  };
  // A lease with its instants on the monotonic clock, and the clocks when its times were last written.
  struct Entry {
    SessionLease lease;
    Mono expires{};
    std::optional<Mono> ended;
    Clocks written{};
  };
  Clocks clocks() const;
  // Writes the entry's expiry again on the system's clock when that clock has moved apart from the
  // monotonic one since the entry's times were written.
  static void follow_wall_clock(Entry& entry, const Clocks& now);
  void prune_locked(const Clocks& now);

  Options options_;
  mutable std::mutex mutex_;
  // Insertion order is the order of every listing; the index finds a key's place.
  std::list<Entry> leases_;
  std::map<Key, std::list<Entry>::iterator> index_;
};

}  // namespace mnemix
