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
