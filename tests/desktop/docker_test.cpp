// Container status against the Docker Engine stand-in on a temporary socket, the log frame reader, the
// statistics arithmetic and the command table's entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/core/docker.hpp"
#include "desktop/platform/fake/fake_peers.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/platform/linux/docker_socket.hpp"
#include "support/temp_dir.hpp"
#include "tools/docker-engine/standin.hpp"

namespace mnemix::desktop {
namespace {

using namespace std::chrono_literals;
using docker_standin::DockerEngineStandin;

// The two listing queries differ only in `all`: true for the status listing, which includes
// stopped containers, and false for the usage listing, which asks only about running ones.
const char* kListQueryAll =
    "all=true&size=false&filters=%7B%22label%22%3A%5B%22com.docker.compose.project%3Dmnemix%22%5D%7D";
const char* kListQueryRunning =
    "all=false&size=false&filters=%7B%22label%22%3A%5B%22com.docker.compose.project%3Dmnemix%22%5D%7D";

// Builds a stats answer holding current and previous CPU totals, current and previous system
// totals, the online CPU count and memory usage, all as JSON numbers spliced into text.
Json sample(uint64_t total, uint64_t pre_total, uint64_t system, uint64_t pre_system, uint64_t cpus,
            uint64_t memory) {
  return Json::parse(R"({"cpu_stats": {"cpu_usage": {"total_usage": )" + std::to_string(total) +
                     R"(}, "system_cpu_usage": )" + std::to_string(system) + R"(, "online_cpus": )" +
                     std::to_string(cpus) + R"(}, "precpu_stats": {"cpu_usage": {"total_usage": )" +
                     std::to_string(pre_total) + R"(}, "system_cpu_usage": )" + std::to_string(pre_system) +
                     R"(}, "memory_stats": {"usage": )" + std::to_string(memory) + "}}");
}

// The project's containers in the daemon's order, with one of another project in between.
Json stack() {
  Json mnemix = {{"com.docker.compose.project", "mnemix"}};
  Json containers = Json::array();
  // CPU delta 50 over system delta 1000 on 4 CPUs gives 50/1000 × 4 × 100 = 20.0 %, and 268435456
  // bytes / 1048576 = 256.0 MB.
  containers.push_back({{"id", "e1"},
                        {"names", {"/mnemix-engine-1"}},
                        {"labels", mnemix},
                        {"state", "running"},
                        {"status", "Up 2 hours"},
                        {"image", "mnemix/engine:0.1"},
                        {"logs",
                         {{{"stream", "stdout"}, {"text", "starting\n"}},
                          {{"stream", "stderr"}, {"text", "warn: caf\xC3\xA9\n"}},
                          {{"stream", "stdout"}, {"text", "ready\n"}}}},
                        {"stats", sample(1050, 1000, 21000, 20000, 4, 268435456)}});
  // Both leading slashes of the first name are stripped and the alias is ignored, giving the
  // listed name mnemix-redis-1; being exited, it is listed by status but never asked for stats.
  containers.push_back({{"id", "r1"},
                        {"names", {"//mnemix-redis-1", "/alias"}},
                        {"labels", mnemix},
                        {"state", "exited"},
                        {"status", "Exited (0) 3 minutes ago"},
                        {"image", "redis:7"},
                        {"stats", sample(1, 0, 2, 0, 1, 1)}});
  // Labelled with another project, so the label filter keeps it out of both listings.
  containers.push_back({{"id", "o1"},
                        {"names", {"/other-web-1"}},
                        {"labels", {{"com.docker.compose.project", "other"}}},
                        {"state", "running"},
                        {"stats", sample(1, 0, 2, 0, 1, 1)}});
  // No names, no status, no image; its previous CPU total is above the current one.
  containers.push_back({{"id", "n1"},
                        {"labels", mnemix},
                        {"state", "running"},
                        {"stats", sample(10, 90, 2000, 1000, 2, 1048576)}});
  // The last three make the stats call fail three ways: an HTTP 500, a truncated JSON body, and no
  // stats at all. Usage leaves each of them out.
  containers.push_back({{"id", "q1"},
                        {"names", {"/mnemix-qdrant-1"}},
                        {"labels", mnemix},
                        {"state", "running"},
                        {"stats_status", 500}});
  containers.push_back({{"id", "s1"},
                        {"names", {"/mnemix-nats-1"}},
                        {"labels", mnemix},
                        {"state", "running"},
                        {"stats_raw", "{\"cpu_stats\": "}});
  containers.push_back(
      {{"id", "p1"}, {"names", {"/mnemix-postgres-1"}}, {"labels", mnemix}, {"state", "running"}});
  return Json{{"containers", containers}};
}

class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override { standin.start(socket); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : standin.requests()) out.push_back(r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
  }

  testing::TempDir dir;
  fs::path socket = dir.file("docker.sock");
  DockerEngineStandin standin{stack()};
  UnixSocketDockerConnector connector{socket};
};

TEST_F(DockerTest, StatusListsTheWholeProjectInTheDaemonsOrder) {
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  DockerOutcome got = docker_get_status(connector);
  ASSERT_TRUE(got.ok) << got.error;
  // Containers keep the daemon's order; a missing name or image becomes an empty string, and a
  // missing status becomes "unknown" health.
  EXPECT_EQ(got.value, Json::parse(R"([
    {"name": "mnemix-engine-1", "state": "running", "health": "Up 2 hours", "image": "mnemix/engine:0.1"},
    {"name": "mnemix-redis-1", "state": "exited", "health": "Exited (0) 3 minutes ago", "image": "redis:7"},
    {"name": "", "state": "running", "health": "unknown", "image": ""},
    {"name": "mnemix-qdrant-1", "state": "running", "health": "unknown", "image": ""},
    {"name": "mnemix-nats-1", "state": "running", "health": "unknown", "image": ""},
    {"name": "mnemix-postgres-1", "state": "running", "health": "unknown", "image": ""}])"));
  EXPECT_EQ(targets(), std::vector<std::string>{std::string("/v1.45/containers/json?") + kListQueryAll});
}

TEST_F(DockerTest, UsageCoversRunningContainersThatGaveASample) {
  // Only the running containers from the listing are asked for stats, one request each, in listing
  // order. Any that fail, are malformed or have no sample are dropped.
  DockerOutcome got = docker_get_resource_usage(connector);
  ASSERT_TRUE(got.ok) << got.error;
  // The stopped one is not asked; the failing, malformed and empty answers are left out.
  EXPECT_EQ(got.value, Json::parse(R"([
    {"name": "mnemix-engine-1", "cpu_percent": 20.0, "memory_mb": 256.0},
    {"name": "", "cpu_percent": 0.0, "memory_mb": 1.0}])"));
  // The compact form shows cpu_percent written as 20.0, so the figure stays a floating-point
  // number even when it is whole.
  EXPECT_EQ(dump_json_compact(got.value[0]),
            R"({"name":"mnemix-engine-1","cpu_percent":20.0,"memory_mb":256.0})");
  const std::string stats = "/stats?stream=false&one-shot=true";
  EXPECT_EQ(targets(),
            (std::vector<std::string>{std::string("/v1.45/containers/json?") + kListQueryRunning,
                                      "/v1.45/containers/e1" + stats, "/v1.45/containers/n1" + stats,
                                      "/v1.45/containers/q1" + stats, "/v1.45/containers/s1" + stats,
                                      "/v1.45/containers/p1" + stats}));
}

TEST_F(DockerTest, LogsKeepArrivalOrderAcrossSplitFramesAndHonourTail) {
  Json description = stack();
  // With 3-byte pieces, the 8-byte frame headers and the texts arrive split across reads, and the
  // reader must join them.
  description["log_piece_bytes"] = 3;  // every frame header and text split across chunks
  standin.set_description(description);
  // Lines is unsigned 32-bit: its largest value returns the whole log, 2 the last two lines, and 0
  // nothing at all. Each value is passed to the daemon unchanged as `tail`.
  const struct {
    uint32_t lines;
    std::string text;
  } cases[] = {
      {4294967295u, "starting\nwarn: caf\xC3\xA9\nready\n"},
      {2, "warn: caf\xC3\xA9\nready\n"},
      {0, ""},
  };
  for (const auto& c : cases) {
    DockerOutcome got = docker_get_logs(connector, "engine", c.lines);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value, c.text) << c.lines;
  }
  const std::string path =
      "/v1.45/containers/mnemix-engine-1/logs?follow=false&stdout=true&stderr=true&since=0"
      "&timestamps=false&tail=";
  EXPECT_EQ(targets(), (std::vector<std::string>{path + "4294967295", path + "2", path + "0"}));
}

// Characters that would end or escape a path segment are percent-encoded ('/' as %2F, '?' as %3F,
// '=' as %3D, ' ' as %20, '#' as %23, '%' as %25), while dots stay as they are. The error message
// quotes the raw service name.
TEST_F(DockerTest, ServiceNamesStayOnePathSegmentAndUnknownOnesFail) {
  const struct {
    std::string service;
    std::string path;
  } cases[] = {
      {"nope", "/v1.45/containers/mnemix-nope-1/logs"},
      {"a/b?c=1", "/v1.45/containers/mnemix-a%2Fb%3Fc%3D1-1/logs"},
      {"../../version", "/v1.45/containers/mnemix-..%2F..%2Fversion-1/logs"},
      {"x y#z%", "/v1.45/containers/mnemix-x%20y%23z%25-1/logs"},
  };
  for (const auto& c : cases) {
    DockerOutcome got = docker_get_logs(connector, c.service, 10);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, "Log read error: No such container: mnemix-" + c.service + "-1");
    ASSERT_FALSE(standin.requests().empty());
    EXPECT_EQ(standin.requests().back().path, c.path);
  }
}

TEST_F(DockerTest, DaemonErrorInsideTheLogStreamDiscardsTheText) {
  Json description = stack();
  description["log_piece_bytes"] = 5;
  // An error frame is appended after the ordinary lines; the whole read then fails with the
  // daemon's text, minus its trailing newline, and the lines read before it are dropped.
  description["containers"][0]["logs"].push_back(
      {{"stream", "systemerr"}, {"text", "error from daemon in stream: log file rotated away\n"}});
  standin.set_description(description);
  DockerOutcome got = docker_get_logs(connector, "engine", 100);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, "Log read error: error from daemon in stream: log file rotated away");
}

TEST_F(DockerTest, AnswerThatIsNotJsonFailsTheListing) {
  Json description = stack();
  description["list_raw"] = "<html>busy</html>";
  standin.set_description(description);
  // Status and usage share the listing step, so both fail with the same message.
  for (auto* command : {&docker_get_status, &docker_get_resource_usage}) {
    DockerOutcome got = command(connector);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, "Failed to list containers: the daemon's answer is not JSON");
  }
}

TEST_F(DockerTest, NoSocketMeansNoRequest) {
  // A regular file at the path is reported as not a socket, just as a missing path is reported as
  // absent.
  std::ofstream(dir.file("plain")) << "not a socket";
  const struct {
    fs::path path;
    std::string why;
  } cases[] = {
      {dir.file("absent.sock"), dir.file("absent.sock").string() + ": No such file or directory"},
      {dir.file("plain"), dir.file("plain").string() + " is not a socket"},
  };
  for (const auto& c : cases) {
    UnixSocketDockerConnector missing(c.path);
    const std::string message = "Failed to connect to Docker: " + c.why;
    EXPECT_EQ(docker_get_status(missing).error, message);
    EXPECT_EQ(docker_get_resource_usage(missing).error, message);
    EXPECT_EQ(docker_get_logs(missing, "engine", 5).error, message);
  }
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(DockerTest, ATtyContainersRawLogIsReadAsIs) {
  // A container started with a TTY logs one raw stream: no frame headers, standard error merged in.
  Json description = stack();
  // With 2-byte pieces, the two bytes of é land in separate chunks and must be joined, while the
  // stray 0xFF byte becomes U+FFFD (EF BF BD). The \r\n endings are kept as they are.
  description["log_piece_bytes"] = 2;  // a multi-byte character split across chunks
  description["containers"][0]["tty"] = true;
  description["containers"][0]["logs"] =
      Json::array({{{"text", "starting up\r\n"}}, {{"text", "caf\xC3\xA9 \xFF ready\r\n"}}});
  standin.set_description(description);
  DockerOutcome got = docker_get_logs(connector, "engine", 100);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value, "starting up\r\ncaf\xC3\xA9 \xEF\xBF\xBD ready\r\n");
  // The one without a TTY on the same daemon keeps its multiplexed frames.
  description["containers"][0]["tty"] = false;
  // The same log served in multiplexed frames must come back byte for byte identical.
  standin.set_description(description);
  got = docker_get_logs(connector, "engine", 100);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value, "starting up\r\ncaf\xC3\xA9 \xEF\xBF\xBD ready\r\n");
}

// A raw-stream content type is matched case-insensitively and without its parameters; it returns
// the body as it is, even when the body looks framed. A multiplexed or missing content type parses
// frames.
TEST(DockerLogs, TheAnswersContentTypeChoosesTheForm) {
  fake::FakeDockerConnector docker;
  const std::string target = container_logs_target("engine", 7);
  const std::string framed = docker_standin::log_frame(1, "one\n") + docker_standin::log_frame(2, "two\n");
  const struct {
    std::string content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {"application/vnd.docker.raw-stream", "plain text\n", "plain text\n"},
      {"Application/Vnd.Docker.Raw-Stream; charset=utf-8", "plain text\n", "plain text\n"},
      {"application/vnd.docker.raw-stream", framed, framed},
      {"application/vnd.docker.multiplexed-stream", framed, "one\ntwo\n"},
      {"", framed, "one\ntwo\n"},
  };
  for (const auto& c : cases) {
    // The fake's answer holds the status, the body chunks, an optional transport error and the
    // content type.
    docker.answers[target] = {200, {c.body}, std::nullopt, c.content_type};
    DockerOutcome got = docker_get_logs(docker, "engine", 7);
    ASSERT_TRUE(got.ok) << c.content_type << ": " << got.error;
    EXPECT_EQ(got.value, c.text) << c.content_type;
  }
}

TEST(DockerEndpoint, TheSocketIsFoundAsDockersOwnClientFindsIt) {
  testing::TempDir t;
  const fs::path runtime = t.file("run-user");
  const fs::path rootless = runtime / "docker.sock";
  const struct {
    const char* label;
    std::map<std::string, std::string, std::less<>> vars;
    bool rootless_exists;
    std::variant<fs::path, std::string> want;
  } cases[] = {
      {"nothing set", {}, false, fs::path("/var/run/docker.sock")},
      {"empty DOCKER_HOST", {{"DOCKER_HOST", ""}}, false, fs::path("/var/run/docker.sock")},
      {"rootless socket", {{"XDG_RUNTIME_DIR", runtime.string()}}, true, rootless},
      {"runtime folder without a socket",
       {{"XDG_RUNTIME_DIR", runtime.string()}},
       false,
       fs::path("/var/run/docker.sock")},
      {"relative runtime folder", {{"XDG_RUNTIME_DIR", "run-user"}}, true, fs::path("/var/run/docker.sock")},
      {"DOCKER_HOST first",
       {{"DOCKER_HOST", "unix:///srv/docker/api.sock"}, {"XDG_RUNTIME_DIR", runtime.string()}},
       true,
       fs::path("/srv/docker/api.sock")},
      {"DOCKER_HOST over TCP",
       {{"DOCKER_HOST", "tcp://192.0.2.1:2376"}},
       false,
       std::string("DOCKER_HOST names a tcp:// endpoint; only a local unix:// socket can be read")},
      {"DOCKER_HOST over SSH",
       {{"DOCKER_HOST", "ssh://me@host"}},
       false,
       std::string("DOCKER_HOST names a ssh:// endpoint; only a local unix:// socket can be read")},
      {"DOCKER_HOST without a scheme",
       {{"DOCKER_HOST", "/var/run/docker.sock"}},
       false,
       std::string("DOCKER_HOST must be unix:// followed by the socket's absolute path")},
      {"DOCKER_HOST with a relative path",
       {{"DOCKER_HOST", "unix://docker.sock"}},
       false,
       std::string("DOCKER_HOST must be unix:// followed by the socket's absolute path")},
  };
  for (const auto& c : cases) {
    fake::FakeEnvironment env;
    env.vars = c.vars;
    // Only the rootless path counts as a socket, and only in cases that say it exists, so no
    // lookup depends on the real filesystem.
    auto is_socket = [&](const fs::path& p) { return c.rootless_exists && p == rootless; };
    EXPECT_EQ(docker_socket_path(env, is_socket), c.want) << c.label;
  }
}

TEST_F(DockerTest, TheConnectorFollowsDockerHost) {
  fake::FakeEnvironment env;
  env.vars["DOCKER_HOST"] = "unix://" + socket.string();
  env.vars["XDG_RUNTIME_DIR"] = dir.file("nowhere").string();
  // The connector is built from the environment, and the later changes to `env` below take effect
  // on the next call, so each call resolves the socket anew.
  UnixSocketDockerConnector from_env(env);
  DockerOutcome got = docker_get_status(from_env);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value.size(), 6u);

  // A rootless daemon's socket in the runtime folder, when DOCKER_HOST says nothing.
  env.vars.erase("DOCKER_HOST");
  env.vars["XDG_RUNTIME_DIR"] = dir.path().string();
  EXPECT_TRUE(docker_get_status(from_env).ok);

  env.vars["DOCKER_HOST"] = "tcp://127.0.0.1:2375";
  EXPECT_EQ(docker_get_status(from_env).error,
            "Failed to connect to Docker: DOCKER_HOST names a tcp:// endpoint; "
            "only a local unix:// socket can be read");
  EXPECT_EQ(standin.requests().size(), 2u);
}

TEST(LogFrameReader, ReadsFramesAcrossEverySplit) {
  const std::string body = docker_standin::log_frame(1, "out \xFF line\n") +
                           docker_standin::log_frame(2, "") + docker_standin::log_frame(2, "err\n") +
                           docker_standin::log_frame(4, "exec out\n") +
                           docker_standin::log_frame(5, "exec err\n") + docker_standin::log_frame(1, "end");
  const std::string want = "out \xEF\xBF\xBD line\nerr\nexec out\nexec err\nend";
  // Every piece size from 1 byte to the whole body is tried, so every header and text boundary
  // gets split somewhere. Streams 1, 2, 4 and 5 are all taken as text, and an empty frame adds
  // nothing.
  for (size_t piece = 1; piece <= body.size(); ++piece) {
    LogFrameReader reader;
    for (size_t at = 0; at < body.size(); at += piece) reader.feed(std::string_view(body).substr(at, piece));
    // `finish` returns an empty optional when the stream ended cleanly, and an error text
    // otherwise.
    EXPECT_FALSE(reader.finish()) << piece;
    EXPECT_EQ(reader.text(), want) << piece;
  }
}

TEST(LogFrameReader, MalformedStreamsEndTheRead) {
  std::string header_past_body = docker_standin::log_frame(1, "abc");
  // The 8-byte header ends in a big-endian length; raising its last byte to 100 promises 100 bytes
  // where only 3 follow.
  header_past_body[7] = 100;
  std::string bad_header = docker_standin::log_frame(1, "abc");
  // A non-zero byte among the three padding bytes after the stream type makes the header
  // malformed.
  bad_header[2] = 1;
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {header_past_body, "the log stream ended inside a frame"},
      {docker_standin::log_frame(1, "ok") + "\x01\x00\x00", "the log stream ended inside a frame"},
      {bad_header, "malformed log frame header"},
      {std::string("\x07\x00\x00\x00\x00\x00\x00\x01x", 9), "malformed log frame header"},
      // The daemon's own error stream ends the read with its text, whatever follows.
      {docker_standin::log_frame(1, "ok\n") + docker_standin::log_frame(3, " log file is gone\n") +
           docker_standin::log_frame(1, "more"),
       "log file is gone"},
      {docker_standin::log_frame(3, " \n"), "the daemon reported an error in the log stream"},
  };
  for (const auto& c : cases) {
    LogFrameReader reader;
    reader.feed(c.body);
    EXPECT_EQ(reader.finish(), c.error);
  }
}

TEST(DockerLogs, StreamErrorsDiscardTheTextGathered) {
  fake::FakeDockerConnector docker;
  const std::string target = container_logs_target("engine", 7);
  std::string truncated = docker_standin::log_frame(1, "first\n") + docker_standin::log_frame(2, "second");
  // Cutting 2 bytes leaves the second frame shorter than its header promises.
  truncated.resize(truncated.size() - 2);
  docker.answers[target] = {200, {truncated}, std::nullopt};
  EXPECT_EQ(docker_get_logs(docker, "engine", 7).error,
            "Log read error: the log stream ended inside a frame");
  // A transport error with no body, and a 500 whose JSON carries a message: each surfaces behind
  // the same "Log read error:" prefix.
  docker.answers[target] = {200, {}, std::string("Operation timed out after 120000 milliseconds")};
  EXPECT_EQ(docker_get_logs(docker, "engine", 7).error,
            "Log read error: Operation timed out after 120000 milliseconds");
  docker.answers[target] = {500, {"{\"message\": \"container is restarting\"}"}, std::nullopt};
  EXPECT_EQ(docker_get_logs(docker, "engine", 7).error, "Log read error: container is restarting");
}

TEST(DockerStatistics, ArithmeticOfOneSample) {
  const struct {
    const char* label;
    Json sample;
    std::optional<double> cpu;  // nullopt: the sample is malformed
    double memory;
  } cases[] = {
      {"four cpus, 50 over 1000", sample(1050, 1000, 21000, 20000, 4, 268435456), 20.0, 256.0},
      {"previous total above current", sample(10, 90, 2000, 1000, 2, 0), 0.0, 0.0},
      {"system delta zero", sample(1050, 1000, 5000, 5000, 4, 512), 0.0, 512.0 / 1048576.0},
      {"previous system above current", sample(1050, 1000, 4000, 5000, 4, 0), 0.0, 0.0},
      {"no system usage", Json::parse(R"({"cpu_stats": {"cpu_usage": {"total_usage": 9}}})"), 0.0, 0.0},
      {"no previous sample, no cpu count",
       Json::parse(
           R"({"cpu_stats": {"cpu_usage": {"total_usage": 1}, "system_cpu_usage": 8}, "precpu_stats": {},
                       "memory_stats": {}})"),
       12.5, 0.0},
      {"null usage", Json::parse(R"({"memory_stats": {"usage": null}})"), 0.0, 0.0},
      {"usage as text", Json::parse(R"({"memory_stats": {"usage": "12"}})"), std::nullopt, 0},
      {"negative usage", Json::parse(R"({"memory_stats": {"usage": -1}})"), std::nullopt, 0},
      {"cpu_stats not an object", Json::parse(R"({"cpu_stats": 3})"), std::nullopt, 0},
      {"not an object", Json::parse("[1]"), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::optional<UsageFigures> got = usage_from_sample(c.sample);
    ASSERT_EQ(got.has_value(), c.cpu.has_value()) << c.label;
    if (!got) continue;
    EXPECT_EQ(got->cpu_percent, *c.cpu) << c.label;
    EXPECT_EQ(got->memory_mb, c.memory) << c.label;
  }
}

class DockerCommandsTest : public ::testing::Test {
 protected:
  // The router runs handlers through the manual loop; `call` keeps running pending tasks until the
  // result arrives or no task turns up within 10 s, then falls back to a "no answer" failure.
  DockerCommandsTest() { register_docker_commands(router, docker); }
  CommandResult call(const std::string& name, Json args) {
    std::optional<CommandResult> got;
    router.invoke(name, std::move(args), "main", [&](CommandResult r) { got = std::move(r); });
    while (!got && loop.wait_for_task(10s)) loop.run_pending();
    return got.value_or(CommandResult::failure("no answer"));
  }

  fake::ManualLoop loop;
  CommandRouter router{loop, 2};
  fake::FakeDockerConnector docker;
  AppState state;
};

// Any name, including a path-like or empty one, gets the same refusal; only a missing argument
// fails earlier, with the argument error. Docker is never asked and no compose file is recorded.
TEST_F(DockerCommandsTest, StackControlIsRefusedWithoutTouchingDocker) {
  const struct {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"start_stack", Json::object(), kStackUnavailable},
      {"stop_stack", Json::object(), kStackUnavailable},
      {"restart_service", Json{{"name", "engine"}}, kStackUnavailable},
      {"restart_service", Json{{"name", "../../etc"}}, kStackUnavailable},
      {"restart_service", Json{{"name", ""}}, kStackUnavailable},
      {"restart_service", Json::object(), "command restart_service: missing required argument name"},
  };
  for (const auto& c : cases) {
    CommandResult got = call(c.command, c.args);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, c.error) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(docker.asked.empty());
  std::lock_guard lock(state.mutex);
  EXPECT_TRUE(state.compose_file.empty());
}

TEST_F(DockerCommandsTest, LogArgumentsAreCheckedBeforeDockerIsAsked) {
  // Lines must be a whole number from 0 to the largest 32-bit unsigned value; each bad argument is
  // refused before any request is made.
  const std::string range = "command get_logs: argument lines must be an integer from 0 to 4294967295";
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {Json::parse(R"({"service": "engine", "lines": -1})"), range},
      {Json::parse(R"({"service": "engine", "lines": 4294967296})"), range},
      {Json::parse(R"({"service": "engine", "lines": 1.5})"),
       "command get_logs: argument lines must be an integer"},
      {Json::parse(R"({"lines": 3})"), "command get_logs: missing required argument service"},
      {Json::parse(R"({"service": "engine"})"), "command get_logs: missing required argument lines"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("get_logs", c.args).error, c.error) << c.args.dump();
  EXPECT_TRUE(docker.asked.empty());

  // The upper bound itself is accepted and passed through as the tail.
  docker.answers[container_logs_target("engine", 4294967295u)] = {
      200, {docker_standin::log_frame(1, "hello")}, std::nullopt};
  CommandResult got = call("get_logs", Json::parse(R"({"service": "engine", "lines": 4294967295})"));
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value, "hello");
  // A connector that cannot connect makes a command fail with its reason behind "Failed to connect
  // to Docker:".
  docker.connect_error = "/var/run/docker.sock: No such file or directory";
  EXPECT_EQ(call("get_status", Json::object()).error,
            "Failed to connect to Docker: /var/run/docker.sock: No such file or directory");
}

}  // namespace
}  // namespace mnemix::desktop
