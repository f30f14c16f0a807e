/*
 * Tests the requests the client sends and how it turns each kind of answer into a result or a
 * LoomwrightClientError. Generate bodies are checked field by field, including how the system
 * prompt and the JSON note join the prompt. Further tests pin the exact message for error answers,
 * success answers that are not objects or not JSON, tokens, unreachable servers, unparsable URLs,
 * time limits, size limits and cancellation. Where a transport failure is the cause, they also
 * check the nested LoomwrightTransportError. Two tests swap the standin for a LocalHttpServer to
 * send trickling or oversized bodies.
 */
#include <chrono>
#include <functional>
#include <thread>

#include "embedder_fixture.hpp"
#include "host/tasks.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::testing {
namespace {

using loomwright::CAPABILITIES_PATH;
using loomwright::EMBED_PATH;
using loomwright::GENERATE_PATH;

class RequestsTest : public EmbedderTest {
 protected:
  // Parses the body of the newest request the standin recorded.
  Json last_body() const { return parse_json(standin.requests().back().body); }
};

// The answer text comes back exactly as sent, spaces kept. The body holds task, purpose and
// prompt.
TEST_F(RequestsTest, GenerateBuildsThePromptAndReturnsTextUntrimmed) {
  auto client = direct_client();
  standin.set_generate_text("  answer  ");
  EXPECT_EQ(client->generate(TASK_CONTEXT_SUMMARY, "P"), "  answer  ");
  EXPECT_EQ(last_body(),
            (Json{{"task", TASK_CONTEXT_SUMMARY}, {"purpose", "mnemix-generate"}, {"prompt", "P"}}));
  // The order of the sent keys is fixed as well: task comes first.
  EXPECT_EQ(last_body().begin().key(), "task");

  struct Case {
    std::optional<std::string> system_prompt, output_format;
    std::string sent;
  };
  // Appended after the prompt only when the output format is exactly "json".
  const std::string json_note = "\n\nRespond with strict JSON only, no prose or markdown fences.";
  // An empty system prompt adds nothing. Any other, even spaces, goes before the prompt with a
  // blank line between them. Only lowercase "json" adds the note, while "JSON" and "text" add
  // nothing. For example, "S" with "json" sends "S\n\nP" followed by the note.
  const Case cases[] = {
      {"", std::nullopt, "P"},
      {"S", std::nullopt, "S\n\nP"},
      {"  ", std::nullopt, "  \n\nP"},
      {"S", "json", "S\n\nP" + json_note},
      {std::nullopt, "json", "P" + json_note},
      {"S", "JSON", "S\n\nP"},
      {"S", "text", "S\n\nP"},
  };
  for (const auto& c : cases) {
    client->generate("t", "P", c.system_prompt, c.output_format);
    EXPECT_EQ(last_body()["prompt"], c.sent) << c.sent;
  }
}

// The text must be a non-blank string. Blank, numeric, missing and null text all give the same
// message.
TEST_F(RequestsTest, GenerateAnswerWithoutUsableText) {
  auto client = direct_client();
  for (const char* body :
       {R"({"text": "   "})", R"({"text": 5})", R"({"other": "x"})", R"({"text": null})"}) {
    standin.set_fault(GENERATE_PATH, 200, body);
    EXPECT_EQ(client_error([&] { client->generate("t", "p"); }),
              "Loomwright generate response did not include text")
        << body;
  }
}

TEST_F(RequestsTest, ErrorAnswersNameRouteStatusDetailAndCategory) {
  auto client = direct_client();
  struct Case {
    int status;
    std::string body, content_type, message;
  };
  const std::string route = std::string("Loomwright request to ") + GENERATE_PATH + " failed with ";
  // A non-blank JSON error becomes the detail, its line break and indentation folded into one
  // space. The category is appended only when it is a non-blank string. A blank error makes the
  // message quote the whole body, as does a JSON body that is not an object. HTML, an empty body
  // and a 300-character text all give the status's reason phrase, while a short plain text is
  // kept, trimmed.
  const Case cases[] = {
      {500, R"({"error": "model crashed", "failureCategory": "runtime"})", "application/json",
       route + "500: model crashed (failureCategory=runtime)"},
      // A server's or proxy's error page says no more than its status; Loomwright's own texts stay whole, on
      // one line.
      {404, "<html>Not here</html>", "text/html", route + "404: Not Found"},
      {502, "\n  <!DOCTYPE html>\n<html><body><h1>502 Bad Gateway</h1></body></html>\n", "text/html",
       route + "502: Bad Gateway"},
      {500, std::string(300, 'e'), "text/plain", route + "500: Internal Server Error"},
      {500, "upstream timed out\r\n", "text/plain", route + "500: upstream timed out"},
      {500, R"({"error": "model crashed:\n  out of memory"})", "application/json",
       route + "500: model crashed: out of memory"},
      {503, "", "text/plain", route + "503: Service Unavailable"},
      {400, R"({"error": "  ", "failureCategory": 7})", "application/json",
       route + R"(400: {"error": "  ", "failureCategory": 7})"},
      {422, R"({"error": "bad", "failureCategory": "  "})", "application/json", route + "422: bad"},
      {429, R"(["error"])", "application/json", route + R"(429: ["error"])"},
  };
  // set_fault also sets the content type, so each case controls how the body is labelled.
  for (const auto& c : cases) {
    standin.set_fault(GENERATE_PATH, c.status, c.body, c.content_type);
    EXPECT_EQ(client_error([&] { client->generate("t", "p"); }), c.message);
  }
}

// A success status with a JSON array body is refused as not an object.
TEST_F(RequestsTest, SuccessAnswersThatAreNotObjects) {
  auto client = direct_client();
  standin.set_fault(GENERATE_PATH, 200, "[1, 2]");
  EXPECT_EQ(client_error([&] { client->generate("t", "p"); }),
            std::string("Loomwright response from ") + GENERATE_PATH + " was not a JSON object");
  // Not JSON at all: a client error as well, never a parser exception escaping to the caller.
  for (const char* body : {"", "not json", "{\"text\": "}) {
    // embed_with_model posts straight to the embed path, with no capabilities look-up that could
    // fail first.
    standin.set_fault(EMBED_PATH, 200, body, "text/plain");
    EXPECT_EQ(client_error([&] { client->embed_with_model("m", "x"); }),
              std::string("Loomwright response from ") + EMBED_PATH + " was not valid JSON")
        << body;
  }
  // A redirect is not followed: its body is the answer.
  standin.set_fault(GENERATE_PATH, 302, R"({"text": "moved"})");
  EXPECT_EQ(client->generate("t", "p"), "moved");
}

// With a token, it goes in a header. With an empty token in the settings, and a standin that
// expects none, no header is sent at all.
TEST_F(RequestsTest, TokenHeaderOnlyWhenKnown) {
  auto client = direct_client();
  client->generate("t", "p");
  EXPECT_EQ(standin.requests().back().token, std::optional<std::string>("secret-token"));

  standin.set_token("");
  auto s = direct_settings();
  s->loomwright_api_token = "";
  LoomwrightClient anonymous(s);
  anonymous.generate("t", "p");
  EXPECT_EQ(standin.requests().back().token, std::nullopt);
}

// A wrong token is an error answer, not a transport failure: the 401 detail and category reach the
// message.
TEST_F(RequestsTest, WrongTokenIsAnErrorAnswer) {
  auto s = direct_settings();
  s->loomwright_api_token = "wrong";
  LoomwrightClient client(s);
  EXPECT_EQ(client_error([&] { client.generate("t", "p"); }),
            std::string("Loomwright request to ") + GENERATE_PATH +
                " failed with 401: Missing or invalid x-loomwright-token (failureCategory=auth)");
}

// Nothing answers on the chosen port. The message names the base URL, the transport kind and its
// detail, and the nested cause is a ConnectError that is not a timeout.
TEST_F(RequestsTest, UnreachableLoomwrightKeepsTheTransportFailureAsCause) {
  auto s = direct_settings();
  int port = free_port();
  s->loomwright_base_url = "http://127.0.0.1:" + std::to_string(port);
  LoomwrightClient client(s);
  try {
    client.generate("t", "p");
    FAIL() << "no error";
  } catch (const LoomwrightClientError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Loomwright at http://127.0.0.1:" + std::to_string(port) +
                  " is unreachable (ConnectError: cannot connect to 127.0.0.1:" + std::to_string(port) +
                  "). Confirm Loomwright is installed and running.");
    // rethrow_if_nested rethrows the cause stored in e. With no cause it returns, and FAIL reports
    // that.
    try {
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const embedder::LoomwrightTransportError& cause) {
      EXPECT_EQ(cause.kind, "ConnectError");
      EXPECT_FALSE(cause.is_timeout());
    }
  }
  EXPECT_FALSE(client.health_check());
}

// The settings URL is not held to the loopback rules, so an ftp URL is tried. It fails as an
// UnsupportedProtocol transport error, and health_check returns false.
TEST_F(RequestsTest, UnsupportedSchemeIsATransportFailure) {
  auto s = direct_settings();
  s->loomwright_base_url = "ftp://127.0.0.1:21";
  LoomwrightClient client(s);
  EXPECT_EQ(
      client_error([&] { client.generate("t", "p"); }),
      "Loomwright at ftp://127.0.0.1:21 is unreachable (UnsupportedProtocol: Request URL has an unsupported "
      "protocol 'ftp://'.). Confirm Loomwright is installed and running.");
  EXPECT_FALSE(client.health_check());
}

// Port 99999 cannot be parsed. std::invalid_argument escapes from both generate and health_check
// rather than being turned into a client error.
TEST_F(RequestsTest, UnparsableSettingsUrlIsNotATransportFailure) {
  auto s = direct_settings();
  s->loomwright_base_url = "http://127.0.0.1:99999";
  LoomwrightClient client(s);
  EXPECT_THROW(client.generate("t", "p"), std::invalid_argument);
  EXPECT_THROW(client.health_check(), std::invalid_argument);
}

// With a 0.2 s request limit and a 30 s delay, the call fails with a ReadTimeout that names the
// limit, and the nested cause reports is_timeout.
TEST_F(RequestsTest, RequestTimeLimitGivesATimeoutKind) {
  auto s = direct_settings();
  s->loomwright_request_timeout_seconds = 0.2;
  LoomwrightClient client(s);
  standin.set_delay(std::chrono::seconds(30));  // cut short when the fixture stops the stand-in
  try {
    client.generate("t", "p");
    FAIL() << "no error";
  } catch (const LoomwrightClientError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Loomwright at " + standin.base_url() +
                  " is unreachable (ReadTimeout: no answer from 127.0.0.1:" + std::to_string(standin.port()) +
                  " within 0.2 s). Confirm Loomwright is installed and running.");
    try {
      std::rethrow_if_nested(e);
    } catch (const embedder::LoomwrightTransportError& cause) {
      EXPECT_TRUE(cause.is_timeout());
    }
  }
}

// Passing GenerateOptions with a time limit sends the same body as the plain call and applies the
// same empty-text check.
TEST_F(RequestsTest, TimedGenerateSendsTheSameRequest) {
  auto client = direct_client();
  standin.script_generate({"  timed  "});
  EXPECT_EQ(
      client->generate(
          "t", "P", GenerateOptions{.system_prompt = "S", .output_format = "json", .timeout_seconds = 2.0}),
      "  timed  ");
  EXPECT_EQ(last_body(),
            (Json{{"task", "t"},
                  {"purpose", "mnemix-generate"},
                  {"prompt", "S\n\nP\n\nRespond with strict JSON only, no prose or markdown fences."}}));
  standin.set_fault(GENERATE_PATH, 200, R"({"text": ""})");
  EXPECT_EQ(client_error([&] { client->generate("t", "P", GenerateOptions{.timeout_seconds = 2.0}); }),
            "Loomwright generate response did not include text");
}

// The time limit covers the whole exchange: an answer that trickles in byte by byte, each byte well within
// the per-phase limits, is abandoned at the limit, and the caller does not wait for the rest.
TEST_F(RequestsTest, TimedGenerateAbandonsATricklingAnswer) {
  // This server sends "{" and then one space every 40 ms, up to 200 bytes, about 8 s in all. Each
  // gap is far below the 1 s per-phase limit, so only the 0.3 s limit on the whole call can end
  // it.
  LocalHttpServer trickle;
  trickle.server().Post(GENERATE_PATH, [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 200) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      return sink.write(offset == 0 ? "{" : " ", 1);
    });
  });
  trickle.start();
  auto s = direct_settings();
  s->loomwright_base_url = trickle.base_url();
  s->loomwright_request_timeout_seconds = 1.0;  // per phase: never reached between two bytes
  LoomwrightClient client(s);
  auto started = std::chrono::steady_clock::now();
  try {
    client.generate("t", "p", GenerateOptions{.timeout_seconds = 0.3});
    FAIL() << "no error";
  } catch (const LoomwrightClientError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Loomwright at " + trickle.base_url() +
                  " is unreachable (ReadTimeout: no answer from 127.0.0.1:" + std::to_string(trickle.port()) +
                  " within 0.3 s). Confirm Loomwright is installed and running.");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no nested transport error";
    } catch (const embedder::LoomwrightTransportError& cause) {
      EXPECT_EQ(cause.kind, "ReadTimeout");
    }
  }
  // Finishing in under 2 s shows the client did not wait for the rest of the body.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// The client's own limit covers each whole request too: a model that sends its answer in pieces, each well
// within the limit of the one before, holds neither a generation, an embedding nor the routing look-up
// before it past the limit. Each answer would take 12 s in full.
TEST_F(RequestsTest, RequestTimeLimitEndsAnAnswerThatTricklesIn) {
  const std::string timed_out =
      "Loomwright at " + standin.base_url() +
      " is unreachable (ReadTimeout: no answer from 127.0.0.1:" + std::to_string(standin.port()) +
      " within 2.0 s). Confirm Loomwright is installed and running.";
  struct Case {
    const char* path;
    std::function<void(LoomwrightClient&)> call;
    std::string message;
  };
  // The capabilities case expects no error: the look-up gives up at the limit and the embed then
  // succeeds. It is still held to the same timing bounds.
  const Case cases[] = {
      {GENERATE_PATH, [](LoomwrightClient& c) { c.generate("t", "p"); }, timed_out},
      {EMBED_PATH, [](LoomwrightClient& c) { c.embed("some text"); }, timed_out},
      // The look-up gives up at the limit; the embedding then goes to the configured model.
      {CAPABILITIES_PATH, [](LoomwrightClient& c) { c.embed("other text"); }, "no error"},
  };
  // A fresh client for each case means no routing has been learnt yet, so the embed cases do run
  // the look-up.
  for (const auto& c : cases) {
    auto s = direct_settings();
    s->loomwright_request_timeout_seconds = 2.0;
    LoomwrightClient client(s);
    // Eight pieces, 1.5 s apart, take 12 s in all. Each gap stays under the 2 s limit, so only a
    // limit on the whole request can stop the call at 2 s.
    standin.set_drip(c.path, 8, std::chrono::milliseconds(1500));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client_error([&] { c.call(client); }), c.message) << c.path;
    const auto took = std::chrono::steady_clock::now() - started;
    // Zero pieces switch the drip off before the next case.
    standin.set_drip(c.path, 0, {});
    // Well before the 12 s the answer would take, and not before the limit.
    EXPECT_LT(took, std::chrono::seconds(8)) << c.path;
    // At least 1.9 s shows the call waited out its limit and did not fail early.
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << c.path;
  }
}

// An answer past the size limit is not read to its end, declared length or not: the call fails naming the
// limit, as any failed model call does. One within the limit is read whole.
TEST_F(RequestsTest, AnswersPastTheSizeLimitFailNamingIt) {
  // The huge body is 40 million characters. The fitting text is 3 MiB, under the 4194304-byte (4
  // MiB) limit even with its JSON wrapping.
  const std::string huge = "{\"text\": \"" + std::string(40 * 1000 * 1000, 'a') + "\"}";
  const std::string fitting(3 * 1024 * 1024, 'b');
  LocalHttpServer big;
  big.server().Post(GENERATE_PATH, [&](const httplib::Request& req, httplib::Response& res) {
    // A request whose body contains "fits" gets the 3 MiB answer. Every other request gets the
    // huge body with its length declared.
    if (req.body.find("fits") != std::string::npos)
      res.set_content(dump_json(Json{{"text", fitting}}), "application/json");
    else
      res.set_content(huge, "application/json");
  });
  // Chunked: no length is declared, the body just goes on.
  big.server().Post(EMBED_PATH, [&](const httplib::Request&, httplib::Response& res) {
    // Sent in 64 KiB pieces with no declared length, so only the running byte count can trip the
    // limit.
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= huge.size()) return false;
      return sink.write(huge.data() + offset, std::min<size_t>(65536, huge.size() - offset));
    });
  });
  big.start();
  auto s = direct_settings();
  s->loomwright_base_url = big.base_url();
  s->embed_model = "some-embed";
  LoomwrightClient client(s);
  auto too_large = [&](const char* path) {
    return "Loomwright answer from " + std::string(path) + " is larger than the limit of 4194304 bytes";
  };
  // Plain and timed generate both fail on the declared-length answer, and embed fails on the
  // chunked one. The fitting answer is read whole by both kinds of generate.
  EXPECT_EQ(client_error([&] { client.generate("t", "p"); }), too_large(GENERATE_PATH));
  EXPECT_EQ(client_error([&] { client.generate("t", "p", GenerateOptions{.timeout_seconds = 20.0}); }),
            too_large(GENERATE_PATH));
  EXPECT_EQ(client_error([&] { client.embed("text"); }), too_large(EMBED_PATH));
  EXPECT_EQ(client.generate("t", "fits"), fitting);
  EXPECT_EQ(client.generate("t", "fits", GenerateOptions{.timeout_seconds = 20.0}), fitting);
}

// A stopping engine cancels its model calls: those under way end at once, with or without their own time
// limit, and later ones fail without being sent.
TEST_F(RequestsTest, CancelledRequestsEndAtOnceAndLaterOnesAreNotSent) {
  auto client = direct_client();                // a per-phase limit of 5 s, never reached here
  standin.set_delay(std::chrono::seconds(30));  // cut short when the fixture stops the stand-in
  std::string plain, timed;
  std::thread first([&] { plain = client_error([&] { client->generate("t", "p"); }); });
  std::thread second([&] {
    timed = client_error([&] { client->generate("t", "p", GenerateOptions{.timeout_seconds = 30.0}); });
  });
  while (standin.held_answers() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Cancelling ends both calls at once with the same message naming the route. The client stays
  // cancelled afterwards: later generates fail, health_check returns false, and the cleared
  // request log stays empty.
  client->cancel_requests();
  first.join();
  second.join();
  const std::string cancelled =
      "Loomwright request to /api/v1/mnemix/generate was cancelled: the engine is stopping";
  EXPECT_EQ(plain, cancelled);
  EXPECT_EQ(timed, cancelled);
  standin.clear_requests();
  EXPECT_EQ(client_error([&] { client->generate("t", "p"); }), cancelled);
  EXPECT_EQ(client_error([&] { client->generate("t", "p", GenerateOptions{.timeout_seconds = 30.0}); }),
            cancelled);
  EXPECT_FALSE(client->health_check());
  EXPECT_TRUE(standin.requests().empty());
}

// The timed call gives up at 0.2 s and returns while the standin still holds that request open.
TEST_F(RequestsTest, TimedGenerateLeavesTheHeldAnswerBehind) {
  auto client = direct_client();
  standin.set_delay(std::chrono::seconds(30), GENERATE_PATH);  // cut short when the fixture stops
  EXPECT_THROW(client->generate("t", "p", GenerateOptions{.timeout_seconds = 0.2}), LoomwrightClientError);
  EXPECT_EQ(standin.held_answers(GENERATE_PATH), 1u) << "the caller left; the answer is still held";
}

// A health check asks the capabilities path with the token. Any 200 counts as healthy whatever the
// body, while 204, 503 and 401 count as unhealthy.
TEST_F(RequestsTest, HealthCheck) {
  auto s = direct_settings();
  s->loomwright_health_timeout_seconds = 0.2;
  LoomwrightClient client(s);
  EXPECT_TRUE(client.health_check());
  EXPECT_EQ(standin.requests().back().path, CAPABILITIES_PATH);
  EXPECT_EQ(standin.requests().back().token, std::optional<std::string>("secret-token"));

  standin.set_fault(CAPABILITIES_PATH, 200, "not even json", "text/plain");
  EXPECT_TRUE(client.health_check()) << "the body is not read";
  for (int status : {204, 503, 401}) {
    standin.set_fault(CAPABILITIES_PATH, status, "");
    EXPECT_FALSE(client.health_check()) << status;
  }
  standin.clear_faults();

  // A 30 s delay is far past the 0.2 s health limit but also past the 5 s request limit. Only the
  // shorter limit lets the check return false quickly.
  standin.set_delay(std::chrono::seconds(30));
  EXPECT_FALSE(client.health_check()) << "the health limit, not the request limit, applies";
  standin.set_delay(std::chrono::milliseconds(0));

  // With no URL at all the check returns false without sending anything.
  LoomwrightClient nothing(std::make_shared<MnemixEngineSettings>());
  size_t before = standin.requests().size();
  EXPECT_FALSE(nothing.health_check());
  EXPECT_EQ(standin.requests().size(), before);

  auto no_limit = direct_settings();
  no_limit->loomwright_health_timeout_seconds = std::nullopt;  // falls back to 3 seconds
  EXPECT_TRUE(LoomwrightClient(no_limit).health_check());
}

}  // namespace
}  // namespace mnemix::testing
