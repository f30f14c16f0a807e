/*
 * Cuts an artifact body into lines at each line feed, picks lines by range, head and tail, or
 * case-insensitive match, and keeps at most max_lines of them. The kept lines are then trimmed to
 * a byte budget and after that to a token budget, each cut falling on a UTF-8 character boundary.
 * The split lines are views into the caller's body, so they live only as long as it does;
 * join_lines copies them out before any budget applies. apply_budget and build turn the excerpt
 * into the result's counts, and each slicer ORs its own line truncation into the truncated flag.
 */
#include "services/litestore/slices/slices.hpp"

#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <vector>

namespace mnemix::litestore {
namespace {

// A UTF-8 continuation byte has the form 10xxxxxx; counting the bytes that are not continuations
// counts code points.
bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// A trailing line feed yields a last empty line and an empty body yields one empty line: "a\nb\n"
// gives "a", "b" and "".
std::vector<std::string_view> split_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(body.substr(start));
      return lines;
    }
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
}

// Joins at most count lines, with no line feed after the last.
std::string join_lines(const std::vector<std::string_view>& lines, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < lines.size(); ++i) {
    if (i) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

size_t clamp_count(int64_t value) {
  return value < 0 ? 0 : static_cast<size_t>(value);
}

// Byte prefix of at most `max_bytes` bytes that ends on a character boundary.
size_t utf8_prefix_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  // text[cut] is the first byte left out, in range because the text is longer than max_bytes;
  // stepping back over continuation bytes drops a split character whole. "aé" (3 bytes) with max 2
  // keeps only "a".
  size_t cut = max_bytes;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return cut;
}

// Byte length of the first `chars` code points.
size_t utf8_prefix_chars(std::string_view text, size_t chars) {
  // Returns the offset of the lead byte of code point chars + 1, or the whole size when the text
  // has no more than chars code points.
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

struct Budgeted {
  std::string content;
  int64_t token_count = 0;
  bool truncated = false;
};

// Bytes are cut first, then tokens. Keeping token_limit * 4 code points estimates to exactly
// token_limit tokens, so the count is set without recounting: 10 characters estimate 3 tokens, and
// a limit of 2 keeps 8 characters, (8 + 3) / 4 = 2.
Budgeted apply_budget(std::string excerpt, int64_t max_bytes, int64_t max_tokens) {
  Budgeted b;
  size_t byte_limit = clamp_count(max_bytes);
  if (excerpt.size() > byte_limit) {
    excerpt.resize(utf8_prefix_bytes(excerpt, byte_limit));
    b.truncated = true;
  }
  int64_t tokens = estimate_slice_tokens(excerpt);
  int64_t token_limit = max_tokens < 0 ? 0 : max_tokens;
  if (tokens > token_limit) {
    excerpt.resize(utf8_prefix_chars(excerpt, static_cast<size_t>(token_limit) * 4));
    tokens = token_limit;
    b.truncated = true;
  }
  b.content = std::move(excerpt);
  b.token_count = tokens;
  return b;
}

// The line count is line feeds plus one, but 0 for empty content, so a lone empty line also counts
// as 0.
ArtifactExpansionResult build(const ArtifactCreateResponse& artifact, Budgeted budgeted) {
  ArtifactExpansionResult r;
  r.artifact = artifact;
  r.returned_line_count =
      budgeted.content.empty()
          ? 0
          : static_cast<int64_t>(std::count(budgeted.content.begin(), budgeted.content.end(), '\n')) + 1;
  r.byte_count = static_cast<int64_t>(budgeted.content.size());
  r.token_count = budgeted.token_count;
  r.truncated = budgeted.truncated;
  r.content = std::move(budgeted.content);
  return r;
}

}  // namespace

int64_t count_characters(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text)
    if (!is_continuation(c)) ++n;
  return n;
}

// Adding 3 before dividing rounds up: 5 characters give 2 tokens.
int64_t estimate_slice_tokens(std::string_view text) {
  if (text.empty()) return 0;
  return (count_characters(text) + 3) / 4;
}

// Requested lines are clamped to the body; a start past the end selects nothing. The reported end
// follows the lines kept under max_lines, not the byte or token cuts: start 3, end 10 on a 5-line
// body gives end_line 5.
ArtifactExpansionResult _slice_artifact_content(const ArtifactCreateResponse& artifact,
                                                std::string_view content, int64_t start_line,
                                                int64_t end_line, int64_t max_lines, int64_t max_bytes,
                                                int64_t max_tokens) {
  auto lines = split_lines(content);
  const auto n = static_cast<int64_t>(lines.size());
  int64_t first = std::max<int64_t>(start_line, 1);
  int64_t last = std::min<int64_t>(end_line, n);
  std::vector<std::string_view> selected;
  for (int64_t i = first; i <= last; ++i) selected.push_back(lines[static_cast<size_t>(i - 1)]);
  size_t kept = std::min(selected.size(), clamp_count(max_lines));
  bool truncated = kept < selected.size();
  auto budgeted = apply_budget(join_lines(selected, kept), max_bytes, max_tokens);
  budgeted.truncated = budgeted.truncated || truncated;
  auto r = build(artifact, std::move(budgeted));
  r.start_line = start_line;
  r.end_line = std::min<int64_t>(start_line - 1 + static_cast<int64_t>(kept), end_line);
  return r;
}

ArtifactExpansionResult _slice_artifact_head_tail(const ArtifactCreateResponse& artifact,
                                                  std::string_view content, int64_t head_lines,
                                                  int64_t tail_lines, int64_t max_lines, int64_t max_bytes,
                                                  int64_t max_tokens) {
  auto lines = split_lines(content);
  const size_t n = lines.size();
  const size_t head = std::min(clamp_count(head_lines), n);
  const size_t tail = std::min(clamp_count(tail_lines), n);
  std::vector<std::string_view> selected;
  bool truncated = false;
  if (n > head + tail) {
    selected.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(head));
    selected.insert(selected.end(), lines.end() - static_cast<std::ptrdiff_t>(tail), lines.end());
    truncated = true;
  } else {
    selected = lines;
  }
  size_t kept = std::min(selected.size(), clamp_count(max_lines));
  auto budgeted = apply_budget(join_lines(selected, kept), max_bytes, max_tokens);
  budgeted.truncated = budgeted.truncated || truncated || kept < selected.size();
  auto r = build(artifact, std::move(budgeted));
  r.start_line = r.content.empty() ? 0 : 1;
  r.end_line = static_cast<int64_t>(kept);
  return r;
}

// The query and each line are lower-cased with the same function before the search; the reported
// range counts lines of the excerpt, as in the head-and-tail slice.
ArtifactExpansionResult _slice_artifact_search(const ArtifactCreateResponse& artifact,
                                               std::string_view content, std::string_view query,
                                               int64_t max_lines, int64_t max_bytes, int64_t max_tokens) {
  auto lines = split_lines(content);
  const std::string needle = lower_unicode(query);
  std::vector<std::string_view> selected;
  for (auto line : lines)
    if (lower_unicode(line).find(needle) != std::string::npos) selected.push_back(line);
  size_t kept = std::min(selected.size(), clamp_count(max_lines));
  bool truncated = kept < selected.size();
  auto budgeted = apply_budget(join_lines(selected, kept), max_bytes, max_tokens);
  budgeted.truncated = budgeted.truncated || truncated;
  auto r = build(artifact, std::move(budgeted));
  r.start_line = r.content.empty() ? 0 : 1;
  r.end_line = static_cast<int64_t>(kept);
  return r;
}

}  // namespace mnemix::litestore
