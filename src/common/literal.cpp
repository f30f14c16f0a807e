/*
 * Builds a quoted copy of a text for log and error messages, first choosing the quote character
 * and then escaping byte by byte.
 */
#include "common/literal.hpp"

#include <cstdio>

namespace mnemix {

std::string quoted_literal(std::string_view text, LiteralQuote choice) {
  char quote = '\'';
  // The double quote is used only for a text such as it's, which then needs no escape.
  if (choice == LiteralQuote::fewest_escapes && text.find('\'') != std::string_view::npos &&
      text.find('"') == std::string_view::npos) {
    quote = '"';
  }
  std::string out(1, quote);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == quote) {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // The buffer fits the four characters of "\x1b" plus the terminator.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

}  // namespace mnemix
