// Secrets wrapped over lines by a terminal or an editor. A token of a fixed shape that its line cuts short is
// joined with the lines after it where its rule fails (scanner.cpp); this file follows a secret of no fixed
// length that ends its line onto the next ones, but only while the next line can be nothing but more of it.
#include <cstring>
#include <string_view>

#include "redact/chars.hpp"
#include "redact/random_value.hpp"
#include "redact/scanner.hpp"

namespace mnemix::redaction {
namespace {

// The alphabet of a secret beside letters and digits, which a piece of it may hold: base64's ('+', '/', and
// '=' as padding at the end), base64url's ('-', '_'; a JWT's parts are base64url between dots), a dot or a
// tilde where the secret has one.
struct Alphabet {
  bool base64 = false, urlsafe = false, dot = false, tilde = false;

  explicit Alphabet(std::string_view secret) {
    for (char c : secret) {
      base64 |= c == '+' || c == '/' || c == '=';
      urlsafe |= c == '-' || c == '_' || c == '.';
      dot |= c == '.';
      tilde |= c == '~';
    }
  }

  bool holds(char c) const {
    return is_alnum(c) || (base64 && (c == '+' || c == '/')) || (urlsafe && (c == '-' || c == '_')) ||
           (dot && c == '.') || (tilde && c == '~');
  }
};

// Where the piece of a wrapped secret that begins at `from` ends, or `from` when the line there is no piece
// of it: only characters of the secret's alphabet up to the end of the line (or a quote, comma or semicolon
// that closes the value), mixed as a token is, and no name of code's or a setting's.
size_t piece_end(std::string_view t, size_t from, const Alphabet& alphabet, size_t width) {
  size_t q = from;
  bool digit = false, upper = false, lower = false;
  while (q < t.size() && q - from <= width && alphabet.holds(t[q])) {
    digit |= is_digit(t[q]);
    upper |= is_upper(t[q]);
    lower |= is_lower(t[q]);
    ++q;
  }
  // Base64's padding ends a piece of both cases; after a name of one it is an operator ("win2kpath=").
  const size_t run = q;
  while (alphabet.base64 && q < t.size() && t[q] == '=' && q - run < 2 && q - from <= width) ++q;
  if (q > run && !(upper && lower)) return from;
  const size_t piece = q - from;
  if (piece < 4 || piece > width) return from;
  // Only what closes the value may stand after it on its line: a quote, then a comma or a semicolon.
  size_t k = q;
  if (k < t.size() && (t[k] == '"' || t[k] == '\'')) ++k;
  if (k < t.size() && (t[k] == ',' || t[k] == ';')) ++k;
  while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
  if (k < t.size() && !line_break_at(t, k)) return from;
  if (!((digit && (upper || lower)) || (upper && lower && piece >= 16))) return from;
  // A constant's or an identifier's name ("DB_HOST_2", "orders_prod_1") has a shape of its own.
  const std::string_view text = t.substr(from, piece);
  if (text.find('_') != std::string_view::npos &&
      (all_of(text, [](char c) { return is_upper(c) || is_digit(c) || c == '_'; }) ||
       all_of(text, [](char c) { return is_lower(c) || is_digit(c) || c == '_'; })))
    return from;
  // Nor a name of words ("TExternalAssembler", "asn1_der_decoding_startEnd"): a random string's piece of
  // this length seldom reads as one.
  const bool letters_only = all_of(text, is_alpha);
  if ((piece >= 20 || (piece >= 12 && letters_only)) && reads_as_name(text)) return from;
  return q;
}

}  // namespace

void extend_over_wrapped_lines(std::string_view t, std::vector<Span>& found) {
  for (Span& s : found) {
    if (s.kind == UNSCANNED || std::string_view(s.kind) == "private_key") continue;
    if (s.end - s.begin < 12 || !line_break_at(t, s.end)) continue;
    // A terminal or an editor wraps long lines only: the secret's line is 40 characters or more, and each
    // piece no longer than it. The read back is bounded: a longer line is as good as any.
    constexpr size_t kMaxWidth = 4096;
    const size_t from = s.end > kMaxWidth ? s.end - kMaxWidth : 0;
    const void* nl = memrchr(t.data() + from, '\n', s.end - from);
    const size_t width = s.end - (nl ? static_cast<const char*>(nl) - t.data() + 1 : from);
    if (width < 40) continue;
    const Alphabet alphabet(t.substr(s.begin, s.end - s.begin));
    for (int lines = 0; lines < 64; ++lines) {
      const size_t brk = line_break_at(t, s.end);
      if (!brk) break;
      const size_t begin = s.end + brk, end = piece_end(t, begin, alphabet, width);
      if (end == begin) break;
      s.end = end;
      // Only the last piece is shorter than the line it was cut from, and ends the secret.
      if (end - begin < width || !line_break_at(t, end)) break;
    }
  }
}

}  // namespace mnemix::redaction
