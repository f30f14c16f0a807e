/*
 * Serves a loopback HTTP imitation of the model-routing service from a background thread. The
 * constructor registers the configured embedding model and the chat model and installs three
 * routes; start binds and launches the listener, and stop wakes held requests and joins. Each
 * route handler first goes through intercept, which records the request, waits out any delay,
 * checks the token and applies faults, and each is wrapped by dripping, which can resend the
 * finished body in timed pieces. The switch and observation methods share one mutex with the
 * handlers, and stopping_ with the condition variable wake_ lets stop cut short both delays and
 * drips.
 */
#include "tools/loomwright/standin.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <httplib.h>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "host/tasks.hpp"
#include "tools/common/loopback_server.hpp"
#include "tools/loomwright/standin_model.hpp"

namespace mnemix::loomwright {

namespace {

// intercept copies this header into each recorded request and compares it against options_.token.
constexpr const char* TOKEN_HEADER = "x-loomwright-token";

// The routes' own answers, errors included, pass through here, so they carry application/json;
// only faults set another content type.
void answer_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump_json(body), "application/json");
}

// Every error shares one shape, a message plus a "failureCategory" such as "bad_request", "auth"
// or "model_not_found", that clients can branch on.
void answer_error(httplib::Response& res, int status, const std::string& error, const std::string& category) {
  answer_json(res, status, Json{{"error", error}, {"failureCategory", category}});
}

// Only spaces and tabs are stripped, at both ends; empty or all-blank text gives "". Example: "
// ab\t" gives start 1 and last non-blank 2, so the length is 2 and the result is "ab".
std::string trim_blanks(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The request body as a JSON object, or none after answering 400.
std::optional<Json> body_object(const httplib::Request& req, httplib::Response& res) {
  Json body;
  // Any exception from parse_json becomes a 400 "bad_request" answer, so a malformed body never
  // reaches the handler.
  try {
    body = parse_json(req.body);
  } catch (const std::exception&) {
    answer_error(res, 400, "Request body is not valid JSON", "bad_request");
    return std::nullopt;
  }
  // Valid JSON that is not an object, such as "[]" or "3", is refused as well, because the
  // handlers index the body by key.
  if (!body.is_object()) {
    answer_error(res, 400, "Request body must be a JSON object", "bad_request");
    return std::nullopt;
  }
  return body;
}

}  // namespace

// The configured embedding model is registered first and the chat model second, which fixes their
// order in the capabilities "models" list. Routes are installed here, but nothing listens until
// start.
LoomwrightStandin::LoomwrightStandin(StandinOptions options)
    : server_(std::make_unique<httplib::Server>()), options_(std::move(options)) {
  models_[options_.model] = Model{options_.dimensions, "embedding"};
  model_order_.push_back(options_.model);
  models_[CHAT_MODEL] = Model{0, "chat"};
  model_order_.push_back(CHAT_MODEL);
  install_routes();
}

LoomwrightStandin::~LoomwrightStandin() {
  stop();
}

void LoomwrightStandin::start(int port) {
  if (thread_.joinable()) throw std::logic_error("the Loomwright stand-in is already serving");
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  // Binding happens on the caller's thread so that a failure throws here. A result of zero or
  // below means the bind failed.
  port_ = standin::bind_loopback(*server_, port);
  if (port_ <= 0)
    throw std::runtime_error("cannot bind the Loomwright stand-in to 127.0.0.1:" + std::to_string(port));
  // After launching the listener, the loop below waits until the server reports running, so
  // requests sent right after start returns are accepted.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

// stopping_ is set under the lock before notifying, so every delay wait in intercept and every
// drip gap sees it and ends at once. Only then is the server stopped and the thread joined;
// otherwise delayed handlers would hold the join for their full delay.
void LoomwrightStandin::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Without a running thread, as on a second call or before any start, stop only sets the flag and
  // notifies.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

// port_ is the bound port once start has succeeded, and 0 before.
std::string LoomwrightStandin::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// The token is read under the lock because set_token may change it while requests are being
// checked.
std::string LoomwrightStandin::token() const {
  std::lock_guard lock(mutex_);
  return options_.token;
}

void LoomwrightStandin::write_endpoint_file(const std::filesystem::path& path,
                                            std::optional<int64_t> pid) const {
  // token() takes mutex_, so this method must not be called while mutex_ is held.
  Json descriptor = {{"baseUrl", base_url()}, {"token", token()}, {"pid", pid.value_or(::getpid())}};
  write_file_private(path, dump_json(descriptor));
}

// A new id goes to the front of model_order_ so the served embedding model is listed first. An id
// already registered keeps its place and only has its dimensions and type replaced. Example:
// set_model("m2", 384) on the defaults gives the order m2, nomic-embed-text, standin-chat.
void LoomwrightStandin::set_model(const std::string& model_id, int dimensions) {
  std::lock_guard lock(mutex_);
  options_.model = model_id;
  options_.dimensions = dimensions;
  if (!models_.count(model_id)) model_order_.insert(model_order_.begin(), model_id);
  models_[model_id] = Model{dimensions, "embedding"};
}

// New ids are appended; a repeated id is overwritten in place. A type not starting with
// "embedding" is listed without dimensions and refused by the embed route.
void LoomwrightStandin::add_model(const std::string& model_id, int dimensions,
                                  const std::string& model_type) {
  std::lock_guard lock(mutex_);
  if (!models_.count(model_id)) model_order_.push_back(model_id);
  models_[model_id] = Model{dimensions, model_type};
}

// Routing shapes only the capabilities answer; the embed route accepts "task", "role" and
// "modelId" whatever it is set to.
void LoomwrightStandin::set_routing(Routing routing) {
  std::lock_guard lock(mutex_);
  routing_ = routing;
}

void LoomwrightStandin::set_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  options_.token = token;
}

// There is one fault per path, and a later call replaces it. intercept prefers a path's own fault
// over the "" catch-all.
void LoomwrightStandin::set_fault(const std::string& path, int status, std::string body,
                                  std::string content_type) {
  std::lock_guard lock(mutex_);
  faults_[path] = Fault{status, std::move(body), std::move(content_type)};
}

void LoomwrightStandin::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void LoomwrightStandin::set_delay(std::chrono::milliseconds delay, const std::string& path) {
  std::lock_guard lock(mutex_);
  // A zero or negative delay removes the entry, so the path falls back to the "" delay if one is
  // set.
  if (delay.count() > 0)
    delays_[path] = delay;
  else
    delays_.erase(path);
}

void LoomwrightStandin::set_capabilities(std::optional<Json> answer) {
  std::lock_guard lock(mutex_);
  capabilities_override_ = std::move(answer);
}

void LoomwrightStandin::set_generate_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  generate_text_ = std::move(text);
}

// The texts queue behind those already waiting; the generate route takes them from the front.
void LoomwrightStandin::script_generate(std::vector<std::string> texts) {
  std::lock_guard lock(mutex_);
  for (auto& t : texts) script_.push_back(std::move(t));
}

void LoomwrightStandin::clear_script() {
  std::lock_guard lock(mutex_);
  script_.clear();
}

size_t LoomwrightStandin::scripted_left() const {
  std::lock_guard lock(mutex_);
  return script_.size();
}

// With a path, the count held under that exact path; with "", the sum over every path. Entries
// stay in held_ at zero after their wait ends.
size_t LoomwrightStandin::held_answers(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (!path.empty()) {
    auto it = held_.find(path);
    return it == held_.end() ? 0 : it->second;
  }
  size_t n = 0;
  for (const auto& [p, count] : held_) n += count;
  return n;
}

// The copy lets callers inspect the log while handlers keep appending to it.
std::vector<StandinRequest> LoomwrightStandin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Rejected requests count too, whether refused by token, fault or shutdown, because intercept
// records each request before any check.
size_t LoomwrightStandin::request_count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

void LoomwrightStandin::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// capabilities_locked expects mutex_ to be held; this public entry takes it, and the capabilities
// route takes it itself.
Json LoomwrightStandin::capabilities() const {
  std::lock_guard lock(mutex_);
  return capabilities_locked();
}

Json LoomwrightStandin::capabilities_locked() const {
  // An override is returned whole, with none of the routing or the registered models applied.
  if (capabilities_override_) return *capabilities_override_;
  Json caps = Json::object();
  // Only Task routing lists appTasks: the embedding task maps to the current embedding model and
  // the three chat tasks map to CHAT_MODEL.
  if (routing_ == Routing::Task) {
    Json tasks = Json::array();
    tasks.push_back({{"task", TASK_EMBEDDING}, {"effective", {{"modelId", options_.model}}}});
    for (const char* task : {TASK_CONFLICT_CHECK, TASK_EXTRACTION, TASK_CONTEXT_SUMMARY})
      tasks.push_back({{"task", task}, {"effective", {{"modelId", CHAT_MODEL}}}});
    caps["appTasks"] = Json::array({Json{{"app", "mnemix"}, {"tasks", tasks}}});
  }
  // Task and Role routing both advertise role routing; Model routing omits it, which leaves the
  // client to name a modelId.
  if (routing_ != Routing::Model) {
    caps["roleRouting"] = true;
    caps["roleDefaults"] = {{"embedding", options_.model}, {"chat", CHAT_MODEL}};
  }
  Json models = Json::array();
  for (const auto& id : model_order_) {
    // at() cannot miss, since every id enters model_order_ in the same locked call that enters it
    // into models_.
    const Model& m = models_.at(id);
    Json entry = {{"modelId", id}, {"modelType", m.type}};
    // rfind at position 0 is a prefix test, so any type beginning with "embedding" lists its
    // dimensions.
    if (m.type.rfind("embedding", 0) == 0) entry["embeddingDimensions"] = m.dimensions;
    entry["provider"] = PROVIDER_ID;
    entry["configured"] = true;
    entry["available"] = true;
    models.push_back(entry);
  }
  caps["models"] = models;
  caps["providers"] = Json::array({Json{{"id", PROVIDER_ID}, {"available", true}}});
  return caps;
}

template <class Req, class Res>
bool LoomwrightStandin::intercept(const Req& req, Res& res, const char* path) {
  std::unique_lock lock(mutex_);
  // The request is recorded before the delay, the token or the faults are looked at, so refused
  // requests appear in requests() too.
  StandinRequest seen{req.method, path, req.body, std::nullopt};
  if (req.has_header(TOKEN_HEADER)) seen.token = req.get_header_value(TOKEN_HEADER);
  requests_.push_back(seen);
  auto delay = delays_.find(path);
  // A path's own delay wins; otherwise the "" delay applies to it.
  if (delay == delays_.end()) delay = delays_.find("");
  if (delay != delays_.end()) {
    ++held_[path];
    // While it waits, wait_for releases mutex_, so switches and other requests go on. held_ counts
    // the request for exactly this span, which is what held_answers reports.
    wake_.wait_for(lock, delay->second, [this] { return stopping_; });
    --held_[path];
  }
  // A request woken by stop, or still held when stop is called, is answered 503 whatever else is
  // configured. The order is delay, shutdown, token, fault, so a faulted path still waits and
  // still demands the token.
  if (stopping_) {
    answer_error(res, 503, "Loomwright is shutting down", "unavailable");
    return true;
  }
  // Header values reach a server without surrounding blanks, so the expected token is compared the same way.
  if (!options_.token.empty() &&
      !(seen.token && constant_time_equals(*seen.token, trim_blanks(options_.token)))) {
    answer_error(res, 401, "Missing or invalid x-loomwright-token", "auth");
    return true;
  }
  // Fault lookup uses the same preference as delays. The body is sent verbatim with its own
  // content type, and the handler never runs.
  auto fault = faults_.find(path);
  if (fault == faults_.end()) fault = faults_.find("");
  if (fault != faults_.end()) {
    res.status = fault->second.status;
    res.set_content(fault->second.body, fault->second.content_type.c_str());
    return true;
  }
  return false;
}

void LoomwrightStandin::set_drip(const std::string& path, int pieces, std::chrono::milliseconds gap) {
  std::lock_guard lock(mutex_);
  // Zero or negative pieces remove the drip for the path.
  if (pieces > 0)
    drips_[path] = Drip{pieces, gap};
  else
    drips_.erase(path);
}

template <class Handler>
auto LoomwrightStandin::dripping(const char* path, Handler handler) {
  return [this, path, handler](const httplib::Request& req, httplib::Response& res) {
    // The wrapped handler, intercept included, sets the whole answer first, so faults and error
    // answers drip as well when a drip is set.
    handler(req, res);
    Drip drip;
    {
      std::lock_guard lock(mutex_);
      auto found = drips_.find(path);
      if (found == drips_.end()) return;
      drip = found->second;
    }
    // The body moves into a shared string that the content provider keeps alive after this lambda
    // returns.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    // The handler's Content-Type carries over to the chunked answer; application/json is used when
    // it set none.
    const std::string type = res.get_header_value("Content-Type");
    // The piece size rounds up so the pieces cover the body. Example: a 10-byte body in 3 pieces
    // gives 4 bytes each, sent as 4, 4 and 2. An empty body still gets a size of 1.
    const size_t piece = std::max<size_t>(1, (body->size() + drip.pieces - 1) / drip.pieces);
    res.set_chunked_content_provider(type.empty() ? "application/json" : type,
                                     [this, body, piece, drip](size_t offset, httplib::DataSink& sink) {
                                       // httplib passes the count of bytes already written as
                                       // offset. Past the end, the stream finishes without another
                                       // wait, so an empty body ends at once.
                                       if (offset >= body->size()) {
                                         sink.done();
                                         return true;
                                       }
                                       {
                                         std::unique_lock lock(mutex_);
                                         // Each piece, the first included, waits gap first.
                                         // Returning false when stop sets stopping_ aborts the
                                         // response.
                                         if (wake_.wait_for(lock, drip.gap, [this] { return stopping_; }))
                                           return false;
                                       }
                                       // The last piece may be shorter than piece.
                                       const size_t n = std::min(piece, body->size() - offset);
                                       return sink.write(body->data() + offset, n);
                                     });
  };
}

void LoomwrightStandin::install_routes() {
  // One request per connection, and Nagle's coalescing off so each drip piece leaves as it is
  // written.
  server_->set_keep_alive_max_count(1);
  server_->set_tcp_nodelay(true);

  server_->Get(CAPABILITIES_PATH,
               dripping(CAPABILITIES_PATH, [this](const httplib::Request& req, httplib::Response& res) {
                 if (intercept(req, res, CAPABILITIES_PATH)) return;
                 // capabilities_locked needs the lock, which intercept released on return.
                 std::lock_guard lock(mutex_);
                 answer_json(res, 200, capabilities_locked());
               }));

  server_->Post(
      EMBED_PATH, dripping(EMBED_PATH, [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res, EMBED_PATH)) return;
        auto body = body_object(req, res);
        if (!body) return;
        // The text is validated before the addressing fields, so a body without text gets this 400
        // whatever else it names.
        if (!body->contains("text") || !(*body)["text"].is_string()) {
          answer_error(res, 400, "Request must carry the text to embed as \"text\"", "bad_request");
          return;
        }
        std::string model_id;
        int dimensions = 0;
        {
          std::lock_guard lock(mutex_);
          // The precedence is "task", then "role", then "modelId"; a body naming both a task and a
          // modelId uses the task. Only TASK_EMBEDDING is assigned, so any other task, or a
          // non-string one, gets 404 model_not_assigned.
          if (body->contains("task")) {
            const Json& task = (*body)["task"];
            if (!task.is_string() || task.get<std::string>() != TASK_EMBEDDING) {
              answer_error(res, 404, "No model is assigned to task " + dump_json(task), "model_not_assigned");
              return;
            }
            model_id = options_.model;
          } else if (body->contains("role")) {
            // The role is compared as JSON against a string, so a non-string role also fails with
            // 400.
            if ((*body)["role"] != "embedding") {
              answer_error(res, 400, "Unknown role " + dump_json((*body)["role"]), "bad_request");
              return;
            }
            model_id = options_.model;
          } else if (body->contains("modelId") && (*body)["modelId"].is_string()) {
            model_id = (*body)["modelId"].get<std::string>();
          } else {
            answer_error(res, 400, "Request must name a task, a role or a modelId", "bad_request");
            return;
          }
          auto model = models_.find(model_id);
          if (model == models_.end()) {
            answer_error(res, 404, "Model " + model_id + " is not registered", "model_not_found");
            return;
          }
          // The same prefix test as in capabilities_locked: a chat model named by modelId is
          // refused here.
          if (model->second.type.rfind("embedding", 0) != 0) {
            answer_error(res, 400, "Model " + model_id + " is not an embedding model", "bad_request");
            return;
          }
          // The dimensions are copied under the lock so that the vector can be computed after it
          // is released.
          dimensions = model->second.dimensions;
        }
        // The vector depends only on the text, the model id and the dimensions, so a repeated
        // request gives identical numbers.
        std::vector<double> vec = standin_embedding((*body)["text"].get<std::string>(), model_id, dimensions);
        answer_json(res, 200,
                    Json{{"embeddings", Json::array({Json(vec)})},
                         {"dimensions", dimensions},
                         {"model", {{"id", model_id}}}});
      }));

  server_->Post(
      GENERATE_PATH, dripping(GENERATE_PATH, [this](const httplib::Request& req, httplib::Response& res) {
        if (intercept(req, res, GENERATE_PATH)) return;
        auto body = body_object(req, res);
        if (!body) return;
        // Both "task" and "prompt" must be strings; other fields such as "purpose" are not read.
        if (!body->contains("prompt") || !(*body)["prompt"].is_string() || !body->contains("task") ||
            !(*body)["task"].is_string()) {
          answer_error(res, 400, "Request must carry \"task\" and \"prompt\" as text", "bad_request");
          return;
        }
        std::optional<std::string> fixed;
        {
          std::lock_guard lock(mutex_);
          // A scripted answer comes first, then the fixed text, then the rules. Requests turned
          // away by intercept or validation return before this point and consume no script entry.
          if (!script_.empty()) {
            fixed = std::move(script_.front());
            script_.pop_front();
          } else {
            fixed = generate_text_;
          }
        }
        std::string text = fixed ? *fixed
                                 : standin_generate((*body)["task"].get<std::string>(),
                                                    (*body)["prompt"].get<std::string>());
        // The reported model is CHAT_MODEL whichever source produced the text.
        answer_json(res, 200, Json{{"text", text}, {"model", {{"id", CHAT_MODEL}}}});
      }));
}

}  // namespace mnemix::loomwright
