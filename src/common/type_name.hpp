#pragma once
// Readable names of C++ types, for errors reported by kind.
#include <string>
#include <typeinfo>

namespace mnemix {

// The demangled name ("mnemix::sql::SqliteError"); an error raised through std::throw_with_nested is named by
// the type it was raised as, not by the library's wrapper around it.
std::string demangled_type_name(const std::type_info& type);

// The type's own name without its namespaces, enclosing classes or template arguments:
// "mnemix::http::ReadTimeout" -> "ReadTimeout", "ns::Client<int>::ReadTimeout" -> "ReadTimeout".
std::string own_type_name(const std::type_info& type);

}  // namespace mnemix
