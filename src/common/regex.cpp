/*
 * Wraps PCRE2's 8-bit API. A Regex owns a compiled pattern (Code), which is also compiled for the
 * JIT. A Scratch owns reusable match data, a lazily made match context that carries the match
 * limit, and an optional JIT stack. match_at reports its outcome and leaves group offsets in the
 * Scratch for group to read. match, search and find_all use a fresh Scratch and build Match values
 * cut from the subject. run throws on match errors, while match_at reports them as gave_up.
 * replace_all is built on find_all.
 */
#include "common/regex.hpp"

// This must be defined before pcre2.h is included, so that the unsuffixed PCRE2 names select the
// 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace mnemix {

// This lets ovector offsets and subject lengths pass as size_t with no conversion.
static_assert(std::is_same_v<PCRE2_SIZE, size_t>);

struct Regex::Code {
  pcre2_code* code = nullptr;
  bool utf = false;
  uint32_t captures = 0;
  ~Code() { pcre2_code_free(code); }
};

// Allocated once per Scratch and reused by every match that the Scratch serves.
struct Regex::Scratch::State {
  pcre2_match_data* data = nullptr;
  uint32_t pairs = 0;       // what `data` holds
  uint32_t last_pairs = 0;  // what the last match set: the groups of its pattern and the whole match
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;

  ~State() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
  }

  pcre2_match_context* own_context() {
    // The context is created only when a limit or JIT stack needs it; a null context makes
    // pcre2_match use its defaults.
    if (!context && !(context = pcre2_match_context_create(nullptr))) throw std::bad_alloc();
    return context;
  }

  // Match data with room for every group of `code`: made once, remade only for a pattern with more groups.
  pcre2_match_data* data_for(const Code& code) {
    const uint32_t needed = code.captures + 1;
    if (pairs < needed) {
      pcre2_match_data_free(data);
      data = pcre2_match_data_create(needed, nullptr);
      // pairs drops to 0 when creation fails, so the next call tries again rather than trusting a
      // null pointer.
      pairs = data ? needed : 0;
      if (!data) throw std::bad_alloc();
    }
    return data;
  }
};

Regex::Scratch::Scratch(uint32_t match_limit, size_t jit_stack_bytes) : state_(std::make_unique<State>()) {
  if (jit_stack_bytes > 0) {
    // The stack starts at no more than 32 KiB and can grow to jit_stack_bytes. With 1 MiB it
    // starts at 32768 bytes; with 16 KiB it starts and ends at 16384.
    const size_t start = std::min<size_t>(jit_stack_bytes, 32 * 1024);
    state_->stack = pcre2_jit_stack_create(start, jit_stack_bytes, nullptr);
    if (!state_->stack) throw std::bad_alloc();
    pcre2_jit_stack_assign(state_->own_context(), nullptr, state_->stack);
  }
  set_match_limit(match_limit);
}

Regex::Scratch::~Scratch() = default;

void Regex::Scratch::set_match_limit(uint32_t match_limit) {
  // A limit of 0 with no context keeps the defaults without making one. When a context already
  // exists, 0 restores the library's built-in limit.
  if (match_limit == 0 && !state_->context) return;
  if (match_limit == 0) pcre2_config(PCRE2_CONFIG_MATCHLIMIT, &match_limit);
  pcre2_set_match_limit(state_->own_context(), match_limit);
}

std::optional<std::pair<size_t, size_t>> Regex::Scratch::group(uint32_t i) const {
  // last_pairs is 0 after a failed match, so every group query then returns nullopt. Group 0 is
  // the whole match.
  if (i >= state_->last_pairs) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state_->data);
  // A group that took no part in the match is left as PCRE2_UNSET.
  if (ovector[2 * i] == PCRE2_UNSET) return std::nullopt;
  return std::make_pair(ovector[2 * i], ovector[2 * i + 1]);
}

Regex::Regex(std::string_view pattern, uint32_t flags) : code_(std::make_unique<Code>()) {
  uint32_t options = 0;
  if (flags & unicode) options |= PCRE2_UTF | PCRE2_UCP;
  if (flags & ignore_case) options |= PCRE2_CASELESS;
  if (flags & dot_all) options |= PCRE2_DOTALL;
  // Anchored, a match reads no further than it goes: PCRE2's look ahead for a character the match needs
  // would read up to thousands of bytes at every offset tried, most of them in vain.
  if (flags & anchored) options |= PCRE2_ANCHORED | PCRE2_NO_START_OPTIMIZE;
  if (flags & duplicate_names) options |= PCRE2_DUPNAMES;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                              &offset, nullptr);
  if (!code_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("invalid regular expression " + std::string(pattern) + " at " +
                                std::to_string(offset) + ": " + reinterpret_cast<const char*>(message));
  }
  // pcre2_match runs the JIT code when it was produced and the interpreter otherwise.
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
  code_->utf = (flags & unicode) != 0;
  // captures does not count group 0, hence the + 1 wherever pairs are sized.
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &code_->captures);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {

int execute(pcre2_code* code, std::string_view text, size_t from, uint32_t options, pcre2_match_data* data,
            pcre2_match_context* context) {
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options, data,
                     context);
}

}  // namespace

Regex::Outcome Regex::match_at(std::string_view text, size_t from, Scratch& scratch) const {
  Scratch::State& s = *scratch.state_;
  // An offset past the end would be a PCRE2 error, so it is reported as no_match instead.
  if (from > text.size()) return Outcome::no_match;
  const int rc = execute(code_->code, text, from, 0, s.data_for(*code_), s.context);
  if (rc >= 0) {
    // Every group of the pattern counts, including those left unset, which group then reports as
    // nullopt.
    s.last_pairs = code_->captures + 1;
    return Outcome::matched;
  }
  s.last_pairs = 0;
  // Any other negative code, such as reaching the match limit, becomes gave_up rather than an
  // exception.
  return rc == PCRE2_ERROR_NOMATCH ? Outcome::no_match : Outcome::gave_up;
}

std::vector<uint32_t> Regex::group_numbers(std::string_view name) const {
  std::vector<uint32_t> out;
  const std::string zero_ended(name);
  PCRE2_SPTR first = nullptr, last = nullptr;
  const int size = pcre2_substring_nametable_scan(
      code_->code, reinterpret_cast<PCRE2_SPTR>(zero_ended.c_str()), &first, &last);
  // A size of zero or less means the name is not in the table, so the result is empty.
  if (size <= 0) return out;
  // Each entry of the name table is the group's number in two bytes, high first, then its name.
  for (PCRE2_SPTR e = first; e <= last; e += size) out.push_back((uint32_t(e[0]) << 8) | e[1]);
  return out;
}

std::optional<Regex::Match> Regex::run(Scratch& scratch, std::string_view text, size_t from,
                                       uint32_t options) const {
  Scratch::State& s = *scratch.state_;
  // The Scratch given here supplies the limits, so the temporary Scratch of match, search and
  // find_all uses the library defaults.
  const int rc = execute(code_->code, text, from, options, s.data_for(*code_), s.context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw std::runtime_error(std::string("regular expression match failed: ") +
                             reinterpret_cast<const char*>(message));
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.data);
  Match m;
  m.begin = ovector[0];
  m.end = ovector[1];
  // The loop runs to captures inclusive, so groups[0] holds the whole match.
  for (uint32_t i = 0; i <= code_->captures; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET)
      m.groups.emplace_back(std::nullopt);
    else
      m.groups.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
  }
  return m;
}

std::optional<Regex::Match> Regex::match(std::string_view text) const {
  Scratch scratch;
  // Anchoring at match time ties the match to offset 0 even for a pattern compiled without
  // anchored.
  return run(scratch, text, 0, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::search(std::string_view text, size_t from) const {
  // This returns nullopt instead of letting run throw on an offset past the end.
  if (from > text.size()) return std::nullopt;
  Scratch scratch;
  return run(scratch, text, from, 0);
}

std::vector<Regex::Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  Scratch scratch;
  // The first search checks the UTF-8 of the whole subject; a check at every later match would read the rest
  // of the subject again each time. Later searches start where a match ended, on a character boundary.
  uint32_t options = 0;
  size_t from = 0;
  while (auto m = run(scratch, text, from, options)) {
    options = PCRE2_NO_UTF_CHECK;
    from = m->end;
    // After an empty match, the search moves one byte, and in UTF mode it also moves past
    // continuation bytes, so every pass makes progress. "x*" on "ab" finds empty matches at 0, 1
    // and 2, the last of them pushed before the break.
    if (m->end == m->begin) {
      if (from >= text.size()) {
        out.push_back(std::move(*m));
        break;
      }
      ++from;
      if (code_->utf)
        while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out;
  size_t done = 0;
  for (const auto& m : find_all(text)) {
    // Matches come in order and never overlap, so done never passes m.begin. Replacing "a" with
    // "o" in "banana" gives "bonono".
    out.append(text.substr(done, m.begin - done));
    out.append(replacement);
    done = m.end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace mnemix
