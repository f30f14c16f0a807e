/*
 * Tests for AgentdocImporter, which reads a file named exactly CLAUDE.md and turns each bullet
 * line into a MemoryDraft. Each draft is tagged with the slug of the heading above it. The fixture
 * writes the text to a temporary CLAUDE.md and pulls every draft through draw_all. A read failure
 * therefore shows up in the drawn error, after any drafts handed out before it. build is also
 * called directly to show how a bullet's wording sets its memory type and importance.
 */
#include "services/importers/agentdoc/agentdoc.hpp"

#include <gtest/gtest.h>

#include "drafts.hpp"
#include "support/temp_dir.hpp"

namespace mnemix {
namespace {
namespace fs = std::filesystem;
using testing::draw_all;
using testing::put;

struct Expected {
  std::string content;
  std::string memory_type;
  double importance;
  std::vector<std::string> tags;
};

// Drafts are compared field by field and in order. Every draft must carry the source agent
// imported:claude-code, whatever its content.
void expect_drafts(const std::vector<MemoryDraft>& drafts, const std::vector<Expected>& expected) {
  ASSERT_EQ(drafts.size(), expected.size());
  for (size_t i = 0; i < drafts.size(); ++i) {
    SCOPED_TRACE(expected[i].content);
    EXPECT_EQ(drafts[i].content, expected[i].content);
    EXPECT_EQ(drafts[i].memory_type, expected[i].memory_type);
    EXPECT_EQ(drafts[i].importance, expected[i].importance);
    EXPECT_EQ(drafts[i].tags, expected[i].tags);
    EXPECT_EQ(drafts[i].source_agent, "imported:claude-code");
  }
}

class Agentdoc : public ::testing::Test {
 protected:
  testing::TempDir dir;
  AgentdocImporter importer;
  testing::Drawn import_text(const std::string& text) {
    // Written in binary mode, so CRLF endings and raw bytes reach the importer unchanged.
    put(dir.path() / "CLAUDE.md", text);
    return draw_all(importer, dir.path() / "CLAUDE.md");
  }
};

TEST_F(Agentdoc, DetectsTheFileByItsExactName) {
  EXPECT_TRUE(importer.detect("/w/CLAUDE.md"));
  EXPECT_FALSE(importer.detect("/w/claude.md"));
  EXPECT_FALSE(importer.detect("/w/CLAUDE.markdown"));
  EXPECT_EQ(importer.source_format(), "agentdoc");
}

TEST_F(Agentdoc, BulletsUnderHeadings) {
  // From the expectations: only hyphen or asterisk bullets followed by white space count, indented
  // ones included, and a bullet with no text is skipped. Numbered, plus, paragraph and "-no" lines
  // are not bullets. A checkbox stays in the text. "# !!!" sets a section with an empty slug,
  // while "# " with nothing clears the section. Seven hashes, a hash without a space, or an
  // indented hash set no section. A CRLF heading still sets one, and a fence line does not stop
  // bullets.
  auto drawn = import_text(
      "- before any heading\n"
      "## Code Style & Conventions\n"
      "- Use tabs for indentation\n"
      "  * nested under it\n"
      "-   \n"
      "- [ ] write tests\n"
      "1. numbered\n"
      "+ plus bullet\n"
      "plain paragraph\n"
      "   continuation\n"
      "-no blank after the hyphen\n"
      "# !!!\n"
      "- under symbols\n"
      "# \n"
      "- after an empty heading\n"
      "####### seven\n"
      "#no blank\n"
      "  # indented\n"
      "- still no section\n"
      "### Caf\xc3\xa9 \xc3\x9c"
      "ber\r\n"
      "```\n"
      "- inside a fence\n");
  ASSERT_EQ(drawn.error, "");
  const std::vector<std::string> base{"imported", "agentdoc"};
  // Appends a section slug to the base tags.
  auto with = [&](const std::string& slug) {
    auto t = base;
    t.push_back(slug);
    return t;
  };
  expect_drafts(drawn.drafts,
                {
                    {"before any heading", "fact", 0.6, base},
                    {"Use tabs for indentation", "preference", 0.6, with("code-style-conventions")},
                    {"nested under it", "fact", 0.6, with("code-style-conventions")},
                    {"[ ] write tests", "fact", 0.6, with("code-style-conventions")},
                    {"under symbols", "fact", 0.6, with("")},
                    {"after an empty heading", "fact", 0.6, base},
                    {"still no section", "fact", 0.6, base},
                    {"inside a fence", "fact", 0.6, with("caf-ber")},
                });
}

// Only the whole uppercase words IMPORTANT, MUST or CRITICAL raise importance to 0.8, and they
// also make a preference. Lowercase "important" and "MUSTARD" do neither. Directive words at the
// start make a preference at 0.6, but longer words such as "used", "Preferred" and "Requires" do
// not. Neither do "do" and "not" split by two spaces, or "Use" with more bytes after it and no
// space.
TEST_F(Agentdoc, WordingDecidesTypeAndImportance) {
  struct Case {
    std::string bullet;
    std::string memory_type;
    double importance;
  } cases[] = {
      {"IMPORTANT: run the linter before committing", "preference", 0.8},
      {"this is important", "fact", 0.6},
      {"MUSTARD seeds", "fact", 0.6},
      {"you **MUST** rebase", "preference", 0.8},
      {"CRITICAL", "preference", 0.8},
      {"Never. Ever.", "preference", 0.6},
      {"DO NOT push to main", "preference", 0.6},
      {"don't skip tests", "preference", 0.6},
      {"Always-on logging", "preference", 0.6},
      {"prefer\xc2\xa0small diffs", "preference", 0.6},
      {"avoid globals", "preference", 0.6},
      {"Require reviews", "preference", 0.6},
      {"used to be slow", "fact", 0.6},
      {"Preferred style", "fact", 0.6},
      {"Requires a flag", "fact", 0.6},
      {"do  not split", "fact", 0.6},
      {"Use\xc3\xa9 is one word", "fact", 0.6},
  };
  for (const auto& c : cases) {
    // No section is given, so only the wording decides.
    MemoryDraft d = AgentdocImporter::build(c.bullet, std::nullopt);
    EXPECT_EQ(d.memory_type, c.memory_type) << c.bullet;
    EXPECT_EQ(d.importance, c.importance) << c.bullet;
  }
  // White space by Unicode: a no-break space after the hyphen makes a bullet.
  auto drawn = import_text(
      "-\xc2\xa0"
      "Always this\n");
  // The no-break space after the hyphen counts as the bullet's white space and is stripped from
  // the content.
  ASSERT_EQ(drawn.drafts.size(), 1u);
  EXPECT_EQ(drawn.drafts[0].content, "Always this");
}

TEST_F(Agentdoc, SlugsAndUnreadableFiles) {
  using agentdoc::detail::slug;
  // Slugs are lowercase, with each run of other characters turned into one hyphen and hyphens
  // trimmed at both ends; a heading of symbols alone gives the empty slug.
  EXPECT_EQ(slug("Code Style & Conventions"), "code-style-conventions");
  EXPECT_EQ(slug("  --API v2--  "), "api-v2");
  EXPECT_EQ(slug("!!!"), "");
  EXPECT_EQ(slug("\xc3\x89t\xc3\xa9 2024"), "t-2024");

  // Bytes that are not valid UTF-8 produce no drafts, and the error names the file.
  auto latin1 = import_text("- caf\xe9\n");
  EXPECT_TRUE(latin1.drafts.empty());
  EXPECT_NE(latin1.error.find("CLAUDE.md: not valid UTF-8"), std::string::npos);
  // A missing file fails only when drafts are drawn; the error carries the path.
  auto missing = draw_all(importer, dir.path() / "gone" / "CLAUDE.md");
  EXPECT_NE(missing.error.find("gone/CLAUDE.md"), std::string::npos);
  // A directory named CLAUDE.md is refused as not a regular file.
  fs::create_directories(dir.path() / "folder" / "CLAUDE.md");
  EXPECT_NE(draw_all(importer, dir.path() / "folder" / "CLAUDE.md").error.find("not a regular file"),
            std::string::npos);
}

}  // namespace
}  // namespace mnemix
