// The redactor over ordinary text that no one here wrote (text/: man pages, changelogs, completions, headers,
// node_modules, Debian's /etc, and a hand-written set of lines that talk about secrets and hold none): at
// most one ordinary line in 10,000 may change; any other line that changes must hold a credential (an
// example's included) that lists/credential_lines names. lists/known_changed_lines (and
// known_whole_text_losses) hold the ordinary lines that change today, to be fixed; every marker the redactor
// writes must be whole and stand for the characters it took, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "redact/redact.hpp"
#include "redact_corpora/corpora_path.hpp"
#include "support/known_failures.hpp"
#include "support/redaction_markers.hpp"

namespace mnemix {
namespace {

namespace fs = std::filesystem;

struct Corpus {
  std::string name;
  std::vector<std::string> lines;
};

std::vector<Corpus> corpora() {
  std::vector<Corpus> out;
  for (const auto& entry : fs::directory_iterator(testing::corpora_path("text")))
    if (entry.path().extension() == ".txt")
      out.push_back({entry.path().stem().string(), testing::file_lines(entry.path())});
  std::sort(out.begin(), out.end(), [](const Corpus& a, const Corpus& b) { return a.name < b.name; });
  return out;
}

// The entry of the known list that says the corpora as a whole still change more than they may.
const std::string kCeiling = "more than one ordinary line in 10,000 changed";

std::string entry(const std::string& corpus, const std::string& line) {
  return corpus + "\t" + line;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

TEST(RedactCorpora, OrdinaryLinesComeBackUnchanged) {
  testing::KnownFailures known(testing::corpora_path("lists/known_changed_lines.txt"));
  testing::KnownFailures credentials(testing::corpora_path("lists/credential_lines.txt"));
  size_t lines = 0, credential_changes = 0, known_changes = 0, unlisted_changes = 0;
  std::map<std::string, size_t> changed_by_corpus;
  for (const Corpus& corpus : corpora()) {
    for (const std::string& line : corpus.lines) {
      ++lines;
      const RedactionResult r = redact_sensitive_content(line);
      const bool changed = r.text != line;
      const std::string name = entry(corpus.name, line);
      if (credentials.listed(name)) {
        credentials.check(name, changed);
        credential_changes += changed ? 1 : 0;
      } else if (known.check(name, changed)) {
        ++known_changes;
      } else {
        EXPECT_FALSE(changed) << corpus.name << ": an ordinary line changed:\n  " << line << "\n  -> "
                              << r.text;
        unlisted_changes += changed ? 1 : 0;
      }
      if (!changed) continue;
      ++changed_by_corpus[corpus.name];
      for (const auto& p : testing::read_markers(line, r.text).problems)
        ADD_FAILURE() << corpus.name << ": " << p << "\n  " << line << "\n  -> " << r.text;
    }
  }
  const size_t ordinary_changes = known_changes + unlisted_changes;
  std::cout << "lines changed: " << ordinary_changes + credential_changes << " of " << lines << " ("
            << ordinary_changes << " ordinary, " << known_changes << " of them listed as known; "
            << credential_changes << " credentials)";
  for (const auto& [name, n] : changed_by_corpus) std::cout << "; " << name << " " << n;
  std::cout << "\n";
  EXPECT_GT(lines, 50000u);
  // The goal: at most one ordinary line in 10,000 changes. While the listed lines put it out of reach, the
  // list names the goal too.
  const bool over = ordinary_changes * 10000 > lines;
  if (!known.check(kCeiling, over)) EXPECT_FALSE(over) << ordinary_changes << " ordinary lines of " << lines;
  known.report();
  // A credential line that stays is no fault here; the reach corpus measures what is kept.
  for (const auto& line : credentials.passed())
    std::cout << "note: a listed credential stays: " << line << "\n";
}

// Each corpus as one text, as an agent pastes a file: a line that stays alone stays among its neighbours, and
// the whole text changes only inside the lines that change alone.
TEST(RedactCorpora, WholeTextsKeepEveryLineThatStaysAlone) {
  testing::KnownFailures known(testing::corpora_path("lists/known_whole_text_losses.txt"));
  for (const Corpus& corpus : corpora()) {
    const std::string text = joined(corpus.lines);
    const RedactionResult r = redact_sensitive_content(text);
    for (const auto& p : testing::read_markers(text, r.text).problems)
      ADD_FAILURE() << corpus.name << ": " << p;
    std::istringstream split(r.text);
    std::vector<std::string> out;
    for (std::string line; std::getline(split, line);) out.push_back(line);
    // Lines are unique within the corpora, so each line that stays is found by its text alone, in order.
    size_t at = 0, lost = 0;
    for (const std::string& line : corpus.lines) {
      if (redact_sensitive_content(line).text != line) continue;
      const auto found =
          std::find(out.begin() + static_cast<long>(std::min(at, out.size())), out.end(), line);
      const bool missing = found == out.end();
      if (known.check(entry(corpus.name, line), missing)) continue;
      if (missing) {
        ++lost;
        ADD_FAILURE() << corpus.name << ": a line that stays alone changed in the whole text:\n  " << line;
      } else {
        at = static_cast<size_t>(found - out.begin()) + 1;
      }
    }
    EXPECT_EQ(lost, 0u) << corpus.name;
  }
  known.report();
}

}  // namespace
}  // namespace mnemix
