// The redactor over real text: this project's own sources, scripts and README hold code and prose of every
// kind and no secret, so no line of them may change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "redact/redact.hpp"

namespace mnemix {
namespace {

namespace fs = std::filesystem;

// Files that describe or test the redactor's forms.
const std::set<std::string> kSampleFiles = {
    "src/redact/redact.cpp",
    "src/redact/rules_labels.cpp",
    "src/redact/rules_tokens.cpp",
    "tests/redact/redact_test.cpp",
};

// Lines outside the tests that show a secret's form on purpose, without their indentation: each must change,
// and no other line may.
const std::set<std::string> kSampleLines = {
    R"(-H 'Content-Type: application/json' -d '{"passphrase": "correct horse battery"}' -o backup.mnemixpack)",
    R"(-F archive=@backup.mnemixpack -F passphrase='correct horse battery')",
    R"(return text + "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n";)",
    R"("export DEPLOY_TOKEN=ghp_" + std::string(36, 'a' + i % 26) + " for run " + std::to_string(i) + "\n";)",
    R"(such a name is a value whatever it looks like (`password: purple_monkey_dishwasher`,)",
    R"(`DB_PASSWORD=my.long.Passw0rd.value`): a lost word costs less than a kept password. These stay as written,)",
};

// Checkouts, installed modules and build trees, whatever their names.
bool skipped_dir(const fs::path& dir) {
  const std::string name = dir.filename().string();
  std::error_code ec;
  return name == ".git" || name == "node_modules" || name.rfind("build", 0) == 0 ||
         fs::exists(dir / "CMakeCache.txt", ec);
}

std::vector<fs::path> corpus_files(const fs::path& root) {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && skipped_dir(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (!kSampleFiles.contains(rel)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The tests' own lines (tests/ and every *_test.* file) are counted apart: most of the lines they change are
// the secrets they write.
TEST(RedactCorpus, ProjectTreeComesBackUnchanged) {
  const fs::path root = MNEMIX_SOURCE_ROOT;
  size_t lines = 0, changed = 0, samples = 0, test_lines = 0, test_changed = 0;
  std::set<std::string> samples_seen;
  std::ostringstream report;
  for (const fs::path& file : corpus_files(root)) {
    const std::string rel = fs::relative(file, root).generic_string();
    const bool test_file =
        rel.rfind("tests/", 0) == 0 || file.filename().string().find("_test.") != std::string::npos;
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find('\0') != std::string::npos) continue;  // binary
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);) {
      const size_t indent = line.find_first_not_of(" \t");
      const std::string trimmed = indent == std::string::npos ? std::string() : line.substr(indent);
      const bool sample = !test_file && kSampleLines.contains(trimmed);
      const bool same = redact_sensitive_content(line).text == line;
      if (test_file) {
        ++test_lines;
        test_changed += same ? 0 : 1;
      } else if (sample) {
        ++samples;
        samples_seen.insert(trimmed);
        EXPECT_FALSE(same) << rel << ": " << line;
      } else {
        ++lines;
        if (same) continue;
        ++changed;
        report << rel << ": " << line << "\n    -> " << redact_sensitive_content(line).text << "\n";
      }
    }
  }
  std::cout << "redactor corpus: " << changed << " of " << lines << " ordinary lines changed (" << samples
            << " sample lines, all redacted); tests: " << test_changed << " of " << test_lines
            << " lines changed\n";
  EXPECT_GT(lines, 10000u);
  EXPECT_EQ(samples_seen.size(), kSampleLines.size());
  EXPECT_EQ(changed, 0u) << report.str();
}

}  // namespace
}  // namespace mnemix
