// The redactor's rules as data: every rule takes the sample it carries, drawn afresh for each seed, marks its
// secret and nothing around it, and the README lists every kind the rules name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "redact/redact.hpp"
#include "redact/rules.hpp"
#include "support/secret_forms.hpp"

namespace mnemix {
namespace {

// Each rule's sample, alone, between lines of text and inside a line: the one secret found is exactly the
// sample's, taken by that rule (not by an earlier one that only looks alike), and the stored text is the
// sample with one well-formed marker of the rule's kind in its place.
TEST(RedactRules, EveryRuleTakesItsOwnSampleAndNothingAroundIt) {
  const auto& rules = redaction::all_rules();
  ASSERT_GT(rules.size(), 150u);
  const std::regex marker(R"(\[REDACTED:([a-z0-9_]+)#[0-9a-f]{8}\])");
  for (uint32_t seed : {1u, 2u, 3u}) {
    for (size_t i = 0; i < rules.size(); ++i) {
      const redaction::Rule& rule = *rules[i];
      const testing::DrawnSample d =
          testing::draw_sample(rule.sample, seed * 1000 + static_cast<uint32_t>(i));
      // A token alone also stands inside a line of text.
      const bool token =
          d.secret_begin == 0 && d.secret_end == d.text.size() && d.text.find('\n') == std::string::npos;
      for (const auto& [before, after] :
           {std::pair<std::string, std::string>{"", ""}, {"note:\n", "\ndone\n"}, {"- ", " (rotated)"}}) {
        if (!token && before == "- ") continue;
        const std::string text = before + d.text + after;
        const auto spans = redaction::find_secrets(text);
        ASSERT_EQ(spans.size(), 1u) << rule.sample << ":\n"
                                    << text << "\n  -> " << redact_sensitive_content(text).text;
        EXPECT_EQ(spans[0].rank, i) << rule.sample << " taken by " << rules[spans[0].rank]->sample << ":\n"
                                    << text;
        EXPECT_EQ(spans[0].begin, before.size() + d.secret_begin) << rule.sample << ":\n" << text;
        EXPECT_EQ(spans[0].end, before.size() + d.secret_end) << rule.sample << ":\n" << text;
        EXPECT_STREQ(spans[0].kind, rule.kind);
        // What is stored: the text with one well-formed marker of the rule's kind in place of the secret.
        const std::string expected = before + d.text.substr(0, d.secret_begin) + "[REDACTED:" + rule.kind +
                                     "]" + d.text.substr(d.secret_end) + after;
        const RedactionResult r = redact_sensitive_content(text);
        EXPECT_EQ(without_redaction_tags(r.text), expected) << rule.sample;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.text, m, marker)) << r.text;
        EXPECT_EQ(m[1].str(), rule.kind);
        EXPECT_EQ(m.position(0), static_cast<long>(before.size() + d.secret_begin));
      }
    }
  }
}

// The README's list of the kinds that markers name, as the rules give them.
std::string kinds_paragraph() {
  std::set<std::string> kinds;
  for (const redaction::Rule* rule : redaction::all_rules()) {
    kinds.insert(rule->kind);
    for (std::string_view more = rule->more_kinds ? rule->more_kinds : ""; !more.empty();) {
      const size_t bar = std::min(more.find('|'), more.size());
      kinds.insert(std::string(more.substr(0, bar)));
      more.remove_prefix(std::min(bar + 1, more.size()));
    }
  }
  std::string out, line;
  for (const std::string& kind : kinds) {
    const std::string word = "`" + kind + "`" + (kind == *kinds.rbegin() ? "." : ",");
    if (!line.empty() && line.size() + 1 + word.size() > 110) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line + "\n";
}

TEST(RedactRules, ReadmeListsEveryKindTheRulesName) {
  std::ifstream in(std::filesystem::path(MNEMIX_SOURCE_ROOT) / "README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string open = "<!-- marker kinds: made from src/redact's rules -->\n", close = "<!-- end -->";
  const size_t begin = readme.find(open);
  ASSERT_NE(begin, std::string::npos) << "README lacks " << open;
  const size_t end = readme.find(close, begin);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(readme.substr(begin + open.size(), end - begin - open.size()), kinds_paragraph())
      << "README's list of kinds should read:\n"
      << kinds_paragraph();
}

}  // namespace
}  // namespace mnemix
