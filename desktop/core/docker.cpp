/*
 * Reads the Docker daemon's view of the project's containers: the container list, one container's
 * log, and the running containers' CPU and memory use. Each public operation gets a fresh client
 * from the connector and turns a connect failure into a message. It then issues GETs whose bodies
 * arrive in pieces, which are either collected under a size cap or fed to a LogFrameReader. A
 * daemon failure becomes one prefixed message, using the daemon's own JSON message when it sends
 * one. register_docker_commands wraps the three read operations as worker commands and adds three
 * stack-control commands that always fail.
 */
#include "desktop/core/docker.hpp"

#include <cmath>
#include <limits>

#include "common/env.hpp"
#include "common/text.hpp"

namespace mnemix::desktop {
namespace {

// Enough for any real container list; a daemon that sends more is not one we can show.
constexpr size_t kMaxListBytes = 64u << 20;
// The start of an error answer is all its message needs.
constexpr size_t kMaxErrorBytes = 64u << 10;

// Any 2xx status counts as success; a 1xx or 3xx answer is handled as a failure like a 4xx or 5xx.
bool success_status(int status) {
  return status >= 200 && status < 300;
}

// The daemon's own text for a failed request: its {"message": ...}, else the status.
std::string daemon_error(int status, const std::string& body) {
  // Parse errors are swallowed, so a non-JSON body, one cut short at kMaxErrorBytes, or an empty
  // "message" all fall back to the status text.
  try {
    Json parsed = parse_json(body);
    if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
      std::string message = parsed["message"].get<std::string>();
      if (!message.empty()) return message;
    }
  } catch (const std::exception&) {
  }
  return "Docker answered with status " + std::to_string(status);
}

// One GET's result: the status, the body kept within the limit, and whether any piece was dropped
// for not fitting.
struct Collected {
  int status = 0;
  std::string body;
  bool too_large = false;
};

Collected get_collected(DockerClient& client, const std::string& target, size_t limit) {
  Collected c;
  c.status = client.get(target, [&](std::string_view piece) {
    // A piece that would pass `limit` is dropped whole rather than cut, and a later smaller piece
    // may still be appended. A body with too_large set is therefore incomplete and is never parsed
    // by the callers.
    if (c.body.size() + piece.size() > limit) {
      c.too_large = true;
      return;
    }
    c.body.append(piece);
  });
  return c;
}

// Turns connect()'s variant into a message for either an error text or a null client pointer.
// nullopt means the client pointer can be dereferenced.
std::optional<std::string> connect_failure(
    const std::variant<std::unique_ptr<DockerClient>, std::string>& c) {
  if (const auto* error = std::get_if<std::string>(&c)) return "Failed to connect to Docker: " + *error;
  if (!std::get<std::unique_ptr<DockerClient>>(c))
    return std::string("Failed to connect to Docker: no client");
  return std::nullopt;
}

DockerOutcome failure(std::string message) {
  return {false, nullptr, std::move(message)};
}

// The project's containers as the daemon lists them, or the failure message.
std::variant<Json, std::string> list_containers(DockerClient& client, bool all) {
  // Checks run in this order: transport error, then status, then size, then JSON shape. A failed
  // request therefore reports the daemon's message even when its body was also too large.
  const std::string prefix = "Failed to list containers: ";
  Collected c;
  try {
    c = get_collected(client, container_list_target(all), kMaxListBytes);
  } catch (const DockerTransportError& e) {
    return prefix + e.what();
  }
  if (!success_status(c.status)) return prefix + daemon_error(c.status, c.body);
  if (c.too_large) return prefix + "the daemon's answer is too large";
  Json list;
  try {
    list = parse_json(c.body);
  } catch (const std::exception&) {
    return prefix + "the daemon's answer is not JSON";
  }
  if (!list.is_array()) return prefix + "the daemon's answer is not a list";
  // Every entry must be an object, because the callers read each item by member name.
  for (const Json& item : list)
    if (!item.is_object()) return prefix + "the daemon's answer lists something that is not a container";
  return list;
}

// A missing or non-string member yields the fallback; for example, "State": null is reported as
// "unknown".
std::string text_member(const Json& item, const char* key, const char* fallback) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::string container_name(const Json& item) {
  auto it = item.find("Names");
  // Docker lists names with leading slashes, for example "/mnemix-db-1" → "mnemix-db-1". A
  // missing, empty or non-string name list, or a name made only of slashes, gives "".
  if (it == item.end() || !it->is_array() || it->empty() || !(*it)[0].is_string()) return "";
  std::string name = (*it)[0].get<std::string>();
  size_t start = name.find_first_not_of('/');
  return start == std::string::npos ? "" : name.substr(start);
}

// A member that may be absent (missing or null), a non-negative integer, or malformed (anything else).
struct Counter {
  bool malformed = false;
  std::optional<uint64_t> value;
};

// Walks `path` from `object`: a null value or a missing key on the way makes the counter absent,
// and a step into a non-object makes it malformed. The final value must be a non-negative integer.
// For example, {"memory_stats": null} is absent, while "usage": -1 or 1.5 is malformed.
Counter counter_at(const Json& object, std::initializer_list<const char*> path) {
  const Json* at = &object;
  for (const char* key : path) {
    if (at->is_null()) return {};
    if (!at->is_object()) return {true, std::nullopt};
    auto it = at->find(key);
    if (it == at->end()) return {};
    at = &*it;
  }
  if (at->is_null()) return {};
  if (at->is_number_unsigned()) return {false, at->get<uint64_t>()};
  if (at->is_number_integer() && at->get<int64_t>() >= 0)
    return {false, static_cast<uint64_t>(at->get<int64_t>())};
  return {true, std::nullopt};
}

// A counter that is lower now than before gives 0 instead of wrapping around; for example, now 5
// and before 9 give 0.
uint64_t floored_delta(uint64_t now, uint64_t before) {
  return now > before ? now - before : 0;
}

}  // namespace

std::string container_list_target(bool all) {
  // The filter is {"label":["com.docker.compose.project=mnemix"]}, dumped compactly and
  // percent-encoded as one query value. all=true also lists stopped containers.
  Json filters = Json::object();
  filters["label"] = Json::array({std::string("com.docker.compose.project=") + kComposeProject});
  return std::string(kDockerApiPrefix) + "/containers/json?all=" + (all ? "true" : "false") +
         "&size=false&filters=" + percent_encode(dump_json_compact(filters));
}

std::string container_logs_target(const std::string& service, uint32_t lines) {
  // Addresses the container by its Compose name; for example, service "db" becomes "mnemix-db-1".
  // With follow=false the existing log is read once, and tail keeps its last `lines` lines.
  std::string name = std::string(kComposeProject) + "-" + service + "-1";
  return std::string(kDockerApiPrefix) + "/containers/" + percent_encode(name) +
         "/logs?follow=false&stdout=true&stderr=true&since=0&timestamps=false&tail=" + std::to_string(lines);
}

std::string container_stats_target(const std::string& id) {
  // one-shot with stream=false asks for a single sample, so the answer ends after it.
  return std::string(kDockerApiPrefix) + "/containers/" + percent_encode(id) +
         "/stats?stream=false&one-shot=true";
}

std::variant<fs::path, std::string> docker_socket_path(
    const Environment& env, const std::function<bool(const fs::path&)>& is_socket) {
  std::optional<std::string> host = env.get("DOCKER_HOST");
  // An empty DOCKER_HOST counts as unset.
  if (host && !host->empty()) {
    const std::string_view unix_scheme = "unix://";
    if (host->starts_with(unix_scheme)) {
      fs::path socket = host->substr(unix_scheme.size());
      if (socket.is_absolute()) return socket;
    } else if (size_t end = host->find("://"); end != std::string::npos && end > 0) {
      return "DOCKER_HOST names a " + host->substr(0, end + 3) +
             " endpoint; only a local unix:// socket can be read";
    }
    return std::string("DOCKER_HOST must be unix:// followed by the socket's absolute path");
  }
  // The rootless socket is used only when the runtime directory is absolute and is_socket accepts
  // the path. The system-wide path is returned without any such check.
  if (std::optional<std::string> runtime = env.get("XDG_RUNTIME_DIR")) {
    fs::path rootless = fs::path(*runtime) / "docker.sock";
    if (fs::path(*runtime).is_absolute() && is_socket(rootless)) return rootless;
  }
  return fs::path(kDockerSocketPath);
}

LogFrameReader::Form LogFrameReader::form_of(std::string_view content_type) {
  // Parameters after ';' are dropped and the media type is compared case-insensitively. For
  // example, "Application/vnd.docker.raw-stream; x=y" is raw, and an empty content type is
  // multiplexed.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return to_lower_ascii(strip_whitespace(media)) == "application/vnd.docker.raw-stream" ? Form::kRaw
                                                                                        : Form::kMultiplexed;
}

std::string LogFrameReader::text() const {
  // Raw bytes are decoded only at the end, so a character split across pieces stays whole.
  return form_ == Form::kRaw ? to_valid_utf8(pending_) : text_;
}

bool LogFrameReader::feed(std::string_view piece) {
  if (error_) return false;
  pending_.append(piece);
  // Raw pieces only accumulate; the multiplexed path below consumes whole frames from the front
  // and keeps just an unfinished tail in pending_.
  if (form_ == Form::kRaw) return true;
  size_t at = 0;
  // Eight bytes are the header; fewer wait for the next piece.
  while (pending_.size() - at >= 8) {
    const auto* h = reinterpret_cast<const unsigned char*>(pending_.data() + at);
    // Streams: 0 standard input, 1 standard output, 2 standard error, 3 the daemon's own error, 4 and 5
    // the output and error of an exec captured in the log.
    if (h[0] > 5 || h[1] != 0 || h[2] != 0 || h[3] != 0) {
      error_ = "malformed log frame header";
      pending_.clear();
      return false;
    }
    // The big-endian length from header bytes 4 to 7; for example, 00 00 01 00 is 256.
    uint64_t length =
        (uint64_t{h[4]} << 24) | (uint64_t{h[5]} << 16) | (uint64_t{h[6]} << 8) | uint64_t{h[7]};
    // A frame whose payload has not fully arrived stays in pending_, and its header is read again
    // when more bytes come.
    if (pending_.size() - at - 8 < length) break;
    std::string bytes = to_valid_utf8(std::string_view(pending_).substr(at + 8, length));
    if (h[0] == 3) {
      // The daemon could not go on reading the log and says why in the stream itself.
      std::string why(strip_whitespace(bytes));
      error_ = why.empty() ? "the daemon reported an error in the log stream" : why;
      pending_.clear();
      return false;
    }
    text_ += bytes;
    at += 8 + length;
  }
  // Removes all frames consumed by this piece in one step, leaving `at` at the start of the
  // unfinished tail.
  pending_.erase(0, at);
  return true;
}

std::optional<std::string> LogFrameReader::finish() const {
  if (error_) return error_;
  // Leftover multiplexed bytes mean a header or payload was cut off. The raw form has no frames,
  // so its leftover bytes are its text.
  if (form_ == Form::kMultiplexed && !pending_.empty())
    return std::string("the log stream ended inside a frame");
  return std::nullopt;
}

std::optional<UsageFigures> usage_from_sample(const Json& sample) {
  // Any malformed counter rejects the whole sample. Absent counters fall back: a missing previous
  // reading counts as 0 and missing online_cpus as 1.
  if (!sample.is_object()) return std::nullopt;
  Counter system = counter_at(sample, {"cpu_stats", "system_cpu_usage"});
  Counter pre_system = counter_at(sample, {"precpu_stats", "system_cpu_usage"});
  Counter total = counter_at(sample, {"cpu_stats", "cpu_usage", "total_usage"});
  Counter pre_total = counter_at(sample, {"precpu_stats", "cpu_usage", "total_usage"});
  Counter cpus = counter_at(sample, {"cpu_stats", "online_cpus"});
  Counter memory = counter_at(sample, {"memory_stats", "usage"});
  for (const Counter* c : {&system, &pre_system, &total, &pre_total, &cpus, &memory})
    if (c->malformed) return std::nullopt;

  UsageFigures figures;
  if (system.value) {
    uint64_t system_delta = floored_delta(*system.value, pre_system.value.value_or(0));
    // A missing or zero system delta leaves cpu_percent at 0 instead of dividing by zero.
    if (system_delta != 0) {
      uint64_t cpu_delta = floored_delta(total.value.value_or(0), pre_total.value.value_or(0));
      double online = cpus.value ? static_cast<double>(*cpus.value) : 1.0;
      // For example, a CPU delta of 2e8 against a system delta of 4e9 with 4 online CPUs gives
      // 0.05 × 4 × 100 = 20.
      figures.cpu_percent =
          (static_cast<double>(cpu_delta) / static_cast<double>(system_delta)) * online * 100.0;
    }
  }
  // ldexp by -20 divides by 2^20, so 104857600 bytes gives 100.0. A missing memory counter leaves
  // 0.
  if (memory.value) figures.memory_mb = std::ldexp(static_cast<double>(*memory.value), -20);
  return figures;
}

DockerOutcome docker_get_status(DockerConnector& connector) {
  auto connected = connector.connect();
  if (auto why = connect_failure(connected)) return failure(*why);
  DockerClient& client = *std::get<std::unique_ptr<DockerClient>>(connected);
  // Stopped containers are listed too. Docker's State text becomes "state" and its Status text
  // becomes "health".
  auto listed = list_containers(client, true);
  if (auto* why = std::get_if<std::string>(&listed)) return failure(*why);
  Json answer = Json::array();
  for (const Json& item : std::get<Json>(listed)) {
    Json status = Json::object();
    status["name"] = container_name(item);
    status["state"] = text_member(item, "State", "unknown");
    status["health"] = text_member(item, "Status", "unknown");
    status["image"] = text_member(item, "Image", "");
    answer.push_back(std::move(status));
  }
  return {true, std::move(answer), {}};
}

DockerOutcome docker_get_logs(DockerConnector& connector, const std::string& service, uint32_t lines) {
  auto connected = connector.connect();
  if (auto why = connect_failure(connected)) return failure(*why);
  DockerClient& client = *std::get<std::unique_ptr<DockerClient>>(connected);
  const std::string prefix = "Log read error: ";
  // The daemon names the stream's form in the answer's content type, which is known with the first piece.
  std::optional<LogFrameReader> reader;
  std::string raw;  // the start of the body, for an error answer
  int status = 0;
  try {
    status = client.get(container_logs_target(service, lines), [&](std::string_view piece) {
      // Only the first kMaxErrorBytes are kept, which is enough for daemon_error; the reader still
      // gets every piece in full.
      if (raw.size() < kMaxErrorBytes) raw.append(piece.substr(0, kMaxErrorBytes - raw.size()));
      if (!reader) reader.emplace(LogFrameReader::form_of(client.content_type()));
      // feed's result is ignored here; a malformed stream is reported once by finish() below.
      reader->feed(piece);
    });
  } catch (const DockerTransportError& e) {
    return failure(prefix + e.what());
  }
  // The status is checked first, so an error answer is never read as log frames.
  if (!success_status(status)) return failure(prefix + daemon_error(status, raw));
  // A successful answer with no body piece is an empty log.
  if (!reader) return {true, "", {}};
  if (auto why = reader->finish()) return failure(prefix + *why);
  return {true, reader->text(), {}};
}

DockerOutcome docker_get_resource_usage(DockerConnector& connector) {
  auto connected = connector.connect();
  if (auto why = connect_failure(connected)) return failure(*why);
  DockerClient& client = *std::get<std::unique_ptr<DockerClient>>(connected);
  // Only running containers are sampled. A container whose id, request, status, size, JSON or
  // figures fail is left out instead of failing the whole answer.
  auto listed = list_containers(client, false);
  if (auto* why = std::get_if<std::string>(&listed)) return failure(*why);
  Json answer = Json::array();
  for (const Json& item : std::get<Json>(listed)) {
    auto id = item.find("Id");
    if (id == item.end() || !id->is_string()) continue;
    Collected c;
    try {
      c = get_collected(client, container_stats_target(id->get<std::string>()), kMaxListBytes);
    } catch (const DockerTransportError&) {
      continue;
    }
    if (!success_status(c.status) || c.too_large) continue;
    // The first sample: a one-shot answer holds one JSON document, ended by a line break.
    std::string_view first = c.body;
    // Without a line break, find returns npos and substr keeps the whole body.
    first = first.substr(0, first.find('\n'));
    if (strip_whitespace(first).empty()) continue;
    Json sample;
    try {
      sample = parse_json(first);
    } catch (const std::exception&) {
      continue;
    }
    std::optional<UsageFigures> figures = usage_from_sample(sample);
    if (!figures) continue;
    Json usage = Json::object();
    usage["name"] = container_name(item);
    usage["cpu_percent"] = figures->cpu_percent;
    usage["memory_mb"] = figures->memory_mb;
    answer.push_back(std::move(usage));
  }
  return {true, std::move(answer), {}};
}

void register_docker_commands(CommandRouter& router, DockerConnector& connector) {
  // Maps a DockerOutcome onto the router's result, carrying either the value or the message.
  auto result = [](DockerOutcome outcome) {
    return outcome.ok ? CommandResult::success(std::move(outcome.value))
                      : CommandResult::failure(std::move(outcome.error));
  };
  router.add("get_status", Execution::kWorker, {},
             [&connector, result](const CommandCall&) { return result(docker_get_status(connector)); });
  auto u32 = [](const Json& v) -> std::optional<std::string> {
    // The router calls this only for a value it has already accepted as an integer, so one of the
    // two reads applies. A negative int64 or anything above 4294967295 is refused.
    bool in_range = v.is_number_unsigned()
                        ? v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()
                        : v.get<int64_t>() >= 0 && v.get<int64_t>() <= std::numeric_limits<uint32_t>::max();
    if (in_range) return std::nullopt;
    return std::string("must be an integer from 0 to 4294967295");
  };
  router.add("get_logs", Execution::kWorker,
             {{"service", ArgType::kString}, {"lines", ArgType::kInteger, true, u32}},
             [&connector, result](const CommandCall& call) {
               // u32 has already bounded "lines", so the uint64 read fits the cast to uint32_t.
               return result(docker_get_logs(connector, call.args["service"].get<std::string>(),
                                             static_cast<uint32_t>(call.args["lines"].get<uint64_t>())));
             });
  router.add("get_resource_usage", Execution::kWorker, {}, [&connector, result](const CommandCall&) {
    return result(docker_get_resource_usage(connector));
  });
  // The stack belongs to the user's own Compose project: the desktop never starts, stops or restarts it.
  auto refuse = [](const CommandCall&) { return CommandResult::failure(kStackUnavailable); };
  router.add("start_stack", Execution::kWorker, {}, refuse);
  router.add("stop_stack", Execution::kWorker, {}, refuse);
  // The router still checks that "name" is a string before this handler refuses the call.
  router.add("restart_service", Execution::kWorker, {{"name", ArgType::kString}}, refuse);
}

}  // namespace mnemix::desktop
