#pragma once
// A Loomwright stand-in on a free loopback port and clients pointed at it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "host/settings.hpp"
#include "services/embedder/loomwright_client.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix::testing {

// The message of the LoomwrightClientError that `fn` throws, outside a fixture.
template <class Fn>
std::string client_error_message(Fn&& fn) {
  try {
    fn();
  } catch (const LoomwrightClientError& e) {
    return e.what();
  }
  return "no error";
}

class EmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override { standin.start(); }

  // Settings that name the stand-in's base URL and token directly.
  SettingsPtr direct_settings() const {
    auto s = std::make_shared<MnemixEngineSettings>();
    s->loomwright_base_url = standin.base_url();
    s->loomwright_api_token = standin.token();
    s->loomwright_request_timeout_seconds = 5.0;
    return s;
  }
  std::unique_ptr<LoomwrightClient> direct_client() const {
    return std::make_unique<LoomwrightClient>(direct_settings());
  }

  // The message of the LoomwrightClientError that `fn` throws, or a failure.
  template <class Fn>
  static std::string client_error(Fn&& fn) {
    try {
      return client_error_message(std::forward<Fn>(fn));
    } catch (const std::exception& e) {
      return std::string("other error: ") + e.what();
    }
  }

  TempDir dir;
  loomwright::LoomwrightStandin standin{loomwright::StandinOptions{.token = "secret-token"}};
};

inline const std::string NOT_CONFIGURED =
    "Loomwright is not configured (LOOMWRIGHT_BASE_URL is unset). Install and start Loomwright, then set "
    "LOOMWRIGHT_BASE_URL to point Mnemix at it -- local-model features are unavailable until then.";

inline std::string not_running(const std::string& file) {
  return "Loomwright is not running (no endpoint published at " + file +
         "). Start Loomwright -- local-model features are unavailable until then.";
}

}  // namespace mnemix::testing
