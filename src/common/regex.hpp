#pragma once
// Regular expressions on PCRE2, compiled once and matched from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mnemix {

class Regex {
 public:
  enum Flags : uint32_t {
    none = 0,
    unicode = 1,      // UTF-8 subjects; \s, \w, \b and caseless matching by Unicode properties
    ignore_case = 2,  // letter case ignored
    dot_all = 4,      // "." matches a line break too
  };
  struct Match {
    size_t begin = 0;  // of the whole match, in bytes
    size_t end = 0;
    std::vector<std::optional<std::string_view>> groups;  // [0] the whole match; unset groups are empty
  };

  // Throws std::invalid_argument naming the pattern when PCRE2 refuses it.
  explicit Regex(std::string_view pattern, uint32_t flags = none);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // A match that starts exactly at the start of `text`. With `unicode`, `text` must be valid UTF-8.
  // Throws std::runtime_error when matching fails (a resource limit).
  std::optional<Match> match(std::string_view text) const;
  // The first match at or after byte `from`.
  std::optional<Match> search(std::string_view text, size_t from = 0) const;
  // Every non-overlapping match, in order. With `unicode`, `text` is checked once, not at every match, so the
  // work stays linear in its size.
  std::vector<Match> find_all(std::string_view text) const;
  // `text` with each match of find_all replaced by `replacement`, taken literally.
  std::string replace_all(std::string_view text, std::string_view replacement) const;

 private:
  struct Code;
  struct Scan;
  std::optional<Match> run(Scan& scan, std::string_view text, size_t from, uint32_t options) const;
  std::unique_ptr<Code> code_;
};

}  // namespace mnemix
