#pragma once
// Pieces of URLs.
#include <string>
#include <string_view>

namespace mnemix {

// Every byte outside the unreserved characters (ASCII letters, digits, "-", ".", "_", "~") as "%" and two
// upper-case hexadecimal digits, so the text stays one path segment or one query value. Bytes in `also_keep`
// stay as they are too (a file URI keeps its "/").
std::string percent_encode(std::string_view bytes, std::string_view also_keep = {});

// Each "%" followed by two hexadecimal digits (either case) as the byte they name; a "%" without two such
// digits after it stays as it is. With `plus_is_space`, a "+" is a space, as forms send a query.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace mnemix
