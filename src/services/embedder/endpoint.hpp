#pragma once
// Reading Loomwright's endpoint descriptor (loomwright-endpoint.json) and the text rules around base URLs.
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace mnemix::embedder {

// The components of an absolute URL, split the way the descriptor's rules name them.
struct UrlParts {
  std::string scheme;                   // lower case
  std::optional<std::string> userinfo;  // present when the authority holds an "@", even an empty one
  std::string host;                     // lower case; an IPv6 address without its brackets
  bool bracketed_host = false;
  std::optional<int> port;  // absent when the authority names none
  std::string path;
  std::string query;
  std::string fragment;
};

// Splits `url`; none when it cannot be split (unbalanced brackets, a port that is not 0..65535 in digits).
std::optional<UrlParts> split_url(std::string_view url);

// True when the descriptor is a JSON object with a loopback http(s) `baseUrl` carrying a port and nothing
// else, a `token` that is not blank and an integer `pid` > 0 of a live process.
bool published_endpoint_is_live(const Json& endpoint);

// Without surrounding white space and without any trailing "/".
std::string normalize_base_url(std::string_view url);

std::string trim_whitespace(std::string_view text);
bool has_non_whitespace(std::string_view text);

}  // namespace mnemix::embedder
