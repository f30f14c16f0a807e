#pragma once
// Discovery of the suite's well-known peers: each is asked for /health and /connections/manifest, and every
// peer that answers is written into the registry as a "probe" entry. Best effort: a peer that does not answer
// or answers badly is left out, and a failing registry ends the run with one warning and an empty result.
//
// Only the two routes under the listed base URLs are ever fetched; nothing from a manifest, a registry row or
// a request decides where a probe goes.
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "services/linkroll/linkroll.hpp"

namespace mnemix {

struct WellKnownPeer {
  const char* peer_id;
  int port;
};

// In probe order, which is also the order of the result.
inline constexpr std::array<WellKnownPeer, 3> WELL_KNOWN_PEERS = {{
    {"tarnbeck", 8765},
    {"loomwright", 5001},
    {"quillmere", 8766},
}};

struct PeerAddress {
  std::string peer_id;
  std::string base_url;  // no path, no trailing slash
};

// The well-known peers as plain http URLs on `host` (a bare host, an IPv6 address in brackets).
std::vector<PeerAddress> well_known_peers(std::string_view host);

struct DiscoveryOptions {
  // The peers to probe; the well-known peers on the store's settings' peer_host when absent. For tests.
  std::optional<std::vector<PeerAddress>> peers;
  // Connecting, and each single read or write.
  std::chrono::milliseconds phase_timeout{3000};
  // The whole request, however slowly a peer trickles its answer.
  std::chrono::milliseconds request_limit{10000};
  size_t health_body_limit = 64 * 1024;
  size_t manifest_body_limit = 1024 * 1024;
};

namespace linkroll {

// Whether a text can be a connection id: 1 to 256 characters, none of them a control character.
bool valid_connection_id(std::string_view id);

}  // namespace linkroll

// Probes one peer: GET /health must answer 200, then GET /connections/manifest (with
// X-Connection-Api-Version: 1.0) must answer 200 with a JSON object. The entry's id is the manifest's
// connectionId, else its pluginId (each only when present and not null, false, 0, "", [] or {}), else
// `connection_id`; last_seen_at and updated_at are the UTC time the manifest was read. nullopt for a peer
// that does not answer so; a malformed answer (not an object, an id that is not a valid text) is logged with
// the peer's name.
std::optional<LinkrollEntry> probe_one(const std::string& connection_id, const std::string& base_url,
                                       const DiscoveryOptions& options = {});

// Probes every peer at once (a thread each), then upserts the entries found into `store` in peer order and
// returns them in that order; a pinned or manual row is left alone but its entry is still returned. Without a
// store, one is made over the environment's settings and closed again in every case; a given store stays
// open. A run that finds nothing never opens the store. When writing fails, the run logs "Connection
// discovery probe failed at startup" and returns [].
std::vector<LinkrollEntry> discover_connections(LinkrollStore* store = nullptr,
                                                DiscoveryOptions options = {});

// Discovery over one store for a host that runs it at start and on request: one run at a time, the start-up
// run on a thread of the runner's own.
class DiscoveryRunner {
 public:
  explicit DiscoveryRunner(std::shared_ptr<LinkrollStore> store, DiscoveryOptions options = {});
  // Waits for a background run.
  ~DiscoveryRunner();
  DiscoveryRunner(const DiscoveryRunner&) = delete;
  DiscoveryRunner& operator=(const DiscoveryRunner&) = delete;

  // Starts one run on the runner's thread and returns at once; does nothing when a background run was started
  // and not yet waited for.
  void start_background();
  // Runs discovery now, after any run in progress, and returns what it found.
  std::vector<LinkrollEntry> run();
  // Waits until the background run has ended.
  void wait();

 private:
  std::shared_ptr<LinkrollStore> store_;
  DiscoveryOptions options_;
  std::mutex run_mutex_;     // one run at a time
  std::mutex thread_mutex_;  // guards thread_
  std::thread thread_;
};

}  // namespace mnemix
