// Whether a run of a token's alphabet reads as a random string: the mix of its characters, how its letters
// follow each other against English's, its pieces, and what its bytes are when it is base64. Runs that read
// as names, drawings, alphabets written out, example values, API object ids, files, public keys and
// certificates are ordinary; base64 of a text is a secret only when the text holds one.
#include "redact/random_value.hpp"

#include <array>
#include <cmath>
#include <string>

#include "redact/readers.hpp"
#include "redact/scanner.hpp"

namespace mnemix::redaction {
namespace {

// A random run longer than this is a blob (an image, compressed data), no token; base64 up to the second
// length is still decoded, as a configuration file encoded whole is.
constexpr size_t BLOB_LENGTH = 1024;
constexpr size_t MAX_DECODED_RUN = 64 * 1024;

// How likely each letter is after each other in English, against any letter: log-odds in eighths of a bit,
// counted over the system's manual pages.
// clang-format off
constexpr signed char kPairs[26][26] = {
    {-45, 1, 5, 0, -38, -22, 3, -62, 0, -48, -19, 13, 4, 16, -64, -3, -17, 12, 4, 17, -5, -11, -43, -23, -11, -48},  // a
    {6, -31, -23, -24, 24, -34, -33, -40, 7, -10, -64, 17, -33, -24, 8, -36, -54, -6, -6, -27, 13, -44, -62, -64, 9, -47},  // b
    {12, -35, -8, -38, 16, -42, -43, 11, 5, -64, 2, 8, -31, -49, 19, -21, -48, 3, -18, 12, -2, -48, -40, -64, -11, -64},  // c
    {8, -5, -25, -1, 28, -32, -22, -28, 15, -30, -38, -16, -20, -21, 9, -15, -50, -5, 9, -25, -4, -28, -30, -38, -23, -64},  // d
    {1, -23, 8, 13, -6, -4, -15, -41, -22, -64, -43, 0, 1, 13, -34, -11, -21, 17, 17, 7, -35, -13, -22, -2, -15, -60},  // e
    {10, -39, -23, -26, 1, 2, -49, -41, 26, -64, -50, 7, -44, -42, 21, -36, -51, 4, -10, -6, -1, -64, -64, -64, -8, -64},  // f
    {-4, -35, 12, -39, 21, -36, -13, 0, 14, -64, -34, -1, -23, 6, -5, -23, -33, 9, 10, -19, 14, -49, -61, -64, -46, -41},  // g
    {15, -48, -28, -29, 31, -46, -63, -64, 16, -64, -64, -37, -26, -33, 6, -41, -64, -19, -29, -2, -17, -64, -54, -64, -23, -47},  // h
    {-8, -8, 5, 0, 2, 4, 0, -64, -47, -64, -37, 7, -3, 20, 11, -9, -52, -6, 13, 13, -64, -8, -64, -23, -64, -18},  // i
    {-8, -34, -31, -47, 33, -28, -45, -47, -31, -49, -38, -47, -43, -49, 17, -29, -21, -36, 0, -36, 8, -49, -26, -47, -56, -62},  // j
    {5, -21, -21, -19, 30, -8, -7, -42, 7, -52, -54, -11, -9, -9, -29, -20, -55, -30, 10, 11, 2, -57, -27, -49, -42, -64},  // k
    {9, -34, -36, -2, 20, -25, -39, -59, 16, -64, -45, 12, -43, -49, 15, -5, -60, -37, 1, 3, 1, -31, -33, -64, 7, -59},  // l
    {20, -2, -28, -7, 23, -56, -49, -61, 12, -64, -41, -15, 8, -33, 9, 10, -61, -47, -8, -31, -1, -54, -37, -64, -15, -64},  // m
    {10, -44, 2, 15, 12, 0, 13, -38, 0, -61, -20, -6, -22, -12, 7, -30, -64, -31, 8, 17, -5, -16, -64, -64, -16, -49},  // n
    {-24, -17, 0, -8, -30, 5, -10, -58, -25, -11, -24, 0, 7, 21, -8, 3, -64, 18, -4, 3, 12, -7, -5, -37, -33, -58},  // o
    {13, -50, -21, -11, 19, -29, -26, -3, 1, -64, -22, 9, -37, -37, 9, 2, -52, 18, -1, 8, 2, -21, -50, -59, -25, -64},  // p
    {-32, -31, -34, -5, -24, -21, -34, -40, -23, -40, -43, 2, -37, -38, -25, -20, -27, -26, 9, -8, 35, -58, -37, -31, -64, -37},  // q
    {7, -22, -2, -7, 23, -18, 1, -58, 12, -64, -9, -20, -1, -6, 14, -25, -52, -8, 3, 4, -4, -4, -25, -64, -2, -64},  // r
    {-7, -42, 2, -30, 21, -29, -33, -1, 11, -64, -9, -15, -28, -30, 5, 6, -37, -27, 8, 20, -1, -44, -25, -64, 2, -59},  // s
    {8, -42, -15, -33, 17, -33, -48, 23, 15, -64, -51, -17, -26, -35, 11, -12, -64, 1, 2, -3, -13, -50, -16, -48, -3, -57},  // t
    {-8, -7, -11, 8, 4, -25, -15, -64, -5, -64, -58, 10, 8, 13, -24, 6, -62, 13, 16, 14, -41, -64, -59, -13, -64, -64},  // u
    {21, -38, -34, -45, 27, -37, -55, -56, 23, -64, -64, -29, -8, -48, -5, -19, -64, -31, -30, -27, -49, -57, -64, -38, -64, -64},  // v
    {14, -47, -37, -28, 8, -51, -45, 17, 27, -64, -49, -13, -47, -4, 13, -39, -64, -4, -8, -35, -25, -64, -13, -64, -62, -64},  // w
    {18, -36, 2, -12, 13, -16, -58, -36, 15, -64, -46, -18, -13, -42, -21, 16, -62, -32, -11, 20, -29, -44, -51, -10, -7, -32},  // x
    {-11, -20, -22, -27, -2, -26, -40, -36, 2, -49, -55, -9, 5, 10, 9, 15, -52, -7, 27, 3, -33, -46, -11, -58, -38, -28},  // y
    {18, -33, -35, -33, 30, -31, -26, -22, 1, -50, -44, -25, -28, -39, 17, -41, -47, -29, -18, -41, -11, -39, -35, -29, -24, -25},  // z
};
// clang-format on

// An API's object ids, written as a short prefix and '_' ("ch_3Mml…", "evt_1NG8…").
constexpr std::string_view kObjectPrefixes[] = {
    "acct", "ba",    "card", "ch", "cs", "cus", "dt",   "evt", "file", "ii",  "il",  "in", "pi", "pm",
    "po",   "price", "prod", "py", "re", "req", "seti", "si",  "src",  "sub", "tok", "tr", "txn"};
// The first bytes of files that are sent as base64: gzip, PNG, JPEG, GIF, PDF, zip, WebP and WOFF (and
// zlib's two, in a long run only).
constexpr std::string_view kFileMagic[] = {"\x1f\x8b\x08", "\x89PNG",    "\xff\xd8\xff", "GIF8",
                                           "%PDF",         "PK\x03\x04", "RIFF",         "wOF"};

}  // namespace

Reading reading(std::string_view r) {
  long sum = 0, pairs = 0;
  size_t pieces = 0, piece_chars = 0;
  auto word = [&](size_t b, size_t e) {
    for (size_t k = b + 1; k < e; ++k) {
      sum += kPairs[lower(r[k - 1]) - 'a'][lower(r[k]) - 'a'];
      ++pairs;
    }
    ++pieces;
    piece_chars += e - b;
  };
  size_t i = 0;
  while (i < r.size()) {
    const size_t b = i;
    if (is_digit(r[i])) {
      while (i < r.size() && is_digit(r[i])) ++i;
      ++pieces;
      piece_chars += i - b;
    } else if (is_upper(r[i])) {
      while (i < r.size() && is_upper(r[i])) ++i;
      if (i < r.size() && is_lower(r[i])) {
        if (i - b > 1) {  // "HTTPServer": the last capital begins the next word
          word(b, --i);
          continue;
        }
        while (i < r.size() && is_lower(r[i])) ++i;
      }
      word(b, i);
    } else if (is_lower(r[i])) {
      while (i < r.size() && is_lower(r[i])) ++i;
      word(b, i);
    } else {
      ++i;
    }
  }
  Reading out;
  out.pieces = pieces;
  out.pairs = static_cast<size_t>(pairs);
  if (pairs) out.pair_bits = static_cast<double>(sum) / 8.0 / static_cast<double>(pairs);
  if (pieces) out.piece_length = static_cast<double>(piece_chars) / static_cast<double>(pieces);
  return out;
}

bool one_case(std::string_view p) {
  return !any_of(p, is_upper) || !any_of(p, is_lower);
}

// A piece of a name joined by '_', '-', '/' or '+' ("Q6_circ_load_update_UH", "X_GLrop_EvalCoord1fv",
// "Compress-Raw-Bzip2"): in one case, a word or two, or words.
bool name_piece(std::string_view p) {
  if (one_case(p)) return true;
  const Reading w = reading(p);
  // A longer piece that reads only somewhat as words is as likely a piece of a random string cut at a '_'.
  return (w.pair_bits >= -1.0 && w.piece_length >= 2.2 &&
          (p.size() <= 12 || w.pair_bits >= -0.3 || w.piece_length >= 3)) ||
         (w.pieces <= 2 && p.size() <= 8);
}

namespace {

bool reads_as_words(const Reading& w) {
  return w.pair_bits >= 0.15 && w.piece_length >= 2.2;
}

// A name of such pieces: each in one case ("DER_OID_SZ_c2pnb163v1"), or, when it reads somewhat as words,
// three quarters of its characters in pieces that read as a name's ("BN_GF2m_mod_sqrt").
bool joined_name(std::string_view r, const Reading& whole) {
  const std::string_view whole_run = r;
  const size_t total = r.size();
  size_t pieces = 0, odd = 0, plain = 0, letters = 0;
  bool mixed = false, word = false, strong = false;
  for (;;) {
    const size_t cut = r.find_first_of("_-/+");
    const std::string_view piece = r.substr(0, cut);
    if (!piece.empty()) {
      mixed |= !one_case(piece);
      odd += name_piece(piece) ? 0 : piece.size();
      plain += piece.size() >= 2 && one_case(piece) ? piece.size() : 0;
      letters += piece.size();
      word |= piece.size() >= 4 && all_of(piece, is_lower);
      strong |= piece.size() >= 6 && reads_as_words(reading(piece));
      ++pieces;
    }
    if (cut == npos) break;
    r.remove_prefix(cut + 1);
  }
  if (pieces < 2) return false;
  if (!mixed) return true;
  // Base64 has '+' in it and is cut by '_', '-' or '/' only now and then; a name's pieces are short.
  const bool plus = whole_run.find('+') != npos;
  if (plus) return false;
  // Half of it in pieces of one case, of three or more, a word among them ("isALNUMC_LC_utf8_safe",
  // "SvPVutf8_or_null_nomg"): a generator's string is cut by '_' or '-' seldom, and its longer pieces mix
  // cases.
  if (pieces >= 3 && word && plain * 2 >= letters && odd * 2 <= total) return true;
  // Or a piece of words among names ("py3_PyUnicode_AsUTF8").
  if (pieces >= 3 && strong && odd * 3 <= total) return true;
  return total <= pieces * 12 && whole.pair_bits >= -1.2 && odd * 4 <= total;
}

// A name of acronyms, numbers and capitalised words ("PBESv1SHA1And3KeyTripleDESCBC",
// "PBESv2SHA256AndAES256CBC"): such pieces cover nearly all of it, and a word among them reads as English. A
// generator's capitals seldom come three or more side by side, and its small letters seldom after one capital
// as a word's do.
bool acronyms_and_words(std::string_view r) {
  size_t covered = 0, words = 0, i = 0;
  auto english = [](std::string_view w) { return reading(w).pair_bits >= 0; };
  while (i < r.size()) {
    const size_t b = i;
    if (is_digit(r[i])) {
      while (i < r.size() && is_digit(r[i])) ++i;
      covered += i - b;
    } else if (is_upper(r[i])) {
      while (i < r.size() && is_upper(r[i])) ++i;
      if (i < r.size() && is_lower(r[i])) {
        if (i - b > 1) --i;  // "SHAKey": the last capital begins the word
      }
      if (i - b >= 3) {
        covered += i - b;
        continue;
      }
      if (i - b == 1 && i < r.size() && is_lower(r[i])) {
        while (i < r.size() && is_lower(r[i])) ++i;
        if (i - b >= 3 && english(r.substr(b, i - b))) covered += i - b, ++words;
      }
    } else if (is_lower(r[i])) {
      while (i < r.size() && is_lower(r[i])) ++i;
      const bool reads = i - b >= 3 && english(r.substr(b, i - b));
      // camelCase's first word ("deBruijn", "isAlpha") before a capitalised one.
      const bool first = (b == 0 || !is_alnum(r[b - 1])) && i - b >= 2 && i + 1 < r.size() &&
                         is_upper(r[i]) && is_lower(r[i + 1]);
      if (reads || first) covered += i - b;
      words += reads ? 1 : 0;
    } else {
      ++i;
      ++covered;
    }
  }
  return words >= 1 && covered * 10 >= r.size() * 9;
}

// A name of capitalised words, acronyms and numbers ("TFPCompactImgRGBA8Bit", "eA2R10G10B10UnormPack32"):
// small letters only in a capitalised word of three letters or more, or as a prefix at the start or after a
// '_', and one word of five letters or more that reads plainly as English. A generator's small letters
// stand alone or after its digits again and again.
bool camel_words(std::string_view r) {
  size_t i = 0, long_words = 0, lone = 0;
  while (i < r.size()) {
    const size_t b = i;
    if (is_lower(r[i])) {
      while (i < r.size() && is_lower(r[i])) ++i;
      // Small letters begin a word only at the start ("kSC…", "epoxy_gl…"); elsewhere they follow its
      // capital, or are an "x" between numbers ("680x0").
      const bool times =
          r[b] == 'x' && i - b == 1 && b > 0 && is_digit(r[b - 1]) && i < r.size() && is_digit(r[i]);
      if (b > 0 && r[b - 1] != '_' && !times) ++lone;
      if (i - b >= 5 && reading(r.substr(b, i - b)).pair_bits >= 1) ++long_words;
    } else if (is_upper(r[i])) {
      while (i < r.size() && is_upper(r[i])) ++i;
      if (i == r.size() || !is_lower(r[i])) continue;  // an acronym
      const size_t cap = i - 1;                        // the last capital begins the word ("RGBAImage")
      while (i < r.size() && is_lower(r[i])) ++i;
      const size_t letters = i - cap;
      if (letters == 2) ++lone;  // "Xq"
      if (letters >= 5 && reading(r.substr(cap, letters)).pair_bits >= 1) ++long_words;
    } else {
      ++i;
    }
  }
  return lone == 0 && long_words >= 1;
}

// Bits a character of the run carries, from how often each character comes in it. Runs this is asked of are
// at most BLOB_LENGTH long, so c·log2(c) is a table.
double entropy_bits(std::string_view r) {
  static const auto kCLogC = [] {
    std::array<double, BLOB_LENGTH + 1> t{};
    for (size_t c = 1; c <= BLOB_LENGTH; ++c)
      t[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    return t;
  }();
  if (r.empty() || r.size() > BLOB_LENGTH) return 0;
  unsigned counts[128] = {};
  for (char c : r) ++counts[static_cast<unsigned char>(c) & 0x7f];
  double sum = 0;
  for (unsigned c : counts) sum += kCLogC[c];
  return kCLogC[r.size()] / static_cast<double>(r.size()) - sum / static_cast<double>(r.size());
}

// "abcdef0123456789", "ABCDEFGH…": an alphabet written out, each character the one after the last.
bool mostly_in_sequence(std::string_view r) {
  size_t steps = 0;
  for (size_t i = 1; i < r.size(); ++i) steps += r[i] == r[i - 1] + 1 ? 1 : 0;
  return steps * 4 >= r.size();
}

// "-46AaCfGgKkMNnqsTtVvXxYy", "[GnSkUWOmpsMBiajJzZhPlRvwo]": a usage line's option letters, in order or
// each once.
bool option_letters(std::string_view r) {
  size_t back = 0;
  for (size_t i = 1; i < r.size(); ++i) back += lower(r[i]) < lower(r[i - 1]) ? 1 : 0;
  if (back * 10 <= r.size()) return true;
  bool seen[128] = {};
  for (char c : r) {
    if (!is_alpha(c) || seen[static_cast<unsigned char>(c)]) return false;
    seen[static_cast<unsigned char>(c)] = true;
  }
  return true;
}

// "0-9A-HJ-NP-Za-km-z": a regular expression's character class, ranges of letters and digits.
bool character_ranges(std::string_view r) {
  size_t ranges = 0;
  for (size_t i = 1; i + 1 < r.size(); ++i) {
    const char a = r[i - 1], b = r[i + 1];
    if (r[i] == '-' && a < b &&
        ((is_digit(a) && is_digit(b)) || (is_upper(a) && is_upper(b)) || (is_lower(a) && is_lower(b))))
      ++ranges;
  }
  return ranges >= 2 && ranges * 3 * 2 >= r.size();
}

// "0x9E3779B97F4A7C15ull": a number written in hex, with a C suffix.
}  // namespace

bool hex_literal(std::string_view r) {
  if (!(r.starts_with("0x") || r.starts_with("0X"))) return false;
  r.remove_prefix(2);
  while (!r.empty() && (r.back() == 'u' || r.back() == 'U' || r.back() == 'l' || r.back() == 'L'))
    r.remove_suffix(1);
  return all_of(r, is_hex);
}

namespace {

bool stand_in(std::string_view r) {
  return r.find("EXAMPLE") != npos || r.find("Example") != npos || r.find("example") != npos ||
         r.find("XXXXXX") != npos || r.find("xxxxxx") != npos;
}

bool object_id(std::string_view r) {
  const size_t bar = r.find('_');
  if (bar == npos || bar > 5) return false;
  const std::string_view id = r.substr(bar + 1);
  if (id.size() < 8 || id.size() > 32 || !all_of(id, is_alnum)) return false;
  for (std::string_view p : kObjectPrefixes)
    if (r.substr(0, bar) == p) return true;
  return false;
}

// An object's id that a type's two capitals begin and 32 hex digits follow, as Twilio's SIDs are written
// ("AC…" an account, "SK…" an API key's, "PN…" a number): the hex is a digest's, the capitals no secret's.
bool typed_hex_id(std::string_view r) {
  return r.size() == 34 && is_upper(r[0]) && is_upper(r[1]) &&
         all_of(r.substr(2), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

// A document's id as Google's links carry it ("1BxiMVs0XRA5nFMdKvBdBZjgmUUqptlbs74OgvE2upms").
bool document_id(std::string_view r) {
  return r.size() == 44 && r[0] == '1' && r.find_first_of("+/=") == npos;
}

int base64_value(char c) {
  if (is_upper(c)) return c - 'A';
  if (is_lower(c)) return c - 'a' + 26;
  if (is_digit(c)) return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  return 63;  // '/' or '_'
}

// The bytes of base64 in either alphabet (its end padding gone), from its `skip`th character (a run may begin
// inside a group), of its first `most` characters, the last incomplete group left out.
std::string decode_base64(std::string_view r, size_t skip, size_t most = npos) {
  r.remove_prefix(std::min(skip, r.size()));
  r = r.substr(0, most);
  std::string out;
  out.reserve(r.size() * 3 / 4);
  unsigned bits = 0;
  int have = 0;
  for (char c : r) {
    bits = (bits << 6) | static_cast<unsigned>(base64_value(c));
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xff);
    }
  }
  return out;
}

// The bytes of `bytes` that are no text: neither printable ASCII, white space nor part of a whole UTF-8
// character. Of a text's start (`whole` false) a character its end cuts is not counted.
size_t stray_bytes(std::string_view bytes, bool whole) {
  size_t stray = 0;
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t n = 0;
    if ((c >= 32 && c < 127) || c == '\t' || c == '\n' || c == '\r') {
      n = 1;
    } else if (c >= 0xc2 && c <= 0xf4) {
      const size_t want = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      n = want;
      for (size_t k = 1; k < want && n; ++k) {
        if (i + k >= bytes.size()) return stray + (whole ? bytes.size() - i : 0);
        if ((static_cast<unsigned char>(bytes[i + k]) & 0xc0) != 0x80) n = 0;
      }
    }
    stray += n ? 0 : 1;
    i += n ? n : 1;
  }
  return stray;
}

// Text: a stray byte in twenty at most.
bool text_bytes(size_t stray, size_t size) {
  return stray * 20 <= size;
}

// DER: a sequence whose length is the bytes' (the run may have been cut short), its first member a sequence,
// an integer, an object identifier or a tagged field that fits in it.
bool der_sequence(std::string_view bytes) {
  auto length_at = [&](size_t at, size_t& header) -> size_t {
    if (at + 1 >= bytes.size()) return SIZE_MAX;
    const auto first = static_cast<unsigned char>(bytes[at + 1]);
    header = 2;
    if (first < 0x80) return first;
    const size_t n = first & 0x7f;
    if (n == 0 || n > 3 || at + 2 + n > bytes.size()) return SIZE_MAX;
    size_t length = 0;
    for (size_t k = 0; k < n; ++k) length = length << 8 | static_cast<unsigned char>(bytes[at + 2 + k]);
    header += n;
    return length;
  };
  if (bytes.size() < 16 || bytes[0] != 0x30) return false;
  size_t header = 0, inner_header = 0;
  const size_t length = length_at(0, header);
  if (length == SIZE_MAX || length < 32 || header + length + 3 < bytes.size()) return false;
  const auto tag = static_cast<unsigned char>(bytes[header]);
  if (tag != 0x30 && tag != 0x02 && tag != 0x06 && tag != 0xa0) return false;
  // A run of a few dozen bytes cut short of its length is a block's first line, whose length takes more than
  // a byte, or a signature's two integers; random bytes seldom look like either.
  if (header + length > bytes.size() + 2 && bytes.size() < 45 && header == 2 && tag != 0x02) return false;
  const size_t inner = length_at(header, inner_header);
  return inner != SIZE_MAX && inner + inner_header <= length;
}

// A DER private key opens with a version number (PKCS #1, PKCS #8, SEC 1); a certificate or a public key
// with another sequence.
bool der_private_key(std::string_view bytes) {
  const auto len = static_cast<unsigned char>(bytes[1]);
  const size_t header = len < 0x80 ? 2 : 2 + (len & 0x7f);
  return bytes.size() > header + 3 && bytes[header] == 0x02 && bytes[header + 1] == 0x01 &&
         (bytes[header + 2] == 0x00 || bytes[header + 2] == 0x01);
}

// A C++ name as its compiler writes it: "_ZN", "_ZNK", "_ZSt", "_ZTV", "_ZL", "_Z3foo".
bool mangled_name(std::string_view r) {
  return r.size() > 2 && r.starts_with("_Z") &&
         (is_digit(r[2]) || std::string_view("NSLKTZ").find(r[2]) != npos);
}

// An Azure DevOps personal access token: 52 characters of base32 in small letters.
bool devops_token(std::string_view r) {
  return r.size() == 52 && any_of(r, is_digit) &&
         all_of(r, [](char c) { return is_lower(c) || (c >= '2' && c <= '7'); });
}

}  // namespace

bool reads_as_name(std::string_view r) {
  const Reading w = reading(r);
  return reads_as_words(w) || joined_name(r, w) || acronyms_and_words(r) || camel_words(r);
}

bool der_public_base64(std::string_view r) {
  while (!r.empty() && r.back() == '=') r.remove_suffix(1);
  if (r.size() < 24 || r[0] != 'M') return false;
  const std::string bytes = decode_base64(r, 0, 64);
  if (!der_sequence(bytes) || der_private_key(bytes)) return false;
  const auto len = static_cast<unsigned char>(bytes[1]);
  const size_t header = len < 0x80 ? 2 : 2 + (len & 0x7f);
  return bytes.size() > header && bytes[header] == 0x30;
}

Verdict Judge::operator()(std::string_view r) const {
  if (devops_token(r)) return Verdict::kRandom;
  if (mangled_name(r) || hex_literal(r) || stand_in(r) || object_id(r) || typed_hex_id(r) || document_id(r) ||
      character_ranges(r) || mostly_in_sequence(r) || option_letters(r))
    return Verdict::kOrdinary;
  if (r.size() <= MAX_DECODED_RUN) {
    if (const auto encoded = decoded(r)) return *encoded;
  }
  if (r.size() > BLOB_LENGTH || !any_of(r, is_upper) || !any_of(r, is_lower)) return Verdict::kOrdinary;
  if (entropy_bits(r) < 3.5) return Verdict::kOrdinary;
  const Reading w = reading(r);
  // A shorter run without a digit is a name's unless nothing of it reads as words: its letters pair as they
  // would at random and its pieces are short ("GLXCreateGLXPbufferSGIX" stays).
  if (!any_of(r, is_digit) && r.size() < 32 && !(w.pair_bits < -1.0 && w.piece_length < 3))
    return Verdict::kOrdinary;
  // Long pieces that read somewhat as words are a name's ("xmlSecGnuTLSTransformAes128CbcId"), very long
  // ones a row of keys struck at random; letters that stand alone between numbers are a drawing's commands
  // ("207v123h210v40h-256V13").
  if (w.piece_length >= 7 || (w.piece_length >= 3 && w.pair_bits >= -0.45) || w.pairs * 8 < r.size() ||
      reads_as_words(w) || joined_name(r, w) || acronyms_and_words(r) || camel_words(r))
    return Verdict::kOrdinary;
  return Verdict::kRandom;
}

std::optional<Verdict> Judge::decoded(std::string_view r) const {
  while (!r.empty() && r.back() == '=') r.remove_suffix(1);
  if (r.size() < 16) return std::nullopt;  // twelve bytes
  const std::string bytes = decode_base64(r, 0);
  for (std::string_view magic : kFileMagic)
    if (std::string_view(bytes).starts_with(magic)) return Verdict::kOrdinary;
  if (bytes.size() >= 48 && bytes[0] == '\x78' && (bytes[1] == '\x9c' || bytes[1] == '\xda'))
    return Verdict::kOrdinary;
  // Three zero bytes: lengths and fields of a structure (an SSH public key, an image's chunks).
  if (bytes.find(std::string_view("\0\0\0", 3)) != npos) return Verdict::kOrdinary;
  if (der_sequence(bytes)) return der_private_key(bytes) ? Verdict::kRandom : Verdict::kOrdinary;
  for (size_t skip = 0; skip < 4; ++skip) {
    // Random bytes show themselves in the first few: the rest is decoded only for a start that reads as text.
    const size_t size = (r.size() - skip) * 6 / 8;
    if (!text_bytes(stray_bytes(decode_base64(r, skip, 24), false), size)) continue;
    const std::string text = skip ? decode_base64(r, skip) : bytes;
    if (!text_bytes(stray_bytes(text, true), text.size())) continue;
    // Encoded text: a secret when the text holds one (a configuration file, a JSON document).
    if (depth >= 2) return Verdict::kOrdinary;
    return scan_secrets(text, {}, options, scratch, depth + 1).empty() ? Verdict::kOrdinary
                                                                       : Verdict::kRandom;
  }
  return std::nullopt;
}

}  // namespace mnemix::redaction
