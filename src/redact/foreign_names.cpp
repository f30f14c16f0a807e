// Names of a secret in other languages and scripts ("passwort", "contraseña", "пароль", "密码"), and the
// letters of other scripts that such names, and names in general, are written with in UTF-8.
#include "redact/readers.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {
namespace {

// Whether the code point is a letter (or a mark on one) of the scripts names are written in: Latin with its
// accents, Greek, Cyrillic, Armenian, Hebrew, Arabic, Devanagari, Thai, Hangul, kana and CJK ideographs.
bool is_letter(uint32_t cp) {
  if (cp >= 0xC0 && cp <= 0x24F) return cp != 0xD7 && cp != 0xF7;
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x370 && cp <= 0x3FF && cp != 0x37E && cp != 0x387) ||
         (cp >= 0x400 && cp <= 0x52F) || (cp >= 0x531 && cp <= 0x58F) || (cp >= 0x5D0 && cp <= 0x5EA) ||
         (cp >= 0x620 && cp <= 0x64A) || (cp >= 0x66E && cp <= 0x6D3) || (cp >= 0x900 && cp <= 0x97F) ||
         (cp >= 0xE01 && cp <= 0xE3A) || (cp >= 0xE40 && cp <= 0xE4E) || (cp >= 0x1100 && cp <= 0x11FF) ||
         (cp >= 0x1E00 && cp <= 0x1EFF) || (cp >= 0x3041 && cp <= 0x3096) || (cp >= 0x30A1 && cp <= 0x30FA) ||
         cp == 0x30FC || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3);
}

// The length of the UTF-8 letter that begins at `i`, or 0.
size_t letter_at(std::string_view t, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  const unsigned char lead = b(i);
  size_t len = 0;
  uint32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else {
    return 0;  // four-byte characters are emoji and the like, no letters of names
  }
  if (i + len > t.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return is_letter(cp) ? len : 0;
}

// Whether the name's last words are `tail`, words joined by "_" ("mot_de_passe").
bool ends_in_words(const std::string_view* words, size_t count, std::string_view tail) {
  std::string_view parts[4];
  size_t n = 0;
  while (!tail.empty() && n < 4) {
    const size_t bar = tail.rfind('_');
    parts[n++] = bar == npos ? tail : tail.substr(bar + 1);
    tail = bar == npos ? std::string_view() : tail.substr(0, bar);
  }
  if (n > count) return false;
  for (size_t k = 0; k < n; ++k)
    if (!iequals(words[count - 1 - k], parts[k])) return false;
  return true;
}

}  // namespace

size_t name_char_at(std::string_view t, size_t i) {
  if (i >= t.size()) return 0;
  if (is_name_char(t[i])) return 1;
  return letter_at(t, i);
}

size_t name_char_before(std::string_view t, size_t i) {
  if (i == 0) return 0;
  if (is_name_char(t[i - 1])) return 1;
  size_t k = i - 1;
  while (k > 0 && i - k < 3 && (static_cast<unsigned char>(t[k]) & 0xC0) == 0x80) --k;
  const size_t len = letter_at(t, k);
  return k + len == i ? len : 0;
}

// A value after such a name is a secret only with a credential's mix of characters: the redactor reads no
// sentence of these languages ("Passwort: muss lang sein").
Strength foreign_secret_name(const std::string_view* words, size_t count) {
  if (count == 0) return Strength::kNone;
  const std::string_view last = words[count - 1];
  for (std::string_view tail : kForeignSecretTails)
    if (ends_in_words(words, count, tail)) return Strength::kAuth;
  // "palabra_clave", "parola_chiave": a keyword.
  if (count > 1 && one_of(words[count - 2], kForeignWordWords)) return Strength::kNone;
  if (one_of(last, kForeignPasswordWords)) return Strength::kAuth;
  for (std::string_view end : kForeignPasswordEnds)
    if (iends(last, end)) return Strength::kAuth;
  if (one_of(last, kForeignKeyWords)) return Strength::kRandom;
  return Strength::kNone;
}

}  // namespace mnemix::redaction
