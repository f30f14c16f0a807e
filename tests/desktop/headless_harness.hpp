#pragma once
// What the end-to-end tests of the desktop programs share: a program run as a child with pipes on its
// standard input and output, and a fixture with free ports, a home folder of its own (XDG folders below it)
// and the Loomwright stand-in.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix::headless_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::children_of;
using testing::eventually;
using testing::group_gone;

// The children that are sidecars (the windowed program has WebKit's own processes too).
inline std::vector<pid_t> sidecars_of(pid_t parent) {
  return testing::children_running(parent, {"mnemix-engine", "node"});
}

// The harness as a child with pipes on its standard input and output.
class Harness {
 public:
  // Standard error goes to `error_file` when one is named, else to the test's own.
  Harness(const fs::path& program, const fs::path& home, std::map<std::string, std::string> vars,
          std::vector<std::string> args = {}, const fs::path& error_file = {}) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::PipedChild child =
        testing::spawn_piped(argv, testing::clean_environment(home, std::move(vars)), error_file);
    EXPECT_GT(child.pid, 0) << "could not start " << program;
    pid_ = child.pid;
    stdin_ = child.stdin_fd;
    reader_ = std::thread([this, fd = child.stdout_fd] {
      std::string buffer;
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
          std::lock_guard lock(mutex_);
          lines_.push_back(buffer.substr(0, nl));
          buffer.erase(0, nl + 1);
        }
      }
      ::close(fd);
    });
  }
  ~Harness() {
    if (pid_ > 0) {
      // A test that stopped early still ends the harness through its shutdown, so no child outlives the test.
      std::vector<pid_t> kids = children_of(pid_);
      ::kill(pid_, SIGTERM);
      if (wait_exit(15s) == -1 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        for (pid_t k : kids) ::kill(-k, SIGKILL);
      }
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    std::string text = line + "\n";
    EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits for the harness to end; its exit status, or -1.
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    int status = 0;
    bool done = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override { loomwright_.start(0); }
  fs::path suite() const { return home_.path() / "config" / "kitefold"; }
  fs::path descriptor_file() const { return suite() / "mnemix-endpoint.json"; }
  // A runtime folder of the test's own, so that the window program's one-instance lock lies there and not
  // in the fallback folder that any other mnemix on the machine may hold.
  fs::path private_runtime() {
    const fs::path runtime = home_.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    return runtime;
  }
  std::map<std::string, std::string> vars() {
    return {{"MNEMIX_ENGINE_PORT", std::to_string(engine_port_)},
            {"MCP_PORT", std::to_string(mcp_port_)},
            {"LOOMWRIGHT_BASE_URL", loomwright_.base_url()}};
  }

  // A copy of `program` whose sidecars folder holds the recording engine and the build's MCP server.
  fs::path recording_copy(const fs::path& program) {
    const fs::path build_sidecars = fs::path(MNEMIX_HEADLESS_BINARY).parent_path() / "sidecars";
    const fs::path res = home_.path() / "app";
    fs::create_directories(res / "sidecars" / "runtime");
    fs::create_directories(res / "sidecars" / "mcp-server");
    fs::copy_file(program, res / program.filename());
    fs::copy_file(MNEMIX_RECORDING_ENGINE, res / "sidecars" / "mnemix-engine");
    fs::create_symlink(fs::read_symlink(build_sidecars / "runtime" / "node"),
                       res / "sidecars" / "runtime" / "node");
    fs::copy_file(build_sidecars / "mcp-server" / "index.mjs", res / "sidecars" / "mcp-server" / "index.mjs");
    fs::create_symlink(fs::read_symlink(build_sidecars / "mcp-server" / "node_modules"),
                       res / "sidecars" / "mcp-server" / "node_modules");
    return res / program.filename();
  }

  testing::TempDir home_;
  loomwright::LoomwrightStandin loomwright_;
  int engine_port_ = testing::free_port();
  int mcp_port_ = testing::free_port();
};

inline Json ended_state(const std::vector<std::string>& lines, const std::string& child) {
  for (const auto& line : lines) {
    Json j = parse_json(line);
    if (j.value("event", "") == "sidecar-state" && j["payload"][child]["state"] == "exited")
      return j["payload"];
  }
  return nullptr;
}

// One tools/call of the MCP server in a session of its own; the answer's status and body.
inline std::string call_mcp_tool(int port, const std::string& token, const std::string& tool,
                                 const Json& arguments) {
  httplib::Client mcp("127.0.0.1", port);
  httplib::Headers headers{{"Accept", "application/json, text/event-stream"},
                           {"Authorization", "Bearer " + token}};
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
      R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";
  auto opened = mcp.Post("/mcp", headers, initialize, "application/json");
  if (!opened || opened->status != 200) return "no session";
  headers.emplace("Mcp-Session-Id", opened->get_header_value("Mcp-Session-Id"));
  Json call = {{"jsonrpc", "2.0"},
               {"id", 2},
               {"method", "tools/call"},
               {"params", {{"name", tool}, {"arguments", arguments}}}};
  auto res = mcp.Post("/mcp", headers, dump_json_compact(call), "application/json");
  if (!res) return "no answer";
  return std::to_string(res->status) + " " + res->body;
}

}  // namespace mnemix::headless_e2e
