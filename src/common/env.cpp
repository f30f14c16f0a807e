/*
 * Looks up variables in a given map or in the real environment, and trims ASCII white space around
 * text.
 */
#include "common/env.hpp"

#include <cstdlib>

namespace mnemix {

std::optional<std::string> env_value(std::string_view name, const EnvMap* env) {
  if (env) {
    // The map's transparent comparator lets a string_view be looked up without building a string.
    auto it = env->find(name);
    if (it == env->end()) return std::nullopt;
    return it->second;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonblank(std::string_view name, const EnvMap* env) {
  auto v = env_value(name, env);
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  // An empty string, or one of only white space, trims to empty.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace mnemix
