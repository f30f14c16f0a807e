/*
 * Tests for RecollectImporter, which reads a MEMORY.md index and yields one draft for each
 * markdown link whose target exists inside the index's folder, in link order. A linked file may
 * open with a front matter block whose type field maps to a memory type. Its trimmed body becomes
 * the draft's content. Targets that resolve outside the folder are skipped with a log line, and
 * missing targets are skipped silently. A target that cannot be read ends the parse with an
 * ImportError, after the drafts drawn before it. parse opens nothing; all reading happens as
 * drafts are drawn.
 */
#include "services/importers/recollect/recollect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/logging.hpp"
#include "drafts.hpp"
#include "support/temp_dir.hpp"

namespace mnemix {
namespace {
namespace fs = std::filesystem;
using testing::contents;
using testing::draw_all;
using testing::put;

class Recollect : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // The index sits two levels inside the temporary folder, so "../" targets can name a real file
  // outside it.
  fs::path mem = dir.path() / "project" / "memory";
  RecollectImporter importer;

  testing::Drawn import_index(const std::string& index) {
    put(mem / "MEMORY.md", index);
    return draw_all(importer, mem / "MEMORY.md");
  }
};

TEST_F(Recollect, DetectsTheIndexByItsExactName) {
  EXPECT_TRUE(importer.detect("MEMORY.md"));
  EXPECT_TRUE(importer.detect("/a/b/MEMORY.md"));
  EXPECT_FALSE(importer.detect("/a/memory.md"));
  EXPECT_FALSE(importer.detect("/a/MEMORY.md.bak"));
  EXPECT_FALSE(importer.detect("/a/MEMORY.md/"));
  EXPECT_EQ(importer.source_format(), "recollect");
}

TEST_F(Recollect, LinkedFilesBecomeDraftsInLinkOrder) {
  put(mem / "style.md", "---\nname: style\ntype: feedback\n---\n\n  Prefer tabs.  \n");
  put(mem / "notes.md#part", "exact name with a fragment\n");
  put(mem / "sub" / "deep.md", "deep one\n");
  // style.md is linked twice and yields two drafts, and the missing gone.md is skipped without
  // error. Image links count too. "notes.md#part" matches a file whose name includes the hash,
  // while notes.md#other matches nothing. A subfolder target is allowed.
  auto drawn = import_index(
      "# Memory\n- [Style](style.md) and [Missing](gone.md)\n- [Style again](style.md)\n"
      "![img](notes.md#part) [frag](notes.md#other) [sub](sub/deep.md)\n");
  ASSERT_EQ(drawn.error, "");
  ASSERT_EQ(drawn.drafts.size(), 4u);
  const MemoryDraft& d = drawn.drafts[0];
  // The body loses its surrounding blank lines and spaces, and type feedback maps to preference.
  EXPECT_EQ(d.content, "Prefer tabs.");
  EXPECT_EQ(d.memory_type, "preference");
  EXPECT_EQ(d.source_agent, "imported:claude-code");
  EXPECT_EQ(d.importance, 0.6);
  EXPECT_EQ(d.tags, (std::vector<std::string>{"imported", "recollect"}));
  // Two links to one file give identical drafts.
  EXPECT_EQ(drawn.drafts[1].to_json(), d.to_json());
  EXPECT_EQ(contents(drawn.drafts), (std::vector<std::string>{"Prefer tabs.", "Prefer tabs.",
                                                              "exact name with a fragment", "deep one"}));
}

// The type value is matched case-insensitively, and unknown, empty, quoted or missing values give
// fact. "type:user" with no space maps to context, and a repeated key takes its last value. CRLF
// blocks parse. A block that is unclosed, closed without a newline, empty, or preceded by a
// byte-order mark is not front matter, so the whole text becomes the content. A body of only white
// space yields no draft.
TEST_F(Recollect, FrontMatterTypesAndMalformedBlocks) {
  struct Case {
    std::string file;
    std::string content;  // empty: no draft
    std::string type;
  } cases[] = {
      {"---\ntype: Feedback\n---\nA", "A", "preference"},
      {"---\ntype: note\n---\nA", "A", "fact"},
      {"---\ntype: entity\n---\nA", "A", "entity"},
      {"---\ntype:user\n---\nA", "A", "context"},
      {"---\ntype: \"user\"\n---\nA", "A", "fact"},
      {"---\ntype:\n---\nA", "A", "fact"},
      {"---\nname: x\ndescription: y\n---\nA", "A", "fact"},
      {"---\ntype: error\ntype: decision\n---\nA", "A", "decision"},
      {"---\r\ntype: pattern\r\n---\r\nA\r\n", "A", "pattern"},
      {"---\ntype: error\nnever closed\nA", "---\ntype: error\nnever closed\nA", "fact"},
      {"---\ntype: error\n---", "---\ntype: error\n---", "fact"},
      {"---\n---\nA", "---\n---\nA", "fact"},
      {"\xef\xbb\xbf---\ntype: error\n---\nA", "\xef\xbb\xbf---\ntype: error\n---\nA", "fact"},
      {"---\ntype: error\n---\n  \n\t\n", "", ""},
      {"   \n", "", ""},
  };
  for (const auto& c : cases) {
    put(mem / "m.md", c.file);
    auto drawn = import_index("[m](m.md)");
    ASSERT_EQ(drawn.error, "") << c.file;
    if (c.content.empty()) {
      EXPECT_TRUE(drawn.drafts.empty()) << c.file;
      continue;
    }
    ASSERT_EQ(drawn.drafts.size(), 1u) << c.file;
    EXPECT_EQ(drawn.drafts[0].content, c.content) << c.file;
    EXPECT_EQ(drawn.drafts[0].memory_type, c.type) << c.file;
  }
}

TEST_F(Recollect, FrontMatterFields) {
  // Each line is split at its first colon, with key and value trimmed. Lines with no colon are
  // dropped and quotes are kept. The body loses its leading blank lines and spaces but keeps its
  // final newline.
  auto fm = recollect::detail::parse_frontmatter(
      "---\n Name : a: b \nno colon here\nKey: 'quoted'\n---\n\n body\n");
  EXPECT_EQ(fm.fields, (std::map<std::string, std::string>{{"Name", "a: b"}, {"Key", "'quoted'"}}));
  EXPECT_EQ(fm.body, "body\n");
  // The opening dashes must be the very first bytes; one leading space means there is no front
  // matter.
  auto none = recollect::detail::parse_frontmatter(" ---\ntype: x\n---\nbody");
  EXPECT_TRUE(none.fields.empty());
  EXPECT_EQ(none.body, " ---\ntype: x\n---\nbody");
}

TEST_F(Recollect, TargetsOutsideTheIndexFolderAreSkipped) {
  // Captures log output so the skip messages can be checked.
  LogCapture log;
  put(dir.path() / "project" / "secret.md", "outside by dots\n");
  testing::TempDir elsewhere;
  put(elsewhere.path() / "id_rsa", "outside by path\n");
  put(mem / "inside.md", "inside\n");
  fs::create_directories(mem / "sub");
  fs::create_symlink(elsewhere.path() / "id_rsa", mem / "linked-out.md");
  fs::create_symlink(mem / "inside.md", mem / "linked-in.md");
  auto abs = (elsewhere.path() / "id_rsa").string();
  // Dot segments out, an absolute path, and a symlink that points out are all skipped. A symlink
  // that points in, and a path that leaves a subfolder and comes back, both resolve inside the
  // folder and read inside.md.
  auto drawn = import_index("[a](../secret.md) [b](" + abs +
                            ") [c](linked-out.md) [d](linked-in.md) [e](sub/../inside.md)");
  EXPECT_EQ(drawn.error, "");
  EXPECT_EQ(contents(drawn.drafts), (std::vector<std::string>{"inside", "inside"}));
  // The log line names each target as it was written in the index.
  for (const std::string& target : {std::string("../secret.md"), abs, std::string("linked-out.md")})
    EXPECT_TRUE(log.contains("Skipping link target " + target + " of ")) << target;
}

TEST_F(Recollect, FailuresEndTheParseAfterEarlierDrafts) {
  put(mem / "ok.md", "fine\n");
  fs::create_directories(mem / "folder.md");
  // A named pipe; opening it for reading would wait for a writer, so the parse finishing shows it
  // is refused as not a regular file first.
  ASSERT_EQ(::mkfifo((mem / "pipe.md").c_str(), 0600), 0);
  put(mem / "latin1.md", "caf\xe9\n");
  // One byte over the limit.
  put(mem / "huge.md", std::string(recollect::MAX_IMPORT_FILE_BYTES + 1, 'x'));
  struct Case {
    std::string target, reason;
  } cases[] = {
      {"folder.md", "not a regular file"},
      {"pipe.md", "not a regular file"},
      {"latin1.md", "not valid UTF-8"},
      {"huge.md", "larger than the size limit"},
  };
  for (const auto& c : cases) {
    // The bad link sits between two good ones: the first draft is kept, the error names the full
    // path and the reason, and the third link is never reached.
    auto drawn = import_index("[ok](ok.md) [bad](" + c.target + ") [ok](ok.md)");
    EXPECT_EQ(contents(drawn.drafts), std::vector<std::string>{"fine"}) << c.target;
    EXPECT_NE(drawn.error.find((mem / c.target).string()), std::string::npos) << drawn.error;
    EXPECT_NE(drawn.error.find(c.reason), std::string::npos) << drawn.error;
  }
  // The index itself: nothing is handed out.
  auto bad_index = import_index("[ok](ok.md) \xff");
  EXPECT_TRUE(bad_index.drafts.empty());
  EXPECT_NE(bad_index.error.find("MEMORY.md: not valid UTF-8"), std::string::npos);
  auto missing = draw_all(importer, mem / "none" / "MEMORY.md");
  EXPECT_NE(missing.error.find("none/MEMORY.md"), std::string::npos);
  // Parsing opens nothing until the first draft is drawn.
  EXPECT_NO_THROW(importer.parse(mem / "none" / "MEMORY.md"));
}

}  // namespace
}  // namespace mnemix
