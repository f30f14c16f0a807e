// Agents and memory shares of the SQLite store.
#include "services/litestore/store_internal.hpp"

#include <chrono>

#include "common/crypto.hpp"

namespace mnemix {

using namespace litestore_detail;

// Each target gets its own row with a fresh uuid4 id, even when a target is repeated; an empty
// list commits an empty transaction.
void SqliteMemoryStore::create_memory_shares(std::string_view memory_id, std::string_view source_agent,
                                             const std::vector<std::string>& target_agents) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  struct ShareRow {
    std::string id, target, shared_at;
  };
  std::vector<ShareRow> rows;
  // Ids and times are made before the transaction opens, and _now() is called per row, so
  // shared_at can differ slightly between rows.
  for (const auto& target : target_agents) rows.push_back(ShareRow{uuid4(), target, _now()});
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // The insert is prepared once, then reset and rebound for each row.
  auto st = db.prepare(
      "INSERT INTO memory_shares (id, memory_id, source_agent_id, target_agent_id, shared_at) "
      "VALUES (?, ?, ?, ?, ?)");
  for (const auto& row : rows) {
    st.reset();
    st.bind_all(row.id, memory_id, source_agent, row.target, row.shared_at);
    st.run();
  }
  tx.commit();
}

std::vector<PendingShare> SqliteMemoryStore::fetch_pending_shares(std::string_view agent_id) {
  auto read = reader();
  auto& db = *read;
  std::string columns;
  {
    // MEMORY_COLUMNS is split on ", " and each name is prefixed with the memories alias, e.g. "id,
    // content" becomes "m.id, m.content", so names shared with memory_shares, such as id, are
    // unambiguous in the join.
    std::string all = MEMORY_COLUMNS;
    size_t start = 0;
    while (start < all.size()) {
      size_t comma = all.find(", ", start);
      std::string name = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!columns.empty()) columns += ", ";
      columns += "m." + name;
      if (comma == std::string::npos) break;
      start = comma + 2;
    }
  }
  auto st =
      db.prepare("SELECT ms.id AS share_id, " + columns +
                 " FROM memory_shares ms JOIN memories m ON ms.memory_id = m.id WHERE ms.target_agent_id = ? "
                 "AND ms.acknowledged_at IS NULL ORDER BY ms.shared_at ASC");
  const auto marks = marks_view(read);
  st.bind_all(agent_id);
  std::vector<PendingShare> out;
  while (st.step()) {
    auto memory = readable_memory(st, "fetch of pending shares");
    // A memory that readable_memory cannot read is skipped, so one bad row does not drop the other
    // shares.
    if (!memory) continue;
    out.push_back(PendingShare{st.get_text("share_id"), std::move(*memory)});
    marks.count_in(out.back().memory);
  }
  return out;
}

void SqliteMemoryStore::acknowledge_shares(const std::vector<std::string>& share_ids) {
  // An empty list returns before taking the lock, which also keeps an empty IN () out of the SQL.
  if (share_ids.empty()) return;
  auto lock = write_lock();
  auto& db = writable_db_locked();
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  auto st = db.prepare("UPDATE memory_shares SET acknowledged_at = ? WHERE id IN (" +
                       placeholders(share_ids.size()) + ")");
  st.bind(1, _now());
  // Placeholder 1 is the acknowledgement time, so ids start at 2: three ids bind 2, 3 and 4.
  // Already acknowledged ids get the new time, and unknown ids change nothing.
  for (size_t i = 0; i < share_ids.size(); ++i) st.bind(static_cast<int>(i + 2), share_ids[i]);
  st.run();
  tx.commit();
}

void SqliteMemoryStore::upsert_agent(const AgentHeartbeatRequest& req) {
  auto lock = write_lock();
  auto& db = writable_db_locked();
  // The same req.id always yields the same uuid5, so repeated heartbeats of one agent update a
  // single row.
  std::string stable_id = uuid5_dns(req.id);
  sql::WriteScope tx(db, "BEGIN IMMEDIATE");
  // Type, display name and last_seen are always overwritten; the other four keep their stored
  // values when the heartbeat leaves them absent, through COALESCE.
  db.execute(
      "INSERT INTO agents (id, agent_type, display_name, last_seen, project_id, session_id, host_kind, "
      "client_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "last_seen = excluded.last_seen, agent_type = excluded.agent_type, "
      "display_name = excluded.display_name, project_id = COALESCE(excluded.project_id, agents.project_id), "
      "session_id = COALESCE(excluded.session_id, agents.session_id), "
      "host_kind = COALESCE(excluded.host_kind, agents.host_kind), "
      "client_version = COALESCE(excluded.client_version, agents.client_version)",
      stable_id, req.agent_type, req.display_name, _now(), req.project_id, req.session_id, req.host_kind,
      req.client_version);
  tx.commit();
}

std::vector<AgentRegistrationModel> SqliteMemoryStore::list_active_agents() {
  auto read = reader();
  auto& db = *read;
  // Agents seen within the last 15 minutes count as active; the cutoff is formatted by _fmt_dt and
  // compared as text with last_seen.
  const std::string cutoff = _fmt_dt(now_utc() - std::chrono::minutes(15));
  auto st = db.prepare(
      "SELECT id, agent_type, display_name, last_seen, project_id, session_id, host_kind, client_version "
      "FROM agents WHERE last_seen > ? ORDER BY last_seen DESC");
  st.bind(1, cutoff);
  std::vector<AgentRegistrationModel> out;
  while (st.step()) {
    AgentRegistrationModel a;
    a.id = st.get_text("id");
    a.agent_type = st.get_text("agent_type");
    a.display_name = st.get_text("display_name");
    a.project_id = non_empty(st.get_optional_text("project_id"));
    a.session_id = non_empty(st.get_optional_text("session_id"));
    a.host_kind = non_empty(st.get_optional_text("host_kind"));
    a.client_version = non_empty(st.get_optional_text("client_version"));
    a.last_seen_at = _iso(st.get_text("last_seen"));
    // No registration time is read, so registered_at repeats last_seen, and every returned agent
    // is active because the query keeps only recent ones.
    a.registered_at = a.last_seen_at;
    a.status = "active";
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace mnemix
