#pragma once
// White space as conversations and agents write it: every Unicode white-space character, not only ASCII.
#include <cstddef>
#include <string>
#include <string_view>

namespace mnemix {

// The text without leading and trailing white space (tabs, line breaks, no-break and other Unicode spaces).
std::string_view strip_whitespace(std::string_view text);
// The number of maximal runs of characters that are not white space.
size_t count_words(std::string_view text);

}  // namespace mnemix
