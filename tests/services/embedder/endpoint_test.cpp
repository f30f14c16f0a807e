/*
 * Tests how the client finds Loomwright through a published endpoint descriptor, and which
 * descriptors it accepts. published_endpoint_is_live gets crafted JSON to pin the rules for
 * baseUrl, token and pid. process_is_alive is tried on this process, on an unreaped child and on a
 * reaped child. EndpointFileTest puts a wrong URL and token in the settings next to the endpoint
 * file, so a request can succeed only through the descriptor. The file is read before each request
 * rather than at construction, and any unusable file yields the not-running message without
 * sending a request. The last test checks a client's state after construction and which HTTP
 * client close() shuts.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/fs.hpp"
#include "embedder_fixture.hpp"
#include "services/embedder/endpoint.hpp"
#include "services/embedder/process_liveness.hpp"

namespace mnemix::testing {
namespace {

using embedder::published_endpoint_is_live;

// By default the pid is this test process, which is alive, so only the argument under test can
// make the descriptor fail.
Json descriptor(const std::string& base_url, const Json& token = "tok", const Json& pid = ::getpid()) {
  return Json{{"baseUrl", base_url}, {"token", token}, {"pid", pid}};
}

// A child process that exits at once; the caller reaps it (or not).
pid_t exited_child() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // WNOWAIT makes waitid block until the child has exited but leaves it unreaped. The pid
  // therefore still names a zombie and cannot be handed to another process before the caller's
  // waitpid.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // exited, not yet reaped
  return pid;
}

// Accepted URLs use http or https in any letter case, with a loopback IPv4 host in 127/8 or [::1].
// The decimal port must be 1 to 65535, leading zeros allowed, with an optional trailing slash and
// spaces around it. Refused are host names, other addresses, and missing, zero, signed, non-digit
// or out-of-range ports (0065536 is still 65536). So are user info, paths, queries, fragments,
// zero-padded octets, broken brackets and a missing scheme.
TEST(EndpointDescriptor, BaseUrlRules) {
  struct Case {
    const char* url;
    bool valid;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.2:8080", true},
      {"http://[::1]:8080/", true},
      {"HTTP://127.0.0.1:8080", true},
      {"https://127.255.255.254:1", true},
      {"http://127.0.0.1:65535/", true},
      {"http://127.0.0.1:000080", true},
      {" http://127.0.0.1:8080 ", true},
      {"http://localhost:8080", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:0065536", false},
      {"http://127.0.0.1:80a", false},
      {"http://127.0.0.1:+80", false},
      {"ftp://127.0.0.1:8080", false},
      {"http://user@127.0.0.1:8080", false},
      {"http://@127.0.0.1:8080", false},
      {"http://user:pw@127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/api", false},
      {"http://127.0.0.1:8080?x=1", false},
      {"http://127.0.0.1:8080#frag", false},
      {"http://10.0.0.1:8080", false},
      {"http://[::2]:8080", false},
      {"http://[127.0.0.1]:8080", false},
      {"http://127.0.0.01:8080", false},
      {"http://[::1:8080", false},
      {"http://x[::1]:8080", false},
      {"http://[::1]x:8080", false},
      {"127.0.0.1:8080", false},
      {"//127.0.0.1:8080", false},
      {"", false},
  };
  // Each URL sits in an otherwise valid descriptor, so the URL alone decides the result.
  for (const auto& c : cases) EXPECT_EQ(published_endpoint_is_live(descriptor(c.url)), c.valid) << c.url;
}

// The token must be a string with at least one non-space character, and surrounding spaces do not
// disqualify it. The pid must be a positive integer number, so true, 0, -5, 1234.5, "123", null
// and a missing pid are all refused. Extra keys are ignored, and a non-object descriptor is
// refused.
TEST(EndpointDescriptor, TokenPidAndShapeRules) {
  const std::string url = "http://127.0.0.1:8080";
  EXPECT_TRUE(published_endpoint_is_live(descriptor(url, "  tok  ")));
  EXPECT_FALSE(published_endpoint_is_live(descriptor(url, "   ")));
  EXPECT_FALSE(published_endpoint_is_live(descriptor(url, "")));
  EXPECT_FALSE(published_endpoint_is_live(descriptor(url, 5)));
  for (const Json& pid : {Json(true), Json(0), Json(-5), Json(1234.5), Json("123"), Json(nullptr)})
    EXPECT_FALSE(published_endpoint_is_live(descriptor(url, "tok", pid))) << pid.dump();
  Json missing_pid = descriptor(url);
  missing_pid.erase("pid");
  EXPECT_FALSE(published_endpoint_is_live(missing_pid));
  Json extra = descriptor(url);
  extra["other"] = "ignored";
  EXPECT_TRUE(published_endpoint_is_live(extra));
  EXPECT_FALSE(published_endpoint_is_live(Json{{"baseUrl", 1}, {"token", "t"}, {"pid", ::getpid()}}));
  EXPECT_FALSE(published_endpoint_is_live(Json::array({url, "tok", ::getpid()})));
  EXPECT_FALSE(published_endpoint_is_live(Json("http://127.0.0.1:8080")));
}

// A zombie counts as dead, both on its own and inside a descriptor, and so does the pid once
// reaped. Pid 1 is expected to be reported alive, and that check runs only when not running as
// root.
TEST(ProcessLiveness, LiveZombieAndGone) {
  EXPECT_TRUE(embedder::process_is_alive(::getpid()));
  pid_t child = exited_child();
  EXPECT_FALSE(embedder::process_is_alive(child)) << "a zombie counts as gone";
  EXPECT_FALSE(published_endpoint_is_live(descriptor("http://127.0.0.1:8080", "tok", child)));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(embedder::process_is_alive(child));
  EXPECT_FALSE(embedder::process_is_alive(0));
  // 2^40 does not fit a 32-bit pid_t, so no process can have it.
  EXPECT_FALSE(embedder::process_is_alive(int64_t{1} << 40));
  if (::geteuid() != 0) {
    EXPECT_TRUE(embedder::process_is_alive(1)) << "another user's process is alive";
  }
}

// base_url() from the settings only loses surrounding spaces and trailing slashes. The loopback
// and port rules for descriptors are not applied, so a host name passes.
TEST(BaseUrlText, NormalizedFromSettingsWithoutChecks) {
  auto s = std::make_shared<MnemixEngineSettings>();
  s->loomwright_base_url = "  http://127.0.0.1:9999///  ";
  EXPECT_EQ(LoomwrightClient(s).base_url(), "http://127.0.0.1:9999");
  s->loomwright_base_url = "http://loomwright.example:80/";
  EXPECT_EQ(LoomwrightClient(s).base_url(), "http://loomwright.example:80");
}

// Fixture for tests that point the client at an endpoint file inside the test's temporary
// directory.
class EndpointFileTest : public EmbedderTest {
 protected:
  std::string file() const { return dir.file("loomwright-endpoint.json").string(); }
  // Settings with a wrong base URL and token besides the endpoint file: the descriptor alone must decide.
  SettingsPtr file_settings() const {
    auto s = std::make_shared<MnemixEngineSettings>();
    s->loomwright_base_url = "http://127.0.0.1:1";
    s->loomwright_api_token = "wrong-token";
    s->loomwright_endpoint_file = file();
    s->loomwright_request_timeout_seconds = 5.0;
    return s;
  }
  // Writes the text exactly as given, so malformed descriptors reach the client unchanged.
  void write_raw(const std::string& text) const { write_file_private(file(), text); }
};

// The configured URL is reported until the first request reads the descriptor. After that,
// base_url() is the standin's, and every request carries the descriptor's token, not the one in
// the settings.
TEST_F(EndpointFileTest, ValidDescriptorSuppliesUrlAndToken) {
  standin.write_endpoint_file(file());
  LoomwrightClient client(file_settings());
  EXPECT_EQ(client.base_url(), "http://127.0.0.1:1") << "construction reads no descriptor";
  EXPECT_EQ(client.embed("hello").size(), 768u);
  EXPECT_EQ(client.base_url(), standin.base_url());
  auto reqs = standin.requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) EXPECT_EQ(r.token, std::optional<std::string>("secret-token"));
}

// A token with spaces is used untouched: resolve_endpoint returns it as written, and the standin,
// which expects exactly that token, accepts the generate.
TEST_F(EndpointFileTest, DescriptorTokenIsSentWithItsSpaces) {
  standin.set_token("  spaced  ");
  standin.write_endpoint_file(file());
  LoomwrightClient client(file_settings());
  EXPECT_EQ(client.resolve_endpoint().token, "  spaced  ");
  EXPECT_NO_THROW(client.generate("t", "p"));
}

// Each case spoils the descriptor a different way. Every case expects the same not-running
// message, an empty base_url with no fallback to the configured one, a false health check and no
// request at all.
TEST_F(EndpointFileTest, UnusableDescriptorsGiveTheNotRunningMessage) {
  const std::string good =
      dump_json(Json{{"baseUrl", standin.base_url()}, {"token", "secret-token"}, {"pid", ::getpid()}});
  struct Case {
    const char* name;
    std::string content;  // written as the file; "<missing>" and "<dir>" are special
  };
  // A byte-order mark before otherwise good JSON is refused, and so is invalid UTF-8. "exited
  // process" has empty content because the loop writes that file itself, using the pid of a reaped
  // child.
  const Case cases[] = {
      {"missing", "<missing>"},
      {"folder", "<dir>"},
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"not JSON", "{baseUrl: nope"},
      {"invalid UTF-8", "{\"baseUrl\": \"http://127.0.0.1:1\xff\", \"token\": \"t\", \"pid\": 1}"},
      {"host name", dump_json(descriptor("http://localhost:" + std::to_string(standin.port())))},
      {"blank token", dump_json(descriptor(standin.base_url(), "  "))},
      {"exited process", ""},
  };
  for (const auto& c : cases) {
    // remove_all clears both a leftover file and the directory made by the folder case.
    std::filesystem::remove_all(file());
    if (c.content == "<dir>") {
      std::filesystem::create_directory(file());
    } else if (std::string(c.name) == "exited process") {
      pid_t child = exited_child();
      ::waitpid(child, nullptr, 0);
      write_raw(dump_json(descriptor(standin.base_url(), "secret-token", child)));
    } else if (c.content != "<missing>") {
      write_raw(c.content);
    }
    LoomwrightClient client(file_settings());
    EXPECT_EQ(client_error([&] { client.embed("x"); }), not_running(file())) << c.name;
    EXPECT_EQ(client.base_url(), "") << c.name << ": the configured URL is no fallback";
    EXPECT_FALSE(client.health_check()) << c.name;
  }
  // None of the unusable descriptors led to a request reaching the standin.
  EXPECT_EQ(standin.requests().size(), 0u);
  std::filesystem::remove_all(file());
  write_raw(good);
  EXPECT_NO_THROW(LoomwrightClient(file_settings()).embed("x")) << "the same file, once valid, works";
}

// The message quotes the setting as written, spaces included, but the file is opened with those
// spaces trimmed.
TEST_F(EndpointFileTest, NotRunningMessageNamesTheSettingAsConfigured) {
  auto s = file_settings();
  s->loomwright_endpoint_file = "  " + file() + "  ";
  LoomwrightClient client(s);
  EXPECT_EQ(client_error([&] { client.generate("t", "p"); }), not_running("  " + file() + "  "));
  standin.write_endpoint_file(file());
  EXPECT_NO_THROW(client.generate("t", "p")) << "the path is read without its spaces";
}

// A setting of only spaces counts as no endpoint file. With no base URL either, every model call
// reports the not-configured message and health_check returns false.
TEST_F(EndpointFileTest, BlankSettingMeansNoFile) {
  auto s = std::make_shared<MnemixEngineSettings>();
  s->loomwright_endpoint_file = "   ";
  LoomwrightClient client(s);
  EXPECT_EQ(client_error([&] { client.embed("x"); }), NOT_CONFIGURED);
  EXPECT_EQ(client_error([&] { client.generate("t", "p"); }), NOT_CONFIGURED);
  EXPECT_EQ(client_error([&] { client.selected_embedding_model(); }), NOT_CONFIGURED);
  EXPECT_EQ(client_error([&] { client.embed_with_model("m", "x"); }), NOT_CONFIGURED);
  EXPECT_FALSE(client.health_check());
}

// The client keeps no copy of the descriptor. A second server with a new token rewrites the file,
// and the next generate goes there with that token. After the file is removed, the third call
// fails before sending, so two generates are served in total.
TEST_F(EndpointFileTest, ReadAgainBeforeEveryRequest) {
  LoomwrightClient client(file_settings());
  standin.write_endpoint_file(file());
  client.generate("t", "one");

  loomwright::LoomwrightStandin restarted{loomwright::StandinOptions{.token = "new-token"}};
  restarted.start();
  restarted.write_endpoint_file(file());
  client.generate("t", "two");
  EXPECT_EQ(restarted.request_count(loomwright::GENERATE_PATH), 1u);
  EXPECT_EQ(restarted.requests().back().token, std::optional<std::string>("new-token"));

  std::filesystem::remove(file());
  EXPECT_EQ(client_error([&] { client.generate("t", "three"); }), not_running(file()));
  EXPECT_EQ(
      standin.request_count(loomwright::GENERATE_PATH) + restarted.request_count(loomwright::GENERATE_PATH),
      2u);
}

// A client given null settings still has settings. It starts with no known width, an empty cache
// holding at most 512 entries, no routing and an HTTP client of its own. A client handed a shared
// HTTP client does not own it, so its close leaves that client open. The client from
// get_llm_client owns its HTTP client and closes it.
TEST(ClientLifecycle, StateAfterConstructionAndClosing) {
  LoomwrightClient client(nullptr);
  EXPECT_EQ(client.embedding_dimensions(), std::nullopt);
  EXPECT_EQ(client.embedding_cache_max_entries(), 512u);
  EXPECT_EQ(client.embedding_cache_size(), 0u);
  EXPECT_EQ(client.embed_routing(), std::nullopt);
  EXPECT_TRUE(client.owns_http_client());
  ASSERT_NE(client.settings(), nullptr);

  auto borrowed = std::make_shared<embedder::LoomwrightHttpClient>(1.0);
  LoomwrightClient lender_side(nullptr, borrowed);
  EXPECT_FALSE(lender_side.owns_http_client());
  lender_side.close();
  EXPECT_FALSE(borrowed->is_closed());

  auto owned = get_llm_client(std::make_shared<MnemixEngineSettings>());
  EXPECT_TRUE(owned->owns_http_client());
  owned->close();
  EXPECT_TRUE(owned->http_client()->is_closed());
}

}  // namespace
}  // namespace mnemix::testing
