#pragma once
// LoomwrightClient: the engine's only road to embedding and language models. It talks to Loomwright on the
// loopback interface, names only Loomwright's task ids and registry model ids, and fails closed with a
// message for the user when Loomwright is not configured or not reachable. Safe to call from several threads.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "contracts/model_client.hpp"
#include "host/settings.hpp"
#include "services/embedder/http_client.hpp"

namespace mnemix {

// Loomwright answered a request with an error status (400 to 599). The message is the client's usual one;
// the parts stay at hand for callers that answer differently by status.
class LoomwrightStatusError : public LoomwrightClientError {
 public:
  LoomwrightStatusError(const std::string& message, int status, std::string detail,
                        std::optional<std::string> failure_category)
      : LoomwrightClientError(message),
        status(status),
        detail(std::move(detail)),
        failure_category(std::move(failure_category)) {}
  int status;
  std::string detail;  // what Loomwright said went wrong
  std::optional<std::string> failure_category;
};

// Called with the model id of every fresh embedding before the vector is cached or returned; whatever it
// throws (EmbedModelMismatch above all) reaches the caller of embed unchanged.
using ModelObserver = std::function<void(const std::string& model_id)>;

// Which model, and how wide its vectors, Loomwright will use for this product's embeddings.
struct SelectedEmbeddingModel {
  std::string model_id;
  Json dimensions;  // "embeddingDimensions" of the registered model exactly as sent; null when unknown
  // {"modelId": ..., "dimensions": ...}
  Json to_json() const;
};

class LoomwrightClient : public ModelClient {
 public:
  static constexpr int EMBED_DIMS = 768;
  static constexpr size_t EMBEDDING_CACHE_MAX_ENTRIES = 512;

  // Reads the settings (null: defaults); touches neither the endpoint file nor the network. Without
  // `http_client` the client makes and owns one whose time limit is loomwright_request_timeout_seconds.
  explicit LoomwrightClient(SettingsPtr settings = nullptr,
                            std::shared_ptr<embedder::LoomwrightHttpClient> http_client = nullptr);
  ~LoomwrightClient() override;
  LoomwrightClient(const LoomwrightClient&) = delete;
  LoomwrightClient& operator=(const LoomwrightClient&) = delete;

  // Closes the HTTP client for good when this client owns it; a borrowed one is left to its lender.
  void close();
  // For a stopping engine: every request under way ends at once and every later one fails without being
  // sent, each with LoomwrightClientError, so nobody waits out a hung Loomwright. For good.
  void cancel_requests();

  // ModelClient. The vector of `text` under the model Loomwright routes this product's embeddings to; the 512
  // most recently used vectors of the current model are answered from memory without a request.
  Embedding embed(const std::string& text) override;
  std::string generate(const std::string& task, const std::string& prompt,
                       const std::optional<std::string>& system_prompt = std::nullopt,
                       const std::optional<std::string>& output_format = std::nullopt) override;
  // With a time limit: one deadline over connecting, sending and reading; past it the connection is closed
  // and LoomwrightClientError is thrown with the "ReadTimeout" transport error nested. Without a limit in
  // the options, the form above.
  std::string generate(const std::string& task, const std::string& prompt,
                       const GenerateOptions& options) override;

  // The vector of `text` under exactly `model_id` (an index migration's target model): no routing, no cache,
  // no observer, no change to embedding_dimensions().
  Embedding embed_with_model(const std::string& model_id, const std::string& text);
  void clear_embedding_cache();
  // Drops the cached vector of `text`, if any: one its user refused (a width the index does not hold), so
  // that the next embed asks Loomwright again instead of answering the refused vector till it is evicted.
  void forget_embedding(const std::string& text);

  // True when Loomwright answers its capabilities route with 200 within the health time limit; never throws
  // for a missing, stopped or unreachable Loomwright.
  bool health_check();

  // None when Loomwright gives no usable capabilities answer or no model can be named.
  std::optional<SelectedEmbeddingModel> selected_embedding_model();

  // A step-by-step check of the embedding path for the user: {"ok", "model", "dimension", "loomwrightUrl",
  // "steps": [{"id", "ok", "detail"} x4]}. `expected_dimensions` none or 0 means EMBED_DIMS.
  Json embeddings_check(std::optional<int64_t> expected_dimensions = std::nullopt);

  void set_model_observer(ModelObserver observer);
  // Width of the last fresh embed vector; none before the first.
  std::optional<size_t> embedding_dimensions() const;

  const SettingsPtr& settings() const { return settings_; }
  const std::shared_ptr<embedder::LoomwrightHttpClient>& http_client() const { return http_client_; }
  bool owns_http_client() const { return owns_http_client_; }
  size_t embedding_cache_max_entries() const { return embedding_cache_max_entries_; }
  size_t embedding_cache_size() const;
  // The learned routing of embed requests: "task", "role" or none.
  std::optional<std::string> embed_routing() const;

  // The base URL and token the next request would use. When an endpoint file is configured it is read again
  // first: a valid descriptor of a live process supplies both, anything else clears both.
  struct Endpoint {
    std::string base_url;  // without a trailing "/"; empty when none is available
    std::string token;
  };
  Endpoint resolve_endpoint();
  // resolve_endpoint(), then the not-running or not-configured LoomwrightClientError when no URL results.
  Endpoint require_base_url();
  // The base URL as last resolved.
  std::string base_url() const;

 private:
  static embedder::LoomwrightHttpClient::Headers headers_of(const Endpoint& endpoint);
  // `timeout_seconds` set: one limit over the whole exchange; else the HTTP client's per-phase limits.
  Json post_json(const Endpoint& endpoint, const std::string& path, const Json& body,
                 std::optional<double> timeout_seconds = std::nullopt);
  std::optional<Json> capabilities(const Endpoint& endpoint);
  std::optional<std::string> loomwright_embed_routing(const Endpoint& endpoint);
  Json embed_target(const Endpoint& endpoint, const std::string& text);
  Json check_result(const std::string& model_id, const Json& dimension, const Json& steps) const;

  SettingsPtr settings_;
  std::shared_ptr<embedder::LoomwrightHttpClient> http_client_;
  bool owns_http_client_;
  size_t embedding_cache_max_entries_ = EMBEDDING_CACHE_MAX_ENTRIES;

  mutable std::mutex mutex_;  // guards every field below; never held across a request or the observer
  std::string base_url_;
  std::string token_;
  ModelObserver model_observer_;
  std::optional<size_t> embedding_dimensions_;
  std::optional<std::string> embed_routing_;
  // Cached vectors are keyed by the model that made them as well as by the text, and only vectors of the
  // model Loomwright last reported are served: after a model change no old vector comes back.
  std::string cache_model_;
  using CacheEntry = std::pair<std::string, Embedding>;  // key, vector
  std::list<CacheEntry> cache_order_;                    // least recently used first
  std::unordered_map<std::string, std::list<CacheEntry>::iterator> cache_index_;
};

// The factory the engine host uses: a client that owns its HTTP client.
std::unique_ptr<LoomwrightClient> get_llm_client(SettingsPtr settings);

namespace embedder {

// The model Loomwright assigned to `task` of the app "mnemix" in a capabilities answer, or "". Throws
// LoomwrightClientError for an answer whose assignments are not shaped as lists and objects.
std::string effective_mnemix_model(const Json& capabilities, const std::string& task);

// The first vector of an embed answer, checked against its reported width.
Embedding embedding_vector(const Json& answer);

// What an error answer says went wrong, in one line: its JSON "error" when that is a non-blank string, else
// its body when that is a short text that is not markup (not an error page), else the reason phrase.
std::string extract_error_detail(const HttpAnswer& answer);
// Loomwright's "failureCategory" of an error answer when it is a non-blank string.
std::optional<std::string> extract_failure_category(const HttpAnswer& answer);

}  // namespace embedder

}  // namespace mnemix
