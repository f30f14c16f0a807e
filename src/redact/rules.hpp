#pragma once
// The redactor's rules as data: one row per form of secret, in the order that decides which rule names the
// marker of overlapping secrets. Internal to the redactor and its tests.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "redact/redact.hpp"
#include "redact/redact_parts.hpp"

namespace mnemix::redaction {

// Where a pattern starts, relative to the literal that was found: at it, a fixed number of bytes before it,
// at the start of the run before it of a scheme's characters, of digits or of the lines of a key's body, or
// at the start of its statement (its line, or what follows a ";" on it).
enum class Start : uint8_t { kHit, kScheme, kDigits, kBodyLines, kStatement };

using Recognizer = void (*)(Scan&, size_t);

struct Rule {
  const char* kind;  // what its markers name
  // The literals that call for the rule, "|" between them; ASCII letters match either case unless the
  // literal begins with "=". A hit is where the pattern starts (less `back`).
  const char* anchors;
  // Matched anchored where the rule starts. The secret is the group named "s" when there is one, else the
  // whole match. Every repetition that can meet a long run of text is possessive or bounded, so a match costs
  // time in step with what it reads. Null where `recognizer` reads the text instead.
  const char* pattern;
  // A text the rule takes, drawn afresh by its tests: "{a36}" stands for 36 characters of a class (a: letters
  // and digits, A: capitals and digits, l: small letters and digits, L: letters, h: hex, d: digits, b:
  // base64, u: base64url, x: base32, z: base32 in small letters, o: 1Password's alphabet, g: bech32 capitals,
  // n: bech32 in small letters, m: base58), "{x|y}" for one of x and y, "\{" and "\}" for braces of the
  // text, and "<<...>>" marks the secret where it is not the whole text.
  const char* sample;
  // A token of a fixed shape: when it reaches the end of its line without matching, it is tried again over
  // the line and those after it (a token wrapped by a terminal or an editor).
  bool joins = true;
  int back = 0;
  Start start = Start::kHit;
  Recognizer recognizer = nullptr;   // in place of a pattern
  const char* more_kinds = nullptr;  // the other kinds its recognizer names, "|" between them
};

// Private keys, then token shapes and webhooks: a secret they find has a shape of its own.
std::span<const Rule> token_rules();
// Credentials found by what stands around them: URLs, headers, command lines, password files, names.
std::span<const Rule> labelled_rules();

// Every rule, token rules first: a span's rank is its rule's index here.
const std::vector<const Rule*>& all_rules();

// The secrets of one pass over `text`, overlapping ones merged into one named by the first rule among them,
// in the text's order.
std::vector<Span> find_secrets(std::string_view text, const RedactionOptions& options = {});

}  // namespace mnemix::redaction
