/*
 * Discovery runs in three layers. probe_one makes two bounded GETs through fetch and turns a good
 * manifest into an entry. discover_connections runs probe_one for every peer on its own thread,
 * gathers the results by peer position, and only then writes them to the store. DiscoveryRunner
 * wraps this for one store: run_mutex_ lets one run proceed at a time, and thread_mutex_ guards
 * the single background thread, which the destructor joins.
 */
#include "services/linkroll/discovery.hpp"

#include <exception>
#include <memory>
#include <thread>

#include "common/http_deadline.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace mnemix {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return module_logger("linkroll");
}

// One GET under the probe's limits; nullopt when the request fails, the body is over the cap or the limit
// passes. Redirects are answers like any other.
std::optional<http::DeadlineResponse> fetch(const std::string& base_url, const char* path,
                                            http::Headers headers, size_t body_limit,
                                            const DiscoveryOptions& options) {
  // The path is appended as text, so a base URL with a trailing slash would give "//health"; a URL
  // that does not parse gives nullopt.
  auto target = http::parse_http_url(base_url + path);
  if (!target) return std::nullopt;
  http::DeadlineRequest request{.target = std::move(*target),
                                .headers = std::move(headers),
                                .deadline = std::chrono::steady_clock::now() + options.request_limit,
                                .phase_timeout = options.phase_timeout,
                                .max_body_bytes = body_limit};
  try {
    return http::send_with_deadline(request);
  } catch (const http::HttpRequestError&) {
    return std::nullopt;
  }
}

// The value counts when it is not null, false, zero, "", [] or {}.
bool present(const Json& manifest, const char* key) {
  auto it = manifest.find(key);
  if (it == manifest.end()) return false;
  const Json& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Compared as double, so 0, 0.0 and -0.0 all count as absent.
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace

std::vector<PeerAddress> well_known_peers(std::string_view host) {
  std::vector<PeerAddress> out;
  for (const auto& peer : WELL_KNOWN_PEERS)
    out.push_back({peer.peer_id, "http://" + std::string(host) + ":" + std::to_string(peer.port)});
  return out;
}

namespace linkroll {

bool valid_connection_id(std::string_view id) {
  // UTF-8 validity is checked first so decoding below cannot fail; the limit counts code points,
  // not bytes.
  if (id.empty() || !is_valid_utf8(id) || code_point_count(id) > 256) return false;
  for (size_t pos = 0; pos < id.size();) {
    auto cp = decode_code_point(id, pos);
    // Rejects C0 controls, DEL and the C1 range 0x80 to 0x9f, so "a\tb" is not a valid id.
    if (cp.value < 0x20 || (cp.value >= 0x7f && cp.value <= 0x9f)) return false;
    pos += cp.length;
  }
  return true;
}

}  // namespace linkroll

std::optional<LinkrollEntry> probe_one(const std::string& connection_id, const std::string& base_url,
                                       const DiscoveryOptions& options) {
  auto health = fetch(base_url, "/health", {}, options.health_body_limit, options);
  // Any other status, a redirect included, ends the probe before the manifest is asked for.
  if (!health || health->status != 200) return std::nullopt;
  auto answer = fetch(base_url, "/connections/manifest", {{"X-Connection-Api-Version", "1.0"}},
                      options.manifest_body_limit, options);
  if (!answer || answer->status != 200) return std::nullopt;
  Json manifest;
  // A body that is not JSON drops the peer without a log line, unlike the checks below.
  try {
    manifest = parse_json(answer->body);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  const std::string seen = now_iso(IsoSuffix::PlusZero);
  // One peer's malformed answer leaves that peer out; the others still count.
  if (!manifest.is_object()) {
    logger()->warn("Peer {} at {} left out: its manifest is not a JSON object", connection_id, base_url);
    return std::nullopt;
  }
  std::string chosen = connection_id;
  // connectionId wins when present; a present but invalid connectionId drops the peer even if
  // pluginId is valid. Example: {"connectionId": "", "pluginId": "x"} gives "x", while
  // {"connectionId": 5} drops the peer.
  for (const char* key : {"connectionId", "pluginId"}) {
    if (!present(manifest, key)) continue;
    const Json& value = manifest[key];
    if (!value.is_string() || !linkroll::valid_connection_id(value.get_ref<const std::string&>())) {
      logger()->warn("Peer {} at {} left out: its manifest's {} is not a valid connection id", connection_id,
                     base_url, key);
      return std::nullopt;
    }
    chosen = value.get<std::string>();
    break;
  }
  return LinkrollEntry{.connection_id = std::move(chosen),
                       .base_url = base_url,
                       .source = "probe",
                       .last_seen_at = seen,
                       .updated_at = seen,
                       .manifest = std::move(manifest)};
}

std::vector<LinkrollEntry> discover_connections(LinkrollStore* store, DiscoveryOptions options) {
  // Holds a store made here; the closer gets own.get(), which is null for a caller's store, so
  // only a store made here is closed.
  std::unique_ptr<LinkrollStore> own;
  if (!store) {
    own = std::make_unique<LinkrollStore>(
        std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::from_environment()));
    store = own.get();
  }
  // Closes a store made here on every way out.
  struct Closer {
    LinkrollStore* store;
    ~Closer() {
      if (store) store->close();
    }
  } closer{own.get()};

  try {
    const auto peers = options.peers ? *options.peers : well_known_peers(store->settings()->peer_host);
    // One slot per peer, written only by that peer's thread, so no lock is needed and the result
    // keeps peer order whatever order the probes finish in.
    std::vector<std::optional<LinkrollEntry>> results(peers.size());
    std::vector<std::exception_ptr> errors(peers.size());
    {
      // The jthreads join when this block ends, so every slot is filled before it is read below.
      std::vector<std::jthread> probes;
      for (size_t i = 0; i < peers.size(); ++i)
        probes.emplace_back([&, i] {
          try {
            results[i] = probe_one(peers[i].peer_id, peers[i].base_url, options);
          } catch (...) {
            errors[i] = std::current_exception();
          }
        });
    }
    // The first captured error in peer order is rethrown; the catch below logs it and returns []
    // without writing anything.
    for (const auto& error : errors)
      if (error) std::rethrow_exception(error);
    std::vector<LinkrollEntry> found;
    for (auto& result : results)
      if (result) found.push_back(std::move(*result));
    // Upserts happen one by one; if one throws, those already written stay and the run still
    // returns [].
    for (const auto& entry : found) store->upsert(entry);
    return found;
  } catch (const std::exception& e) {
    logger()->warn("Connection discovery probe failed at startup: {}", e.what());
    return {};
  }
}

DiscoveryRunner::DiscoveryRunner(std::shared_ptr<LinkrollStore> store, DiscoveryOptions options)
    : store_(std::move(store)), options_(std::move(options)) {}

DiscoveryRunner::~DiscoveryRunner() {
  // The background thread runs this object's run(), so it must be joined before the members go
  // away.
  wait();
}

void DiscoveryRunner::start_background() {
  std::lock_guard lock(thread_mutex_);
  // A finished thread stays joinable until wait() joins it, so a second call before wait() starts
  // nothing.
  if (thread_.joinable()) return;
  // The background run's result is discarded; its entries are already in the store.
  thread_ = std::thread([this] { run(); });
}

std::vector<LinkrollEntry> DiscoveryRunner::run() {
  // A run() requested while the background run is going blocks here until that run ends.
  std::lock_guard lock(run_mutex_);
  return discover_connections(store_.get(), options_);
}

void DiscoveryRunner::wait() {
  std::lock_guard lock(thread_mutex_);
  // Joining under thread_mutex_ makes a concurrent start_background wait until the join is done.
  if (thread_.joinable()) thread_.join();
}

}  // namespace mnemix
