#include "services/leasebook/leasebook.hpp"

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

size_t SessionLeaseStore::size() const {
  Lock lock(mutex_);
  return leases_.size();
}

SessionLease SessionLeaseStore::upsert(const UpsertArgs& args) {
  std::string project = leasebook::_normalize_project(args.project);
  Lock lock(mutex_);
  const TimePoint current = now();
  const bool explicit_ttl = args.ttl_seconds && *args.ttl_seconds != 0;
  const int64_t ttl = explicit_ttl ? *args.ttl_seconds : options_.default_ttl_seconds;
  const TimePoint expiry = shifted(current, ttl, explicit_ttl ? "ttl_seconds" : "default_ttl_seconds");

  Key key{project, args.session_id};
  auto found = index_.find(key);
  // Without this, a store whose listings are never asked for would keep every lease it ever saw.
  if (found == index_.end()) prune_locked();

  const std::string now_text = iso(current);
  SessionLease lease{
      .project = project,
      .session_id = args.session_id,
      .agent_type = args.agent_type,
      .started_at = now_text,
      .last_heartbeat_at = now_text,
      .expires_at = iso(expiry),
  };
  if (found != index_.end()) {
    const SessionLease& old = *found->second;
    if (args.agent_type.empty()) lease.agent_type = old.agent_type;
    lease.started_at = old.started_at;
    *found->second = lease;
  } else {
    leases_.push_back(lease);
    index_.emplace(std::move(key), std::prev(leases_.end()));
  }
  return lease;
}

std::optional<SessionLease> SessionLeaseStore::end(std::string_view project, std::string_view session_id) {
  std::string normalised = leasebook::_normalize_project(project);
  Lock lock(mutex_);
  auto found = index_.find(Key{normalised, std::string(session_id)});
  if (found == index_.end()) return std::nullopt;
  SessionLease& lease = *found->second;
  lease.ended_at = iso(now());
  lease.expires_at = *lease.ended_at;
  return lease;
}

std::vector<SessionLease> SessionLeaseStore::active_for_project(std::string_view project) {
  std::string normalised = leasebook::_normalize_project(project);
  Lock lock(mutex_);
  prune_locked();
  const TimePoint current = now();
  std::vector<SessionLease> out;
  for (const auto& lease : leases_)
    if (lease.project == normalised && lease.active(current)) out.push_back(lease);
  return out;
}

std::vector<SessionLease> SessionLeaseStore::recently_ended_for_project(std::string_view project,
                                                                        int64_t within_seconds) {
  if (within_seconds <= 0) return {};
  std::string normalised = leasebook::_normalize_project(project);
  Lock lock(mutex_);
  prune_locked();
  const TimePoint cutoff = shifted(now(), -within_seconds, "within_seconds");
  std::vector<SessionLease> out;
  for (const auto& lease : leases_) {
    if (lease.project != normalised || !lease.ended_at) continue;
    auto ended = parse(*lease.ended_at);
    if (ended && *ended >= cutoff) out.push_back(lease);
  }
  return out;
}

void SessionLeaseStore::prune_expired() {
  Lock lock(mutex_);
  prune_locked();
}

void SessionLeaseStore::prune_locked() {
  const TimePoint current = now();
  // A retention beyond the representable years keeps every ended lease (or, negative, none).
  const int64_t retention = options_.ended_retention_seconds;
  const TimePoint cutoff = retention > (current - MIN_TIME).count() / 1000000 ? MIN_TIME
                           : -retention > (MAX_TIME - current).count() / 1000000
                               ? MAX_TIME
                               : current - seconds(retention);
  for (auto it = leases_.begin(); it != leases_.end();) {
    SessionLease& lease = *it;
    bool remove = false;
    if (!lease.ended_at) {
      auto expiry = parse(lease.expires_at);
      if (!expiry) {
        remove = true;
      } else if (*expiry <= current) {
        lease.ended_at = lease.expires_at;
      }
    }
    if (!remove && lease.ended_at) {
      auto ended = parse(*lease.ended_at);
      remove = !ended || *ended < cutoff;
    }
    if (remove) {
      index_.erase(Key{lease.project, lease.session_id});
      it = leases_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace mnemix
