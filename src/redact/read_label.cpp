// Secrets that a label of several words gives ("The API key for staging: ...", "Token you generated for CI -
// ...", "The access key for the backup bucket is ..."), and values printed on lines of their own under the
// label or the command that printed them ("Your new API key:" over the key, "$ pass show prod/db" over the
// password). Only the lines right under a label or a prompt are read, and only while each holds one value.
#include <algorithm>

#include "redact/readers.hpp"
#include "redact/scanner.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {
namespace {

// The words that may follow a secret's word inside a label: what it is for, whose it is, who made it.
constexpr std::string_view kLabelTailStarts[] = {
    "for", "of",   "from", "to",   "in",        "on",      "at",     "with",    "by",    "used",
    "you", "we",   "i",    "that", "generated", "created", "issued", "given",   "set",   "is",
    "was", "here", "now",  "just", "below",     "above",   "shown",  "printed", "you've"};

// Words that make a label speak of something about a secret rather than give it: "API key ID:", "Token
// expiry for CI:", "Password length of the new box:".
constexpr std::string_view kNotTheSecret[] = {
    "id",      "ids",        "fingerprint", "checksum",  "hash",     "hashes",   "digest",
    "length",  "size",       "name",        "names",     "path",     "file",     "files",
    "type",    "format",     "url",         "uri",       "hint",     "expiry",   "expires",
    "expired", "expiration", "version",     "prefix",    "suffix",   "rotation", "policy",
    "count",   "limit",      "header",      "field",     "env",      "variable", "scope",
    "scopes",  "permission", "permissions", "date",      "time",     "timeout",  "ttl",
    "age",     "strength",   "salt",        "algorithm", "mode",     "manager",  "store",
    "vault",   "reset",      "change",      "required",  "optional", "example",  "placeholder"};

bool label_char(char c) {
  return is_alnum(c) || c == '-' || c == '\'' || c == '@' || c == '.' || c == '(' || c == ')' || c == '/' ||
         c == '_' || c == ',';
}

// A word of a label, without the parentheses and the comma prose puts around it.
std::string_view bare_word(std::string_view w) {
  while (!w.empty() && (w.front() == '(' || w.front() == '\'')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == ')' || w.back() == ',' || w.back() == '\'' || w.back() == '.'))
    w.remove_suffix(1);
  return w;
}

// The label's words in [from, to): single spaces between words of a label's characters, none of them one
// that speaks of something about the secret. Counts them into `words`.
bool label_words(std::string_view t, size_t from, size_t to, size_t& words) {
  size_t i = from;
  while (i < to) {
    size_t w = i;
    while (i < to && label_char(t[i])) ++i;
    if (i == w) return false;
    if (t[w] != '(' && one_of(bare_word(t.substr(w, i - w)), kNotTheSecret)) return false;
    ++words;
    if (i < to) {
      if (t[i] != ' ') return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

namespace {

// The name a setting's "=" follows ("mode=fast", "LOG_LEVEL=debug", "maxRetries=3"): a name's characters,
// its words in one case or camel case, digits only at a word's end. A password's first characters before
// its "=" are mixed as no name is ("ykbS3gVd=61J0").
bool setting_name(std::string_view n) {
  if (n.size() < 2 || !(is_alpha(n[0]) || n[0] == '_' || n[0] == '-')) return false;
  // A short name is a word or an acronym: "id=", "DB=", not "Pq=" or "sV=".
  if (n.size() <= 3 && any_of(n, is_upper) && any_of(n, is_lower)) return false;
  if (generator_mix(n)) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    if (!(is_word(c) || c == '-' || c == '.')) return false;
    if (i > 0 && is_alpha(c) && is_digit(n[i - 1])) return false;
    if (is_upper(c) && i > 0 && is_upper(n[i - 1]) && !all_of(n, [](char ch) { return !is_lower(ch); }))
      return false;
  }
  return true;
}

}  // namespace

bool lone_credential(std::string_view v) {
  if (v.size() >= 2 && is_quote(v.front()) && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  if (v.size() < 8 || v.size() > 1024 || !looks_like_credential(v)) return false;
  for (char c : v)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
  if (is_code_name(v) || is_path(v) || is_name_like(v) || dotted_number(v) || is_version(v)) return false;
  if (is_mechanism(v) && (v.find('-') != npos || v.size() <= 12)) return false;
  if (all_of(v,
             [](char c) { return is_digit(c) || c == '-' || c == ':' || c == 'T' || c == 'Z' || c == '.'; }))
    return false;  // a number, a date or a time
  const size_t eq = v.find('=');
  if (eq != npos && v.find_first_not_of('=', eq) != npos && setting_name(v.substr(0, eq)))
    return false;                                              // a setting, not base64's padding
  if (std::count(v.begin(), v.end(), ':') >= 2) return false;  // a record's fields: "name:*:1000:..."
  const size_t at = v.find('@');
  if (at != npos && v.find('.', at) != npos) return false;  // an address
  // An aside in parentheses, a label or the end of a clause.
  return v.front() != '(' && v.back() != ')' && v.back() != ':' && v.back() != ',' && v.back() != ';';
}

namespace {

// A recovery code: letters and digits in groups joined by "-" ("k3v9q-x2m4p"), or one group of 8 or more.
bool one_time_code(std::string_view v) {
  if (v.size() < 8 || v.size() > 64 || !all_of(v, [](char c) { return is_alnum(c) || c == '-'; }))
    return false;
  return v.front() != '-' && v.back() != '-' && (v.find('-') != npos || any_of(v, is_digit));
}

void add_lone(Scan& s, size_t b, size_t e) {
  if (e - b >= 2 && is_quote(s.text[b]) && s.text[e - 1] == s.text[b]) ++b, --e;
  add(s, b, e, "secret");
}

// The value that stands alone in [b, e) after trimming, or false.
bool lone_value(std::string_view t, size_t& b, size_t& e) {
  while (b < e && is_space(t[b])) ++b;
  while (e > b && (is_space(t[e - 1]) || t[e - 1] == '\r')) --e;
  if (b == e) return false;
  for (size_t k = b; k < e; ++k)
    if (is_space(t[k])) return false;
  return true;
}

}  // namespace

// The lines right under the line that ends at `end` (its line break): each that holds nothing but a value
// with a credential's shape loses it, up to a blank line, a line of several words or the next prompt.
void values_below(Scan& s, size_t end, bool codes) {
  const std::string_view t = s.text;
  Line next{0, 0};
  for (int lines = 0; lines < 8 && next_line(t, end, next); ++lines) {
    end = next.end;
    size_t vb = next.begin, ve = next.end;
    if (!lone_value(t, vb, ve) || t[vb] == '$') break;
    const std::string_view v = t.substr(vb, ve - vb);
    // A line that is no lone value ("DB_PASSWORD=...") is left to the other readers.
    if (lone_credential(v) || (codes && one_time_code(v))) add_lone(s, vb, ve);
  }
}

bool label_value(Scan& s, const Binding& bind, bool random_only) {
  const auto secret = [random_only](std::string_view v) {
    return random_only ? random_shaped(v) : lone_credential(v);
  };
  const std::string_view t = s.text;
  if (bind.option || bind.key_quoted || bind.dashes > 0 || bind.dollar) return false;
  const Line line = line_of(s, bind.b);
  if (bind.b - line.begin > 80 || line.end - bind.e > 4096) return false;
  // Before the name: a list's or a comment's leader, then the label's first words.
  size_t i = line.begin;
  while (i < bind.b && is_space(t[i])) ++i;
  if (i < bind.b && (t[i] == '-' || t[i] == '*' || t[i] == '>' || t[i] == '#') && i + 1 < bind.b &&
      t[i + 1] == ' ')
    i += 2;
  size_t words = 1;
  if (i < bind.b && (!is_alpha(t[i]) || t[bind.b - 1] != ' ' || !label_words(t, i, bind.b - 1, words)))
    return false;
  // After it: the label's other words, then ":", " = ", " - " or " is " and the value.
  size_t k = bind.e;
  bool first_tail = true, aside = false;  // an aside in parentheses says when or how, not what
  while (k < line.end && k - bind.e < 96) {
    if (t[k] == ':') {
      size_t vb = k + 1, ve = line.end;
      if (vb < line.end && !is_space(t[vb])) return false;
      if (!lone_value(t, vb, ve)) {
        if (vb != ve) return false;
        if (!random_only) values_below(s, line.end, false);
        return true;
      }
      if (words < 2) return false;
      s.names_done = std::max(s.names_done, ve);
      if (secret(t.substr(vb, ve - vb))) add_lone(s, vb, ve);
      return true;
    }
    if (t[k] != ' ') return false;
    ++k;
    const std::string_view rest = t.substr(k, 2);
    const bool arrow = t.substr(k, 3) == "-> ";
    if (words >= 2 && (rest == "= " || rest == "- " || arrow)) {
      size_t vb = k + (arrow ? 3 : 2), ve = line.end;
      if (!lone_value(t, vb, ve)) return false;
      s.names_done = std::max(s.names_done, ve);
      if (secret(t.substr(vb, ve - vb))) add_lone(s, vb, ve);
      return true;
    }
    size_t w = k;
    while (k < line.end && label_char(t[k])) ++k;
    if (k == w) return false;
    const std::string_view word = t.substr(w, k - w);
    const std::string_view bare = bare_word(word);
    if (first_tail && !(word[0] == '(' || all_of(bare, is_digit) || one_of(bare, kLabelTailStarts)))
      return false;
    if (word[0] == '(') aside = true;
    if (!aside && one_of(bare, kNotTheSecret)) return false;
    if (word.back() == ')') aside = false;
    first_tail = false;
    ++words;
    // "... is <value>": the value ends the line.
    if ((word == "is" || word == "was") && words >= 3 && k < line.end && t[k] == ' ') {
      size_t vb = k + 1, ve = line.end;
      if (lone_value(t, vb, ve)) {
        s.names_done = std::max(s.names_done, ve);
        if (secret(t.substr(vb, ve - vb))) add_lone(s, vb, ve);
        return true;
      }
    }
    if (words > 14) return false;
  }
  return false;
}

// A shell's prompt ("$ ", "alice@box:~$ ", "root@box:~# ", "PS C:\> ") before a command that names a secret
// or makes one: the lines it printed right under it.
void printed_value(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  if (hit < s.names_done) return;
  const Line line = line_of(s, hit);
  if (hit - line.begin > 64 || line.end - hit > 512) return;
  size_t i = line.begin;
  while (i < hit && is_space(t[i])) ++i;
  // A prompt: "$ " after a user's and a host's name or nothing, root's "# " after them ("root@box:~# "; a
  // "# " alone opens a comment), PowerShell's "PS C:\Users\me> ".
  std::string_view prefix = t.substr(i, hit - i);
  if (t[hit] == '>') {
    if (!prefix.starts_with("PS ") || prefix.find(' ', 3) != npos) return;
    prefix = {};
  } else if (t[hit] == '#' && prefix.find_first_of("@:") == npos) {
    return;
  }
  for (char c : prefix)
    if (!(is_name_char(c) || c == '@' || c == ':' || c == '~' || c == '/')) return;
  // Also the generators of passwords: pwgen, apg, mkpasswd (whose "pass" counts already).
  static constexpr std::string_view kSecretCommandWords[] = {"pass", "pwd",        "secret", "token", "key",
                                                             "auth", "credential", "rand",   "pwgen", "apg "};
  const std::string_view command = t.substr(hit + 2, line.end - hit - 2);
  bool names_secret = false;
  for (size_t k = 0; k < command.size() && !names_secret; ++k)
    for (std::string_view word : kSecretCommandWords)
      if (lower(command[k]) == word[0] && iequals(command.substr(k, word.size()), word)) {
        names_secret = true;
        break;
      }
  // The command's own line is left to the other readers ("$ export DB_PASSWORD=...").
  if (names_secret) values_below(s, line.end, false);
}

// "Recovery codes (each works once):", "Backup codes:": a label over the codes, one a line.
void codes_label(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  if (hit < s.names_done) return;
  const Line line = line_of(s, hit);
  if (hit - line.begin > 64 || line.end - hit > 128) return;
  size_t e = line.end;
  while (e > hit && is_space(t[e - 1])) --e;
  if (e == hit || t[e - 1] != ':') return;
  size_t i = line.begin;
  while (i < hit && is_space(t[i])) ++i;
  size_t words = 0;
  if (!label_words(t, i, e - 1, words) || words > 12) return;
  values_below(s, line.end, true);
}

// "Unseal Key 1: ...", "License key for the app - ...": a bare "key" after a label's first words names a
// secret by its place alone, and only a value that reads as a random string goes.
void key_label(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  if (hit < 2 || hit + 3 > t.size() || t[hit - 1] != ' ' || !is_alpha(t[hit - 2])) return;
  if (hit + 3 < t.size() && is_name_char(t[hit + 3])) return;
  // "const key = ...", "my key = ...": code declares a variable, whose value it computes.
  {
    const Line line = line_of(s, hit);
    size_t w = hit - 1;
    while (w > line.begin && is_space(t[w - 1])) --w;
    const size_t we = w;
    while (w > line.begin && is_alpha(t[w - 1])) --w;
    for (std::string_view d : kCodeDeclarationWords)
      if (t.substr(w, we - w) == d) return;
  }
  // "Secret key: ...", "API key = ...": a secret's name of two words, which the names' reader reads.
  {
    size_t w = hit - 1;
    while (w > 0 && (is_alpha(t[w - 1]) || t[w - 1] == '-') && hit - 1 - w < 16) --w;
    if (classify_two_words(t.substr(w, hit - 1 - w), "key") != Strength::kNone) return;
  }
  Binding bind;
  bind.b = hit;
  bind.e = hit + 3;
  bind.strength = Strength::kRandom;
  label_value(s, bind, true);
}

}  // namespace mnemix::redaction
