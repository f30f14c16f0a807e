#pragma once
// Reading the process environment, or a map that stands in for it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mnemix {

using EnvMap = std::map<std::string, std::string, std::less<>>;

// The variable's value from `env` when given, else from the process; nullopt when unset.
std::optional<std::string> env_value(std::string_view name, const EnvMap* env = nullptr);
// As env_value, but a value that is blank after trimming counts as unset; the value comes back trimmed.
std::optional<std::string> env_nonblank(std::string_view name, const EnvMap* env = nullptr);

std::string trim(std::string_view text);
std::string to_lower_ascii(std::string_view text);

}  // namespace mnemix
