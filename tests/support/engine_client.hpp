#pragma once
// An HTTP client of a running engine for end-to-end tests: the engine token on every request, JSON bodies in
// and out, and each answer's status kept beside its body.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "common/json_text.hpp"
#include "support/engine_process.hpp"

namespace mnemix::testing {

struct EngineAnswer {
  int status = 0;   // 0: no answer came
  Json body;        // the parsed body; the text when it is not JSON
  std::string raw;  // the body as it came
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class EngineClient {
 public:
  explicit EngineClient(int port, const std::string& token = kEngineToken) : client_("127.0.0.1", port) {
    client_.set_read_timeout(30, 0);
    client_.set_default_headers({{"Authorization", "Bearer " + token}});
  }

  EngineAnswer post(const std::string& path, const Json& body) {
    return answer(client_.Post(path.c_str(), dump_json(body), "application/json"));
  }
  EngineAnswer get(const std::string& path) { return answer(client_.Get(path.c_str())); }
  EngineAnswer del(const std::string& path) { return answer(client_.Delete(path.c_str())); }
  // A body sent as it is, JSON or not.
  EngineAnswer post_text(const std::string& path, const std::string& body) {
    return answer(client_.Post(path.c_str(), body, "application/json"));
  }
  // An archive for the import, as the form's "archive" field.
  EngineAnswer import(const std::string& archive) {
    httplib::MultipartFormDataItems items = {
        {"archive", archive, "backup.mnemixpack", "application/octet-stream"}};
    return answer(client_.Post("/api/v1/backup/import", items));
  }

  // The body of an answer that must come with `expected`; a test failure names the path otherwise.
  Json post(const std::string& path, const Json& body, int expected) {
    return expect(post(path, body), path, expected);
  }
  Json get(const std::string& path, int expected) { return expect(get(path), path, expected); }

 private:
  static EngineAnswer answer(const httplib::Result& res) {
    EngineAnswer out;
    if (!res) return out;
    out.status = res->status;
    out.headers = res->headers;
    out.raw = res->body;
    try {
      out.body = parse_json(res->body);
    } catch (const std::exception&) {
      out.body = Json(res->body);
    }
    return out;
  }
  static Json expect(const EngineAnswer& a, const std::string& path, int expected) {
    EXPECT_EQ(a.status, expected) << path << " " << dump_json(a.body);
    return a.body;
  }
  httplib::Client client_;
};

}  // namespace mnemix::testing
