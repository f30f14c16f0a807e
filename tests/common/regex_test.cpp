#include "common/regex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace mnemix {
namespace {

TEST(Regex, MatchSearchAndGroups) {
  Regex heading("^(#{1,6})\\s+(.*)$");
  auto m = heading.match("## Code Style");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->groups.size(), 3u);
  EXPECT_EQ(*m->groups[1], "##");
  EXPECT_EQ(*m->groups[2], "Code Style");
  EXPECT_FALSE(heading.match(" ## indented"));

  // match() is anchored at the start; search() is not.
  Regex word("b+");
  EXPECT_FALSE(word.match("abb"));
  auto s = word.search("abbab", 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->begin, 1u);
  EXPECT_EQ(s->end, 3u);
  EXPECT_FALSE(word.search("ab", 5));

  Regex optional_group("(a)|(b)");
  auto o = optional_group.match("b");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->groups[1]);
  EXPECT_EQ(*o->groups[2], "b");

  Regex link("\\[[^\\]]+\\]\\(([^)]+)\\)");
  auto all = link.find_all("[a](x.md) text ![img](y.png)\n[b](z)");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(*all[0].groups[1], "x.md");
  EXPECT_EQ(*all[1].groups[1], "y.png");
  EXPECT_EQ(*all[2].groups[1], "z");
  EXPECT_EQ(Regex("x*").find_all("ab").size(), 3u);  // empty matches advance

  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

TEST(Regex, UnicodeClassesCaseAndLineBreaks) {
  // \s and \b by Unicode properties: a no-break space is white space, an accented letter is a word character.
  Regex bullet("^\\s*[-*]\\s+(.*)$", Regex::unicode);
  EXPECT_EQ(*bullet.match("\xc2\xa0-\xe2\x80\x83item")->groups[1], "item");
  Regex whole("\\b(MUST)\\b", Regex::unicode);
  EXPECT_FALSE(whole.search("\xc3\xa9MUST"));
  EXPECT_TRUE(whole.search("**MUST**"));
  EXPECT_FALSE(Regex("\\b(MUST)\\b").search("MUSTARD"));

  Regex imperative("^(use|do not)\\b", Regex::unicode | Regex::ignore_case);
  EXPECT_TRUE(imperative.match("USE it"));
  EXPECT_TRUE(
      imperative.match("U\xc5\xbf"
                       "e it"));  // long s folds to s
  EXPECT_FALSE(imperative.match("used"));

  Regex front("^---\\n(.*?)\\n---\\n(.*)$", Regex::dot_all);
  auto f = front.match("---\na: 1\nb: 2\n---\nbody\nmore\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->groups[1], "a: 1\nb: 2");
  EXPECT_EQ(*f->groups[2], "body\nmore\n");
  EXPECT_FALSE(Regex("^a.b$").match("a\nb"));
}

TEST(Regex, FindAllChecksUnicodeSubjectsOnceAndStepsByCodePoints) {
  // Empty matches step over a whole character, never into one.
  Regex none("x*", Regex::unicode);
  auto empty = none.find_all("\xc3\xa9\xe2\x82\xac!");
  ASSERT_EQ(empty.size(), 4u);
  EXPECT_EQ(empty[1].begin, 2u);
  EXPECT_EQ(empty[2].begin, 5u);
  EXPECT_EQ(empty[3].begin, 6u);
  // Malformed UTF-8 anywhere in the subject is refused, also after the first match.
  Regex bullet("(?m)^- ", Regex::unicode);
  EXPECT_THROW(bullet.find_all("- a\n- b\n\xff"), std::runtime_error);
  std::string list;
  for (int i = 0; i < 20000; ++i) list += "- item\n";
  EXPECT_EQ(bullet.find_all(list).size(), 20000u);
}

// match_at: anchored at an offset or searching from it, groups read from the scratch that one thread reuses
// across patterns of any size, and a match the engine cannot finish answered as such instead of thrown.
TEST(Regex, MatchAtAnswersWithoutThrowing) {
  Regex::Scratch scratch;
  Regex token("(?<s>ab+)|x(?<s>c+)", Regex::anchored | Regex::duplicate_names);
  EXPECT_EQ(token.group_numbers("s"), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(token.group_numbers("t").empty());
  EXPECT_EQ(token.match_at("zzxccz", 2, scratch), Regex::Outcome::matched);
  EXPECT_FALSE(scratch.group(1));
  EXPECT_EQ(scratch.group(2), std::make_pair(size_t{3}, size_t{5}));
  EXPECT_EQ(scratch.group(0), std::make_pair(size_t{2}, size_t{5}));
  EXPECT_FALSE(scratch.group(3));                                             // past the pattern's groups
  EXPECT_EQ(token.match_at("zzxccz", 1, scratch), Regex::Outcome::no_match);  // anchored: no search onwards
  EXPECT_EQ(token.match_at("ab", 3, scratch), Regex::Outcome::no_match);

  // The same scratch serves a pattern with more groups, then one that searches.
  Regex many("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)");
  EXPECT_EQ(many.match_at("--abcdefghijk", 0, scratch), Regex::Outcome::matched);
  EXPECT_EQ(scratch.group(11), std::make_pair(size_t{12}, size_t{13}));

  // Without `unicode` a pattern reads bytes: malformed UTF-8 is matched, not refused.
  EXPECT_EQ(Regex("b+").match_at("\xff\xfe"
                                 "bb",
                                 0, scratch),
            Regex::Outcome::matched);
  EXPECT_EQ(Regex("b+", Regex::unicode)
                .match_at("\xff\xfe"
                          "bb",
                          0, scratch),
            Regex::Outcome::gave_up);
  EXPECT_THROW(Regex("b+", Regex::unicode)
                   .search("\xff\xfe"
                           "bb"),
               std::runtime_error);

  // A match limit gives up where the default finishes; 0 gives the default back.
  Regex nested("(?:a+)+b");
  const std::string as = std::string(24, 'a') + "-b";
  scratch.set_match_limit(1000);
  EXPECT_EQ(nested.match_at(as, 0, scratch), Regex::Outcome::gave_up);
  scratch.set_match_limit(0);
  EXPECT_NE(nested.match_at("aaab", 0, scratch), Regex::Outcome::gave_up);

  // A JIT stack of its own lets a deep match finish that PCRE2's default stack gives up on.
  Regex deep("(?:a|b)*+c|(?:(a)|b)*d");
  const std::string long_run(200000, 'a');
  Regex::Scratch small, large(0, 8 * 1024 * 1024);
  EXPECT_EQ(deep.match_at(long_run + "d", 0, small), Regex::Outcome::gave_up);
  EXPECT_EQ(deep.match_at(long_run + "d", 0, large), Regex::Outcome::matched);
}

TEST(Regex, ReplaceAllTakesTheReplacementLiterally) {
  Regex digits(R"(\d+)");
  EXPECT_EQ(digits.replace_all("a1b22c333", "[$0]"), "a[$0]b[$0]c[$0]");
  EXPECT_EQ(digits.replace_all("none here", "#"), "none here");
  EXPECT_EQ(digits.replace_all("12", ""), "");
  Regex word(R"(caf\w)", Regex::unicode | Regex::ignore_case);
  EXPECT_EQ(word.replace_all("CAF\xc3\xa9 et caf\xc3\xa9", "x"), "x et x");
}

}  // namespace
}  // namespace mnemix
