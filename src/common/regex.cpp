#include "common/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace mnemix {

struct Regex::Code {
  pcre2_code* code = nullptr;
  bool utf = false;
  uint32_t captures = 0;
  ~Code() { pcre2_code_free(code); }
};

// The match data of one or more matches over one subject.
struct Regex::Scan {
  explicit Scan(const Code& code) : data(pcre2_match_data_create_from_pattern(code.code, nullptr)) {
    if (!data) throw std::bad_alloc();
  }
  ~Scan() { pcre2_match_data_free(data); }
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;
  pcre2_match_data* data;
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
  code_->utf = (flags & unicode) != 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &code_->captures);
}

Regex::~Regex() = default;

std::optional<Regex::Match> Regex::run(Scan& scan, std::string_view text, size_t from,
                                       uint32_t options) const {
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options,
                       scan.data, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw std::runtime_error(std::string("regular expression match failed: ") +
                             reinterpret_cast<const char*>(message));
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(scan.data);
  uint32_t pairs = pcre2_get_ovector_count(scan.data);
  Match m;
  m.begin = ovector[0];
  m.end = ovector[1];
  for (uint32_t i = 0; i <= code_->captures; ++i) {
    if (i >= pairs || ovector[2 * i] == PCRE2_UNSET)
      m.groups.emplace_back(std::nullopt);
    else
      m.groups.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
  }
  return m;
}

std::optional<Regex::Match> Regex::match(std::string_view text) const {
  Scan scan(*code_);
  return run(scan, text, 0, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::search(std::string_view text, size_t from) const {
  if (from > text.size()) return std::nullopt;
  Scan scan(*code_);
  return run(scan, text, from, 0);
}

std::vector<Regex::Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  Scan scan(*code_);
  // The first search checks the UTF-8 of the whole subject; a check at every later match would read the rest
  // of the subject again each time. Later searches start where a match ended, on a character boundary.
  uint32_t options = 0;
  size_t from = 0;
  while (auto m = run(scan, text, from, options)) {
    options = PCRE2_NO_UTF_CHECK;
    from = m->end;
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
    out.append(text.substr(done, m.begin - done));
    out.append(replacement);
    done = m.end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace mnemix
