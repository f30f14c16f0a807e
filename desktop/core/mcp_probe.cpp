/*
 * Checks that the MCP server answers by sending one JSON-RPC initialize over HTTP under a
 * deadline, and turns any failure into a short phrase. probe_mcp_server posts kInitialize with the
 * bearer token and reads the reply through rpc_message, as plain JSON or as an event-stream data
 * line. It counts the server as answering only for status 200 with a result object that holds
 * serverInfo. It then sends a DELETE for the returned session id; any other outcome builds the
 * phrase from the JSON-RPC error or the raw body, flattened by one_line.
 */
#include "desktop/core/mcp_probe.hpp"

#include <chrono>

#include "common/http_deadline.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace mnemix::desktop {
namespace {

// The initialize request with id 1 and empty capabilities; the strings are sent exactly as
// written.
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{},"clientInfo":{"name":"mnemix-desktop","version":"1"}}})";

// The JSON-RPC message of an answer: the body itself, or the first data line of an event stream.
std::optional<Json> rpc_message(const std::string& body) {
  std::string_view text = body;
  // A body that starts with { is taken as JSON; any other body is searched for its first data:
  // field, e.g. "event: message\ndata: {...}\n" yields "{...}".
  if (!text.starts_with("{")) {
    size_t data = text.find("data:");
    if (data == std::string_view::npos) return std::nullopt;
    // 5 is the length of "data:"; the value runs to the next newline or to the end of the body.
    text.remove_prefix(data + 5);
    text = text.substr(0, text.find('\n'));
  }
  try {
    Json message = parse_json(strip_whitespace(text));
    // Parse errors and non-object values both give nullopt, so the caller falls back to the raw
    // body.
    if (message.is_object()) return message;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// "Parse error: ReferenceError: crypto is not defined" from a JSON-RPC error, "" when there is none.
std::string rpc_error_text(const Json& message) {
  if (!message.contains("error") || !message["error"].is_object()) return {};
  const Json& error = message["error"];
  std::string text = error.contains("message") && error["message"].is_string()
                         ? error["message"].get<std::string>()
                         : std::string("an error");
  if (error.contains("data") && error["data"].is_string()) text += ": " + error["data"].get<std::string>();
  return text;
}

// Line breaks become spaces, then the text is trimmed and cut by code points, not bytes: a text of
// 301 code points keeps 300 and gains "...".
std::string one_line(std::string text, size_t limit = 300) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  text = std::string(strip_whitespace(text));
  if (code_point_count(text) > limit) text = std::string(cut_code_points(text, limit)) + "...";
  return text;
}

}  // namespace

std::optional<std::string> probe_mcp_server(const std::string& mcp_url, const std::string& mcp_token,
                                            std::stop_token stop) {
  std::optional<http::HttpTarget> target = http::parse_http_url(mcp_url);
  if (!target) return "has an address that is not an HTTP URL: " + mcp_url;
  // The request carries the caller's stop token, a 10-second deadline and a cap of 1 << 20 bytes
  // on the answer body.
  http::DeadlineRequest request{
      .method = "POST",
      .target = *target,
      .headers = {{"Authorization", "Bearer " + mcp_token},
                  {"Accept", "application/json, text/event-stream"}},
      .body = kInitialize,
      .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10),
      .max_body_bytes = 1 << 20,
      .stop = stop,
  };
  http::DeadlineResponse answer;
  try {
    answer = http::send_with_deadline(request);
  } catch (const std::exception& e) {
    // Whatever send_with_deadline throws becomes one flattened phrase.
    return "does not answer an MCP initialize: " + one_line(e.what());
  }
  std::optional<Json> message = rpc_message(answer.body);
  if (answer.status == 200 && message && message->contains("result") && (*message)["result"].is_object() &&
      (*message)["result"].contains("serverInfo")) {
    // The probe's session would otherwise stay among the server's sessions.
    if (std::optional<std::string> session = answer.header("mcp-session-id")) {
      // The DELETE has no body and an empty content type, and a 5-second deadline of its own.
      http::DeadlineRequest end{
          .method = "DELETE",
          .target = *target,
          .headers = {{"Authorization", "Bearer " + mcp_token}, {"Mcp-Session-Id", *session}},
          .content_type = "",
          .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5),
          .max_body_bytes = 1 << 20,
          .stop = stop,
      };
      // A failure to end the session is ignored; the probe still counts as answered.
      try {
        (void)http::send_with_deadline(end);
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  }
  // A 200 answer without serverInfo also lands here. The JSON-RPC error text comes first, then the
  // flattened body, then "no body": a 401 with body "unauthorized" gives "answers an MCP
  // initialize with 401 unauthorized".
  std::string why = message ? rpc_error_text(*message) : std::string();
  if (why.empty()) why = answer.body.empty() ? "no body" : one_line(answer.body);
  return "answers an MCP initialize with " + std::to_string(answer.status) + " " + one_line(why);
}

}  // namespace mnemix::desktop
