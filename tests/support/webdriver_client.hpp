#pragma once
// A small client of the W3C WebDriver protocol over plain HTTP JSON, for driving a real browser window (here
// WebKitWebDriver and the desktop program) from a test. Every call throws WebDriverError with the driver's
// error code and message when the driver refuses it.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace httplib {
class Client;
}

namespace mnemix::testing {

class WebDriverError : public std::runtime_error {
 public:
  WebDriverError(std::string code, const std::string& message)
      : std::runtime_error(code + ": " + message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

class WebDriverClient {
 public:
  explicit WebDriverClient(int port);
  ~WebDriverClient();
  WebDriverClient(const WebDriverClient&) = delete;
  WebDriverClient& operator=(const WebDriverClient&) = delete;

  // True once the driver answers /status.
  bool reachable();
  // Starts a session with these "alwaysMatch" capabilities; the capabilities the driver settled on.
  Json new_session(const Json& always_match);
  // Ends the session, if any (errors are ignored: the browser may be gone already).
  void end_session();
  const std::string& session_id() const { return session_; }

  // One command under /session/<id>; its "value".
  Json command(const std::string& method, const std::string& path, const Json& body = Json::object());

  // Element ids for a CSS selector; find() throws "no such element" when nothing matches.
  std::string find(const std::string& css);
  std::vector<std::string> find_all(const std::string& css);
  void click(const std::string& element);
  void clear(const std::string& element);
  void type(const std::string& element, const std::string& text);
  std::string text(const std::string& element);
  Json property(const std::string& element, const std::string& name);
  // The script runs as a function body; `arguments` holds `args`.
  Json execute(const std::string& script, const Json& args = Json::array());

  std::string alert_text();
  void accept_alert();
  void dismiss_alert();
  // The window's content as PNG, base64-encoded as the driver sends it.
  std::string screenshot_base64();

 private:
  Json request(const std::string& method, const std::string& path, const Json& body);

  std::unique_ptr<httplib::Client> http_;
  std::string session_;
};

}  // namespace mnemix::testing
