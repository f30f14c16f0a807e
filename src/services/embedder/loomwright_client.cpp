/*
 * Talks to a local Loomwright service over HTTP for text generation and embeddings, finding it
 * through a published endpoint file or through configured settings. Each request first resolves an
 * endpoint (base URL and optional token). post_json then sends it and turns transport failures,
 * error statuses and non-object answers into LoomwrightClientError or LoomwrightStatusError.
 * Embedding requests are routed by task, role or explicit model id, depending on what the
 * capabilities answer advertises, and vectors are checked for finiteness and a usable length. One
 * mutex guards the stored endpoint, the routing decision, an LRU cache of vectors keyed by model
 * and text digest, the model observer and the last seen width.
 */
#include "services/embedder/loomwright_client.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "host/tasks.hpp"
#include "services/embedder/endpoint.hpp"

namespace mnemix {

using embedder::HttpAnswer;
using embedder::LoomwrightHttpClient;
using embedder::LoomwrightTransportError;

namespace {

constexpr const char* CAPABILITIES_PATH = "/api/v1/capabilities";
constexpr const char* EMBED_PATH = "/api/v1/mnemix/embed";
constexpr const char* GENERATE_PATH = "/api/v1/mnemix/generate";
constexpr const char* TOKEN_HEADER = "x-loomwright-token";
constexpr const char* APP_ID = "mnemix";
// The fixed sentence that embeddings_check embeds; only the width of the vector that comes back is
// judged.
constexpr const char* CHECK_TEXT = "Mnemix embeddings check";
constexpr const char* NOT_CHECKED = "Not checked yet.";
// Used by health_check when the settings give no health timeout.
constexpr double DEFAULT_HEALTH_TIMEOUT_SECONDS = 3.0;

// Whether a value counts as set: present and not null, false, 0, "", [] or {}.
bool is_set(const Json* value) {
  // Examples: 0.0 gives false, the string "0" gives true, and [0] gives true, since containers are
  // judged only by emptiness.
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<int64_t>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

// A non-object yields nullptr rather than throwing, so lookups can be chained over answers of any
// shape; the pointer is valid only while object lives unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or_empty(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

LoomwrightClientError malformed_capabilities(const std::string& what) {
  return LoomwrightClientError("Loomwright capabilities answer is malformed: " + what);
}

// A list-valued key where absent and empty values count as the empty list.
const Json& list_or_empty(const Json* value, const std::string& what) {
  // Unlike present_list, false, 0 or "" also count as absent here, while a set value of the wrong
  // kind, such as true or 5, throws.
  static const Json empty = Json::array();
  if (!is_set(value)) return empty;
  if (!value->is_array()) throw malformed_capabilities(what + " is not a list");
  return *value;
}

// An object-valued key where absent and empty values count as the empty object.
const Json& object_or_empty(const Json* value, const std::string& what) {
  static const Json empty = Json::object();
  if (!is_set(value)) return empty;
  if (!value->is_object()) throw malformed_capabilities(what + " is not an object");
  return *value;
}

// A present "models" or "providers" value must be a list; a missing one is the empty list.
const Json& present_list(const Json& caps, const char* key) {
  static const Json empty = Json::array();
  const Json* value = member(caps, key);
  // Any present value, even null, must be an array: a null "models" throws here, where
  // list_or_empty would give the empty list.
  if (value == nullptr) return empty;
  if (!value->is_array()) throw malformed_capabilities(std::string("\"") + key + "\" is not a list");
  return *value;
}

// A JSON value written for a sentence: strings as they are, everything else in a readable plain form.
std::string plain_text(const Json* value) {
  // Examples: null gives "None", true gives "True", 3 gives "3", the string "x" gives x without
  // quotes; arrays and objects fall through to dump().
  if (value == nullptr || value->is_null()) return "None";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
  if (value->is_number_float()) return format_float(value->get<double>());
  return value->dump();
}

// The request body as JSON text. Invalid UTF-8 in a text is replaced rather than refused.
std::string encode_body(const Json& body) {
  // Compact output (-1) with non-ASCII kept as UTF-8 (ensure_ascii false); the replace handler
  // writes U+FFFD where a plain dump would throw on invalid UTF-8.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Only a trimmed string that strtod consumes entirely counts: " 1.5 " gives 1.5, while "1.5abc"
// and "" give nullopt. An overflowing "1e999", or plain "inf" or "nan", passes here as a
// non-finite value that embedding_vector then refuses.
std::optional<double> number_of_text(const std::string& text) {
  std::string t = embedder::trim_whitespace(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  // strtod also reads hexadecimal ("-0x1p3") and "nan(...)", which are no decimal spelling of a number.
  if (t.find_first_of("xX(") != std::string::npos) return std::nullopt;
  return v;
}

}  // namespace

// dimensions stays null when the capabilities listed no width for the model.
Json SelectedEmbeddingModel::to_json() const {
  return Json{{"modelId", model_id}, {"dimensions", dimensions}};
}

// owns_http_client_ records whether the HTTP client was made here; only then does close() close
// it, so a client passed in stays usable by its other holders.
LoomwrightClient::LoomwrightClient(SettingsPtr settings, std::shared_ptr<LoomwrightHttpClient> http_client)
    : settings_(settings_or_default(std::move(settings))), owns_http_client_(http_client == nullptr) {
  // These are the starting values; when an endpoint file is set, resolve_endpoint overwrites both
  // on every call.
  base_url_ = embedder::normalize_base_url(settings_->loomwright_base_url);
  token_ = settings_->loomwright_api_token;
  http_client_ = http_client
                     ? std::move(http_client)
                     : std::make_shared<LoomwrightHttpClient>(settings_->loomwright_request_timeout_seconds);
}

LoomwrightClient::~LoomwrightClient() = default;

void LoomwrightClient::close() {
  if (owns_http_client_) http_client_->close();
}

// Unlike close, this cancels even a shared HTTP client; post_json reports the resulting
// LoomwrightCanceledError as a stopping engine.
void LoomwrightClient::cancel_requests() {
  http_client_->cancel();
}

// ---------------------------------------------------------------- endpoint

LoomwrightClient::Endpoint LoomwrightClient::resolve_endpoint() {
  // The file is read again on every call, so a restarted Loomwright that publishes a new URL or
  // token is picked up without rebuilding the client.
  std::string file = embedder::trim_whitespace(settings_->loomwright_endpoint_file);
  if (file.empty()) {
    std::lock_guard lock(mutex_);
    return Endpoint{base_url_, token_};
  }
  // With an endpoint file the descriptor alone decides: a stale or broken one leaves no URL at all, so that a
  // stopped Loomwright is never mistaken for the configured fallback.
  Endpoint found;
  if (std::optional<std::string> text = read_whole_file(file)) {
    // A leading UTF-8 byte-order mark, or any invalid UTF-8, makes the descriptor count as absent
    // rather than being stripped or repaired.
    bool has_bom = text->rfind("\xEF\xBB\xBF", 0) == 0;
    if (!has_bom && is_valid_utf8(*text)) {
      try {
        Json descriptor = parse_json(*text);
        // A missing or non-string baseUrl or token makes get<std::string> throw a Json::exception,
        // which the handler below catches.
        if (embedder::published_endpoint_is_live(descriptor)) {
          found.base_url = embedder::normalize_base_url(descriptor["baseUrl"].get<std::string>());
          found.token = descriptor["token"].get<std::string>();
        }
      } catch (const Json::exception&) {
        // Not JSON: no endpoint.
      }
    }
  }
  // Writing back even an empty result makes base_url() report what the latest resolution found; an
  // empty URL is what require_base_url and health_check treat as no Loomwright.
  std::lock_guard lock(mutex_);
  base_url_ = found.base_url;
  token_ = found.token;
  return found;
}

LoomwrightClient::Endpoint LoomwrightClient::require_base_url() {
  Endpoint endpoint = resolve_endpoint();
  if (!endpoint.base_url.empty()) return endpoint;
  const std::string& file = settings_->loomwright_endpoint_file;
  // The message follows the source in use: an endpoint file that yields nothing means not running,
  // and no file means not configured.
  if (embedder::has_non_whitespace(file))
    throw LoomwrightClientError("Loomwright is not running (no endpoint published at " + file +
                                "). Start Loomwright -- local-model features are unavailable until then.");
  throw LoomwrightClientError(
      "Loomwright is not configured (LOOMWRIGHT_BASE_URL is unset). Install and start Loomwright, then set "
      "LOOMWRIGHT_BASE_URL to point Mnemix at it -- local-model features are unavailable until then.");
}

std::string LoomwrightClient::base_url() const {
  std::lock_guard lock(mutex_);
  return base_url_;
}

LoomwrightHttpClient::Headers LoomwrightClient::headers_of(const Endpoint& endpoint) {
  LoomwrightHttpClient::Headers headers;
  // With no token the header is left out rather than sent empty.
  if (!endpoint.token.empty()) headers[TOKEN_HEADER] = endpoint.token;
  return headers;
}

// ---------------------------------------------------------------- requests

Json LoomwrightClient::post_json(const Endpoint& endpoint, const std::string& path, const Json& body,
                                 std::optional<double> timeout_seconds) {
  HttpAnswer answer;
  try {
    // A timeout selects post_json_within; without one the HTTP client's own default applies.
    answer = timeout_seconds
                 ? http_client_->post_json_within(endpoint.base_url + path, headers_of(endpoint),
                                                  encode_body(body), *timeout_seconds)
                 : http_client_->post_json(endpoint.base_url + path, headers_of(endpoint), encode_body(body));
  } catch (const embedder::LoomwrightAnswerTooLargeError& failure) {
    // throw_with_nested keeps the original failure reachable through std::rethrow_if_nested while
    // callers catch a single LoomwrightClientError.
    std::throw_with_nested(LoomwrightClientError("Loomwright answer from " + path +
                                                 " is larger than the limit of " +
                                                 std::to_string(failure.limit) + " bytes"));
  } catch (const embedder::LoomwrightCanceledError&) {
    std::throw_with_nested(
        LoomwrightClientError("Loomwright request to " + path + " was cancelled: the engine is stopping"));
  } catch (const LoomwrightTransportError& failure) {
    std::string detail = embedder::trim_whitespace(failure.detail);
    // base_url() reads the URL stored by the latest resolution under the lock, which a concurrent
    // call may have changed from endpoint.base_url.
    std::string message = "Loomwright at " + base_url() + " is unreachable (" + failure.kind +
                          (detail.empty() ? "" : ": " + detail) +
                          "). Confirm Loomwright is installed and running.";
    std::throw_with_nested(LoomwrightClientError(message));
  }
  // Example: a 503 with body {"error":"busy","failureCategory":"load"} throws a
  // LoomwrightStatusError reading "Loomwright request to <path> failed with 503: busy
  // (failureCategory=load)".
  if (answer.status >= 400) {
    std::string detail = embedder::extract_error_detail(answer);
    std::optional<std::string> category = embedder::extract_failure_category(answer);
    std::string message =
        "Loomwright request to " + path + " failed with " + std::to_string(answer.status) + ": " + detail;
    if (category) message += " (failureCategory=" + *category + ")";
    throw LoomwrightStatusError(message, answer.status, std::move(detail), std::move(category));
  }
  Json parsed;
  try {
    parsed = parse_json(answer.body);
  } catch (const Json::exception&) {
    // A success answer that is not JSON is as unusable as one that is not an object.
    throw LoomwrightClientError("Loomwright response from " + path + " was not valid JSON");
  }
  if (!parsed.is_object())
    throw LoomwrightClientError("Loomwright response from " + path + " was not a JSON object");
  return parsed;
}

std::string LoomwrightClient::generate(const std::string& task, const std::string& prompt,
                                       const std::optional<std::string>& system_prompt,
                                       const std::optional<std::string>& output_format) {
  // Forwards with no timeout, so the HTTP client's default applies.
  return generate(task, prompt,
                  GenerateOptions{.system_prompt = system_prompt, .output_format = output_format});
}

std::string LoomwrightClient::generate(const std::string& task, const std::string& prompt,
                                       const GenerateOptions& options) {
  const std::optional<std::string>& system_prompt = options.system_prompt;
  const std::optional<std::string>& output_format = options.output_format;
  Endpoint endpoint = require_base_url();
  // An empty system prompt counts as none. Example: system "Be brief", prompt "Sum up" and format
  // "json" give "Be brief\n\nSum up\n\nRespond with strict JSON only, …".
  std::string full_prompt =
      system_prompt && !system_prompt->empty() ? *system_prompt + "\n\n" + prompt : prompt;
  if (output_format && *output_format == "json")
    full_prompt += "\n\nRespond with strict JSON only, no prose or markdown fences.";
  Json body = {{"task", task}, {"purpose", "mnemix-generate"}, {"prompt", full_prompt}};
  Json answer = post_json(endpoint, GENERATE_PATH, body, options.timeout_seconds);
  const Json* text = member(answer, "text");
  // Text made only of whitespace counts as missing, but a non-blank text is returned untrimmed.
  if (text == nullptr || !text->is_string() ||
      !embedder::has_non_whitespace(text->get_ref<const std::string&>()))
    throw LoomwrightClientError("Loomwright generate response did not include text");
  return text->get<std::string>();
}

bool LoomwrightClient::health_check() {
  Endpoint endpoint = resolve_endpoint();
  // No endpoint, a transport failure or any status other than 200 makes the check false.
  if (endpoint.base_url.empty()) return false;
  double limit = settings_->loomwright_health_timeout_seconds.value_or(DEFAULT_HEALTH_TIMEOUT_SECONDS);
  try {
    HttpAnswer answer = http_client_->get_each_phase_within(endpoint.base_url + CAPABILITIES_PATH,
                                                            headers_of(endpoint), limit);
    return answer.status == 200;
  } catch (const embedder::LoomwrightAnswerTooLargeError& failure) {
    // An answer too large to read still carried a status, so a 200 with an oversized body counts
    // as healthy.
    return failure.status == 200;  // only the status counts
  } catch (const LoomwrightTransportError&) {
    return false;
  }
}

// ---------------------------------------------------------------- capabilities and routing

std::optional<Json> LoomwrightClient::capabilities(const Endpoint& endpoint) {
  HttpAnswer answer;
  try {
    // Transport failure, a status other than 200, a non-JSON body and a non-object body all give
    // nullopt, so callers cannot tell them apart and nothing is thrown for them.
    answer = http_client_->get(endpoint.base_url + CAPABILITIES_PATH, headers_of(endpoint));
  } catch (const LoomwrightTransportError&) {
    return std::nullopt;
  }
  if (answer.status != 200) return std::nullopt;
  try {
    Json parsed = parse_json(answer.body);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// The decision is "task", "role" or nullopt. Once "task" is stored it is returned from the lock
// without a request; "role" and nullopt are asked again on every call, so an upgraded Loomwright
// is noticed.
std::optional<std::string> LoomwrightClient::loomwright_embed_routing(const Endpoint& endpoint) {
  {
    std::lock_guard lock(mutex_);
    if (embed_routing_ == "task") return embed_routing_;
  }
  std::optional<Json> caps = capabilities(endpoint);
  std::optional<std::string> decision;
  if (caps) {
    const Json* app_tasks = member(*caps, "appTasks");
    const Json* role_routing = member(*caps, "roleRouting");
    // An appTasks array, even an empty one, wins over roleRouting, and roleRouting counts only as
    // JSON true, not as 1 or "true".
    if (app_tasks && app_tasks->is_array()) {
      decision = "task";
    } else if (role_routing && role_routing->is_boolean() && role_routing->get<bool>()) {
      decision = "role";
    }
  }
  std::lock_guard lock(mutex_);
  // If another call stored "task" meanwhile, a failed fetch here still returns nullopt to this
  // caller but leaves "task" in place.
  if (embed_routing_ != "task") embed_routing_ = decision;  // task routing, once learned, is for good
  return decision;
}

Json LoomwrightClient::embed_target(const Endpoint& endpoint, const std::string& text) {
  std::optional<std::string> routing = loomwright_embed_routing(endpoint);
  if (routing == "task") return Json{{"task", TASK_EMBEDDING}, {"text", text}};
  if (routing == "role") return Json{{"role", "embedding"}, {"text", text}};
  // With no routing, the configured embed_model is sent by id; with none configured, the request
  // is refused before anything is posted.
  if (!settings_->embed_model.empty()) return Json{{"modelId", settings_->embed_model}, {"text", text}};
  throw LoomwrightClientError(
      "This Loomwright cannot choose Mnemix's embedding model. "
      "Update Loomwright, then set the model under Settings > App models.");
}

std::optional<std::string> LoomwrightClient::embed_routing() const {
  std::lock_guard lock(mutex_);
  return embed_routing_;
}

// The model choice falls through the effective appTasks assignment for TASK_EMBEDDING, then
// roleDefaults.embedding, then the settings. Example: no mnemix assignment and roleDefaults
// {"embedding":"m1"} select m1.
std::optional<SelectedEmbeddingModel> LoomwrightClient::selected_embedding_model() {
  Endpoint endpoint = require_base_url();
  std::optional<Json> caps = capabilities(endpoint);
  // Unreachable capabilities give nullopt, not the configured model, whereas require_base_url
  // above throws when no endpoint is known.
  if (!caps) return std::nullopt;
  std::string model_id = embedder::effective_mnemix_model(*caps, TASK_EMBEDDING);
  if (model_id.empty()) {
    // A roleDefaults that is set but not an object throws malformed_capabilities, as does a
    // malformed appTasks inside effective_mnemix_model.
    const Json& defaults = object_or_empty(member(*caps, "roleDefaults"), "\"roleDefaults\"");
    model_id = text_or_empty(member(defaults, "embedding"));
  }
  if (model_id.empty()) model_id = settings_->embed_model;
  if (model_id.empty()) return std::nullopt;
  SelectedEmbeddingModel selected{model_id, nullptr};
  const Json* models = member(*caps, "models");
  if (models && models->is_array()) {
    for (const Json& entry : *models) {
      // The first entry whose modelId equals the choice sets dimensions to its embeddingDimensions
      // as given, of any JSON type; with no match dimensions stays null.
      if (!entry.is_object() || !(member(entry, "modelId") && entry["modelId"] == model_id)) continue;
      if (const Json* dims = member(entry, "embeddingDimensions")) selected.dimensions = *dims;
      break;
    }
  }
  return selected;
}

// ---------------------------------------------------------------- embedding

namespace {

// The cache keeps a model and the digest of a text, not the text: a cache of 512 texts of 64 KiB each held
// 64 MiB (twice, in the order and in the index) long after the writes that embedded them. The digest is
// taken once a call, before the client's lock.
std::string embedding_cache_key(const std::string& model, const std::string& text_digest) {
  // The key is rebuilt from the current cache_model_ on each lookup, so after a model change old
  // entries can no longer be hit even before they are cleared.
  return model + '\0' + text_digest;
}

}  // namespace

// The cache is an LRU: cache_order_ holds (key, vector) pairs with the most recently used at the
// back, and cache_index_ maps each key to its list node.
Embedding LoomwrightClient::embed(const std::string& text) {
  const std::string text_digest = sha256_hex(text);
  {
    std::lock_guard lock(mutex_);
    auto hit = cache_index_.find(embedding_cache_key(cache_model_, text_digest));
    if (hit != cache_index_.end()) {
      // splice moves the hit node to the back without invalidating the iterator stored in
      // cache_index_.
      cache_order_.splice(cache_order_.end(), cache_order_, hit->second);
      return hit->second->second;
    }
  }
  // The lock is not held across the request, so concurrent calls for the same uncached text may
  // each fetch it; the later insert replaces the earlier entry.
  Endpoint endpoint = require_base_url();
  Json target = embed_target(endpoint, text);
  Json answer = post_json(endpoint, EMBED_PATH, target);
  Embedding vector = embedder::embedding_vector(answer);

  std::string model_id;
  // The served model comes from answer.model.id; an answer without it leaves the cache under the
  // model seen before.
  if (const Json* model = member(answer, "model"); model && model->is_object())
    model_id = text_or_empty(member(*model, "id"));
  ModelObserver observer;
  {
    std::lock_guard lock(mutex_);
    if (!model_id.empty() && model_id != cache_model_) {
      // Loomwright now serves another model: every cached vector belongs to the old one.
      cache_order_.clear();
      cache_index_.clear();
      cache_model_ = model_id;
    }
    observer = model_observer_;
  }
  // The observer is copied under the lock and called outside it, so it can call this client's
  // locking methods without deadlocking on mutex_.
  if (observer && !model_id.empty()) observer(model_id);

  std::lock_guard lock(mutex_);
  // Set on each fetched vector, whether or not it is cached; cache hits leave it unchanged.
  embedding_dimensions_ = vector.size();
  // A vector of a model that a concurrent answer has already replaced is not worth keeping.
  if (model_id.empty() || model_id == cache_model_) {
    std::string key = embedding_cache_key(cache_model_, text_digest);
    if (auto old = cache_index_.find(key); old != cache_index_.end()) {
      cache_order_.erase(old->second);
      cache_index_.erase(old);
    }
    cache_order_.emplace_back(key, vector);
    cache_index_[key] = std::prev(cache_order_.end());
    // At most one entry, the least recently used at the front, is evicted, so the size stays at
    // embedding_cache_max_entries_ after each insert.
    if (cache_order_.size() > embedding_cache_max_entries_) {
      cache_index_.erase(cache_order_.front().first);
      cache_order_.pop_front();
    }
  }
  return vector;
}

// Routing and the cache are bypassed: the vector is neither looked up nor stored, and
// cache_model_, the observer and embedding_dimensions_ are untouched.
Embedding LoomwrightClient::embed_with_model(const std::string& model_id, const std::string& text) {
  if (!embedder::has_non_whitespace(model_id))
    throw LoomwrightClientError("A target embedding model id is required");
  Endpoint endpoint = require_base_url();
  Json answer = post_json(endpoint, EMBED_PATH, Json{{"modelId", model_id}, {"text", text}});
  return embedder::embedding_vector(answer);
}

void LoomwrightClient::clear_embedding_cache() {
  std::lock_guard lock(mutex_);
  cache_order_.clear();
  cache_index_.clear();
}

void LoomwrightClient::forget_embedding(const std::string& text) {
  std::lock_guard lock(mutex_);
  // The key uses the current cache_model_, so only an entry cached under the model now in use can
  // be removed.
  auto hit = cache_index_.find(embedding_cache_key(cache_model_, sha256_hex(text)));
  if (hit == cache_index_.end()) return;
  cache_order_.erase(hit->second);
  cache_index_.erase(hit);
}

size_t LoomwrightClient::embedding_cache_size() const {
  std::lock_guard lock(mutex_);
  return cache_order_.size();
}

void LoomwrightClient::set_model_observer(ModelObserver observer) {
  std::lock_guard lock(mutex_);
  model_observer_ = std::move(observer);
}

std::optional<size_t> LoomwrightClient::embedding_dimensions() const {
  std::lock_guard lock(mutex_);
  return embedding_dimensions_;
}

// ---------------------------------------------------------------- embeddings check

Json LoomwrightClient::check_result(const std::string& model_id, const Json& dimension,
                                    const Json& steps) const {
  bool ok = true;
  // Only a JSON true passes, so a skipped step (ok null) fails the whole check; an empty steps
  // list would give true.
  for (const Json& s : steps) ok = ok && s["ok"].is_boolean() && s["ok"].get<bool>();
  std::string url = base_url();
  return Json{{"ok", ok},
              {"model", model_id},
              {"dimension", dimension},
              {"loomwrightUrl", url.empty() ? Json(nullptr) : Json(url)},
              {"steps", steps}};
}

// Each path that returns records the steps loomwright, provider, model and embed in that order,
// marking those never reached with ok null and NOT_CHECKED.
Json LoomwrightClient::embeddings_check(std::optional<int64_t> expected_dimensions) {
  std::string model_id = settings_->embed_model;
  Json dimension = nullptr;
  Json steps = Json::array();
  auto step = [&steps](const char* id, std::optional<bool> ok, const std::string& detail) {
    steps.push_back({{"id", id}, {"ok", ok ? Json(*ok) : Json(nullptr)}, {"detail", detail}});
    // The outcome is returned so it can gate later steps; a skipped step counts as failed.
    return ok.value_or(false);
  };
  auto skip_rest = [&](std::initializer_list<const char*> ids) {
    for (const char* id : ids) step(id, std::nullopt, NOT_CHECKED);
  };

  Endpoint endpoint = resolve_endpoint();
  if (endpoint.base_url.empty()) {
    step("loomwright", false, "Loomwright is not running. Start Loomwright.");
    skip_rest({"provider", "model", "embed"});
    return check_result(model_id, dimension, steps);
  }
  std::optional<Json> caps = capabilities(endpoint);
  if (!caps) {
    step("loomwright", false, "Loomwright at " + endpoint.base_url + " did not answer. Start Loomwright.");
    skip_rest({"provider", "model", "embed"});
    return check_result(model_id, dimension, steps);
  }
  step("loomwright", true, "Running at " + endpoint.base_url);

  const Json* app_tasks = member(*caps, "appTasks");
  const Json* role_routing = member(*caps, "roleRouting");
  bool by_task = app_tasks && app_tasks->is_array();
  bool can_choose = by_task || (role_routing && role_routing->is_boolean() && role_routing->get<bool>());

  // This mirrors embed_target: task routing takes the model only from appTasks, role routing only
  // from roleDefaults, and the settings model remains only when Loomwright can choose neither.
  if (by_task) {
    model_id = embedder::effective_mnemix_model(*caps, TASK_EMBEDDING);
  } else if (can_choose) {
    const Json& defaults = object_or_empty(member(*caps, "roleDefaults"), "\"roleDefaults\"");
    model_id = text_or_empty(member(defaults, "embedding"));
  }

  const Json* entry = nullptr;
  if (!model_id.empty()) {
    for (const Json& m : present_list(*caps, "models")) {
      if (m.is_object() && member(m, "modelId") && m["modelId"] == model_id) {
        entry = &m;
        break;
      }
    }
  } else {
    present_list(*caps, "models");  // a malformed list fails the check the same way whatever the model
  }

  bool provider_ok;
  if (entry) {
    const Json* provider_value = member(*entry, "provider");
    std::string provider = is_set(provider_value) ? plain_text(provider_value) : "unknown";
    bool configured = is_set(member(*entry, "configured"));
    // Example: configured true and available false read "<provider> is configured; Loomwright
    // starts it on demand." and pass, since only configured decides the step.
    std::string state = configured && is_set(member(*entry, "available")) ? "configured and running"
                        : configured ? "configured; Loomwright starts it on demand"
                                     : "not configured";
    provider_ok = step("provider", configured, provider + " is " + state + ".");
  } else {
    std::string running;
    // With no matching model entry, the step passes if any provider is available, listing their
    // ids, e.g. "Running: a, b".
    for (const Json& p : present_list(*caps, "providers")) {
      if (!p.is_object() || !is_set(member(p, "available"))) continue;
      if (!running.empty()) running += ", ";
      running += plain_text(member(p, "id"));
    }
    provider_ok = running.empty()
                      ? step("provider", false, "No local model provider is running in Loomwright.")
                      : step("provider", true, "Running: " + running);
  }

  const Json* model_type = entry ? member(*entry, "modelType") : nullptr;
  // A model passes only if its modelType, written as text, starts with "embedding"; an unset
  // modelType fails.
  bool is_embedding = entry && (is_set(model_type) ? plain_text(model_type) : "").rfind("embedding", 0) == 0;
  std::string detail;
  // The detail follows what is known: registered or not, whether Loomwright can choose, and
  // whether it routes by task, where the settings path it names differs.
  if (is_embedding) {
    detail = model_id + " is registered.";
  } else if (entry) {
    detail = model_id + " is registered but is not an embedding model.";
  } else if (can_choose && !model_id.empty()) {
    detail = model_id + " is set as the Embedding model in Loomwright but is not registered.";
  } else if (can_choose && by_task) {
    detail =
        "No embedding model is set for Mnemix. In Loomwright, open Settings > App models and choose one for "
        "Mnemix's Embedding (register an embedding model first if the list is empty).";
  } else if (can_choose) {
    detail =
        "No embedding model is set. In Loomwright, open Settings and choose one under Model assignments > "
        "Embedding (register an embedding model first if the list is empty).";
  } else if (!model_id.empty()) {
    detail = "Register an embedding model with id " + model_id + " in Loomwright.";
  } else {
    detail = "This Loomwright cannot choose Mnemix's embedding model. Update Loomwright.";
  }
  bool model_ok = step("model", is_embedding, detail);

  if (!(provider_ok && model_ok)) {
    skip_rest({"embed"});
    return check_result(model_id, dimension, steps);
  }

  // The same precedence as embed_target, but taken from this capabilities answer rather than the
  // stored decision; the embedding cache is not touched.
  Json body = by_task      ? Json{{"task", TASK_EMBEDDING}, {"text", CHECK_TEXT}}
              : can_choose ? Json{{"role", "embedding"}, {"text", CHECK_TEXT}}
                           : Json{{"modelId", model_id}, {"text", CHECK_TEXT}};
  try {
    Json answer = post_json(endpoint, EMBED_PATH, body);
    const Json* embeddings = member(answer, "embeddings");
    // Unlike embed, the values are not checked as numbers; only the width of the first row is
    // compared.
    if (embeddings && embeddings->is_array() && !embeddings->empty() && (*embeddings)[0].is_array()) {
      size_t width = (*embeddings)[0].size();
      dimension = width;
      // nullopt or 0 falls back to EMBED_DIMS. Example: expected 768 and a 1024-wide answer give
      // "Got a 1024-dimension vector; the active Mnemix index needs 768."
      int64_t expected = expected_dimensions && *expected_dimensions != 0 ? *expected_dimensions : EMBED_DIMS;
      if (static_cast<int64_t>(width) != expected) {
        step("embed", false,
             "Got a " + std::to_string(width) + "-dimension vector; the active Mnemix index needs " +
                 std::to_string(expected) + ".");
      } else {
        step("embed", true, "Embedded a test sentence (" + std::to_string(width) + " dimensions).");
      }
    } else {
      step("embed", false, "Loomwright returned no embedding vector.");
    }
  } catch (const LoomwrightClientError& e) {
    // A request failure becomes a failed embed step instead of escaping, so the result is still
    // returned.
    step("embed", false, e.what());
  }
  return check_result(model_id, dimension, steps);
}

std::unique_ptr<LoomwrightClient> get_llm_client(SettingsPtr settings) {
  // No HTTP client is passed, so the returned client owns its own and close() closes it.
  return std::make_unique<LoomwrightClient>(std::move(settings));
}

// ---------------------------------------------------------------- free functions

namespace embedder {

std::string effective_mnemix_model(const Json& capabilities, const std::string& task) {
  // The first assignment for task found in any mnemix entry decides, even when its effective model
  // is absent and yields ""; duplicates after it are ignored.
  for (const Json& app : list_or_empty(member(capabilities, "appTasks"), "\"appTasks\"")) {
    if (!app.is_object() || !(member(app, "app") && app["app"] == APP_ID)) continue;
    for (const Json& assignment : list_or_empty(member(app, "tasks"), "\"tasks\"")) {
      if (!assignment.is_object() || !(member(assignment, "task") && assignment["task"] == task)) continue;
      const Json& effective = object_or_empty(member(assignment, "effective"), "\"effective\"");
      return text_or_empty(member(effective, "modelId"));
    }
  }
  return "";
}

Embedding embedding_vector(const Json& answer) {
  const Json* embeddings = member(answer, "embeddings");
  // Only the first row of embeddings is used; further rows are ignored.
  if (!embeddings || !embeddings->is_array() || embeddings->empty() || !(*embeddings)[0].is_array())
    throw LoomwrightClientError("Loomwright embed response did not include an embedding vector");
  const Json& first = (*embeddings)[0];
  Embedding vector;
  vector.reserve(first.size());
  for (const Json& element : first) {
    std::optional<double> value;
    if (element.is_number()) {
      value = element.get<double>();
    } else if (element.is_boolean()) {
      // Booleans become 1.0 or 0.0 and numeric strings are parsed; null, arrays and objects leave
      // value empty.
      value = element.get<bool>() ? 1.0 : 0.0;
    } else if (element.is_string()) {
      value = number_of_text(element.get<std::string>());
    }
    // A vector that holds something other than numbers is as unusable as a missing one.
    if (!value)
      throw LoomwrightClientError("Loomwright embed response held a vector value that is not a number");
    vector.push_back(*value);
  }
  if (vector.empty())
    throw LoomwrightClientError("Loomwright embed response returned an empty embedding vector");
  const Json* dims = member(answer, "dimensions");
  if (dims && dims->is_number_integer()) {
    // Signed and unsigned are compared apart so that a negative count such as -3 never matches
    // after conversion; a non-integer dimensions, even 3.0, is not checked.
    bool differs = dims->is_number_unsigned() ? dims->get<uint64_t>() != vector.size()
                                              : dims->get<int64_t>() != static_cast<int64_t>(vector.size());
    if (differs)
      throw LoomwrightClientError("Loomwright reported " + dims->dump() +
                                  " embedding dimensions but returned " + std::to_string(vector.size()) +
                                  " values");
  }
  // The vector is stored and compared as 32-bit floats by its cosine: a component such a float cannot hold
  // (NaN, an infinity, a value past its range) or a length it cannot hold (none at all, as an all-zero
  // vector has, or one too large to square) leaves a memory that no search finds, and is refused like any
  // answer without a vector, never kept.
  double squares = 0.0;
  for (double x : vector) {
    if (!std::isfinite(x) || std::fabs(x) > static_cast<double>(std::numeric_limits<float>::max()))
      throw LoomwrightClientError(
          "Loomwright embed response held a vector value that is not a finite "
          "32-bit number");
    // The length is summed over the float-rounded values, as those are what is stored. Example:
    // components of 1e-30 are nonzero floats, but their squares fall below the float minimum, so
    // such a vector is refused.
    const double stored = static_cast<double>(static_cast<float>(x));
    squares += stored * stored;
  }
  if (!(squares >= static_cast<double>(std::numeric_limits<float>::min()) &&
        squares <= static_cast<double>(std::numeric_limits<float>::max())))
    throw LoomwrightClientError(
        "Loomwright embed response returned a vector whose length cannot be compared (" +
        std::string(squares == 0.0 ? "every value is zero" : "its values are too large or too small") + ")");
  return vector;
}

namespace {

// Loomwright's own error texts are short; a longer body, or one written as markup, is some server's or
// proxy's error page, which says no more than its status.
constexpr size_t MAX_ERROR_DETAIL = 200;

// The text's lines, each stripped, joined by one space.
std::string one_line(std::string_view text) {
  // Example: "\n Bad request \n\n retry\n" becomes "Bad request retry"; blank lines are dropped
  // and the spacing inside a line is kept.
  std::string out;
  for (std::string_view line : split_lines(text)) {
    line = strip_whitespace(line);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

}  // namespace

// Tries in order: a non-blank string "error" in a JSON body, then the whole body if short and not
// markup, then the HTTP reason phrase.
std::string extract_error_detail(const HttpAnswer& answer) {
  try {
    Json parsed = parse_json(answer.body);
    const Json* error = member(parsed, "error");
    if (error && error->is_string() && has_non_whitespace(error->get_ref<const std::string&>()))
      return one_line(error->get_ref<const std::string&>());
  } catch (const Json::exception&) {
  }
  std::string body = one_line(to_valid_utf8(answer.body));
  // The limit counts code points, not bytes, so a non-ASCII message of up to 200 characters still
  // passes.
  if (!body.empty() && body.front() != '<' && code_point_count(body) <= MAX_ERROR_DETAIL) return body;
  return answer.reason.empty() ? "no reason given" : one_line(answer.reason);
}

// A parse failure or a missing, non-string or blank field gives nullopt; a category that passes is
// returned untrimmed.
std::optional<std::string> extract_failure_category(const HttpAnswer& answer) {
  try {
    Json parsed = parse_json(answer.body);
    const Json* category = member(parsed, "failureCategory");
    if (category && category->is_string() && has_non_whitespace(category->get_ref<const std::string&>()))
      return category->get<std::string>();
  } catch (const Json::exception&) {
  }
  return std::nullopt;
}

}  // namespace embedder

}  // namespace mnemix
