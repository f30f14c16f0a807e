#include "common/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace mnemix {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, uint32_t flags) : code_(std::make_unique<Code>()) {
  uint32_t options = 0;
  if (flags & unicode) options |= PCRE2_UTF | PCRE2_UCP;
  if (flags & ignore_case) options |= PCRE2_CASELESS;
  if (flags & dot_all) options |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                              &offset, nullptr);
  if (!code_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("invalid regular expression " + std::string(pattern) + ": " +
                                reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;

std::optional<Regex::Match> Regex::run(std::string_view text, size_t from, uint32_t options) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options,
                       data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw std::runtime_error(std::string("regular expression match failed: ") +
                             reinterpret_cast<const char*>(message));
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  uint32_t pairs = pcre2_get_ovector_count(data.get());
  uint32_t captures = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  Match m;
  m.begin = ovector[0];
  m.end = ovector[1];
  for (uint32_t i = 0; i <= captures; ++i) {
    if (i >= pairs || ovector[2 * i] == PCRE2_UNSET)
      m.groups.emplace_back(std::nullopt);
    else
      m.groups.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
  }
  return m;
}

std::optional<Regex::Match> Regex::match(std::string_view text) const {
  return run(text, 0, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::search(std::string_view text, size_t from) const {
  if (from > text.size()) return std::nullopt;
  return run(text, from, 0);
}

std::vector<Regex::Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  size_t from = 0;
  while (auto m = search(text, from)) {
    from = m->end > m->begin ? m->end : m->end + 1;
    out.push_back(std::move(*m));
    if (from > text.size()) break;
  }
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out;
  size_t done = 0;
  for (const auto& m : find_all(text)) {
    out.append(text.substr(done, m.begin - done));
    out.append(replacement);
    done = m.end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace mnemix
