// The tests of a candidate value: what a value is not (a reference, a stand-in, prose, a type, a path, code's
// name) and what a credential looks like.
#include <algorithm>
#include <array>

#include "redact/readers.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {

// Words that begin prose, not a value: "password: is required", "--token flag", "token: expires after".
bool is_prose_word(std::string_view v) {
  return one_of(v, kProseWords);
}

// Types and literals that stand where code declares or tests a secret: "password: string", "token = None".
bool is_type_or_literal(std::string_view v) {
  return one_of(v, kTypesAndLiterals);
}

namespace {

// A value written only with the words that name a secret, as tests and examples fill one in: "secretkey",
// "SecretAccessKey", "my_api_token2". Two words at least, one of them a secret's.
bool made_of_secret_words(std::string_view v) {
  while (!v.empty() && is_digit(v.back())) v.remove_suffix(1);
  char letters[40];
  size_t n = 0;
  for (char c : v) {
    if (is_alpha(c)) {
      if (n == sizeof letters) return false;
      letters[n++] = lower(c);
    } else if (c != '_' && c != '-') {
      return false;
    }
  }
  // state[i]: the ways letters[0, i) is spelled, one bit each: one word or more, with a secret's or not.
  enum : uint8_t { kStart = 1, kOne = 2, kOneSecret = 4, kMore = 8, kMoreSecret = 16 };
  uint8_t state[sizeof letters + 1] = {kStart};
  auto next = [](uint8_t from, bool secret) {
    uint8_t to = 0;
    if (from & kStart) to |= secret ? kOneSecret : kOne;
    if (from & (kOne | kMore)) to |= secret ? kMoreSecret : kMore;
    if (from & (kOneSecret | kMoreSecret)) to |= kMoreSecret;
    return to;
  };
  for (size_t i = 0; i < n; ++i) {
    if (!state[i]) continue;
    auto step = [&](std::string_view w, bool secret) {
      if (w.size() <= n - i && std::string_view(letters + i, w.size()) == w)
        state[i + w.size()] |= next(state[i], secret);
    };
    for (std::string_view w : kSecretWordsOfValues) step(w, true);
    for (std::string_view w : kOtherWordsOfValues) step(w, false);
  }
  return (state[n] & kMoreSecret) != 0;
}

}  // namespace

// Stand-ins that examples and templates put where a secret goes (README: "Kept forms").
bool is_stand_in_word(std::string_view v) {
  static constexpr size_t kLongestWord = longest(kStandInWords);
  if (v.size() <= kLongestWord && one_of(v, kStandInWords)) return true;
  // "MYTOKEN1", "fake_secret", "test-password": a name for a secret with a word before it.
  {
    std::string_view rest = v;
    bool led = false;
    for (std::string_view lead : kStandInLeads)
      if (istarts(rest, lead)) {
        rest.remove_prefix(lead.size());
        led = true;
        break;
      }
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '_')) rest.remove_prefix(1);
    while (!rest.empty() && is_digit(rest.back())) rest.remove_suffix(1);
    if (!rest.empty() && (rest.back() == '-' || rest.back() == '_')) rest.remove_suffix(1);
    if (rest.size() < v.size() && one_of(rest, kStandInNames)) return true;
    // "myregistrytoken", "your_github_password": a lead, letters and a secret's name at the end.
    if (led && all_of(v, [](char c) { return is_lower(c) || c == '_' || c == '-'; }) && rest.size() <= 32)
      for (std::string_view name : kStandInNames)
        if (rest.size() > name.size() && iends(rest, name)) return true;
  }
  if (made_of_secret_words(v)) return true;
  // "your-api-key-here", "<insert token>", "replace_me", "YOUR_SECRET_KEY"
  for (std::string_view start : kStandInStarts)
    if (istarts(v, start)) return true;
  for (std::string_view end : kStandInEnds)
    if (iends(v, end)) return true;
  // The words that make any value a stand-in, looked for in one reading: only where one of them can begin.
  static constexpr auto kBegins = [] {
    std::array<bool, 256> begins{};
    for (std::string_view word : kStandInParts) {
      begins[static_cast<unsigned char>(word[0])] = true;
      begins[static_cast<unsigned char>(word[0] - 'a' + 'A')] = true;
    }
    return begins;
  }();
  for (size_t i = 0; i < v.size(); ++i) {
    if (!kBegins[static_cast<unsigned char>(v[i])]) continue;
    for (std::string_view word : kStandInParts)
      if (lower(v[i]) == word[0] && word.size() <= v.size() - i && iequals(v.substr(i, word.size()), word))
        return true;
  }
  return false;
}

bool is_version(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == '^' || v[i] == '~' || v[i] == '>' || v[i] == '<' || v[i] == '=')) ++i;
  size_t digits = i;
  while (i < v.size() && is_digit(v[i])) ++i;
  if (i == digits || i - digits > 9) return false;
  int parts = 0;
  while (i < v.size() && v[i] == '.') {
    size_t part = ++i;
    while (i < v.size() && (is_alnum(v[i]) || v[i] == '-')) ++i;
    if (i == part || i - part > 20) return false;
    ++parts;
  }
  return i == v.size() && parts >= 1 && parts <= 4;
}

namespace {

// A number written in hex, with C's suffixes of its type ("0x00000040UL").
bool is_hex_number(std::string_view v) {
  while (v.size() > 3 && (lower(v.back()) == 'u' || lower(v.back()) == 'l')) v.remove_suffix(1);
  return v.size() >= 3 && v.size() <= 34 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') &&
         std::all_of(v.begin() + 2, v.end(), is_hex);
}

// A color of CSS or of a theme: "#fff", "#ABB2BF", "#ffffff80".
bool is_color(std::string_view v) {
  return v.size() > 1 && v[0] == '#' && (v.size() == 4 || v.size() == 5 || v.size() == 7 || v.size() == 9) &&
         std::all_of(v.begin() + 1, v.end(), is_hex);
}

}  // namespace

// A file's path ("/run/secrets/db", "~/.ssh/id_rsa", "./key.pem"): where the secret is, not the secret. A run
// of the base64 alphabet that begins with "/" holds "+" or "=" or long runs, and is no path.
bool is_path(std::string_view v) {
  // A registry key or a Windows path of three names or more: "SYSTEM\\CurrentControlSet\\Control".
  if (v.find('\\') != npos) {
    size_t names = 0, length = 0;
    for (char c : v) {
      if (c == '\\') {
        names += length > 0 ? 1 : 0;
        length = 0;
      } else if (is_word(c) || c == '-' || c == '.' || c == ' ') {
        ++length;
      } else {
        names = 0;
        break;
      }
    }
    if (names + (length > 0 ? 1 : 0) >= 3 && v.front() != '\\') return true;
  }
  size_t i = 0;
  if (v.size() >= 3 && is_alpha(v[0]) && v[1] == ':' && (v[2] == '\\' || v[2] == '/')) return true;
  if (istarts(v, "file:")) return true;
  if (istarts(v, "~/"))
    i = 1;
  else if (istarts(v, "./"))
    i = 1;
  else if (istarts(v, "../"))
    i = 2;
  if (i >= v.size() || v[i] != '/') return false;
  int slashes = 0;
  size_t segment = 0;
  bool dot = false;
  for (size_t k = i; k < v.size(); ++k) {
    const char c = v[k];
    if (c == '/') {
      ++slashes;
      segment = 0;
    } else if (is_word(c) || c == '-' || c == '.') {
      if (c == '.') dot = true;
      if (++segment > 48) return false;
    } else {
      return false;
    }
  }
  return slashes >= 2 || dot || i > 0;
}

// Lowercase words joined by separators, the way names are: "io.example/related-task", "aws_access_key".
bool is_lower_name_path(std::string_view v) {
  size_t i = 0, words = 0;
  while (i < v.size()) {
    size_t w = i;
    while (i < v.size() && (is_lower(v[i]) || (i > w && is_digit(v[i])))) ++i;
    if (i == w || i - w > 32) return false;
    ++words;
    if (i == v.size()) break;
    if (v[i] != '-' && v[i] != '_' && v[i] != '.' && v[i] != '/' && v[i] != ':') return false;
    ++i;
  }
  return words >= 2 && i == v.size() && words <= 17;
}

// A name standing for a secret, not a secret: "provider-openai-key", "YOUR_API_KEY", "db.password",
// "apiKey". The secret's word must be a word of it: in "Acme9Key7731xQ" it is not.
bool is_name_like(std::string_view v) {
  for (char c : v)
    if (!is_word(c) && c != '-' && c != '.' && c != '/' && c != ':') return false;
  if (generator_mix(v)) return false;
  // Only where a word of a name can begin: at the start, after a separator, at a capital after a small
  // letter.
  for (size_t i = 0; i < v.size(); ++i) {
    if (!(i == 0 || !is_alnum(v[i - 1]) || (is_lower(v[i - 1]) && is_upper(v[i])))) continue;
    for (std::string_view word : kSecretWordsInNames) {
      if (word.size() > v.size() - i || lower(v[i]) != word[0] || !iequals(v.substr(i, word.size()), word))
        continue;
      const size_t j = i + word.size();
      bool after = j == v.size() || !is_alnum(v[j]) || (is_upper(v[j]) && !is_upper(v[j - 1]));
      if (!after && lower(v[j]) == 's' && (j + 1 == v.size() || !is_alnum(v[j + 1]))) after = true;
      if (after) return true;
    }
  }
  return false;
}

// Code that names or computes a value rather than holding one: identifiers in snake, upper snake or camel
// case, member paths (a.b, a?.b, A::b, a->b).
bool is_code_name(std::string_view v) {
  auto ident = [](std::string_view s, size_t& i) {
    const size_t start = i;
    if (i < s.size() && (is_alpha(s[i]) || s[i] == '_' || s[i] == '$'))
      ++i;
    else
      return false;
    while (i < s.size() && (is_word(s[i]) || s[i] == '$')) ++i;
    return i > start;
  };
  // A member's name is written in words, or in one case as a constant is: a generator's string between two
  // dots ("vQX1W.GIPQ0jh") is no path of members.
  auto worded = [](std::string_view part) {
    return all_of(part, [](char c) { return !is_upper(c); }) ||
           all_of(part, [](char c) { return !is_lower(c); }) || made_of_words(part);
  };
  size_t i = 0;
  if (!ident(v, i)) return false;
  int links = 0;
  size_t part = 0;
  while (i < v.size()) {
    if (!worded(v.substr(part, i - part))) return false;
    if (v[i] == '.')
      ++i;
    else if (v.substr(i, 2) == "?." || v.substr(i, 2) == "::" || v.substr(i, 2) == "->" ||
             v.substr(i, 2) == "^.")
      i += 2;
    else
      return false;
    part = i;
    if (!ident(v, i)) return false;
    ++links;
  }
  if (links > 0) return worded(v.substr(part));
  // One identifier: snake case or camel case, which a password rarely is.
  const bool has_underscore = v.find('_') != npos && v.front() != '_' && v.back() != '_';
  if (has_underscore && (all_of(v, [](char c) { return is_lower(c) || is_digit(c) || c == '_'; }) ||
                         all_of(v, [](char c) { return is_upper(c) || is_digit(c) || c == '_'; })))
    return is_alpha(v.front());
  if (is_lower(v.front()) && all_of(v, is_alpha) && any_of(v, is_upper)) return true;
  // Capitalised words joined by "_" and no digit: "Err_WrongPass", "Http_Status".
  if (has_underscore && is_upper(v.front()) && all_of(v, [](char c) { return is_alpha(c) || c == '_'; }) &&
      any_of(v, is_lower) && v.find("__") == npos) {
    for (size_t k = 0; k + 1 < v.size(); ++k)
      if (v[k] == '_' && !is_upper(v[k + 1])) return false;
    return true;
  }
  return false;
}

// Lowercase words joined by "_", three or more of them or with a digit among them: "correct_horse_battery".
bool snake_passphrase(std::string_view v) {
  if (!all_of(v, [](char c) { return is_lower(c) || is_digit(c) || c == '_'; }) || !is_lower(v.front()) ||
      v.back() == '_')
    return false;
  const auto joins = std::count(v.begin(), v.end(), '_');
  return (joins >= 2 || (joins == 1 && any_of(v, is_digit))) && v.find("__") == npos;
}

// One lowercase word ("tok") or a type's name made of capitalised words ("PasswordField").
bool is_word_or_type_name(std::string_view v) {
  if (all_of(v, is_lower)) return true;
  if (!is_upper(v[0]) || !all_of(v, is_alpha)) return false;
  for (size_t i = 1; i < v.size(); ++i)
    if (is_upper(v[i]) && (is_upper(v[i - 1]) || i + 1 == v.size())) return false;
  return true;
}

// The last member of an object literal in code has no comma after it and so reads like a YAML line:
// "withCredentials: kEnumerableProperty", "token: options?.token", "secret: this.secret". A member path that
// only code writes (?., ->, ::, this., self.) or that ends in the member's own name is code wherever it
// stands.
bool code_member_path(std::string_view v, std::string_view name) {
  if (!is_code_name(v) || v.find_first_of(".:-") == npos) return false;
  if (v.find("?.") != npos || v.find("->") != npos || v.find("::") != npos) return true;
  if (v.starts_with("this.") || v.starts_with("self.")) return true;
  const size_t dot = v.rfind('.');
  return dot != npos && iequals(v.substr(dot + 1), name);
}

// A camelCase identifier ("kEnumerableProperty", "purpleMonkeyDishwasher"): code's last member in an object
// literal, or a word of a YAML value; the lines around tell which (in_yaml_document).
bool code_identifier(std::string_view v) {
  while (!v.empty() && v[0] == '_') v.remove_prefix(1);
  if (v.empty() || !is_alpha(v[0]) || !all_of(v, [](char c) { return is_alnum(c) || c == '_'; }))
    return false;
  if (all_of(v, [](char c) { return is_upper(c) || is_digit(c) || c == '_'; })) return true;
  size_t words = 0;
  for (size_t i = 0; i < v.size();) {
    const size_t b = i;
    if (is_upper(v[i])) {
      while (i < v.size() && is_upper(v[i])) ++i;
      if (i < v.size() && is_lower(v[i])) {
        words += i - b > 1 ? 1 : 0;  // an acronym before the word: "UTF8String", "AValue"
        while (i < v.size() && is_lower(v[i])) ++i;
      }
      ++words;
    } else if (is_lower(v[i])) {
      if (b > 0 && v[b - 1] != '_') return false;  // small letters after a digit: a generator's
      while (i < v.size() && is_lower(v[i])) ++i;
      ++words;
    } else {
      ++i;
    }
  }
  return words >= 2;
}

bool camel_identifier(std::string_view v) {
  if (!(is_lower(v[0]) && all_of(v, is_alnum) && any_of(v, is_upper))) return false;
  for (size_t i = 1; i < v.size(); ++i)
    if (is_upper(v[i]) && is_upper(v[i - 1])) return false;  // "kjHGFrT": no word in it
  return !any_of(v, is_digit);
}

// A reference to a value, a stand-in for one, or a marker left by an earlier pass.
bool is_reference(std::string_view v) {
  if (v.empty()) return true;
  const char c = v[0];
  // Junos writes a secret with a reversible encoding that begins "$9$": the secret, no variable.
  if (v.starts_with("$9$") && v.size() >= 8) return false;
  if (c == '$' || c == '%' || c == '{' || c == '<' || c == '[' || c == '*' || c == '&' || c == '=')
    return true;
  if (v.starts_with("#{") || v.starts_with("...") || v.starts_with("\xe2\x80\xa6")) return true;
  if (c == '!' && v.size() > 1 && is_alpha(v[1]) && all_of(v.substr(1), is_alpha)) return true;  // a YAML tag
  if (all_of(v, [](char ch) { return ch == 'x' || ch == 'X'; }) && v.size() >= 3) return true;
  if (all_of(v, [](char ch) {
        return ch == '*' || ch == '.' || ch == '-' || ch == '_' || ch == '?' || ch == '#';
      }))
    return true;
  static constexpr std::string_view kPrefixes[] = {
      "process.env.", "import.meta.env.", "os.environ",    "os.getenv", "env.",   "ENV.",
      "ENV[",         "secrets.",         "vars.",         "var.",      "local.", "inputs.",
      "params.",      "Deno.env",         "System.getenv", "getenv(",   "arn:"};
  for (std::string_view prefix : kPrefixes)
    if (prefix[0] == c && v.starts_with(prefix)) return true;
  return false;
}

namespace {

// A character entity of HTML's text in it ("binary&nbsp;value.", "1&rdquo;"): a page's prose, cut where
// the entity's ";" ends a value.
bool html_text(std::string_view v) {
  for (size_t amp = v.find('&'); amp != npos; amp = v.find('&', amp + 1)) {
    size_t e = amp + 1;
    while (e < v.size() && is_lower(v[e]) && e - amp <= 6) ++e;
    if (e < v.size() && v[e] != ';') continue;
    if (one_of(v.substr(amp + 1, e - amp - 1),
               {"nbsp", "ldquo", "rdquo", "lsquo", "rsquo", "quot", "mdash", "ndash", "hellip", "lt", "gt"}))
      return true;
  }
  return false;
}

// A template's blanks in it: "projects/<project>/secrets/<secret>", "google_oauth2_flow_{0}", a name that
// Python reserves ("__name__"), or a manual's placeholder that its line's end hyphenates
// ("--certificate-password=CERTIFI\u2010").
bool template_text(std::string_view v) {
  for (size_t lt = v.find('<'); lt != npos; lt = v.find('<', lt + 1)) {
    size_t e = lt + 1;
    while (e < v.size() && (is_alpha(v[e]) || v[e] == '_' || v[e] == '-') && e - lt <= 32) ++e;
    if (e > lt + 1 && e < v.size() && v[e] == '>') return true;
  }
  if (v.find("{0}") != npos || v.find("{1}") != npos || v.find("{}") != npos) return true;
  // Capitals for the parts a real value fills in: "HEADER.PAYLOAD.SIGNATURE",
  // "projects/PROJECT/secrets/SECRET"; markup's closing tag after a word ("Service.</doc>").
  {
    size_t parts = 0, blanks = 0, length = 0, capitals = 0;
    bool other = false;
    for (size_t k = 0; k <= v.size(); ++k) {
      if (k == v.size() || v[k] == '.' || v[k] == '/' || v[k] == '=') {
        ++parts;
        blanks += length >= 3 && capitals == length ? 1 : 0;
        length = capitals = 0;
      } else {
        ++length;
        capitals += is_upper(v[k]) || v[k] == '_' ? 1 : 0;
        other |= is_digit(v[k]);
      }
    }
    if (!other && blanks >= 2 && (blanks == parts || v.find('/') != npos)) return true;
  }
  if (v.find("</") != npos) return true;
  if (v.size() > 4 && v.starts_with("__") && v.ends_with("__") &&
      all_of(v, [](char c) { return is_lower(c) || c == '_'; }))
    return true;
  constexpr std::string_view kHyphen = "\xE2\x80\x90";
  if (v.size() > kHyphen.size() + 2 && v.ends_with(kHyphen)) {
    const std::string_view word = v.substr(0, v.size() - kHyphen.size());
    return is_upper(word[0]) && all_of(word, [](char c) { return is_upper(c) || is_digit(c) || c == '_'; });
  }
  return false;
}

}  // namespace

// The tests every value goes through, whatever the syntax.
bool never_a_value(std::string_view v) {
  return is_reference(v) || is_stand_in_word(v) || is_type_or_literal(v) || is_version(v) ||
         is_hex_number(v) || is_color(v) || v.find("://") != npos || html_text(v) || template_text(v);
}

// A run with the mix of characters a credential has.
bool looks_like_credential(std::string_view v) {
  if (v.size() < 8 || never_a_value(v)) return false;
  if (any_of(v, is_digit)) return true;
  if (v.find_first_of("+/=") != npos) return true;
  return v.size() >= 16 && any_of(v, is_upper) && any_of(v, is_lower);
}

// The name of an authentication mechanism, which a bare "auth" names as often as it names a credential
// (CRAM-MD5, SCRAM-SHA-256, XOAUTH2).
bool is_mechanism(std::string_view v) {
  return is_upper(v[0]) &&
         all_of(v, [](char c) { return is_upper(c) || is_digit(c) || c == '-' || c == '_'; });
}

bool short_number(std::string_view v) {
  return !v.empty() && v.size() < 4 && all_of(v, is_digit);
}

bool grouped_number(std::string_view v) {
  const size_t first = v.find('_');
  if (first == npos || first == 0 || first > 3 || !all_of(v.substr(0, first), is_digit)) return false;
  for (size_t i = first; i < v.size(); i += 4)
    if (v[i] != '_' || i + 4 > v.size() || !all_of(v.substr(i + 1, 3), is_digit)) return false;
  return true;
}

bool reads_as_pattern(std::string_view v) {
  if (v.find("[[:") != npos || v.find("(?:") != npos || v.find("(?=") != npos || v.find("(?!") != npos ||
      v.find("(?P<") != npos)
    return true;
  // Anchored, with a class of ranges: "^[A-Za-z0-9+/]{40}$".
  if (v.size() > 2 && (v.front() == '^' || v.back() == '$')) {
    const size_t open = v.find('['), close = v.find(']', open == npos ? 0 : open);
    if (open != npos && close != npos) {
      const std::string_view members = v.substr(open + 1, close - open - 1);
      if (members.find("a-z") != npos || members.find("A-Z") != npos || members.find("0-9") != npos)
        return true;
    }
  }
  // Escapes of a pattern's own signs and classes: two make a pattern, where a password holds one by chance.
  size_t escapes = 0;
  for (size_t i = 0; i + 1 < v.size(); ++i)
    if (v[i] == '\\' && std::string_view("sSdDwWbB()|+*?{}<>.zk[]^$").find(v[i + 1]) != npos) ++escapes, ++i;
  return escapes >= 2;
}

// An object identifier, an address or a version: digits and dots ("1.2.840.113549.1.9.4").
bool dotted_number(std::string_view v) {
  return v.find('.') != npos && all_of(v, [](char c) { return is_digit(c) || c == '.'; });
}

// A date, or a date and time, as ISO 8601 and RFC 3339 write them: "2024-01-01", "2024-01-01T00:00:00Z",
// "2026-12-17 22:59:31.123456+00:00", "2025-06-15T12:00:00+0200".
bool iso_time(std::string_view v) {
  size_t p = 0;
  const auto digits = [&](size_t n) {
    for (size_t i = 0; i < n; ++i, ++p)
      if (p >= v.size() || !is_digit(v[p])) return false;
    return true;
  };
  const auto sign = [&](char c) { return p < v.size() && v[p] == c && ++p; };
  if (!(digits(4) && sign('-') && digits(2) && sign('-') && digits(2))) return false;
  if (p == v.size()) return true;
  if (!((sign('T') || sign(' ')) && digits(2) && sign(':') && digits(2))) return false;
  if (sign(':')) {
    if (!digits(2)) return false;
    if (sign('.') || sign(',')) {
      const size_t at = p;
      while (p < v.size() && is_digit(v[p])) ++p;
      if (p == at) return false;
    }
  }
  if (p == v.size() || (sign('Z') && p == v.size())) return true;
  if (!(sign('+') || sign('-')) || !digits(2)) return false;
  sign(':');
  return digits(2) && p == v.size();
}

// What names a function or a value in code: letters, digits, "_" and "$", joined by dots.
bool is_identifier_path(std::string_view v) {
  if (v.empty() || !(is_alpha(v[0]) || v[0] == '_' || v[0] == '$')) return false;
  return all_of(v, [](char c) { return is_word(c) || c == '$' || c == '.'; }) && v.back() != '.';
}

bool is_secret_char(char c) {
  return is_alnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-' || c == '.' || c == '~';
}

}  // namespace mnemix::redaction
