#include "services/leasebook/leasebook.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/fs.hpp"

namespace mnemix {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;
using std::chrono::seconds;

// The instants that an ISO text with a four-digit year can show.
const TimePoint MIN_TIME = std::chrono::sys_days(std::chrono::year(1) / 1 / 1);
const TimePoint MAX_TIME =
    std::chrono::sys_days(std::chrono::year(9999) / 12 / 31) + std::chrono::hours(24) - microseconds(1);

std::string iso(TimePoint t) {
  return format_iso8601(t, IsoSuffix::PlusZero);
}

// A time without an offset is taken as UTC.
std::optional<TimePoint> parse(std::string_view text) {
  auto parsed = try_parse_iso8601(text);
  if (!parsed) return std::nullopt;
  return parsed->utc();
}

// t + delta seconds, refused when the result cannot be written with a four-digit year.
TimePoint shifted(TimePoint t, int64_t delta, const char* argument) {
  const int64_t room_after = (MAX_TIME - t).count() / 1000000;
  const int64_t room_before = (t - MIN_TIME).count() / 1000000;
  if (delta > room_after || delta < -room_before)
    throw std::out_of_range(std::string(argument) + " is out of range: " + std::to_string(delta) +
                            " seconds from now lies outside the years 1 to 9999");
  return t + seconds(delta);
}

// Seconds on the monotonic clock, kept within what a microsecond count holds whatever the setting: three
// times the years 1 to 9999 is more than any lease or retention can use.
microseconds span(int64_t delta) {
  constexpr int64_t LIMIT = 1'000'000'000'000;
  return seconds(std::clamp(delta, -LIMIT, LIMIT));
}

// The clocks may drift apart by this much before a lease's times are written again on the system's clock.
constexpr microseconds CLOCK_STEP = seconds(1);

}  // namespace

bool SessionLease::active(TimePoint now) const {
  if (ended_at) return false;
  auto expiry = parse(expires_at);
  return expiry && *expiry > now;
}

Json SessionLease::to_json(TimePoint now) const {
  Json out = Json::object();
  out["project"] = project;
  out["session_id"] = session_id;
  out["agent_type"] = agent_type;
  out["started_at"] = started_at;
  out["last_heartbeat_at"] = last_heartbeat_at;
  out["expires_at"] = expires_at;
  out["ended_at"] = ended_at ? Json(*ended_at) : Json(nullptr);
  out["active"] = active(now);
  return out;
}

namespace leasebook {

TimePoint _now() {
  return now_utc();
}

std::string _normalize_project(std::string_view project) {
  const std::string text = expand_home(project);
  fs::path path = text.empty() ? fs::current_path() : fs::absolute(text);
  std::string out = fs::weakly_canonical(path).string();
  // A path resolved only lexically keeps a trailing separator; the key must not depend on it.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace leasebook

SessionLeaseStore::SessionLeaseStore() : SessionLeaseStore(Options{}) {}

SessionLeaseStore::SessionLeaseStore(Options options) : options_(std::move(options)) {}

TimePoint SessionLeaseStore::now() const {
  return options_.now ? options_.now() : leasebook::_now();
}

SessionLeaseStore::Clocks SessionLeaseStore::clocks() const {
  const TimePoint wall = now();
  if (options_.monotonic_now) return {wall, options_.monotonic_now()};
  if (options_.now) return {wall, wall.time_since_epoch()};
  return {wall, std::chrono::duration_cast<Mono>(std::chrono::steady_clock::now().time_since_epoch())};
}

void SessionLeaseStore::follow_wall_clock(Entry& entry, const Clocks& now) {
  const auto drift = (now.wall - entry.written.wall) - (now.mono - entry.written.mono);
  if (drift < CLOCK_STEP && drift > -CLOCK_STEP) return;
  entry.written = now;
  if (!entry.lease.ended_at) {
    const auto left = entry.expires - now.mono;
    // An expiry past what the system's clock can show stays as it was written.
    if ((left >= Mono::zero() && left <= MAX_TIME - now.wall) ||
        (left < Mono::zero() && -left <= now.wall - MIN_TIME))
      entry.lease.expires_at = iso(now.wall + left);
  }
}

size_t SessionLeaseStore::size() const {
  Lock lock(mutex_);
  return leases_.size();
}

SessionLease SessionLeaseStore::upsert(const UpsertArgs& args) {
  std::string project = leasebook::_normalize_project(args.project);
  Lock lock(mutex_);
  const Clocks current = clocks();
  const bool explicit_ttl = args.ttl_seconds && *args.ttl_seconds != 0;
  const int64_t ttl = explicit_ttl ? *args.ttl_seconds : options_.default_ttl_seconds;
  const TimePoint expiry = shifted(current.wall, ttl, explicit_ttl ? "ttl_seconds" : "default_ttl_seconds");

  Key key{project, args.session_id};
  auto found = index_.find(key);
  // Without this, a store whose listings are never asked for would keep every lease it ever saw.
  if (found == index_.end()) prune_locked(current);

  const std::string now_text = iso(current.wall);
  Entry entry{.lease =
                  SessionLease{
                      .project = project,
                      .session_id = args.session_id,
                      .agent_type = args.agent_type,
                      .started_at = now_text,
                      .last_heartbeat_at = now_text,
                      .expires_at = iso(expiry),
                  },
              .expires = current.mono + span(ttl),
              .written = current};
  if (found != index_.end()) {
    const SessionLease& old = found->second->lease;
    if (args.agent_type.empty()) entry.lease.agent_type = old.agent_type;
    entry.lease.started_at = old.started_at;
    *found->second = entry;
  } else {
    leases_.push_back(entry);
    index_.emplace(std::move(key), std::prev(leases_.end()));
  }
  return entry.lease;
}

std::optional<SessionLease> SessionLeaseStore::end(std::string_view project, std::string_view session_id) {
  std::string normalised = leasebook::_normalize_project(project);
  Lock lock(mutex_);
  auto found = index_.find(Key{normalised, std::string(session_id)});
  if (found == index_.end()) return std::nullopt;
  const Clocks current = clocks();
  Entry& entry = *found->second;
  entry.lease.ended_at = iso(current.wall);
  entry.lease.expires_at = *entry.lease.ended_at;
  entry.expires = current.mono;
  entry.ended = current.mono;
  entry.written = current;
  return entry.lease;
}

std::vector<SessionLease> SessionLeaseStore::active_for_project(std::string_view project) {
  std::string normalised = leasebook::_normalize_project(project);
  Lock lock(mutex_);
  const Clocks current = clocks();
  prune_locked(current);
  std::vector<SessionLease> out;
  for (auto& entry : leases_)
    if (entry.lease.project == normalised && !entry.ended && entry.expires > current.mono) {
      follow_wall_clock(entry, current);
      out.push_back(entry.lease);
    }
  return out;
}

std::vector<SessionLease> SessionLeaseStore::recently_ended_for_project(std::string_view project,
                                                                        int64_t within_seconds) {
  if (within_seconds <= 0) return {};
  std::string normalised = leasebook::_normalize_project(project);
  Lock lock(mutex_);
  const Clocks current = clocks();
  prune_locked(current);
  shifted(current.wall, -within_seconds, "within_seconds");
  const Mono cutoff = current.mono - span(within_seconds);
  std::vector<SessionLease> out;
  for (const auto& entry : leases_)
    if (entry.lease.project == normalised && entry.ended && *entry.ended >= cutoff)
      out.push_back(entry.lease);
  return out;
}

void SessionLeaseStore::prune_expired() {
  Lock lock(mutex_);
  prune_locked(clocks());
}

void SessionLeaseStore::prune_locked(const Clocks& now) {
  const Mono cutoff = now.mono - span(options_.ended_retention_seconds);
  for (auto it = leases_.begin(); it != leases_.end();) {
    Entry& entry = *it;
    if (!entry.ended && entry.expires <= now.mono) {
      // Ended at its expiry, as the system's clock shows that instant now.
      follow_wall_clock(entry, now);
      entry.lease.ended_at = entry.lease.expires_at;
      entry.ended = entry.expires;
    }
    if (entry.ended && *entry.ended < cutoff) {
      index_.erase(Key{entry.lease.project, entry.lease.session_id});
      it = leases_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace mnemix
