// What the weaker secret names hold: a bare "key", a salt or a secret id holds a secret only when its value
// reads as a random string, a seed or a mnemonic holds a phrase of small words, and a signed URL's
// signature or code is a random string too.
#include <algorithm>

#include "redact/random_value.hpp"
#include "redact/readers.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {

namespace {

// How the letters and digits of a value follow each other: changes between letters and digits, between
// small letters and capitals, and capitals side by side.
struct Mix {
  size_t digits = 0, letters = 0, mixes = 0, cases = 0, capital_pairs = 0;
};

Mix mix_of(std::string_view v) {
  Mix m;
  char prev = '\0';
  for (char c : v) {
    if (!is_alnum(c)) continue;
    if (is_digit(c))
      ++m.digits;
    else
      ++m.letters;
    if (prev && is_digit(prev) != is_digit(c)) ++m.mixes;
    if (prev && is_alpha(prev) && is_alpha(c) && is_upper(prev) != is_upper(c)) ++m.cases;
    if (prev && is_upper(prev) && is_upper(c)) ++m.capital_pairs;
    prev = c;
  }
  return m;
}

}  // namespace

// Whether the value is written in words and numbers, as names and labels are: runs of small letters, a
// capital with small letters after it, the capitals of an acronym ("MyTestSecret2024", "release-2024-notes",
// "HTTPServer"). A generator's string has a capital alone before a digit or before another word's capital
// ("Q62DRSXPIhwe") before long.
bool made_of_words(std::string_view v) {
  size_t i = 0;
  while (i < v.size()) {
    const char c = v[i];
    if (!is_alnum(c)) {
      ++i;
    } else if (is_digit(c)) {
      while (i < v.size() && is_digit(v[i])) ++i;
    } else if (is_lower(c)) {
      while (i < v.size() && is_lower(v[i])) ++i;
    } else if (i + 1 < v.size() && is_lower(v[i + 1])) {
      ++i;
      while (i < v.size() && is_lower(v[i])) ++i;
    } else {
      const size_t w = i;
      while (i < v.size() && is_upper(v[i]) && !(i + 1 < v.size() && is_lower(v[i + 1]))) ++i;
      if (i - w < 2 || i - w > 5) return false;
    }
  }
  return true;
}

// A name's words change case once or twice each and have no capitals side by side ("MyTestSecretKey"); a
// generator's string changes all through, and a secret's word in it is chance ("...FaKeyXg...").
bool generator_mix(std::string_view v) {
  const Mix m = mix_of(v);
  return m.mixes >= 4 || (m.cases >= 6 && m.capital_pairs >= 2);
}

// A generator mixes letters and digits all through what it makes ("f983af2f-352f-4017", "mn4azz1KbXcu"),
// where names, versions and dates change between them a few times at most ("release-2024-notes", "v12").
bool random_shaped(std::string_view v) {
  if (v.size() < 16 || v.size() > 2048) return false;
  for (char c : v)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f || is_quote(c))
      return false;
  if (never_a_value(v) || is_path(v) || dotted_number(v) || iso_time(v) || is_name_like(v) ||
      der_public_base64(v))
    return false;
  const Mix m = mix_of(v);
  if (m.letters == 0) return false;
  // Cases mixed all through, capitals side by side, stand for the digits a short random string may lack.
  if (m.digits > 0 && (m.mixes >= 3 || (m.cases >= 4 && m.capital_pairs >= 1) ||
                       (m.cases >= 8 && v.size() >= 24) || !made_of_words(v)))
    return true;
  // Letter pairs that no language writes ("jDhep9aClTnnIaik", "3q8f7u1gwbnugp56"): a generator's string,
  // though each of its capitals stands before small letters as a name's do. Hex digits alone are a digest's or
  // an id's.
  if (m.digits > 0 && !all_of(v, is_hex) && reading(v).pair_bits < -1.0) return true;
  // Base64's signs and padding ("+", a closing "="): encoded bytes.
  if ((v.find('+') != npos || v.back() == '=') && (m.digits > 0 || m.cases >= 4)) return true;
  // Without digits, capitals side by side: a name's words ("AccessControlAllowOrigin") have none.
  return m.digits == 0 && v.size() >= 20 &&
         ((m.cases >= 6 && m.capital_pairs >= 2) || (m.cases >= 4 && !made_of_words(v)));
}

bool is_uuid(std::string_view v) {
  if (v.size() != 36) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!is_digit(c) && !(lower(c) >= 'a' && lower(c) <= 'f')) {
      return false;
    }
  }
  return true;
}

namespace {

// Where the small word that begins at `p` ends (3 to 8 small letters), or npos.
size_t small_word_end(std::string_view t, size_t p, size_t end) {
  size_t e = p;
  while (e < end && is_lower(t[e]) && e - p <= 8) ++e;
  if (e - p < 3 || e - p > 8) return npos;
  return e;
}

constexpr size_t kFewestWords = 12;
constexpr size_t kMostWords = 25;

}  // namespace

size_t phrase_end(std::string_view t, size_t p, size_t end) {
  size_t words = 0, prose = 0, at = p, last = npos;
  while (at < end && words <= kMostWords) {
    const size_t e = small_word_end(t, at, end);
    if (e == npos) return npos;
    ++words;
    if (is_prose_word(t.substr(at, e - at))) ++prose;
    last = e;
    if (e == end || t[e] != ' ' || e + 1 == end || !is_lower(t[e + 1])) break;
    at = e + 1;
  }
  // A sentence runs on, has no fixed count of words, and is written with function words.
  if (words < kFewestWords || words > kMostWords || prose > 2) return npos;
  if (last < end && (is_alnum(t[last]) || t[last] == '_' || t[last] == '-')) return npos;
  return last;
}

bool is_phrase(std::string_view v) {
  return phrase_end(v, 0, v.size()) == v.size();
}

bool fits_strength(std::string_view v, Strength strength) {
  switch (strength) {
    case Strength::kRandom:
    case Strength::kSigned:
      return random_shaped(v);
    case Strength::kPhrase:
      return is_phrase(v) || random_shaped(v);
    case Strength::kSecretId:
      return is_uuid(v);
    case Strength::kAuth: {
      // The credentials an auth gives are one piece ("user:password", base64, a token), not code's name of
      // one ("pkInitClientAuth"), and a password that is a reference is none ("anonymous:$FROM_EMAIL").
      if (v.find(' ') != npos || is_code_name(v)) return false;
      const size_t at = auth_password_at(v);
      return at == 0 || !never_a_value(v.substr(at));
    }
    default:
      return true;
  }
}

size_t auth_password_at(std::string_view v) {
  const size_t colon = v.find(':');
  if (colon == npos || colon == 0 || colon > 64 || colon + 1 >= v.size()) return 0;
  for (size_t i = 0; i < colon; ++i)
    if (!is_name_char(v[i]) && v[i] != '@' && v[i] != '\\') return 0;
  return colon + 1;
}

// "mnemonic: oxygen coconut ...", "my recovery phrase is ...": the words of a phrase after its name.
bool phrase_value(Scan& s, const Binding& bind) {
  const std::string_view t = s.text;
  size_t p = bind.p;
  if (t.substr(p, 3) == "is ")
    p += 3;
  else if (t.substr(p, 4) == "was ")
    p += 4;
  const Line line = line_of(s, bind.b);
  size_t end = phrase_end(t, p, line.end);
  // "Seed phrase:" over the phrase on the line under it.
  Line next{0, 0};
  if (end == npos && bind.op == Op::kColon && p >= line.end && next_line(t, line.end, next)) {
    p = next.begin;
    while (p < next.end && is_space(t[p])) ++p;
    end = phrase_end(t, p, next.end);
  }
  if (end == npos) return false;
  s.names_done = std::max(s.names_done, end);
  add(s, p, end, "secret");
  return true;
}

}  // namespace mnemix::redaction
