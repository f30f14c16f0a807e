#pragma once
// Imports the file-based memory that Claude Code keeps for a project: an index "MEMORY.md" whose markdown
// links point to one file per memory, each with an optional front-matter block ("type: feedback") above its
// text. Every linked memory file becomes one draft. Only files inside the index's own folder are read.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "contracts/importer.hpp"

namespace mnemix {

class RecollectImporter final : public Importer {
 public:
  static constexpr const char* SOURCE_FORMAT = "recollect";
  std::string source_format() const override { return SOURCE_FORMAT; }
  // True exactly when the file name is "MEMORY.md".
  bool detect(const std::filesystem::path& path) const override;
  // One draft per link of the index whose target is a file with a non-empty body, in link order (a file
  // linked twice gives two drafts). Missing targets are skipped; targets outside the index's folder are
  // skipped with a warning; an unreadable index or target, or one that is not a regular UTF-8 file within
  // the size limit, ends the parse with an ImportError.
  std::unique_ptr<DraftReader> parse(const std::filesystem::path& path) const override;
};

namespace recollect {

// The index and each memory file are read up to this size.
inline constexpr size_t MAX_IMPORT_FILE_BYTES = 1024 * 1024;
inline constexpr const char* SOURCE_AGENT = "imported:claude-code";
inline constexpr double IMPORTANCE = 0.6;

namespace detail {

struct FrontMatter {
  std::map<std::string, std::string> fields;  // keys and values trimmed, a later key replacing an earlier one
  std::string body;                           // the rest, leading white space removed
};
// Splits a front-matter block ("---" line, "key: value" lines, "---" line) from the text; without a valid
// block, no fields and the text unchanged.
FrontMatter parse_frontmatter(std::string_view text);
// The memory type of a front-matter type, already lower-cased; "fact" for any type not in the table.
std::string memory_type_for(std::string_view type);

}  // namespace detail
}  // namespace recollect
}  // namespace mnemix
