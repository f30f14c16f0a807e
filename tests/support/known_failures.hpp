#pragma once
// A data file of the cases a test knows fail today, each named on a line of its own ('#' begins a comment
// line), which shrinks as the cases are fixed. A listed case that fails passes the test; one that passes is
// named in a warning, so the entry can go. With MNEMIX_SHRINK_KNOWN_FAILURES=1 in the environment the test
// itself rewrites the file without the entries that passed (comments kept); MNEMIX_RECORD_KNOWN_FAILURES=1
// also adds the failures it does not list, to start a list.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace mnemix::testing {

class KnownFailures {
 public:
  explicit KnownFailures(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }
  bool listed(const std::string& entry) const { return entries_.contains(entry); }
  // Records that `entry` was checked this run, and whether it failed. True when a failure is listed.
  bool check(const std::string& entry, bool failed);
  // The listed entries that were checked and passed, or were not checked at all, in the file's order.
  std::vector<std::string> passed() const;
  // Prints a warning for each listed entry that passed, and rewrites the file without them when asked to.
  void report() const;

 private:
  std::filesystem::path file_;
  std::vector<std::string> lines_;  // the file as it was, comments included
  std::set<std::string> entries_;
  std::set<std::string> failed_;
};

// The lines of a text file, without their line ends.
std::vector<std::string> file_lines(const std::filesystem::path& file);

}  // namespace mnemix::testing
