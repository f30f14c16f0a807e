// The redactor measured on what it was not written against, beside secretlint (its recommended preset):
//   - held-out forms kept out (tests/support/held_out_forms, fresh values for each --seed);
//   - ordinary lines changed, of the committed corpora of third-party text (tests/redact_corpora/text), each
//     line alone (secretlint: the lines it flags in the corpus files);
//   - neighbour lines changed: Debian's settings written right under a secret line (secretlint: flagged);
//   - milliseconds per MiB on one-line texts with a secret every few dozen bytes and on prose, at up to --mib
//     MiB each, the size doubled from 256 KiB: a shape whose next size would take longer than --budget
//     seconds (at the growth seen over the sizes so far) is measured no further, and its figure is the one at
//     the largest size it finished, beside the figure at --mib that growth would take it to (secretlint: each
//     text at 1 MiB).
//
//   bench_redact_measure [--seed 1] [--mib 4] [--budget 60] [--show 10]
//
// secretlint comes from bench/redact/secretlint (scripts/bench redact installs it there); without it only the
// redactor's figures are printed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "redact/redact.hpp"
#include "secretlint_run.hpp"
#include "support/held_out_forms.hpp"
#include "support/known_failures.hpp"
#include "support/neighbour_cases.hpp"
#include "support/redaction_markers.hpp"
#include "time_shapes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mnemix::redact_sensitive_content;

const fs::path kCorpora = fs::path(MNEMIX_SOURCE_ROOT) / "tests/redact_corpora";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

double seconds_of(const std::string& text) {
  const auto start = Clock::now();
  const auto r = redact_sensitive_content(text);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return r.text.empty() ? -1 : s;
}

struct Timing {
  size_t bytes = 0;    // the largest size finished
  double seconds = 0;  // its best time
  double growth = 0;   // its time's factor for each doubling of the size, from the smallest size on
  bool cut = false;    // a larger size was not tried: it would have taken longer than the budget
  double ms_per_mib() const { return seconds * 1000 / (bytes / 1048576.0); }
};

// Doubling sizes from 256 KiB up to `top`, best of three runs where one takes under a second.
Timing timed(const std::function<std::string(size_t)>& make, size_t top, double budget) {
  Timing t;
  size_t first_bytes = 0;
  double first_seconds = 0;
  for (size_t bytes = std::min<size_t>(256 * 1024, top);; bytes = std::min(bytes * 2, top)) {
    std::string text = make(bytes);
    double best = seconds_of(text);
    for (int i = 0; i < 2 && best < 1; ++i) best = std::min(best, seconds_of(text));
    if (first_bytes == 0) {
      first_bytes = text.size();
      first_seconds = best;
    } else {
      // Over all the sizes so far, which one slow run among them moves less than it would the last step.
      t.growth =
          std::pow(best / first_seconds, 1 / std::log2(static_cast<double>(text.size()) / first_bytes));
    }
    t.bytes = text.size();
    t.seconds = best;
    if (bytes == top) break;
    if (best * std::max(2.0, t.growth) > budget) {
      t.cut = true;
      break;
    }
  }
  return t;
}

std::string thousands(double v) {
  std::string s = std::to_string(static_cast<long long>(std::llround(v)));
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return s;
}

std::string of(size_t n, size_t total) {
  return thousands(n) + " of " + thousands(total);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 1;
  size_t mib = 4, show = 10;
  double budget = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seed" && i + 1 < argc)
      seed = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--mib" && i + 1 < argc)
      mib = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--budget" && i + 1 < argc)
      budget = std::max(1.0, std::atof(argv[++i]));
    else if (arg == "--show" && i + 1 < argc)
      show = std::max(0, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--seed 1] [--mib 4] [--budget 60] [--show 10]\n", argv[0]);
      return 2;
    }
  }
  const fs::path work = fs::temp_directory_path() / ("bench_redact_measure." + std::to_string(::getpid()));
  std::vector<fs::path> files;  // every file secretlint reads

  // Held-out forms, one file each.
  const auto forms = mnemix::testing::held_out_forms(seed);
  size_t kept_out = 0, marker_problems = 0;
  std::map<std::string, std::pair<size_t, size_t>> by_family;
  std::vector<std::string> misses;
  for (size_t i = 0; i < forms.size(); ++i) {
    const auto& f = forms[i];
    files.push_back(work / "forms" / (std::to_string(i) + ".txt"));
    write(files.back(), f.text + "\n");
    const auto r = redact_sensitive_content(f.text);
    bool leaked = false;
    for (const auto& s : f.secrets) leaked = leaked || r.text.find(s) != std::string::npos;
    kept_out += leaked ? 0 : 1;
    ++by_family[f.family].second;
    by_family[f.family].first += leaked ? 0 : 1;
    if (leaked) misses.push_back(f.name);
    if (!leaked &&
        !mnemix::testing::secret_marker_problems(f.text, r.text, {f.secrets, f.keep, f.kind}).empty())
      ++marker_problems;
  }

  // The ordinary corpora, each line alone.
  size_t lines = 0, changed = 0;
  std::vector<fs::path> corpus_files;
  std::vector<std::string> changes;
  for (const auto& entry : fs::directory_iterator(kCorpora / "text"))
    if (entry.path().extension() == ".txt") corpus_files.push_back(entry.path());
  std::sort(corpus_files.begin(), corpus_files.end());
  std::vector<std::string> prose_lines;
  for (const auto& file : corpus_files) {
    const std::string corpus = file.stem().string();
    for (const auto& line : mnemix::testing::file_lines(file)) {
      ++lines;
      if (corpus == "man" || corpus == "changelogs") prose_lines.push_back(line);
      const auto r = redact_sensitive_content(line);
      if (r.text == line) continue;
      ++changed;
      if (changes.size() < show) changes.push_back(corpus + ": " + line);
    }
  }
  // Prose of the same mix at every size: the lines of man pages and changelogs taken in a shuffled order.
  std::shuffle(prose_lines.begin(), prose_lines.end(), std::mt19937(1));
  std::string prose_source;
  for (const auto& l : prose_lines) prose_source += l + "\n";
  files.insert(files.end(), corpus_files.begin(), corpus_files.end());

  // Neighbour lines under secret lines, with the neighbour test's values: its known changes are these.
  const auto cases =
      mnemix::testing::neighbour_cases(mnemix::testing::file_lines(kCorpora / "neighbours.txt"), 60);
  size_t neighbours_changed = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    files.push_back(work / "neighbours" / (std::to_string(i) + ".txt"));
    write(files.back(), cases[i].text);
    neighbours_changed +=
        mnemix::testing::neighbour_kept(cases[i], redact_sensitive_content(cases[i].text).text) ? 0 : 1;
  }

  // Time: prose, then each one-line shape. secretlint times each at 1 MiB (less when --mib is): it takes
  // quadratic time on one of them too, and a pass over 4 MiB of it would take longer than all the rest.
  std::vector<std::pair<std::string, Timing>> timings;
  const auto make_prose = [&](size_t b) { return mnemix::bench::prose_of(prose_source, b); };
  timings.emplace_back("prose", timed(make_prose, mib * 1048576, budget));
  const auto shapes = mnemix::bench::one_line_shapes(static_cast<unsigned>(seed));
  for (const auto& shape : shapes) timings.emplace_back(shape.name, timed(shape.make, mib * 1048576, budget));
  const size_t sl_bytes = std::min<size_t>(1048576, mib * 1048576);
  std::vector<fs::path> timed_files;
  std::vector<size_t> timed_bytes;
  for (size_t i = 0; i < timings.size(); ++i) {
    const std::string text = i == 0 ? make_prose(sl_bytes) : shapes[i - 1].make(sl_bytes);
    timed_files.push_back(work / "shapes" / (std::to_string(i) + ".txt"));
    timed_bytes.push_back(text.size());
    write(timed_files.back(), text);
  }
  const auto sl = mnemix::bench::run_secretlint(work, files, timed_files);

  // secretlint's figures: a form is kept out when a line of it is flagged; a neighbour, when its line is.
  size_t sl_forms = 0, sl_lines = 0, sl_neighbours = 0;
  if (sl.ran) {
    for (size_t i = 0; i < forms.size(); ++i)
      sl_forms +=
          sl.by_path.at((work / "forms" / (std::to_string(i) + ".txt")).string()).first.empty() ? 0 : 1;
    for (const auto& p : corpus_files) sl_lines += sl.by_path.at(p.string()).first.size();
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& flagged =
          sl.by_path.at((work / "neighbours" / (std::to_string(i) + ".txt")).string()).first;
      const int line = static_cast<int>(std::count(cases[i].text.begin(), cases[i].text.end(), '\n'));
      sl_neighbours += std::find(flagged.begin(), flagged.end(), line) != flagged.end() ? 1 : 0;
    }
  }
  auto sl_cell = [&](const std::string& s) { return sl.ran ? s : std::string("-"); };

  std::printf("held-out forms: %zu (seed %llu); ordinary corpora: %zu lines; neighbour cases: %zu\n\n",
              forms.size(), static_cast<unsigned long long>(seed), lines, cases.size());
  std::printf("%-44s %-26s %s\n", "", "mnemix", "secretlint 13.0.7");
  std::printf("%-44s %-26s %s\n", "held-out forms kept out", of(kept_out, forms.size()).c_str(),
              sl_cell(of(sl_forms, forms.size())).c_str());
  std::printf("%-44s %-26s %s\n", "ordinary lines changed (flagged)", of(changed, lines).c_str(),
              sl_cell(of(sl_lines, lines)).c_str());
  std::printf("%-44s %-26s %s\n", "neighbour lines changed (flagged)",
              of(neighbours_changed, cases.size()).c_str(), sl_cell(of(sl_neighbours, cases.size())).c_str());
  std::printf("%-44s %-26s\n", "kept-out forms whose markers are not whole",
              thousands(marker_problems).c_str());
  // A shape cut short is set beside the others at the full size as its growth so far would take it there.
  const size_t top = mib * 1048576;
  auto at_top = [&](const Timing& t) {
    const double doublings = std::log2(static_cast<double>(top) / t.bytes);
    return t.cut ? t.ms_per_mib() * std::pow(std::max(1.0, t.growth / 2), doublings) : t.ms_per_mib();
  };
  std::printf("\n%-40s %9s %11s %13s %16s  %s\n", "time", "MiB", "ms per MiB", "x per double",
              "ms/MiB at top", "secretlint at 1 MiB");
  const double prose = timings[0].second.ms_per_mib();
  size_t worst = 1;
  for (size_t i = 0; i < timings.size(); ++i) {
    const Timing& t = timings[i].second;
    if (i > 0 && at_top(t) > at_top(timings[worst].second)) worst = i;
    const double sl_ms = sl.ran ? sl.file_ms.at(timed_files[i].string()) / (timed_bytes[i] / 1048576.0) : 0;
    std::printf("  %-38s %9.2f %11s %13.1f %15s%s %11s\n", timings[i].first.c_str(), t.bytes / 1048576.0,
                thousands(t.ms_per_mib()).c_str(), t.growth, thousands(at_top(t)).c_str(), t.cut ? "*" : " ",
                sl_cell(thousands(sl_ms)).c_str());
  }
  if (std::any_of(timings.begin(), timings.end(), [](const auto& t) { return t.second.cut; }))
    std::printf("  (* its time grew too fast to try the next size within --budget %.0f s: extrapolated)\n",
                budget);
  std::printf("\nworst shape: %s, %s ms per MiB at %zu MiB, %.0f times prose's %s\n",
              timings[worst].first.c_str(), thousands(at_top(timings[worst].second)).c_str(), mib,
              at_top(timings[worst].second) / prose, thousands(prose).c_str());
  std::printf("\nheld-out forms kept out by family:");
  for (const auto& [family, n] : by_family) std::printf(" %s %zu/%zu;", family.c_str(), n.first, n.second);
  std::printf("\n");
  for (size_t i = 0; i < misses.size() && i < show; ++i)
    std::printf("  kept in the clear: %s\n", misses[i].c_str());
  for (const auto& c : changes) std::printf("  changed: %s\n", c.c_str());
  if (!sl.ran)
    std::printf("secretlint: not installed in bench/redact/secretlint (scripts/bench redact installs it)\n");
  fs::remove_all(work);
  return 0;
}
