#pragma once
// The scan of one text: each rule tried where one of its anchors stands, and secrets wrapped over lines
// followed onto the lines after them. Internal to the redactor.
#include <string_view>
#include <utility>
#include <vector>

#include "common/regex.hpp"
#include "redact/redact.hpp"
#include "redact/redact_parts.hpp"

namespace mnemix::redaction {

constexpr std::string_view MARKER_OPEN = "[REDACTED:";
// What a marker names where the regular-expression engine gave up on a search.
constexpr const char* UNSCANNED = "unscanned";

// The regular-expression engine's work space of this thread.
Regex::Scratch& scratch();

// The markers a text already holds, [begin, end) each in the text's order: stored texts and queries come
// through the redactor again, and each pass after the first reads the one before's output.
using Markers = std::vector<std::pair<size_t, size_t>>;
Markers markers_in(std::string_view text);

// Every secret the rules find in `text`, overlapping ones all there, in no particular order; nothing is
// looked for inside the markers it holds. `depth` counts the encodings the text was read out of (base64 that
// holds a secret is one).
std::vector<Span> scan_secrets(std::string_view text, const Markers& markers, const RedactionOptions& options,
                               Regex::Scratch& scratch, int depth = 0);

// Runs of a token's alphabet that read as random strings, and base64 that holds a secret
// (random_runs.cpp).
void random_runs(std::string_view text, const Markers& markers, const RedactionOptions& options,
                 Regex::Scratch& scratch, int depth, std::vector<Span>& found);

// A secret that ends its line and plainly goes on in the next one, as a terminal or an editor wraps a long
// token: the pieces on the following lines join it (wrapped.cpp).
void extend_over_wrapped_lines(std::string_view text, std::vector<Span>& found);

// The length of the line break at `at`, or 0.
inline size_t line_break_at(std::string_view t, size_t at) {
  if (at < t.size() && t[at] == '\n') return 1;
  if (at + 1 < t.size() && t[at] == '\r' && t[at + 1] == '\n') return 2;
  return 0;
}

}  // namespace mnemix::redaction
