#pragma once
// Regular expressions on PCRE2, compiled once and matched from any thread. The only front-end of PCRE2 here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mnemix {

class Regex {
 public:
  enum Flags : uint32_t {
    none = 0,
    unicode = 1,      // UTF-8 subjects; \s, \w, \b and caseless matching by Unicode properties. Without it a
                      // pattern reads bytes, and no subject is checked for UTF-8
    ignore_case = 2,  // letter case ignored
    dot_all = 4,      // "." matches a line break too
    anchored = 8,  // every match of match_at starts exactly at its offset and reads the text no further ahead
                   // than it matches; unlike match(), the JIT keeps it
    duplicate_names = 16,  // several groups may bear one name (see group_numbers)
  };
  struct Match {
    size_t begin = 0;  // of the whole match, in bytes
    size_t end = 0;
    std::vector<std::optional<std::string_view>> groups;  // [0] the whole match; unset groups are empty
  };

  // What matches on one thread reuse: match data that grows to the largest pattern it served, a limit on the
  // engine's work for one match, and a JIT stack that may grow past PCRE2's default 32 KiB. Not shared
  // between threads; one Scratch serves any number of patterns.
  class Scratch {
   public:
    // `match_limit` 0 keeps the engine's default; `jit_stack_bytes` 0 keeps PCRE2's default stack.
    explicit Scratch(uint32_t match_limit = 0, size_t jit_stack_bytes = 0);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    void set_match_limit(uint32_t match_limit);
    // The bytes [first, second) that group `i` took in the last subject that matched, or none when the group
    // took no part (group 0 is the whole match).
    std::optional<std::pair<size_t, size_t>> group(uint32_t i) const;

   private:
    friend class Regex;
    struct State;
    std::unique_ptr<State> state_;
  };

  // What match_at found: a match, none, or nothing known because the engine gave up (its match limit, its
  // stack, a subject that is not the UTF-8 a unicode pattern reads).
  enum class Outcome { matched, no_match, gave_up };

  // Throws std::invalid_argument naming the pattern and the offset where PCRE2 refused it.
  explicit Regex(std::string_view pattern, uint32_t flags = none);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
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

  // The first match at or after byte `from` (exactly at it for an `anchored` pattern), its groups left in
  // `scratch`. Never throws: a match the engine could not finish is `gave_up`.
  Outcome match_at(std::string_view text, size_t from, Scratch& scratch) const;
  // The numbers of the groups named `name`, in the pattern's order; empty when no group bears it.
  std::vector<uint32_t> group_numbers(std::string_view name) const;

 private:
  struct Code;
  std::optional<Match> run(Scratch& scratch, std::string_view text, size_t from, uint32_t options) const;
  std::unique_ptr<Code> code_;
};

}  // namespace mnemix
