/*
 * Every request goes over one HTTP client to the driver on 127.0.0.1. The session-scoped calls
 * pass through command(), which prefixes "/session/<id>" and hands off to request(). request()
 * sends the call, parses the JSON reply, unwraps its "value" and turns any non-200 status into a
 * WebDriverError that carries the driver's error code. The session id is the only state the calls
 * share: new_session() sets it, end_session() clears it, and the destructor calls end_session() so
 * a session is not left open.
 */
#include "support/webdriver_client.hpp"

#include <httplib.h>

namespace mnemix::testing {
namespace {

// Element references come back as objects holding this key; element_id() throws "bad answer" when
// the key is absent.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

std::string element_id(const Json& value) {
  if (!value.is_object() || !value.contains(kElementKey)) throw WebDriverError("bad answer", value.dump());
  return value[kElementKey].get<std::string>();
}

}  // namespace

// A short connection timeout means a driver that is not up yet fails fast, so callers can poll
// reachable() until it answers.
WebDriverClient::WebDriverClient(int port) : http_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
  http_->set_connection_timeout(std::chrono::seconds(5));
  // Starting a session starts the whole program, so answers may take a while.
  http_->set_read_timeout(std::chrono::seconds(90));
  http_->set_write_timeout(std::chrono::seconds(10));
}

WebDriverClient::~WebDriverClient() {
  // end_session() swallows WebDriverError, so the destructor doesn't throw it even when the
  // browser is already gone.
  end_session();
}

bool WebDriverClient::reachable() {
  auto r = http_->Get("/status");
  return r && r->status == 200;
}

Json WebDriverClient::request(const std::string& method, const std::string& path, const Json& body) {
  // Any method other than GET or DELETE is sent as a POST carrying the JSON body; GET and DELETE
  // send no body.
  httplib::Result r = method == "GET"      ? http_->Get(path)
                      : method == "DELETE" ? http_->Delete(path)
                                           : http_->Post(path, dump_json(body), "application/json");
  if (!r) throw WebDriverError("no answer", method + " " + path + ": " + httplib::to_string(r.error()));
  Json answer;
  try {
    answer = parse_json(r->body);
  } catch (const std::exception&) {
    throw WebDriverError("bad answer", method + " " + path + ": " + r->body);
  }
  // A reply without a "value" member yields a null Json, not an exception.
  Json value = answer.is_object() && answer.contains("value") ? answer["value"] : Json();
  if (r->status != 200) {
    // Without an object value, the code falls back to "unknown error" and the message falls back
    // to the raw reply body.
    std::string code = value.is_object() ? value.value("error", "unknown error") : "unknown error";
    std::string message = value.is_object() ? value.value("message", "") : r->body;
    throw WebDriverError(code, method + " " + path + ": " + message);
  }
  return value;
}

Json WebDriverClient::new_session(const Json& always_match) {
  Json value = request("POST", "/session", Json{{"capabilities", Json{{"alwaysMatch", always_match}}}});
  // at() throws if the reply has no "sessionId"; the stored id is what command() later puts in
  // every path.
  session_ = value.at("sessionId").get<std::string>();
  return value.value("capabilities", Json::object());
}

void WebDriverClient::end_session() {
  if (session_.empty()) return;
  // The id is cleared before the DELETE is sent, so a failed delete is not tried again by a later
  // call or by the destructor.
  std::string id = std::exchange(session_, "");
  try {
    request("DELETE", "/session/" + id, Json());
  } catch (const WebDriverError&) {
  }
}

Json WebDriverClient::command(const std::string& method, const std::string& path, const Json& body) {
  // Without a session, this throws before any HTTP request is made.
  if (session_.empty()) throw WebDriverError("invalid session id", "no session");
  return request(method, "/session/" + session_ + path, body);
}

std::string WebDriverClient::find(const std::string& css) {
  try {
    return element_id(command("POST", "/element", Json{{"using", "css selector"}, {"value", css}}));
  } catch (const WebDriverError& e) {
    // The driver's message leaves the selector out.
    throw WebDriverError(e.code(), std::string(e.what()).substr(e.code().size() + 2) + " (" + css + ")");
  }
}

std::vector<std::string> WebDriverClient::find_all(const std::string& css) {
  std::vector<std::string> out;
  for (const Json& e : command("POST", "/elements", Json{{"using", "css selector"}, {"value", css}}))
    out.push_back(element_id(e));
  return out;
}

void WebDriverClient::click(const std::string& element) {
  command("POST", "/element/" + element + "/click");
}

void WebDriverClient::clear(const std::string& element) {
  command("POST", "/element/" + element + "/clear");
}

void WebDriverClient::type(const std::string& element, const std::string& text) {
  command("POST", "/element/" + element + "/value", Json{{"text", text}});
}

std::string WebDriverClient::text(const std::string& element) {
  return command("GET", "/element/" + element + "/text").get<std::string>();
}

Json WebDriverClient::property(const std::string& element, const std::string& name) {
  return command("GET", "/element/" + element + "/property/" + name);
}

Json WebDriverClient::execute(const std::string& script, const Json& args) {
  return command("POST", "/execute/sync", Json{{"script", script}, {"args", args}});
}

std::string WebDriverClient::alert_text() {
  return command("GET", "/alert/text").get<std::string>();
}

void WebDriverClient::accept_alert() {
  command("POST", "/alert/accept");
}

void WebDriverClient::dismiss_alert() {
  command("POST", "/alert/dismiss");
}

std::string WebDriverClient::screenshot_base64() {
  return command("GET", "/screenshot").get<std::string>();
}

}  // namespace mnemix::testing
