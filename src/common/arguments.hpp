#pragma once
// What every program says about an argument it does not know: one line that names it, the close name that
// was probably meant and the valid ones.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mnemix {

// The edit distance of two words, letters compared without case.
inline size_t word_distance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  std::vector<size_t> row(b.size() + 1), next(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      next[j] =
          std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
    std::swap(row, next);
  }
  return row[b.size()];
}

// The valid word nearest to `given` when it is near enough to be a slip (a third of its letters at most, one
// at least); nullopt otherwise, and for a word of fewer than three letters, too short to tell.
inline std::optional<std::string> closest_word(std::string_view given,
                                               const std::vector<std::string>& valid) {
  std::optional<std::string> best;
  if (given.size() < 3) return best;
  size_t best_distance = SIZE_MAX;
  for (const std::string& word : valid) {
    size_t distance = word_distance(given, word);
    size_t limit = std::max<size_t>(1, std::max(word.size(), given.size()) / 3);
    if (distance <= limit && distance < best_distance) {
      best = word;
      best_distance = distance;
    }
  }
  return best;
}

// "<program>: unknown <kind> '<given>' (did you mean '<close>'?); the <kind>s are <valid, ...>".
inline std::string unknown_argument_line(std::string_view program, std::string_view kind,
                                         std::string_view given, const std::vector<std::string>& valid) {
  std::string line =
      std::string(program) + ": unknown " + std::string(kind) + " '" + std::string(given) + "'";
  if (auto close = closest_word(given, valid)) line += " (did you mean '" + *close + "'?)";
  line += "; the " + std::string(kind) + "s are ";
  for (size_t i = 0; i < valid.size(); ++i) line += (i ? ", " : "") + valid[i];
  return line;
}

// Whether `arg` is a link of the desktop's own scheme ("mnemix:...", the scheme in any case): the one
// argument of the desktop programs that is not an option. Any other word ("help", a path) is refused, not
// taken for a link that opens the window.
inline bool is_mnemix_link(std::string_view arg) {
  constexpr std::string_view SCHEME = "mnemix:";
  if (arg.size() <= SCHEME.size()) return false;
  for (size_t i = 0; i < SCHEME.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(arg[i])) != SCHEME[i]) return false;
  return true;
}

}  // namespace mnemix
