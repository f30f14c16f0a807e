// Ordinary settings right under a secret: the secret goes, the setting under it comes back as it was. The
// settings are Debian's own (neighbours.txt: name=value lines of the configuration files its packages ship),
// each written in the syntax of the secret above it; a few blocks of an application's settings follow a
// secret of their own service. lists/known_neighbour_changes names the pairs that fail today.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "redact/redact.hpp"
#include "redact_corpora/corpora_path.hpp"
#include "support/known_failures.hpp"
#include "support/neighbour_cases.hpp"
#include "support/random_values.hpp"
#include "support/redaction_markers.hpp"

namespace mnemix {
namespace {

using testing::RandomValues;

TEST(RedactNeighbours, DebianSettingsUnderASecretComeBackUnchanged) {
  const auto settings = testing::file_lines(testing::corpora_path("neighbours.txt"));
  ASSERT_GE(settings.size(), 100u);
  testing::KnownFailures known(testing::corpora_path("lists/known_neighbour_changes.txt"));
  std::map<std::string, size_t> changed;
  // The secrets' seed is fixed: a known change must not come and go with the value above it.
  for (const auto& c : testing::neighbour_cases(settings, 60)) {
    const RedactionResult r = redact_sensitive_content(c.text);
    EXPECT_EQ(r.text.find(c.secret), std::string::npos) << c.syntax << ": the secret stayed:\n" << c.text;
    const bool kept = testing::neighbour_kept(c, r.text);
    const auto problems = testing::read_markers(c.text, r.text).problems;
    changed[c.syntax] += kept ? 0 : 1;
    if (known.check(c.syntax + "\t" + c.neighbour, !kept || !problems.empty())) continue;
    EXPECT_TRUE(kept) << c.syntax << ": the line under the secret changed:\n" << c.text << "  ->\n" << r.text;
    for (const auto& p : problems)
      ADD_FAILURE() << c.syntax << ": " << p << "\n" << c.text << "  ->\n" << r.text;
  }
  std::cout << "neighbour lines changed under a secret line, of " << settings.size() << " each:";
  for (const auto& [syntax, n] : changed) std::cout << " " << syntax << " " << n << ";";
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
