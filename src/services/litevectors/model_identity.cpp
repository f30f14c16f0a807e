/*
 * Turns embedding-model ids into comparable identity strings and words the refusals raised when
 * two ids differ. An id is trimmed and lower-cased, one provider prefix followed by a hyphen is
 * cut, and then only Unicode letters and numerics survive. UTF-8 is walked one code point at a
 * time with ICU, and malformed bytes are dropped. The refusal builders only quote the two ids into
 * fixed text.
 */
#include "services/litevectors/model_identity.hpp"

#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

namespace mnemix {

namespace {

// Order matters: the longer "llama-server" is tried before "llama", so "llama-server-x" loses the
// whole prefix rather than leaving "server-x".
constexpr std::array<std::string_view, 6> PROVIDER_PREFIXES = {"llamaserver", "llama-server", "llama",
                                                               "lmstudio",    "lm-studio",    "ollama"};

bool is_alnum(UChar32 c) {
  if (U_GET_GC_MASK(c) & U_GC_L_MASK) return true;
  // Any numeric type counts, so decimal digits and other numerics such as Roman numerals are all
  // kept.
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Calls fn(code point, byte offset, byte length) for each code point; a malformed byte is reported as -1.
template <typename Fn>
void for_each_code_point(std::string_view text, Fn fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    // On a malformed sequence U8_NEXT sets c negative but still advances i, so the loop always
    // progresses.
    U8_NEXT(s, i, length, c);
    fn(c, start, i - start);
  }
}

}  // namespace

namespace litevectors {

bool is_unicode_alnum(std::string_view text) {
  bool ok = true;
  for_each_code_point(text, [&](UChar32 c, int32_t, int32_t) {
    if (c < 0 || !is_alnum(c)) ok = false;
  });
  return ok;
}

}  // namespace litevectors

std::string embed_model_identity(std::string_view model_id) {
  std::string text = lower_unicode(strip_whitespace(model_id));
  std::string_view rest = text;
  for (auto prefix : PROVIDER_PREFIXES) {
    // Needs the hyphen after the prefix: "Ollama-Nomic-Embed" becomes "nomic-embed" here and
    // "nomicembed" below, while "ollamax" keeps its letters.
    if (rest.size() > prefix.size() && rest.substr(0, prefix.size()) == prefix &&
        rest[prefix.size()] == '-') {
      rest.remove_prefix(prefix.size() + 1);
      break;
    }
  }
  std::string out;
  for_each_code_point(rest, [&](UChar32 c, int32_t at, int32_t len) {
    // Appends the kept code point's original UTF-8 bytes.
    if (c >= 0 && is_alnum(c)) out.append(rest.substr(static_cast<size_t>(at), static_cast<size_t>(len)));
  });
  return out;
}

std::string configured_model_refusal(std::string_view recorded_model, std::string_view configured_model) {
  std::string r(recorded_model), c(configured_model);
  return "Mnemix's memories were embedded with '" + r + "', but the embedding model is now '" + c +
         "'. Set the embedding model back to '" + r +
         "' (both installs sharing this data must use the same one).";
}

std::string observed_model_refusal(std::string_view recorded_model, std::string_view observed_model) {
  std::string r(recorded_model), o(observed_model);
  return "Mnemix's memories were embedded with '" + r + "', but Loomwright's embedding model is now '" + o +
         "'. Set Loomwright's Embedding default back to '" + r +
         "' (both installs sharing this data must use the same one).";
}

}  // namespace mnemix
