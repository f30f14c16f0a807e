// Ordinary settings right under a secret: the secret goes, the setting under it comes back as it was. The
// settings are Debian's own (neighbours.txt: name=value lines of the configuration files its packages ship),
// each written in the syntax of the secret above it; a few blocks of an application's settings follow a
// secret of their own service. lists/known_neighbour_changes names the pairs that fail today.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "host/redact.hpp"
#include "redact_corpora/corpora_path.hpp"
#include "support/known_failures.hpp"
#include "support/random_values.hpp"
#include "support/redaction_markers.hpp"

namespace mnemix {
namespace {

namespace fs = std::filesystem;
using testing::RandomValues;

std::string json_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A YAML scalar that a value's first character would make something else is written quoted.
std::string yaml_value(const std::string& v) {
  const bool plain = !v.empty() && std::string_view("!&*%@`'\"{[|>#?:-,").find(v[0]) == std::string::npos;
  return plain ? v : "\"" + json_escaped(v) + "\"";
}

struct Syntax {
  std::string name;
  std::function<std::string(RandomValues&, std::string*)> secret_line;  // sets the secret it holds
  std::function<std::string(const std::string&, const std::string&)> setting;
};

std::vector<Syntax> syntaxes() {
  const auto plain = [](const std::string& n, const std::string& v) { return n + "=" + v; };
  return {
      {".env", [](RandomValues& g, std::string* s) { return "DATABASE_PASSWORD=" + (*s = g.password()); },
       plain},
      {"export",
       [](RandomValues& g, std::string* s) {
         return "export AWS_SECRET_ACCESS_KEY=" + (*s = g.of(testing::kBase64, 40));
       },
       plain},
      {".properties",
       [](RandomValues& g, std::string* s) { return "spring.datasource.password=" + (*s = g.password()); },
       plain},
      {"INI", [](RandomValues& g, std::string* s) { return "[client]\npassword = " + (*s = g.password()); },
       [](const std::string& n, const std::string& v) { return n + " = " + v; }},
      {"TOML",
       [](RandomValues& g, std::string* s) {
         return "api_key = \"" + (*s = g.of(testing::kAlnum, 32)) + "\"";
       },
       [](const std::string& n, const std::string& v) { return n + " = \"" + json_escaped(v) + "\""; }},
      {"YAML",
       [](RandomValues& g, std::string* s) { return "database:\n  password: " + (*s = g.password()); },
       [](const std::string& n, const std::string& v) { return "  " + n + ": " + yaml_value(v); }},
      {"JSON",
       [](RandomValues& g, std::string* s) {
         return "{\n  \"client_secret\": \"" + (*s = g.password()) + "\",";
       },
       [](const std::string& n, const std::string& v) {
         return "  \"" + json_escaped(n) + "\": \"" + json_escaped(v) + "\",";
       }},
      {"diff",
       [](RandomValues& g, std::string* s) {
         return "@@ -3,0 +4,2 @@\n+SMTP_PASSWORD=" + (*s = g.password());
       },
       [](const std::string& n, const std::string& v) { return "+" + n + "=" + v; }},
      {"GitHub",
       [](RandomValues& g, std::string* s) {
         return "GITHUB_TOKEN=" + (*s = "ghp_" + g.of(testing::kAlnum, 36));
       },
       plain},
      {"Stripe",
       [](RandomValues& g, std::string* s) {
         return "STRIPE_SECRET_KEY=" + (*s = "sk_live_" + g.of(testing::kAlnum, 99));
       },
       plain},
      {"Redis",
       [](RandomValues& g, std::string* s) {
         return "REDIS_URL=redis://:" + (*s = g.of(testing::kAlnum, 24)) + "@cache.internal:6379/0";
       },
       plain},
  };
}

struct Case {
  std::string syntax, text, secret, neighbour;
};

// Everything after the secret, the setting's line included, must come back exactly.
void check(const Case& c, testing::KnownFailures& known, size_t* changed) {
  const RedactionResult r = redact_sensitive_content(c.text);
  const bool secret_kept = r.text.find(c.secret) != std::string::npos;
  const std::string rest = c.text.substr(c.text.find(c.secret) + c.secret.size());
  const bool neighbour_kept = r.text.ends_with(rest);
  EXPECT_FALSE(secret_kept) << c.syntax << ": the secret stayed:\n" << c.text;
  const auto problems = testing::read_markers(c.text, r.text).problems;
  const std::string name = c.syntax + "\t" + c.neighbour;
  const bool failed = !neighbour_kept || !problems.empty();
  *changed += neighbour_kept ? 0 : 1;
  if (known.check(name, failed)) return;
  EXPECT_TRUE(neighbour_kept) << c.syntax << ": the line under the secret changed:\n"
                              << c.text << "\n  ->\n"
                              << r.text;
  for (const auto& p : problems)
    ADD_FAILURE() << c.syntax << ": " << p << "\n" << c.text << "\n  ->\n" << r.text;
}

TEST(RedactNeighbours, DebianSettingsUnderASecretComeBackUnchanged) {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const auto& line : testing::file_lines(testing::corpora_path("neighbours.txt"))) {
    const size_t eq = line.find('=');
    settings.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  ASSERT_GE(settings.size(), 100u);
  testing::KnownFailures known(testing::corpora_path("lists/known_neighbour_changes.txt"));
  RandomValues values(60);  // fixed: a known change must not come and go with the value above it
  std::cout << "neighbour lines changed under a secret line:";
  for (const Syntax& syntax : syntaxes()) {
    size_t changed = 0;
    for (const auto& [name, value] : settings) {
      Case c{syntax.name, "", "", syntax.setting(name, value)};
      c.text = syntax.secret_line(values, &c.secret) + "\n" + c.neighbour + "\n";
      check(c, known, &changed);
    }
    std::cout << " " << syntax.name << " " << changed << " of " << settings.size() << ";";
  }
  std::cout << "\n";
  known.report();
}

// An application's settings under the secret of its own service, named alike: the secret goes, its
// neighbours stay, every one of them.
TEST(RedactNeighbours, SettingsOfTheSameServiceUnderItsSecretStay) {
  testing::KnownFailures known(testing::corpora_path("lists/known_neighbour_blocks.txt"));
  RandomValues values(61);
  struct Block {
    std::string name, secret;
    std::function<std::string(const std::string&)> line;
    std::vector<std::string> after;
  };
  const std::string gh = "ghp_" + values.of(testing::kAlnum, 36);
  const std::string stripe = "sk_live_" + values.of(testing::kAlnum, 99);
  const std::string pw = values.password(), redis = values.of(testing::kAlnum, 32);
  const Block blocks[] = {
      {"database",
       pw,
       [](const std::string& s) { return "DATABASE_PASSWORD=" + s; },
       {"DATABASE_HOST=db.internal", "DATABASE_PORT=5432", "DATABASE_NAME=orders_prod", "DATABASE_POOL=20"}},
      {"GitHub",
       gh,
       [](const std::string& s) { return "GITHUB_TOKEN=" + s; },
       {"GITHUB_OWNER=acme", "GITHUB_REPO=storefront", "GITHUB_API_URL=https://api.github.com"}},
      {"Stripe",
       stripe,
       [](const std::string& s) { return "STRIPE_SECRET_KEY=" + s; },
       {"STRIPE_ACCOUNT_COUNTRY=DE", "STRIPE_CURRENCY=eur", "STRIPE_API_VERSION=2024-06-20"}},
      {"Redis",
       redis,
       [](const std::string& s) { return "REDIS_PASSWORD=" + s; },
       {"REDIS_HOST=cache.internal", "REDIS_PORT=6379", "REDIS_DB=0", "REDIS_TLS=false"}},
      {"Redis in YAML",
       redis,
       [](const std::string& s) { return "redis:\n  password: " + s; },
       {"  host: cache.internal", "  port: 6379", "  db: 0"}},
      {"database in a diff",
       pw,
       [](const std::string& s) { return "+DATABASE_PASSWORD=" + s; },
       {"+DATABASE_HOST=db.internal", "+DATABASE_PORT=5432", " DATABASE_NAME=orders_prod"}},
  };
  for (const Block& b : blocks) {
    std::string text = b.line(b.secret) + "\n";
    for (const auto& l : b.after) text += l + "\n";
    const RedactionResult r = redact_sensitive_content(text);
    EXPECT_EQ(r.text.find(b.secret), std::string::npos) << b.name << ":\n" << text;
    std::string tail;
    for (const auto& l : b.after) tail += "\n" + l;
    const bool kept = r.text.ends_with(tail + "\n") && testing::read_markers(text, r.text).problems.empty();
    if (!known.check(b.name, !kept)) EXPECT_TRUE(kept) << b.name << ":\n" << text << "  ->\n" << r.text;
  }
  known.report();
}

}  // namespace
}  // namespace mnemix
