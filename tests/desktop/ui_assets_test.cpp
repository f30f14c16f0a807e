// The web UI's scheme without a display: which names it serves, their types, the policy and the runtime
// config.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "desktop/core/ui_assets.hpp"

namespace mnemix::desktop {
namespace {

// asset_name_from_uri answers a name only for the UI scheme with host localhost and a single path
// segment. The bare root maps to index.html, and a query or fragment is dropped. Any "..", slash
// or backslash, whether plain or percent-encoded, gives nullopt, as does another host or scheme.
TEST(UiAssets, OnlyExactFlatNamesAreServed) {
  const struct {
    const char* uri;
    std::optional<std::string> name;
  } cases[] = {
      {"mnemix-ui://localhost/index.html", "index.html"},
      {"mnemix-ui://localhost/", "index.html"},
      {"mnemix-ui://localhost/app.js?v=2#x", "app.js"},
      {"mnemix-ui://localhost/../etc/passwd", std::nullopt},
      {"mnemix-ui://localhost/..", std::nullopt},
      {"mnemix-ui://localhost/a/b.js", std::nullopt},
      {"mnemix-ui://localhost/..%2fsecret", std::nullopt},
      {"mnemix-ui://localhost/%2e%2e", std::nullopt},
      {"mnemix-ui://localhost/a%2Fb", std::nullopt},
      {"mnemix-ui://localhost/a\\b", std::nullopt},
      {"mnemix-ui://evil/index.html", std::nullopt},
      {"http://localhost/index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_name_from_uri(c.uri), c.name) << c.uri;

  // Each built-in asset is found by its exact name. A different case is not found, and the index
  // page must load app.js as a module.
  for (const char* name : {"index.html", "app.js", "bridge.js", "settings.js", "app.css", "icon.svg"})
    EXPECT_NE(find_asset(name), nullptr) << name;
  EXPECT_EQ(find_asset("missing.js"), nullptr);
  EXPECT_EQ(find_asset("INDEX.HTML"), nullptr);
  EXPECT_NE(find_asset("index.html")->bytes.find("<script type=\"module\" src=\"app.js\"></script>"),
            std::string_view::npos);
}

// content_type_for picks the type by extension; text types carry a UTF-8 charset, and a name
// without a known extension gets octet-stream.
TEST(UiAssets, TypesPolicyAndRuntimeConfig) {
  EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("app.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("icon.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("runtime-config.json"), "application/json");
  EXPECT_EQ(content_type_for("blob"), "application/octet-stream");

  // Compared as parsed JSON, so only the engine URL built from the given port matters, not
  // spacing.
  EXPECT_EQ(parse_json(runtime_config_json("19191")),
            Json::parse(R"({"engineUrl": "http://127.0.0.1:19191"})"));

  const std::string defaults = content_security_policy("9090", "3100");
  EXPECT_EQ(
      defaults,
      "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://localhost:9090 "
      "http://127.0.0.1:9090 http://localhost:3100 http://127.0.0.1:3100 ws://localhost:9090 "
      "ws://127.0.0.1:9090 http://127.0.0.1:8767 ws://127.0.0.1:8767; script-src 'self'; style-src 'self' "
      "'unsafe-inline'; img-src 'self' data: asset: https://asset.localhost; object-src 'none'; base-uri "
      "'none'; frame-ancestors 'none'");
  // With moved ports, the default 9090 and 3100 entries stay as well. Only the engine port gets a
  // ws: entry, so none appears for 13100.
  const std::string moved = content_security_policy("19191", "13100");
  for (const char* source : {" http://127.0.0.1:19191", " ws://127.0.0.1:19191", " http://127.0.0.1:13100",
                             " http://127.0.0.1:9090", " http://127.0.0.1:3100"})
    EXPECT_NE(moved.find(source), std::string::npos) << source;
  EXPECT_EQ(moved.find("ws://127.0.0.1:13100"), std::string::npos);
}

}  // namespace
}  // namespace mnemix::desktop
