// Agents and memory shares of the PostgreSQL store.
#include "services/postgres/store_internal.hpp"

#include "common/crypto.hpp"

namespace mnemix {

using namespace pgstore;

namespace {

std::string prefixed_memory_columns(const char* prefix) {
  std::string out;
  std::string_view all = MEMORY_COLUMNS;
  while (!all.empty()) {
    size_t comma = all.find(", ");
    std::string_view name = all.substr(0, comma);
    if (!out.empty()) out += ", ";
    out += prefix;
    out += name;
    if (comma == std::string_view::npos) break;
    all.remove_prefix(comma + 2);
  }
  return out;
}

}  // namespace

// Returns before taking a connection when there are no targets, so an empty list writes nothing.
void PostgresMemoryStore::create_memory_shares(std::string_view memory_id, std::string_view source_agent,
                                               const std::vector<std::string>& target_agents) {
  if (target_agents.empty()) return;
  run([&](Connection& c) {
    // One statement for all targets, in list order: all shares are written or none.
    c.exec(
        "INSERT INTO memory_shares (memory_id, source_agent_id, target_agent_id) "
        "SELECT $1::uuid, $2, t.target FROM unnest($3::text[]) WITH ORDINALITY AS t(target, n) ORDER BY t.n",
        {text(memory_id), text(source_agent), text_array(target_agents)});
  });
}

// Lists the shares sent to `agent_id` that are not yet acknowledged, oldest first. A row for which
// readable_memory yields no memory is left out, so the result can be shorter than the rows read.
std::vector<PendingShare> PostgresMemoryStore::fetch_pending_shares(std::string_view agent_id) {
  std::vector<PendingShare> out;
  // Both tables have an `id` column. The share's is renamed `share_id` and every memory column
  // gets the `m.` prefix, so the two ids never collide in the result.
  const std::string sql =
      "SELECT ms.id AS share_id, " + prefixed_memory_columns("m.") +
      " FROM memory_shares ms JOIN memories m ON ms.memory_id = m.id "
      "WHERE ms.target_agent_id = $1 AND ms.acknowledged_at IS NULL ORDER BY ms.shared_at ASC";
  run([&](Connection& c) {
    auto r = c.exec(sql, {text(agent_id)});
    for (int i = 0; i < r.rows(); ++i)
      if (auto memory = readable_memory(r, i, "fetch of pending shares"))
        out.push_back(PendingShare{r.text(i, "share_id"), std::move(*memory)});
  });
  return out;
}

// Marks every listed share acknowledged in one UPDATE. Ids that match no row change nothing. The
// statement does not filter on `acknowledged_at`, so a share that was already acknowledged gets
// its time set again.
void PostgresMemoryStore::acknowledge_shares(const std::vector<std::string>& share_ids) {
  if (share_ids.empty()) return;
  run([&](Connection& c) {
    c.exec("UPDATE memory_shares SET acknowledged_at = now() WHERE id = ANY($1::uuid[])",
           {text_array(share_ids)});
  });
}

// The row id is uuid5_dns of the agent's own id, so repeated heartbeats from one agent land on one
// row. On a repeat, the type and display name are overwritten. Each optional field that comes in
// as NULL keeps its stored value through COALESCE.
void PostgresMemoryStore::upsert_agent(const AgentHeartbeatRequest& req) {
  const std::string row_id = uuid5_dns(req.id);
  run([&](Connection& c) {
    c.exec(
        "INSERT INTO agents (id, agent_type, display_name, last_seen, project_id, session_id, host_kind, "
        "client_version) VALUES ($1::uuid, $2, $3, now(), $4, $5, $6, $7) ON CONFLICT (id) DO UPDATE SET "
        "last_seen = now(), agent_type = EXCLUDED.agent_type, display_name = EXCLUDED.display_name, "
        "project_id = COALESCE(EXCLUDED.project_id, agents.project_id), "
        "session_id = COALESCE(EXCLUDED.session_id, agents.session_id), "
        "host_kind = COALESCE(EXCLUDED.host_kind, agents.host_kind), "
        "client_version = COALESCE(EXCLUDED.client_version, agents.client_version)",
        {text(row_id), text(req.agent_type), text(req.display_name), opt(req.project_id), opt(req.session_id),
         opt(req.host_kind), opt(req.client_version)});
  });
}

// Only agents seen in the last 15 minutes, most recent first. Because of that filter, the status
// is set to "active" for every row returned.
std::vector<AgentRegistrationModel> PostgresMemoryStore::list_active_agents() {
  std::vector<AgentRegistrationModel> out;
  run([&](Connection& c) {
    auto r = c.exec(
        "SELECT id, agent_type, display_name, last_seen, project_id, session_id, host_kind, client_version "
        "FROM agents WHERE last_seen > now() - interval '15 minutes' ORDER BY last_seen DESC");
    for (int i = 0; i < r.rows(); ++i) {
      AgentRegistrationModel a;
      a.id = r.text(i, "id");
      a.agent_type = r.text(i, "agent_type");
      a.display_name = r.text(i, "display_name");
      a.project_id = non_empty(r.optional_text(i, "project_id"));
      a.session_id = non_empty(r.optional_text(i, "session_id"));
      a.host_kind = non_empty(r.optional_text(i, "host_kind"));
      a.client_version = non_empty(r.optional_text(i, "client_version"));
      a.last_seen_at = iso_z(r, i, "last_seen");
      // The query reads no registration time, so the last sighting fills both fields.
      a.registered_at = a.last_seen_at;
      a.status = "active";
      out.push_back(std::move(a));
    }
  });
  return out;
}

}  // namespace mnemix
