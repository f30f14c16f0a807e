#pragma once
// Texts written into log lines and error messages as quoted literals: 'abc', "it's", 'a\nb'.
#include <string>
#include <string_view>

namespace mnemix {

// The text between single quotes (double quotes when it holds a single quote and no double quote), with the
// backslash, the chosen quote, line breaks, tabs and other control characters escaped; other characters,
// UTF-8 included, as they are. `LiteralQuote::single` keeps single quotes whatever the text holds.
enum class LiteralQuote { fewest_escapes, single };
std::string quoted_literal(std::string_view text, LiteralQuote choice = LiteralQuote::fewest_escapes);

}  // namespace mnemix
