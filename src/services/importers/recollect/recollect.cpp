/*
 * Reads nothing until the first next(): the reader then loads the index, resolves its folder, and
 * collects every link target in order. Each later call takes targets from position_ onward until
 * one yields a draft. A target is resolved against the index's folder. It is skipped when missing
 * or when it resolves outside that folder, and otherwise read, split into front matter and body,
 * and turned into a draft. Other read failures throw ImportError.
 */
#include "services/importers/recollect/recollect.hpp"

#include <system_error>
#include <vector>

#include "common/fs.hpp"
#include "common/logging.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace mnemix {
namespace fs = std::filesystem;

namespace recollect::detail {
namespace {

// Captures the target of "[text](target)"; the text must be non-empty and the target ends at the
// first ")", so "[a](notes/b.md)" gives "notes/b.md".
const Regex& link_re() {
  static const Regex re(R"(\[[^\]]+\]\(([^)]+)\))");
  return re;
}

const Regex& frontmatter_re() {
  // The text must start with "---\n". The lazy group stops at the first closing "---" line, which
  // must itself end in a newline. Example: "---\ntype: user\n---\nBody" gives the block "type:
  // user" and the rest "Body".
  static const Regex re("^---\n(.*?)\n---\n(.*)$", Regex::dot_all);
  return re;
}

}  // namespace

FrontMatter parse_frontmatter(std::string_view text) {
  auto m = frontmatter_re().match(text);
  if (!m) return {{}, std::string(text)};
  FrontMatter out;
  for (std::string_view line : split_lines(*m->groups[1])) {
    // Split at the first colon only, so "source: a:b" gives key "source" and value "a:b"; lines
    // without a colon are ignored.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.fields[std::string(strip_whitespace(line.substr(0, colon)))] =
        std::string(strip_whitespace(line.substr(colon + 1)));
  }
  out.body = std::string(lstrip_whitespace(*m->groups[2]));
  return out;
}

std::string memory_type_for(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> table{
      {"feedback", "preference"},   {"user", "context"},  {"project", "context"}, {"reference", "fact"},
      {"preference", "preference"}, {"fact", "fact"},     {"pattern", "pattern"}, {"decision", "decision"},
      {"context", "context"},       {"entity", "entity"}, {"error", "error"},
  };
  // Example: "feedback" maps to "preference", "note" falls back to "fact".
  auto it = table.find(type);
  return it == table.end() ? "fact" : it->second;
}

}  // namespace recollect::detail

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto log = module_logger("recollect");
  return log;
}

// These errors mean the path leads to no file; any other error, such as a denied permission, is a
// real failure and throws.
bool counts_as_missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::filename_too_long;
}

class RecollectReader final : public DraftReader {
 public:
  explicit RecollectReader(fs::path index) : index_(std::move(index)) {}

  std::optional<MemoryDraft> next() override {
    if (!loaded_) load();
    // A target that yields no draft is passed over, so one call may consume several targets.
    while (position_ < targets_.size()) {
      const std::string& target = targets_[position_++];
      if (auto draft = read_target(target)) return draft;
    }
    return std::nullopt;
  }

 private:
  void load() {
    text_ = read_import_text(index_, recollect::MAX_IMPORT_FILE_BYTES);
    // An index given as a bare file name has an empty parent, so "." stands in to let canonical
    // resolve it.
    base_ = index_.parent_path().empty() ? fs::path(".") : index_.parent_path();
    std::error_code ec;
    // Resolved once, so containment is checked between fully resolved paths and symbolic links
    // inside the folder cannot point out of it unnoticed.
    real_base_ = fs::canonical(base_, ec);
    if (ec) throw ImportError("Cannot import " + index_.string() + ": " + ec.message());
    for (const auto& m : recollect::detail::link_re().find_all(text_)) targets_.emplace_back(*m.groups[1]);
    loaded_ = true;
  }

  std::optional<MemoryDraft> read_target(const std::string& target) {
    // A NUL byte names nothing on disk.
    if (target.find('\0') != std::string::npos) return std::nullopt;
    const fs::path path = base_ / target;  // an absolute target stands for itself
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    if (ec) {
      if (counts_as_missing(ec)) return std::nullopt;
      throw ImportError("Cannot import " + path.string() + ": " + ec.message());
    }
    // Catches "../x" targets, absolute targets elsewhere, and links that resolve outside.
    if (!path_is_under(resolved, real_base_)) {
      skip_outside(target);
      return std::nullopt;
    }
    if (!fs::is_regular_file(resolved, ec))
      throw ImportError("Cannot import " + path.string() + ": not a regular file");
    // Given the resolved base, the read itself can also report the file as outside, which is
    // handled like the check above.
    FileRead read = read_regular_file(path, recollect::MAX_IMPORT_FILE_BYTES, &real_base_);
    if (read.status == FileReadStatus::outside) {
      skip_outside(target);
      return std::nullopt;
    }
    if (read.status != FileReadStatus::ok)
      throw ImportError("Cannot import " + path.string() + ": " + describe(read));
    if (!is_valid_utf8(read.content))
      throw ImportError("Cannot import " + path.string() + ": not valid UTF-8");

    // Newlines are normalised first because the front-matter pattern matches "\n" only; a file
    // with "\r\n" lines would otherwise keep its block in the body.
    auto front = recollect::detail::parse_frontmatter(normalize_newlines(read.content));
    std::string_view body = strip_whitespace(front.body);
    // A file whose body is only white space gives no draft.
    if (body.empty()) return std::nullopt;
    std::string type = "fact";
    // An empty "type:" counts as absent; the value is lower-cased before lookup, so "Feedback"
    // becomes "preference".
    if (auto it = front.fields.find("type"); it != front.fields.end() && !it->second.empty())
      type = it->second;
    return MemoryDraft{
        .content = std::string(body),
        .memory_type = recollect::detail::memory_type_for(lower_unicode(type)),
        .source_agent = recollect::SOURCE_AGENT,
        .importance = recollect::IMPORTANCE,
        .tags = {"imported", RecollectImporter::SOURCE_FORMAT},
    };
  }

  void skip_outside(const std::string& target) {
    logger()->warn("Skipping link target {} of {}: it lies outside the index's folder", target,
                   index_.string());
  }

  const fs::path index_;
  bool loaded_ = false;
  std::string text_;
  fs::path base_;
  fs::path real_base_;
  std::vector<std::string> targets_;
  // Index into targets_ of the next target to try.
  size_t position_ = 0;
};

}  // namespace

bool RecollectImporter::detect(const fs::path& path) const {
  return path.filename() == "MEMORY.md";
}

// No file is touched here; every read and every error is deferred to the reader's first next().
std::unique_ptr<DraftReader> RecollectImporter::parse(const fs::path& path) const {
  return std::make_unique<RecollectReader>(path);
}

}  // namespace mnemix
