/*
 * Decides whether a published endpoint descriptor points at a running local service, and supplies
 * the URL and whitespace helpers used for that. published_endpoint_is_live checks the descriptor
 * fields in turn and splits baseUrl with split_url. It then demands an http or https scheme, a
 * loopback address literal, an explicit port and no userinfo, path, query or fragment. Only after
 * all of that does it ask process_is_alive about the pid. split_url lower-cases scheme and host
 * and rejects unbalanced brackets and bad ports.
 */
#include "services/embedder/endpoint.hpp"
#include "common/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "common/env.hpp"
#include "services/embedder/process_liveness.hpp"

namespace mnemix::embedder {

namespace {

// Matches ASCII space, \t through \r, and the four separator controls 0x1c–0x1f. Bytes of 0x80 and
// above never count, so non-ASCII spaces are kept.
bool is_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

// Trims both ends only and keeps inner spaces; an all-space input gives "".
std::string trim_whitespace(std::string_view text) {
  size_t start = 0, end = text.size();
  while (start < end && is_space(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && is_space(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(start, end - start));
}

// An empty text gives false.
bool has_non_whitespace(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return !is_space(static_cast<unsigned char>(c)); });
}

std::string normalize_base_url(std::string_view url) {
  std::string out = trim_whitespace(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<UrlParts> split_url(std::string_view raw) {
  // Like the common URL splitters: outer control characters and spaces go, tabs and line breaks anywhere too.
  std::string url;
  for (char c : raw)
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  // Strips control bytes and spaces from the ends only, after the removal above.
  size_t b = 0, e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string rest = url.substr(b, e - b);

  UrlParts parts;
  size_t colon = rest.find(':');
  if (colon != std::string::npos && is_scheme(std::string_view(rest).substr(0, colon))) {
    parts.scheme = to_lower_ascii(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  std::string netloc;
  // An authority exists only after "//" and ends at the first /, ? or #. "//h:1/x?q" gives netloc
  // "h:1" and rest "/x?q".
  if (rest.rfind("//", 0) == 0) {
    size_t end = rest.find_first_of("/?#", 2);
    netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
  }
  // Only the presence of each bracket is compared here; their order and placement are checked
  // further down.
  bool open = netloc.find('[') != std::string::npos, close = netloc.find(']') != std::string::npos;
  if (open != close) return std::nullopt;
  // The fragment is cut first, so a "?" after "#" stays inside the fragment.
  if (size_t hash = rest.find('#'); hash != std::string::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (size_t q = rest.find('?'); q != std::string::npos) {
    parts.query = rest.substr(q + 1);
    rest.resize(q);
  }
  parts.path = rest;

  std::string hostinfo = netloc;
  // The last "@" separates, so "a@b@h" gives userinfo "a@b" and host "h". A bare "@" yields an
  // empty but present userinfo.
  if (size_t at = netloc.rfind('@'); at != std::string::npos) {
    parts.userinfo = netloc.substr(0, at);
    hostinfo = netloc.substr(at + 1);
  }
  std::string port_text;
  if (size_t lb = hostinfo.find('['); lb != std::string::npos) {
    size_t rb = hostinfo.find(']', lb);
    if (rb == std::string::npos) return std::nullopt;
    parts.host = to_lower_ascii(hostinfo.substr(lb + 1, rb - lb - 1));
    parts.bracketed_host = true;
    std::string after = hostinfo.substr(rb + 1);
    // Nothing may stand before the brackets, and only ":port" after them: "x[::1]" is no address.
    if (lb != 0 || (!after.empty() && after.front() != ':')) return std::nullopt;
    if (!after.empty()) port_text = after.substr(1);
    // Brackets hold an IPv6 address and nothing else.
    in6_addr addr6;
    if (::inet_pton(AF_INET6, parts.host.c_str(), &addr6) != 1) return std::nullopt;
  } else {
    // The first colon splits host from port, so "h:1:2" leaves "1:2", which the digit check
    // rejects.
    size_t c = hostinfo.find(':');
    parts.host = to_lower_ascii(hostinfo.substr(0, c));
    if (c != std::string::npos) port_text = hostinfo.substr(c + 1);
  }
  // "h:" has empty port text and leaves port absent.
  if (!port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return std::nullopt;
    // Leading zeros count for nothing ("000080" is port 80); the value alone is bounded.
    long port = 0;
    for (char ch : port_text) {
      // Checking after each digit keeps long digit strings from overflowing. "65536" is rejected,
      // while "0" is accepted as port 0.
      port = port * 10 + (ch - '0');
      if (port > 65535) return std::nullopt;
    }
    parts.port = static_cast<int>(port);
  }
  return parts;
}

bool published_endpoint_is_live(const Json& endpoint) {
  if (!endpoint.is_object()) return false;
  auto base = endpoint.find("baseUrl");
  auto token = endpoint.find("token");
  if (base == endpoint.end() || !base->is_string()) return false;
  if (token == endpoint.end() || !token->is_string() || !has_non_whitespace(token->get<std::string>()))
    return false;
  auto pid = endpoint.find("pid");
  // A pid written as 1234.0 is a float and is rejected.
  if (pid == endpoint.end() || !pid->is_number_integer()) return false;  // JSON booleans are no numbers here
  int64_t pid_value;
  if (pid->is_number_unsigned()) {
    uint64_t u = pid->get<uint64_t>();
    // Values above INT64_MAX are refused rather than wrapped into negatives.
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    pid_value = static_cast<int64_t>(u);
  } else {
    pid_value = pid->get<int64_t>();
  }
  if (pid_value <= 0) return false;

  std::optional<UrlParts> url = split_url(base->get<std::string>());
  if (!url) return false;
  // The host must be an address literal; a name such as localhost could resolve anywhere.
  bool loopback = false;
  if (url->bracketed_host) {
    in6_addr addr6;
    if (::inet_pton(AF_INET6, url->host.c_str(), &addr6) != 1) return false;
    loopback = std::memcmp(&addr6, &in6addr_loopback, sizeof addr6) == 0;
  } else {
    in_addr addr4;
    if (url->host.empty() || ::inet_pton(AF_INET, url->host.c_str(), &addr4) != 1) return false;
    // Any address whose first octet is 127 passes, such as 127.0.0.2. Names such as "localhost"
    // fail inet_pton.
    loopback = (ntohl(addr4.s_addr) >> 24) == 127;
  }
  if (url->scheme != "http" && url->scheme != "https") return false;
  if (!loopback) return false;
  // Port 0 is refused; split_url already keeps the port within 65535.
  if (!url->port || *url->port < 1) return false;
  if (url->userinfo) return false;
  if (!url->path.empty() && url->path != "/") return false;
  if (!url->query.empty() || !url->fragment.empty()) return false;
  // The process check comes last, after every text rule has passed.
  return process_is_alive(pid_value);
}

}  // namespace mnemix::embedder
