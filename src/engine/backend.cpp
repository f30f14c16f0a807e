/*
 * Validates the backend settings before the engine builds anything. check_backend_settings rejects
 * an unknown backend at once; otherwise it gathers every URL problem into one BackendSettingsError
 * message. The service checkers share small scanners for the scheme, for white space and for the
 * host and port part. Each checker returns an empty string for an acceptable URL, or else a reason
 * that never quotes the URL. The Redis URL is checked by the Redis parser and the Qdrant URL by
 * the HTTP URL parser.
 */
#include "engine/backend.hpp"

#include <cctype>
#include <string_view>
#include <vector>

#include "common/http_deadline.hpp"
#include "common/literal.hpp"
#include "services/redis/redis_hotcache.hpp"

namespace mnemix::engine {
namespace {

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size() + 3) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return url.substr(scheme.size(), 3) == "://";
}

// Space, every byte below it and DEL count; bytes above 0x7f, as in UTF-8 text, pass.
bool has_space_or_control(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

// "host[:port]" after any user info; empty when it is acceptable.
std::string authority_problem(std::string_view authority) {
  // Taking the last '@' keeps a password holding '@' inside the user info: "u:p@ss@db:5432" leaves
  // "db:5432".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  // A bracketed IPv6 literal keeps its colons out of the port split: "[::1]:5432" gives host "::1"
  // and port "5432".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "unclosed '[' in the host";
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "unexpected text after the host";
      port = after.substr(1);
      if (port.empty()) return "the port is empty";
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return "the port is empty";
  }
  if (host.empty()) return "it names no host";
  if (!port.empty()) {
    // The length test comes before accumulating, so value cannot overflow an int. "065535" fails
    // here even though its number fits, while "00080" passes as 80.
    if (port.size() > 5) return "the port is not a number from 1 to 65535";
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return "the port is not a number from 1 to 65535";
      value = value * 10 + (c - '0');
    }
    // This rejects port 0, and also five-digit values above 65535 such as 99999.
    if (value < 1 || value > 65535) return "the port is not a number from 1 to 65535";
  }
  return {};
}

}  // namespace

bool is_container_mode(const MnemixEngineSettings& settings) {
  return settings.backend == BACKEND_DOCKER;
}

std::string database_url_problem(const std::string& url) {
  if (!starts_with_scheme(url, "postgresql") && !starts_with_scheme(url, "postgres"))
    return "it must begin with postgresql:// or postgres://";
  if (has_space_or_control(url)) return "it holds white space or a control character";
  // libpq takes an empty host (the local socket), so only a port given must be sound.
  std::string_view rest = std::string_view(url).substr(url.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return {};
  if (authority.find(',') != std::string_view::npos) {
    // Several hosts: libpq checks each one itself.
    return {};
  }
  std::string problem = authority_problem(authority);
  // User info without a host, as in "user@" or ":5432", is accepted as the local socket, while a
  // bad port is still reported.
  return problem == "it names no host" ? std::string() : problem;
}

std::string qdrant_url_problem(const std::string& url) {
  auto target = mnemix::http::parse_http_url(url);
  if (!target) return "it must be http(s)://host[:port][/path] without user info or white space";
  if (target->path.find('?') != std::string::npos) return "it must not carry a query";
  return {};
}

std::string nats_url_problem(const std::string& url) {
  if (has_space_or_control(url)) return "it holds white space or a control character";
  // libnats takes a comma-separated list of servers.
  std::string_view rest = url;
  // Each comma-separated entry is checked on its own. An empty entry, from ",," or a trailing
  // comma, fails the scheme check.
  while (true) {
    size_t comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    if (!starts_with_scheme(one, "nats") && !starts_with_scheme(one, "tls"))
      return "each server must begin with nats:// or tls://";
    std::string_view after = one.substr(one.find("://") + 3);
    size_t end = after.find_first_of("/?#");
    if (end != std::string_view::npos && after.substr(end) != "/") return "it must not carry a path or query";
    if (std::string problem = authority_problem(after.substr(0, end)); !problem.empty()) return problem;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return {};
}

void check_backend_settings(const MnemixEngineSettings& settings) {
  const std::string& backend = settings.backend;
  if (backend != BACKEND_EMBEDDED && backend != BACKEND_DOCKER)
    throw BackendSettingsError("MNEMIX_BACKEND must be \"embedded\" or \"docker\", not " +
                               quoted_literal(backend));
  // Problems are collected rather than thrown one by one, so a single message lists every
  // malformed URL.
  std::vector<std::string> problems;
  // In embedded mode the Redis URL is optional, but when it is set it must still parse.
  if (!settings.redis_url.empty()) {
    try {
      redis::parse_redis_url(settings.redis_url);
    } catch (const std::exception& e) {
      problems.push_back(std::string("MNEMIX_REDIS_URL is malformed: ") + e.what());
    }
  }
  if (backend == BACKEND_DOCKER) {
    struct Required {
      const char* name;
      // These members are references into settings, valid only while this call runs.
      const std::string& value;
      std::string (*problem)(const std::string&);
    };
    const Required required[] = {
        {"MNEMIX_DATABASE_URL", settings.database_url, database_url_problem},
        {"MNEMIX_QDRANT_URL", settings.qdrant_url, qdrant_url_problem},
        {"MNEMIX_REDIS_URL", settings.redis_url, nullptr},
        {"MNEMIX_NATS_URL", settings.nats_url, nats_url_problem},
    };
    std::string missing;
    for (const auto& r : required)
      if (r.value.empty()) missing += (missing.empty() ? "" : ", ") + std::string(r.name);
    // Missing settings end the check before any URL is examined. A Redis problem already gathered
    // is then dropped from the message.
    if (!missing.empty())
      throw BackendSettingsError("the container mode (MNEMIX_BACKEND=docker) needs " + missing +
                                 "; set every one of them");
    for (const auto& r : required) {
      if (!r.problem) continue;
      if (std::string problem = r.problem(r.value); !problem.empty())
        problems.push_back(std::string(r.name) + " is malformed: " + problem);
    }
  }
  if (problems.empty()) return;
  std::string message;
  // Problems are joined with "; ", for example "MNEMIX_QDRANT_URL is malformed: it must not carry
  // a query; MNEMIX_NATS_URL is malformed: the port is empty".
  for (const auto& p : problems) message += (message.empty() ? "" : "; ") + p;
  throw BackendSettingsError(message);
}

}  // namespace mnemix::engine
