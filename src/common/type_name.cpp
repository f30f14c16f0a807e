#include "common/type_name.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace mnemix {

// The readable name of an error's type; an error raised through std::throw_with_nested is named by the type
// it was raised as, not by the library's wrapper around it.
std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> raw(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                             std::free);
  std::string name = status == 0 && raw ? std::string(raw.get()) : std::string(type.name());
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  if (name.starts_with(wrapper) && name.ends_with('>'))
    name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  return name;
}

// The type's own name without its namespaces, enclosing classes or template arguments:
// "mnemix::http::ReadTimeout" -> "ReadTimeout", "ns::Client<int>::ReadTimeout" -> "ReadTimeout". Separators
// inside template arguments, parameter lists and lambda names do not count.
std::string own_type_name(const std::type_info& type) {
  const std::string name = demangled_type_name(type);
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if (c == '>' || c == ')' || c == '}' || c == ']') {
      if (depth > 0) --depth;
    } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  std::string own = name.substr(start);
  if (auto lt = own.find('<'); lt != std::string::npos) own.erase(lt);
  return own;
}

}  // namespace mnemix
