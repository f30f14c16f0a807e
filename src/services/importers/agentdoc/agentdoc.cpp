/*
 * Turns an agent instruction document into memory drafts, one per bullet line with content. The
 * reader loads the whole file on its first next() and then walks the lines, remembering the latest
 * heading as the section. Each bullet becomes a draft through AgentdocImporter::build, which tags
 * it with the section's slug and picks its type and importance from keywords. Lines that are
 * neither headings nor bullets are skipped.
 */
#include "services/importers/agentdoc/agentdoc.hpp"

#include <vector>

#include "common/regex.hpp"
#include "common/text.hpp"

namespace mnemix {
namespace fs = std::filesystem;

namespace {

const Regex& bullet_re() {
  static const Regex re(R"(^\s*[-*]\s+(.*)$)", Regex::unicode);
  return re;
}

const Regex& heading_re() {
  static const Regex re(R"(^(#{1,6})\s+(.*)$)", Regex::unicode);
  return re;
}

const Regex& imperative_re() {
  // The pattern is case-insensitive and anchored at the start, so "Always run tests" counts but
  // "run tests, always" does not.
  static const Regex re(R"(^(always|never|prefer|avoid|do not|don't|use|require)\b)",
                        Regex::unicode | Regex::ignore_case);
  return re;
}

const Regex& important_re() {
  // This test is case-sensitive: "IMPORTANT" counts, "important" does not.
  static const Regex re(R"(\b(IMPORTANT|CRITICAL|MUST)\b)", Regex::unicode);
  return re;
}

class AgentdocReader final : public DraftReader {
 public:
  explicit AgentdocReader(fs::path path) : path_(std::move(path)) {}

  std::optional<MemoryDraft> next() override {
    if (!loaded_) {
      text_ = read_import_text(path_, agentdoc::MAX_IMPORT_FILE_BYTES);
      lines_ = split_lines(text_);
      loaded_ = true;
    }
    while (position_ < lines_.size()) {
      std::string_view line = lines_[position_++];
      if (auto heading = heading_re().match(line)) {
        // A heading sets the section for every following bullet until the next heading, and a
        // heading line never yields a draft.
        section_ = std::string(strip_whitespace(*heading->groups[2]));
        continue;
      }
      auto bullet = bullet_re().match(line);
      if (!bullet) continue;
      std::string_view content = strip_whitespace(*bullet->groups[1]);
      if (content.empty()) continue;
      return AgentdocImporter::build(std::string(content), section_);
    }
    return std::nullopt;
  }

 private:
  const fs::path path_;
  bool loaded_ = false;
  std::string text_;
  // These views stay valid only while text_ is not reassigned, which happens once, on the first
  // next().
  std::vector<std::string_view> lines_;  // views into text_
  size_t position_ = 0;
  std::optional<std::string> section_;
};

}  // namespace

namespace agentdoc::detail {

std::string slug(std::string_view heading) {
  std::string lower = lower_unicode(heading);
  std::string out;
  bool in_run = false;
  for (char c : lower) {
    // Only ASCII letters and digits survive; each run of other bytes, including the bytes of
    // non-ASCII letters, becomes one dash. Example: "Code Style & Tests" gives "code-style-tests".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return "";
  size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

}  // namespace agentdoc::detail

bool AgentdocImporter::detect(const fs::path& path) const {
  return path.filename() == FILENAME;
}

std::unique_ptr<DraftReader> AgentdocImporter::parse(const fs::path& path) const {
  return std::make_unique<AgentdocReader>(path);
}

MemoryDraft AgentdocImporter::build(std::string content, const std::optional<std::string>& section) {
  std::vector<std::string> tags{"imported", SOURCE_FORMAT};
  if (section && !section->empty()) tags.push_back(agentdoc::detail::slug(*section));
  const bool important = important_re().search(content).has_value();
  const bool imperative = imperative_re().match(content).has_value();
  // A bullet with IMPORTANT, CRITICAL or MUST becomes a preference at 0.8. One that starts
  // imperatively becomes a preference at 0.6. Any other becomes a fact at 0.6.
  return MemoryDraft{
      .content = std::move(content),
      .memory_type = imperative || important ? "preference" : "fact",
      .source_agent = SOURCE_AGENT,
      .importance = important ? 0.8 : 0.6,
      .tags = std::move(tags),
  };
}

}  // namespace mnemix
