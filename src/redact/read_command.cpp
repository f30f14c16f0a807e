// Command lines and queries: an option's value (--password VALUE, -storepass VALUE, a server's directive such
// as redis's requirepass) and a query's parameter (?token=VALUE). A usage line's metavariable stands for a
// value and stays.
#include <algorithm>

#include "redact/readers.hpp"

namespace mnemix::redaction {

void command_value(Scan& s, const Binding& bind, const Bare& v) {
  const std::string_view value = s.text.substr(v.begin, v.end - v.begin);
  if (bind.syntax == Syntax::kQuery) {
    if (all_of(value, is_upper) && value.size() <= 40) return;  // a metavariable: ?password=P
  } else {
    if (value[0] == '-' || value == "stdin" || istarts(value, "env:") || istarts(value, "file:") ||
        istarts(value, "fd:"))
      return;
    // openssl's "pass:$PASS": the password is a variable's.
    if (istarts(value, "pass:") && value.size() > 5 &&
        (value[5] == '$' || value[5] == '%' || value[5] == '<'))
      return;
    if (all_of(value, [](char ch) { return is_upper(ch) || is_digit(ch) || ch == '_' || ch == '-'; }) &&
        is_alpha(value[0]) && value.size() <= 40)
      return;  // a usage line's metavariable: --token TOKEN
    // "--pass but used", "--token alone reads it": a short word that a sentence goes on after.
    const std::string_view t = s.text;
    if (bind.op == Op::kSpace && value.size() <= 8 && all_of(value, is_lower) && v.next == ' ' &&
        v.end + 1 < bind.line.end && is_lower(t[v.end + 1]))
      return;
  }
  s.names_done = std::max(s.names_done, v.end);
  add(s, v.begin, v.end, "secret");
}

}  // namespace mnemix::redaction
