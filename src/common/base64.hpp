#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#include <optional>
#include <string>
#include <string_view>

namespace mnemix {

std::string base64_encode(std::string_view bytes);
// The decoded bytes, or nullopt unless `text` is canonical standard base64: only the alphabet, a length that
// is a multiple of four, padding where it belongs and nowhere else, no white space, and unused bits of the
// last symbol zero.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace mnemix
