#include "support/known_failures.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace mnemix::testing {

std::vector<std::string> file_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

KnownFailures::KnownFailures(std::filesystem::path file) : file_(std::move(file)), lines_(file_lines(file_)) {
  for (const auto& line : lines_)
    if (!line.empty() && line[0] != '#') entries_.insert(line);
}

bool KnownFailures::check(const std::string& entry, bool failed) {
  if (failed) failed_.insert(entry);
  return failed && listed(entry);
}

std::vector<std::string> KnownFailures::passed() const {
  std::vector<std::string> out;
  for (const auto& line : lines_)
    if (entries_.contains(line) && !failed_.contains(line)) out.push_back(line);
  return out;
}

void KnownFailures::report() const {
  const auto gone = passed();
  if (!gone.empty()) {
    std::cout << "warning: " << gone.size() << " entries of " << file_.filename().string()
              << " no longer fail in this run; they can go once they pass in every run:\n";
    for (const auto& entry : gone) std::cout << "  " << entry << "\n";
  }
  const auto asked = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string(value) == "1";
  };
  const bool record = asked("MNEMIX_RECORD_KNOWN_FAILURES");
  if (!record && (gone.empty() || !asked("MNEMIX_SHRINK_KNOWN_FAILURES"))) return;
  const std::set<std::string> drop(gone.begin(), gone.end());
  std::ofstream out(file_, std::ios::binary | std::ios::trunc);
  for (const auto& line : lines_)
    if (!drop.contains(line)) out << line << "\n";
  if (record)
    for (const auto& entry : failed_)
      if (!listed(entry)) out << entry << "\n";
  std::cout << "  (" << file_.string() << " rewritten)\n";
}

}  // namespace mnemix::testing
