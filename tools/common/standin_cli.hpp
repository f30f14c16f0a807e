#pragma once
// What the stand-in programs under tools/ share: "--name value" options, port numbers, and serving until
// SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/arguments.hpp"

namespace mnemix::standin {

// Handles one "--name value" pair: nothing for an unknown name, "" when taken, else the problem with the
// value.
using TakeOption =
    std::function<std::optional<std::string>(const std::string& name, const std::string& value)>;

// The "--name" words of a usage text: the options it offers.
inline std::vector<std::string> usage_options(const std::string& usage) {
  std::vector<std::string> names;
  for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
    size_t end = at + 2;
    while (end < usage.size() && (std::isalnum(static_cast<unsigned char>(usage[end])) || usage[end] == '-'))
      ++end;
    std::string name = usage.substr(at, end - at);
    if (name.size() > 2 && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Reads the "--name value" pairs after the program name. "--help" or "-h" prints `usage` and gives 0. A name
// that `usage` does not offer gives one line naming it and the options; a name without a value or a refused
// value prints "<program>: <problem>" and `usage`; both give 2. Nothing when every pair was taken.
inline std::optional<int> read_options(int argc, char** argv, const std::string& program,
                                       const std::string& usage, const TakeOption& take) {
  auto fail = [&](const std::string& problem) {
    std::cerr << program << ": " << problem << "\n" << usage << "\n";
    return 2;
  };
  std::vector<std::string> offered = usage_options(usage);
  offered.insert(offered.end(), {"--help", "-h"});
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::cout << usage << "\n";
      return 0;
    }
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) {
      std::cerr << unknown_argument_line(program, "option", name, offered) << "\n";
      return 2;
    }
    if (i + 1 >= argc) return fail("missing value after " + name);
    const std::string value = argv[++i];
    const auto problem = take(name, value);
    if (!problem) return fail("unknown option " + name);
    if (!problem->empty()) return fail(*problem);
  }
  return std::nullopt;
}

// Reads a port number from 0 (any free port) to 65535 into `port`; the problem otherwise, "" when read.
inline std::string read_port(const std::string& text, int& port) {
  char* end = nullptr;
  const long p = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || p < 0 || p > 65535) return "bad port " + text;
  port = static_cast<int>(p);
  return "";
}

// SIGINT and SIGTERM, blocked from construction on in this thread and every thread it starts afterwards, so
// that `wait` alone receives them: make one before any server thread starts.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  void wait() {
    int received = 0;
    sigwait(&set_, &received);
  }

 private:
  sigset_t set_{};
};

}  // namespace mnemix::standin
