// The redactor beside secretlint (its recommended preset) on two corpora: generated secrets in every form
// agents paste them (tests/support/secret_forms), and real ordinary text that no one here wrote (third-party
// headers, sources and documents installed on the machine, and the project's node_modules). For each: forms
// kept out, ordinary lines changed, and milliseconds per MiB of ordinary text (the redactor: best of three
// passes over every file; secretlint: a warm pass in one Node process, see secretlint/scan.mjs).
//
//   bench_redact_compare [--mib 24] [--seed 1] [--show 20]
//
// secretlint comes from bench/redact/secretlint (scripts/bench redact installs it there); without it only
// the redactor's figures are printed.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "redact/redact.hpp"
#include "secretlint_run.hpp"
#include "support/secret_forms.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool text_file(const fs::path& p) {
  static const std::set<std::string> kinds = {".h",   ".hpp",  ".hh",   ".c",    ".cc", ".cpp", ".py",
                                              ".js",  ".mjs",  ".cjs",  ".ts",   ".md", ".txt", ".json",
                                              ".yml", ".yaml", ".rst",  ".html", ".pl", ".pm",  ".sh",
                                              ".cfg", ".ini",  ".toml", ".conf", ".1",  ""};
  const std::string ext = p.extension().string();
  if (!kinds.contains(ext)) return false;
  return ext != "" || p.filename().string().find_first_of("README") == 0;
}

// Up to `budget` bytes of text files under `root`, taken evenly through its sorted listing.
std::vector<fs::path> sample(const fs::path& root, size_t budget) {
  std::vector<fs::path> all;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && text_file(it->path()) && it->file_size(ec) > 0 &&
        it->file_size(ec) < 512 * 1024)
      all.push_back(it->path());
  }
  std::sort(all.begin(), all.end());
  std::vector<fs::path> out;
  size_t used = 0;
  const size_t step = std::max<size_t>(1, all.size() / 4000);
  for (size_t i = 0; i < all.size() && used < budget; i += step) {
    const std::string text = read(all[i]);
    if (text.find('\0') != std::string::npos) continue;
    used += text.size();
    out.push_back(all[i]);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) out.push_back(line);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 24, show = 20;
  uint32_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc)
      mib = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--seed" && i + 1 < argc)
      seed = static_cast<uint32_t>(std::atoi(argv[++i]));
    else if (arg == "--show" && i + 1 < argc)
      show = std::max(0, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--mib 24] [--seed 1] [--show 20]\n", argv[0]);
      return 2;
    }
  }
  const fs::path work = fs::temp_directory_path() / ("bench_redact_compare." + std::to_string(::getpid()));
  fs::create_directories(work / "forms");

  // The generated forms, one file each.
  const auto forms = mnemix::testing::generated_secret_forms(seed);
  std::vector<fs::path> form_files;
  for (size_t i = 0; i < forms.size(); ++i) {
    fs::create_directories(work / "forms" / std::to_string(i));
    const fs::path p = work / "forms" / std::to_string(i) / forms[i].file;
    std::ofstream(p) << forms[i].text << "\n";
    form_files.push_back(p);
  }

  // The ordinary corpus: third-party text installed on this machine.
  const std::vector<fs::path> roots = {fs::path(MNEMIX_SOURCE_ROOT) / "tools/mcp-server/node_modules",
                                       "/usr/lib/node_modules",
                                       "/usr/include",
                                       "/usr/lib/python3/dist-packages",
                                       "/usr/share/doc",
                                       "/usr/share/perl5"};
  std::vector<fs::path> corpus;
  size_t corpus_bytes = 0;
  for (const auto& root : roots) {
    for (const auto& p : sample(root, mib * 1024 * 1024 / roots.size())) {
      corpus.push_back(p);
      corpus_bytes += fs::file_size(p);
    }
  }
  std::vector<std::string> texts;
  for (const auto& p : corpus) texts.push_back(read(p));

  // The redactor.
  size_t kept_out = 0;
  std::vector<std::string> leaks;
  for (const auto& f : forms) {
    const auto r = mnemix::redact_sensitive_content(f.text);
    bool clean = true;
    for (const auto& s : f.secrets) clean = clean && r.text.find(s) == std::string::npos;
    if (clean)
      ++kept_out;
    else
      leaks.push_back(f.family);
  }
  size_t lines = 0, changed = 0;
  std::vector<std::string> changes;
  for (size_t i = 0; i < texts.size(); ++i) {
    for (const auto& line : lines_of(texts[i])) {
      ++lines;
      const auto r = mnemix::redact_sensitive_content(line);
      if (r.text == line) continue;
      ++changed;
      if (changes.size() < show) changes.push_back(corpus[i].string() + ": " + line.substr(0, 160));
    }
  }
  double best = 1e300;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = Clock::now();
    size_t out_bytes = 0;
    for (const auto& t : texts) out_bytes += mnemix::redact_sensitive_content(t).text.size();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    if (out_bytes == 0) return 1;
  }
  const double mib_read = corpus_bytes / (1024.0 * 1024.0);

  std::printf("generated forms: %zu (seed %u); ordinary corpus: %zu files, %zu lines, %.1f MiB\n",
              forms.size(), seed, corpus.size(), lines, mib_read);
  std::printf("%-12s %16s %22s %12s\n", "", "forms kept out", "ordinary lines changed", "ms per MiB");
  std::printf("%-12s %10zu of %zu %14zu of %zu %12.1f\n", "mnemix", kept_out, forms.size(), changed, lines,
              best * 1000 / mib_read);

  std::vector<fs::path> all = form_files;
  all.insert(all.end(), corpus.begin(), corpus.end());
  const mnemix::bench::SecretlintRun sl = mnemix::bench::run_secretlint(work, all, corpus);
  if (sl.ran) {
    size_t caught = 0, flagged = 0;
    std::map<std::string, std::pair<size_t, size_t>> rules;  // rule -> forms it flags, of them kept out by us
    for (size_t i = 0; i < forms.size(); ++i) {
      const auto& [hit_lines, hit_rules] = sl.by_path.at(form_files[i].string());
      if (!hit_lines.empty()) ++caught;
      const bool ours = std::find(leaks.begin(), leaks.end(), forms[i].family) == leaks.end();
      for (const auto& rule : hit_rules) {
        ++rules[rule].first;
        rules[rule].second += ours ? 1 : 0;
      }
    }
    for (const auto& p : corpus) flagged += sl.by_path.at(p.string()).first.size();
    std::printf("%-12s %10zu of %zu %14zu of %zu %12.1f\n", "secretlint", caught, forms.size(), flagged,
                lines, sl.timed_ms / (sl.timed_bytes / (1024.0 * 1024.0)));
    size_t covered = 0;
    for (const auto& [rule, counts] : rules) covered += counts.first == counts.second ? 1 : 0;
    std::printf("secretlint rules that flag a generated form: %zu; every such form kept out by mnemix: %zu\n",
                rules.size(), covered);
    for (const auto& [rule, counts] : rules)
      std::printf("  %s %s\n", counts.first == counts.second ? "covered:" : "NOT covered:", rule.c_str());
  } else {
    std::printf("secretlint: not installed in bench/redact/secretlint (scripts/bench redact installs it)\n");
  }
  for (const auto& l : leaks) std::printf("  kept in the clear: %s\n", l.c_str());
  for (const auto& c : changes) std::printf("  changed: %s\n", c.c_str());
  fs::remove_all(work);
  return 0;
}
