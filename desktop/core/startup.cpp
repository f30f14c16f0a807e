/*
 * Decides how a start runs and carries it out. DesktopApp's constructor makes two fresh launch
 * tokens, finds the compose file, picks the runtime mode from MNEMIX_MODE or the runtime-mode
 * file, runs the matching check (a TCP connect to Loomwright, or the docker CLI) and registers the
 * commands. setup resets the mode file and, in the embedded mode, spawns the sidecars, hands them
 * to the monitor and keeps them in sidecars_ for on_exit_requested. The monitor's report prints
 * its line and, once events are attached, sends the sidecar state to the window.
 */
#include "desktop/core/startup.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "desktop/core/integrations.hpp"
#include "desktop/core/settings.hpp"
#include "desktop/core/sidecars.hpp"
#include "desktop/core/suite_paths.hpp"

namespace mnemix::desktop {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Two independent tokens; a missing random source throws FatalStartupError and ends the start.
MnemixSecurityTokens make_tokens(RandomSource& random) {
  std::string engine = generate_launch_token(random);
  std::string mcp = generate_launch_token(random);
  return MnemixSecurityTokens{std::move(engine), std::move(mcp)};
}

// "0" to "65535" with an optional "+"; port 0 resolves but never connects.
std::optional<std::string> probe_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return std::to_string(value);
}

}  // namespace

std::string generate_launch_token(RandomSource& random) {
  std::optional<std::string> bytes = random.bytes(32);
  // Fewer than 32 bytes is as fatal as none.
  if (!bytes || bytes->size() != 32) throw FatalStartupError("operating system CSPRNG must be available");
  return to_hex(*bytes);
}

std::string find_compose_file(const std::optional<std::string>& env_value,
                              const std::optional<fs::path>& exe) {
  // A valid UTF-8 value is used as given, whether or not the file exists.
  if (env_value && is_valid_utf8(*env_value)) return *env_value;
  // Searches from the executable's folder up to the root for any entry of that name (stat
  // succeeding, of any type), else the bare relative name.
  fs::path dir = exe && exe->has_parent_path() ? exe->parent_path() : fs::path(".");
  while (true) {
    fs::path candidate = dir / "docker-compose.yml";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return plain_path_text(candidate);
    fs::path parent = dir.parent_path();
    // The root's parent is itself, which ends the climb.
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  return "docker-compose.yml";
}

RuntimeModeChoice choose_runtime_mode(const std::optional<std::string>& env_mode,
                                      const std::optional<std::string>& file_content) {
  // The variable wins only when it is exactly one of the two words in any case (no trimming, so
  // "docker " falls through); the file can only choose "docker", and anything else is the embedded
  // default.
  if (env_mode) {
    std::string lowered = lower_unicode(*env_mode);
    if (lowered == "docker" || lowered == "embedded") return {lowered, "MNEMIX_MODE"};
  }
  if (file_content && lower_unicode(strip_whitespace(*file_content)) == "docker")
    return {"docker", "runtime-mode file"};
  return {"embedded", "default"};
}

std::string decide_runtime_mode(const std::optional<std::string>& env_mode,
                                const std::optional<std::string>& file_content) {
  return choose_runtime_mode(env_mode, file_content).mode;
}

std::optional<std::string> loomwright_address(const std::optional<std::string>& base_url) {
  if (!base_url || base_url->empty() || !is_valid_utf8(*base_url)) return std::nullopt;
  std::string_view rest = *base_url;
  if (starts_with(rest, "http://")) rest.remove_prefix(7);
  if (starts_with(rest, "https://")) rest.remove_prefix(8);
  return std::string(rest.substr(0, rest.find('/')));
}

bool tcp_probe(const std::string& address, std::chrono::milliseconds timeout) {
  // The last colon splits off the port, so "[::1]:8080" gives host "[::1]", whose brackets are
  // removed below.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  std::optional<std::string> port = probe_port(std::string_view(address).substr(colon + 1));
  if (!port) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port->c_str(), &hints, &found) != 0 || !found) return false;
  // Only the first address counts.
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  bool ok = false;
  if (fd >= 0) {
    // A non-blocking connect either succeeds at once or is waited on with poll; SO_ERROR then
    // tells whether the pending connect succeeded. A poll timeout, error or interruption counts as
    // unreachable.
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

std::optional<std::string> loomwright_check(const std::optional<std::string>& base_url) {
  std::optional<std::string> address = loomwright_address(base_url);
  // Reachable within 800 ms means no failure; an unset, empty or invalid URL always fails.
  if (address && tcp_probe(*address, std::chrono::milliseconds(800))) return std::nullopt;
  return "Loomwright was not reachable at " + address.value_or("(LOOMWRIGHT_BASE_URL is not set)") +
         ".\nMnemix uses Loomwright for local-model embeddings and reasoning.\n"
         "Install and start Loomwright, then set LOOMWRIGHT_BASE_URL and restart Mnemix.\n"
         "The app will still open \u2014 deterministic memory features work without it.";
}

std::optional<std::string> docker_check(ProcessLauncher& launcher) {
  // --version tells a missing or broken CLI apart from a stopped daemon, which only docker info
  // reveals.
  CapturedRun version = launcher.run_captured("docker", {"--version"});
  if (!version.started)
    return std::string("Docker is not installed or not in PATH.\nPlease install Docker Desktop from ") +
           kDockerDownloadPage + " and restart Mnemix.";
  if (version.exit_code != 0)
    return "Docker binary found but --version returned an error. Please check your Docker installation.";
  CapturedRun info = launcher.run_captured("docker", {"info"});
  if (!info.started) return "Failed to query Docker daemon: " + info.error;
  if (info.exit_code != 0)
    return "Docker is installed but the daemon is not running.\n"
           "Please start Docker Desktop and try again.\n\nDetails: " +
           to_valid_utf8(info.err);
  return std::nullopt;
}

std::optional<fs::path> runtime_mode_file(const KnownFolders& folders) {
  std::optional<fs::path> dir = folders.settings_dir();
  if (!dir) return std::nullopt;
  return *dir / "runtime-mode";
}

RuntimeModeChoice read_runtime_mode(const Environment& env, const KnownFolders& folders) {
  std::optional<std::string> content;
  if (std::optional<fs::path> file = runtime_mode_file(folders)) {
    content = read_whole_file(*file);
    // Content that is not UTF-8 counts as no file.
    if (content && !is_valid_utf8(*content)) content.reset();
  }
  return choose_runtime_mode(env.get("MNEMIX_MODE"), content);
}

DesktopApp::DesktopApp(Platform& platform)
    : p_(platform),
      tokens_(make_tokens(platform.random)),
      monitor_(platform, [this](const std::string& line) {
        p_.errors.line(line);
        // events_ may still be unset when a report arrives; the line is printed in any case.
        if (events_) events_->emit("sidecar-state", monitor_.state());
      }) {
  app_state_.compose_file = find_compose_file(p_.env.get("MNEMIX_COMPOSE_FILE"), p_.self.executable_path());

  RuntimeModeChoice choice = read_runtime_mode(p_.env, p_.folders);
  launch_.mode = std::move(choice.mode);
  launch_.mode_source = std::move(choice.source);

  // A failed check is only printed and recorded; the app still opens.
  if (embedded()) {
    launch_.check = "Loomwright";
    launch_.check_failure = loomwright_check(p_.env.get("LOOMWRIGHT_BASE_URL"));
    if (launch_.check_failure) p_.errors.line("[mnemix] Loomwright check: " + *launch_.check_failure);
  } else {
    launch_.check = "Docker";
    launch_.check_failure = docker_check(p_.launcher);
    if (launch_.check_failure) p_.errors.line("[mnemix] Docker check failed: " + *launch_.check_failure);
  }

  router_ = std::make_unique<CommandRouter>(p_.loop);
  register_commands(*this, *router_);
}

DesktopApp::~DesktopApp() = default;

void DesktopApp::setup(const std::vector<std::string>& args, const WindowHooks& hooks) {
  bool minimized = false;
  for (const auto& a : args) minimized = minimized || a == "--minimized";
  if (hooks.on_setup) hooks.on_setup(minimized);

  // A "docker" choice governs exactly one start.
  if (std::optional<fs::path> mode_file = runtime_mode_file(p_.folders)) {
    // The file is rewritten only when its folder exists or was created (no error code); the
    // write's outcome is ignored.
    if (!p_.files.create_dirs(mode_file->parent_path()))
      (void)p_.files.write_in_place(*mode_file, "embedded");
  }

  // The Docker mode watches an empty start, so sidecar_state still reports the mode and the check
  // without any thread.
  if (!embedded()) return monitor_.watch(launch_, SidecarStart{});
  SidecarStart start = spawn_sidecars(p_, tokens_);
  // Moving the unique_ptrs into sidecars_ keeps the processes where they are, so the monitor's
  // pointers stay valid.
  monitor_.watch(launch_, start);
  {
    std::lock_guard lock(sidecars_.mutex);
    sidecars_.children = std::move(start.children);
  }
  if (start.failure) {
    p_.errors.line("[mnemix] failed to spawn embedded sidecars: " + *start.failure);
    p_.dialog.show(kProductName, "Mnemix could not start its memory engine:\n\n" + *start.failure);
  } else if (!start.descriptor.empty()) {
    // The engine prints its own address and token file when run alone; here both are the desktop's to tell.
    p_.errors.line("[mnemix] engine on " + start.engine_url + ", MCP server on " + start.mcp_url +
                   "; their tokens, new at every start, are token and mcpToken in " + start.descriptor);
  }
}

// The descriptor goes first, then the monitor stops before the children do, so deliberate ends are
// not reported as failures.
void DesktopApp::on_exit_requested() {
  SuiteFiles(p_).remove_endpoint_descriptor();
  // Children ending from here on are the exit's own doing.
  monitor_.stop();
  stop_sidecars(p_, tokens_, sidecars_);
}

void register_commands(DesktopApp& app, CommandRouter& router) {
  // The window, container, integration, provider, assistant and update commands join here as they are built.
  register_integration_commands(router, app.platform());
  register_settings_commands(router, app.platform());
  // Answers on the main thread with the monitor's current state.
  router.add("sidecar_state", Execution::kMainThread, {},
             [&app](const CommandCall&) { return CommandResult::success(app.sidecar_monitor().state()); });
}

}  // namespace mnemix::desktop
