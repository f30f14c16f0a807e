/*
 * Starts the embedded mode's engine and MCP server, stops them, and watches them while they run.
 * spawn_sidecars records the install, resolves and creates the data directory, starts the engine,
 * then the MCP server under the bundled Node runtime, and publishes a descriptor with both tokens.
 * Any failure ends the start with a message, but children already started stay in the result so
 * they can still be stopped. stop_sidecars asks the engine to checkpoint, then stops the children
 * under the handles' lock. SidecarMonitor's thread polls exit status, pulls the last error line
 * from each dead child's log and posts a report to the main loop; state() turns the recorded facts
 * into JSON and sentences under the same mutex.
 */
#include "desktop/core/sidecars.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "common/http_deadline.hpp"
#include "common/text.hpp"
#include "desktop/core/suite_paths.hpp"

namespace mnemix::desktop {
namespace {

// stat follows symbolic links, so a link to a regular file also counts.
bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Invalid UTF-8 gives "", the same as an unset variable, so such text is never passed on to a
// child.
std::string unicode_or_empty(const std::optional<std::string>& value) {
  return value && is_valid_utf8(*value) ? *value : std::string();
}

// Returns "" (the child's output goes nowhere) when the local data folder is unknown or the logs
// folder cannot be created; create_dirs returns an error code, so a true result means failure.
std::string log_file(Platform& p, const char* name) {
  std::optional<fs::path> dir = p.folders.app_local_data_dir();
  if (!dir) return {};
  fs::path logs = *dir / "logs";
  if (p.files.create_dirs(logs)) return {};
  return (logs / name).string();
}

// The last `max_bytes` of a regular file (the first ones with `from_start`); "" when it cannot be read.
std::string read_tail(const std::string& path, size_t max_bytes, bool from_start = false) {
  // An empty path is a child without a log.
  if (path.empty()) return {};
  // O_NOFOLLOW refuses a symbolic link as the final part of the path, O_NONBLOCK keeps open from
  // waiting on a FIFO, and the fstat check below then reads regular files only.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Example with a 100000-byte file and max_bytes 65536: start is 34464 and 65536 bytes are
    // read; with from_start, start is 0 and the first 65536 bytes are read.
    off_t start = st.st_size > static_cast<off_t>(max_bytes) ? st.st_size - static_cast<off_t>(max_bytes) : 0;
    if (from_start) start = 0;
    out.resize(std::min(static_cast<size_t>(st.st_size - start), max_bytes));
    size_t done = 0;
    while (done < out.size()) {
      // Reads at explicit offsets and retries on EINTR; a short file (0 returned) or an error
      // stops the loop, and the resize keeps only what was read.
      ssize_t n = ::pread(fd, out.data() + done, out.size() - done, start + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    out.resize(done);
  }
  ::close(fd);
  return out;
}

// A line of the engine's log, "<time> <level> [<module>] <message>", split; nullopt for any other line.
struct LoggedLine {
  std::string_view level, message;
};
std::optional<LoggedLine> logged_line(std::string_view line) {
  // Example: "1T2 error [store] disk full" gives level "error" and message "disk full". The time
  // token must start with a digit and contain a 'T', and the character after the level must be
  // '['.
  if (line.empty() || line[0] < '0' || line[0] > '9') return std::nullopt;
  size_t time_end = line.find(' ');
  if (time_end == std::string_view::npos || line.substr(0, time_end).find('T') == std::string_view::npos)
    return std::nullopt;
  size_t level_end = line.find(' ', time_end + 1);
  if (level_end == std::string_view::npos || line.substr(level_end + 1, 1) != "[") return std::nullopt;
  // The message is everything after the first "] " past the level, so any later brackets stay in
  // it.
  size_t module_end = line.find("] ", level_end + 1);
  if (module_end == std::string_view::npos) return std::nullopt;
  return LoggedLine{line.substr(time_end + 1, level_end - time_end - 1), line.substr(module_end + 2)};
}

// Lower-cases ASCII only and matches substrings, so "fail" also catches "failed" and "failure",
// and "refus" catches "refused".
bool names_a_problem(std::string_view line) {
  std::string lowered;
  for (char c : line) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* word : {"error", "cannot", "fail", "refus", "denied", "unknown argument", "what():"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

// Drops every trailing period, because notice() appends its own ". " after the text.
std::string without_final_stop(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// A signal of 0 means a normal exit; strsignal may return null, and then only the number is shown.
std::string how_it_ended(const ChildExit& exit) {
  if (exit.signal == 0) return "exited with status " + std::to_string(exit.exit_code);
  const char* name = ::strsignal(exit.signal);
  return "was ended by signal " + std::to_string(exit.signal) + (name ? std::string(" (") + name + ")" : "");
}

}  // namespace

// Walks lines from the end. The first engine-format line at error or critical wins at once; engine
// lines at other levels are skipped. Otherwise the first other line found, which is the latest,
// becomes the fallback. Example: "x failed\n1T2 info [a] ok\n" skips the info line and returns "x
// failed".
std::string last_error_line(std::string_view log_text) {
  std::string fallback;
  while (!log_text.empty()) {
    // A trailing newline yields an empty last line, which the trim below discards.
    size_t nl = log_text.rfind('\n', log_text.size() - 1);
    std::string_view line = nl == std::string_view::npos ? log_text : log_text.substr(nl + 1);
    log_text = nl == std::string_view::npos ? std::string_view() : log_text.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (auto logged = logged_line(line)) {
      if (logged->level == "error" || logged->level == "critical") return std::string(logged->message);
      continue;
    }
    // Indented lines continue another (stack frames, usage text); the runtime's version trailer is no cause.
    if (fallback.empty() && line[0] != ' ' && line[0] != '\t' && !line.starts_with("Node.js v") &&
        names_a_problem(line))
      fallback = std::string(line);
  }
  return fallback;
}

// The port is written back with to_string, so a value the parser accepts, such as "+080", reaches
// the children as "80", and an unusable one gives the default.
std::string env_port(const Environment& env, std::string_view name, std::string_view default_port) {
  std::optional<std::string> value = env.get(name);
  if (value && is_valid_utf8(*value))
    if (auto port = parse_port(*value)) return std::to_string(*port);
  return std::string(default_port);
}

// Entries are taken in PATH order, and the first executable regular "node" found wins; the X_OK
// check uses the real user's permissions.
std::optional<fs::path> find_node_on_path(const std::optional<std::string>& path_value) {
  if (!path_value) return std::nullopt;
  std::string_view rest = *path_value;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) {
      fs::path candidate = fs::path(std::string(entry)) / "node";
      if (is_plain_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

SidecarStart spawn_sidecars(Platform& p, const MnemixSecurityTokens& tokens) {
  SidecarStart out;
  auto [resource_dir, resource_error] = p.self.resource_dir();
  if (!resource_dir) {
    out.failure = "could not resolve resource dir: " + resource_error;
    return out;
  }
  fs::path sidecars = *resource_dir / "sidecars";
  SuiteFiles suite(p);

  // The install record is written before anything can fail, so it is kept even when the start does
  // not go through.
  suite.write_install_record(*resource_dir, find_node_on_path(p.env.get("PATH")));

  auto resolved = suite.resolve_data_directory(sidecars);
  if (auto* f = std::get_if<DataRootFailure>(&resolved)) {
    out.failure = f->message;
    return out;
  }
  fs::path data_dir = std::get<fs::path>(resolved);
  // Any error code from create_dirs is a failure, with the path and the system message.
  if (std::error_code ec = p.files.create_dirs(data_dir)) {
    out.failure = "cannot create data dir " + display_path(data_dir) + ": " + ec.message();
    return out;
  }

  std::string loomwright_url = unicode_or_empty(p.env.get("LOOMWRIGHT_BASE_URL"));
  std::string engine_port = env_port(p.env, "MNEMIX_ENGINE_PORT", kDefaultEnginePort);
  std::string mcp_port = env_port(p.env, "MCP_PORT", kDefaultMcpPort);
  std::optional<fs::path> root = suite.suite_root();
  std::string endpoint_file;
  // The engine is sent to the suite's endpoint file only when no base URL is given (blank after
  // trimming) and the suite root is known; otherwise the file is "".
  if (strip_whitespace(loomwright_url).empty() && root)
    endpoint_file = plain_path_text(*root / "loomwright-endpoint.json");
  std::string pid = std::to_string(p.env.process_id());
  std::string engine_url = "http://127.0.0.1:" + engine_port;
  std::string mcp_url = "http://127.0.0.1:" + mcp_port + "/mcp";
  std::optional<fs::path> descriptor_file = suite.endpoint_descriptor_file();
  out.loomwright_url = loomwright_url;
  out.loomwright_endpoint_file = endpoint_file;

  SpawnRequest engine{
      .program = plain_path_text(sidecars / "mnemix-engine"),
      .args = {engine_port},
      .env = {{"MNEMIX_BACKEND", "embedded"},
              {"MNEMIX_API_KEY", tokens.engine_token},
              {"MNEMIX_DATA_DIR", plain_path_text(data_dir)},
              {"KITEFOLD_DB_BACKUPS", plain_path_text(data_dir / "backups" / "auto")},
              {"LOOMWRIGHT_BASE_URL", loomwright_url},
              {"LOOMWRIGHT_ENDPOINT_FILE", endpoint_file},
              {"MNEMIX_ENGINE_PORT", engine_port},
              {"MNEMIX_PARENT_PID", pid},
              {"KITEFOLD_MODE", "installed"}},
      .log_file = log_file(p, "engine.log"),
  };
  out.engine_log = engine.log_file.string();
  out.engine_url = engine_url;
  out.mcp_url = mcp_url;
  // On failure the result holds no children, so the exit stops nothing.
  SpawnResult started = p.launcher.spawn(engine);
  if (!started.child) {
    out.failure = "mnemix-engine spawn failed: " + started.error;
    return out;
  }
  // Read before the move below hands the child to the list.
  const std::string engine_pid = std::to_string(started.child->pid());
  // The engine stays in the list even when the MCP server cannot start, so the exit still checkpoints and
  // ends it.
  out.children.push_back(std::move(started.child));

  // Checked only after the engine runs, so a missing runtime returns with the engine alone in
  // children.
  fs::path runtime = sidecars / "runtime" / "node";
  if (!is_plain_file(runtime)) {
    out.failure = "The bundled Node.js 20 runtime is missing. Reinstall or repair Mnemix to restore it.";
    return out;
  }
  SpawnRequest mcp{
      .program = display_path(runtime),
      .args = {plain_path_text(sidecars / "mcp-server" / "index.mjs")},
      .env = {{"MNEMIX_BACKEND", "embedded"},
              {"MNEMIX_ENGINE_URL", engine_url},
              {"MNEMIX_API_KEY", tokens.engine_token},
              {"MCP_SECRET", tokens.mcp_token},
              {"MCP_PORT", mcp_port},
              {"MNEMIX_PARENT_PID", pid},
              {"KITEFOLD_MODE", "installed"},
              // The engine's port may be held by another engine that refuses this one's token: the MCP
              // server tells that its own engine is gone by this process.
              {"MNEMIX_ENGINE_PID", engine_pid},
              // Where an agent holding the token of an earlier start is sent for the current one.
              {"MNEMIX_ENDPOINT_FILE", descriptor_file ? plain_path_text(*descriptor_file) : ""}},
      .log_file = log_file(p, "mcp-server.log"),
  };
  out.mcp_log = mcp.log_file.string();
  started = p.launcher.spawn(mcp);
  if (!started.child) {
    out.failure = "mcp-server spawn failed: " + started.error;
    return out;
  }
  out.children.push_back(std::move(started.child));

  // Published only once both children started; when publishing fails, descriptor stays "" and
  // setup prints no address line.
  Json descriptor = Json::object();
  descriptor["baseUrl"] = engine_url;
  descriptor["mcpUrl"] = mcp_url;
  descriptor["token"] = tokens.engine_token;
  descriptor["mcpToken"] = tokens.mcp_token;
  descriptor["dataRoot"] = plain_path_text(data_dir);
  if (auto written = suite.publish_endpoint_descriptor(std::move(descriptor)))
    out.descriptor = plain_path_text(*written);
  return out;
}

// The lock is held through the request and the stops, so a second caller waits and then finds the
// list empty.
void stop_sidecars(Platform& p, const MnemixSecurityTokens& tokens, SidecarHandles& handles) {
  std::lock_guard lock(handles.mutex);
  if (handles.children.empty()) return;
  // The engine checkpoints its database; 5 seconds for the whole request, and its outcome does not matter.
  try {
    http::DeadlineRequest request{
        .method = "POST",
        .target = {.host = "127.0.0.1",
                   .port = std::stoi(env_port(p.env, "MNEMIX_ENGINE_PORT", kDefaultEnginePort)),
                   .path = "/api/v1/maintenance/checkpoint"},
        .headers = {{"Authorization", "Bearer " + tokens.engine_token}},
        .content_type = "",
        .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5),
        .max_body_bytes = 1 << 20,
    };
    (void)http::send_with_deadline(request);
  } catch (const std::exception&) {
  }
  // A moved-from vector is only valid with no guaranteed contents; clear() makes the empty list
  // certain.
  std::vector<std::unique_ptr<ChildProcess>> children = std::move(handles.children);
  handles.children.clear();
  // Stops in list order, so the engine goes first.
  for (auto& child : children) p.launcher.stop(*child);
}

SidecarMonitor::SidecarMonitor(Platform& platform, std::function<void(const std::string&)> report,
                               std::chrono::milliseconds interval)
    : p_(platform), report_(std::move(report)), interval_(interval) {}

// Joins the watcher before the members it reads are destroyed.
SidecarMonitor::~SidecarMonitor() {
  stop();
}

// Any earlier thread is stopped first so it never runs while the fields are replaced. The monitor
// keeps raw pointers into start.children, whose owner must keep them alive. No thread starts when
// neither child exists, as in the Docker mode or after a failed engine spawn; state() still
// reports that start.
void SidecarMonitor::watch(const LaunchFacts& launch, const SidecarStart& start) {
  stop();
  {
    std::lock_guard lock(mutex_);
    launch_ = launch;
    start_failure_ = start.failure;
    engine_url_ = start.engine_url;
    mcp_url_ = start.mcp_url;
    descriptor_ = start.descriptor;
    loomwright_url_ = start.loomwright_url;
    loomwright_endpoint_file_ = start.loomwright_endpoint_file;
    engine_ = Child{"engine"};
    mcp_ = Child{"MCP server"};
    engine_.log_file = start.engine_log;
    mcp_.log_file = start.mcp_log;
    if (start.children.size() > 0) engine_.process = start.children[0].get();
    if (start.children.size() > 1) mcp_.process = start.children[1].get();
    watched_at_ = std::chrono::steady_clock::now();
    if (!engine_.process && !mcp_.process) return;
  }
  watcher_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void SidecarMonitor::stop() {
  if (!watcher_.joinable()) return;
  watcher_.request_stop();
  watcher_.join();
}

// The sleep uses a local mutex and a stop-aware wait whose predicate is always false, so it ends
// only on timeout or a stop request, which wakes it at once.
void SidecarMonitor::run(std::stop_token stop) {
  std::mutex sleep_mutex;
  std::condition_variable_any sleep;
  while (!stop.stop_requested()) {
    // The lock is held only to read and write fields, never during exit_status, log reads or the
    // probe, so state() is not kept waiting.
    for (Child* c : {&engine_, &mcp_}) {
      ChildProcess* process;
      {
        std::lock_guard lock(mutex_);
        // Once an exit is recorded the child is skipped, so each end is reported once.
        if (!c->process || c->exit) continue;
        process = c->process;
      }
      std::optional<ChildExit> exit = p_.launcher.exit_status(*process);
      if (!exit) continue;
      // The child has written all it will: its log ends with why it stopped.
      std::string last_error = last_error_line(read_tail(c->log_file, 64u << 10));
      std::string line;
      {
        std::lock_guard lock(mutex_);
        c->exit = exit;
        c->last_error = std::move(last_error);
        line = "[mnemix] " + notice(*c);
      }
      // The report is posted after the state changed, so a state() read from it already shows the
      // exit.
      p_.loop.post([report = report_, line] { report(line); });
    }
    if (mcp_probe_) {
      std::string line = probe_step(stop);
      if (!line.empty()) p_.loop.post([report = report_, line] { report(line); });
    }
    std::unique_lock lock(sleep_mutex);
    sleep.wait_for(lock, stop, interval_, [] { return false; });
  }
}

// Runs only while the MCP server lives, has a log and has no answer yet. The first 16 KiB of its
// log is searched from the start for "listening on " plus the URL; the probe, which may block,
// runs without the lock. No such line within kMcpListenLimit of watch() is itself a failure;
// before that limit the step just waits.
std::string SidecarMonitor::probe_step(std::stop_token stop) {
  std::string url, log;
  {
    std::lock_guard lock(mutex_);
    if (!mcp_.process || mcp_.exit || mcp_.answered || mcp_.not_answering || mcp_.log_file.empty()) return {};
    url = mcp_url_;
    log = mcp_.log_file;
  }
  std::optional<std::string> failure;
  // Its own line says that this start's server holds the port; until then whatever answers there is not it.
  if (read_tail(log, 16u << 10, true).find("listening on " + url) != std::string::npos) {
    failure = mcp_probe_(url, stop);
    if (!failure) {
      std::lock_guard lock(mutex_);
      mcp_.answered = true;
      return {};
    }
  } else if (std::chrono::steady_clock::now() - watched_at_ < kMcpListenLimit) {
    return {};
  } else {
    failure = "has not said that it listens on " + url + " in the " +
              std::to_string(kMcpListenLimit.count()) + " s since its start";
  }
  // A server that ended meanwhile is reported as ended, with its own last words.
  if (stop.stop_requested() || p_.launcher.exit_status(*mcp_.process)) return {};
  std::lock_guard lock(mutex_);
  mcp_.not_answering = std::move(failure);
  return "[mnemix] " + notice(mcp_);
}

// The state takes the first that holds: exited, not answering, running, not started. exit_code is
// set only for a normal exit and signal only for a signalled one.
Json SidecarMonitor::child_json(const Child& c) {
  Json out = Json::object();
  out["state"] = c.exit            ? "exited"
                 : c.not_answering ? "not answering"
                 : c.process       ? "running"
                                   : "not started";
  out["pid"] = c.process ? Json(c.process->pid()) : Json(nullptr);
  out["exit_code"] = c.exit && c.exit->signal == 0 ? Json(c.exit->exit_code) : Json(nullptr);
  out["signal"] = c.exit && c.exit->signal != 0 ? Json(c.exit->signal) : Json(nullptr);
  out["last_error"] = c.exit && !c.last_error.empty() ? Json(c.last_error) : Json(nullptr);
  out["log_file"] = c.log_file.empty() ? Json(nullptr) : Json(c.log_file);
  std::string summary;
  if (c.exit)
    summary = how_it_ended(*c.exit) + (c.last_error.empty() ? "" : ": " + c.last_error);
  else if (c.not_answering)
    summary = "not running as an MCP server: its process (pid " + std::to_string(c.process->pid()) + ") " +
              *c.not_answering;
  else if (c.process)
    summary = "running (pid " + std::to_string(c.process->pid()) + ")";
  else
    summary = "not started";
  out["summary"] = summary;
  if (c.not_answering) out["failure"] = *c.not_answering;
  return out;
}

// Callers pass only a child that has an exit or a not-answering failure, which covers the
// dereference of exit below.
std::string SidecarMonitor::notice(const Child& c) const {
  if (!c.exit && c.not_answering) {
    std::string text = "The MCP server at " + mcp_url_ + " is not running as one: it " +
                       without_final_stop(*c.not_answering) +
                       ". Agents cannot reach Mnemix through it until Mnemix is started again";
    if (!c.log_file.empty()) text += "; its log is " + c.log_file;
    return text + ".";
  }
  std::string text = "The " + std::string(c.title) + " " + how_it_ended(*c.exit);
  if (!c.last_error.empty()) text += ": " + without_final_stop(c.last_error);
  // The address comparison tells the engine from the MCP server.
  if (&c == &engine_)
    text += ". Memories cannot be read or stored until Mnemix is started again";
  else
    text += ". Agents cannot reach Mnemix at " + mcp_url_ + " until Mnemix is started again";
  if (!c.log_file.empty()) text += "; its log is " + c.log_file;
  return text + ".";
}

// Called only when the Docker check failed. With MNEMIX_MODE the advice is to drop it; otherwise
// setup has already reset the mode file, so the next start is embedded.
std::string SidecarMonitor::docker_notice() const {
  std::string text =
      "This start runs in the Docker mode, in which the memory engine runs in the container stack and the "
      "desktop starts none of its own; the Docker check failed, so the stack cannot run: " +
      without_final_stop(std::string(strip_whitespace(*launch_.check_failure))) +
      ". Start Docker, then Mnemix again";
  if (launch_.mode_source == "MNEMIX_MODE")
    text += ", or start Mnemix without MNEMIX_MODE=docker for the embedded mode";
  else
    text += "; the next start runs in the embedded mode unless Settings chooses Docker again";
  return text + ".";
}

// loomwright is null when no engine URL was recorded, as with the empty start of the Docker mode.
Json SidecarMonitor::state() const {
  std::lock_guard lock(mutex_);
  auto text_or_null = [](const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); };
  Json out = Json::object();
  out["mode"] = launch_.mode;
  out["mode_source"] = launch_.mode_source;
  out["startup_check"] = launch_.check_failure
                             ? Json{{"name", launch_.check}, {"failure", *launch_.check_failure}}
                             : Json(nullptr);
  out["start_failure"] = start_failure_ ? Json(*start_failure_) : Json(nullptr);
  out["engine"] = child_json(engine_);
  out["engine"]["url"] = text_or_null(engine_url_);
  out["mcp_server"] = child_json(mcp_);
  out["mcp_server"]["url"] = text_or_null(mcp_url_);
  out["descriptor"] = text_or_null(descriptor_);
  out["loomwright"] = engine_url_.empty() ? Json(nullptr)
                                          : Json{{"base_url", loomwright_url_},
                                                 {"endpoint_file", text_or_null(loomwright_endpoint_file_)}};
  // Order: the Docker failure, the start failure, then the engine and MCP server problems.
  Json notices = Json::array();
  if (launch_.mode == "docker" && launch_.check_failure) notices.push_back(docker_notice());
  if (start_failure_) notices.push_back("Mnemix could not start its memory engine: " + *start_failure_);
  for (const Child* c : {&engine_, &mcp_})
    if (c->exit || c->not_answering) notices.push_back(notice(*c));
  out["notices"] = std::move(notices);
  return out;
}

}  // namespace mnemix::desktop
