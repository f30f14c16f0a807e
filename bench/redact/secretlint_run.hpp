#pragma once
// secretlint with its recommended preset, run over files by secretlint/scan.mjs in one Node process: the
// lines and rules it flags in each file, and the time of a warm pass over the timed files (in all and each).
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mnemix::bench {

struct SecretlintRun {
  bool ran = false;  // false when secretlint is not installed (scripts/bench redact installs it) or failed
  std::map<std::string, std::pair<std::vector<int>, std::vector<std::string>>> by_path;  // lines, rules
  double timed_ms = 0;
  double timed_bytes = 0;
  std::map<std::string, double> file_ms;  // each timed file's time
};

// Scans `all`, then times a second pass over `timed`; `work` is a folder for the lists and the answer.
SecretlintRun run_secretlint(const std::filesystem::path& work, const std::vector<std::filesystem::path>& all,
                             const std::vector<std::filesystem::path>& timed);

}  // namespace mnemix::bench
