// The redactor on texts of 1, 2, 4 and 8 times a base size, for five kinds of text: BEGIN lines of private
// keys without their END followed by one real key, prose with a secret in every fifth line, prose without
// any, one line of a password's label followed by a long blob, and settings lines under secret names whose
// values stay (YAML entries and XML tags, each read with the lines around it). Each row gives the best of a
// few runs and the time per kilobyte, which should stay flat as the text grows.
//
//   bench_redact [--lines 20000] [--iterations 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "redact/redact.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string unmatched_begin_lines(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "-----BEGIN X PRIVATE KEY-----\n";
  return text + "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n";
}

std::string prose(int lines, bool with_secrets) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    if (with_secrets && i % 5 == 0)
      text +=
          "export DEPLOY_TOKEN=ghp_" + std::string(36, 'a' + i % 26) + " for run " + std::to_string(i) + "\n";
    else
      text += "Line " + std::to_string(i) + " of the session notes: the retry queue drains after a deploy.\n";
  }
  return text;
}

// One line: a password's label, then a blob of the base64 alphabet as long as `lines` lines of prose.
std::string blob_after_password(int lines) {
  std::string text = "password=";
  for (int i = 0; i < lines * 80; ++i)
    text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7 + i / 64) % 64];
  return text;
}

// Settings under secret names whose values stay, read with the lines around them: YAML entries under no
// mapping's key, indented so that each second one reads back as far as it may, and XML tags that name a
// secret in an attribute.
std::string settings_without_secrets(int lines) {
  const char* const kLines[] = {"  token: currentSession\n", "    token: currentSession\n",
                                "    <add key=\"ApiToken\" value=\"${API_TOKEN}\" />\n"};
  std::string text;
  for (int i = 0; i < lines; ++i) text += kLines[i % 3];
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 20000, iterations = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--lines" && i + 1 < argc) {
      lines = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--iterations" && i + 1 < argc) {
      iterations = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--lines 20000] [--iterations 3]\n", argv[0]);
      return 2;
    }
  }
  struct Kind {
    const char* name;
    std::function<std::string(int)> make;
  } kinds[] = {
      {"unmatched BEGIN lines", unmatched_begin_lines},
      {"prose with secrets", [](int n) { return prose(n, true); }},
      {"prose without secrets", [](int n) { return prose(n, false); }},
      {"blob after a password", blob_after_password},
      {"settings kept", settings_without_secrets},
  };
  std::printf("%-22s %8s %12s %10s %10s\n", "text", "lines", "bytes", "best s", "us/KB");
  for (const auto& kind : kinds) {
    for (int scale : {1, 2, 4, 8}) {
      const int n = lines * scale / 8;
      const std::string text = kind.make(n);
      double best = 1e300;
      for (int i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        auto result = mnemix::redact_sensitive_content(text);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        if (result.text.empty()) return 1;
      }
      std::printf("%-22s %8d %12zu %10.3f %10.1f\n", kind.name, n, text.size(), best,
                  best * 1e6 / (static_cast<double>(text.size()) / 1024.0));
    }
  }
  return 0;
}
