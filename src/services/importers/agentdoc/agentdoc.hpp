#pragma once
// Imports the instruction file "CLAUDE.md" of a workspace: every bullet becomes one draft, tagged with the
// heading it stands below, its importance and memory type read from its wording ("Always ...", "IMPORTANT").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/importer.hpp"

namespace mnemix {

class AgentdocImporter final : public Importer {
 public:
  static constexpr const char* SOURCE_FORMAT = "agentdoc";
  static constexpr const char* SOURCE_AGENT = "imported:claude-code";
  static constexpr const char* FILENAME = "CLAUDE.md";

  std::string source_format() const override { return SOURCE_FORMAT; }
  // True exactly when the file name is "CLAUDE.md".
  bool detect(const std::filesystem::path& path) const override;
  // One draft per non-empty bullet line ("-" or "*"), in file order. An unreadable file, or one that is not a
  // regular UTF-8 file within the size limit, fails at the first next() with an ImportError.
  std::unique_ptr<DraftReader> parse(const std::filesystem::path& path) const override;

  // The draft of one bullet text under the current section (none before the first heading).
  static MemoryDraft build(std::string content, const std::optional<std::string>& section);
};

namespace agentdoc {

inline constexpr size_t MAX_IMPORT_FILE_BYTES = 1024 * 1024;

namespace detail {

// Lower-cased, every run of characters other than a-z and 0-9 made one "-", hyphens at both ends removed.
std::string slug(std::string_view heading);

}  // namespace detail
}  // namespace agentdoc
}  // namespace mnemix
