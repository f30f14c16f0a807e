#include "services/query/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "services/scorer/scorer.hpp"

namespace mnemix {
namespace {

// White space as str.split() and str.strip() see it: the space separators and the characters whose
// bidirectional class is white space, paragraph separator or segment separator.
bool is_space(UChar32 c) {
  if (c < 0) return false;
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  const UCharDirection d = u_charDirection(c);
  return d == U_WHITE_SPACE_NEUTRAL || d == U_BLOCK_SEPARATOR || d == U_SEGMENT_SEPARATOR;
}

bool is_letter_or_number(UChar32 c) {
  return u_isalpha(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<size_t>(n));
}

bool is_stopword(std::string_view term) {
  return std::find(STOPWORDS.begin(), STOPWORDS.end(), term) != STOPWORDS.end();
}

}  // namespace

std::string normalize_query(std::string_view query) {
  const auto* s = reinterpret_cast<const uint8_t*>(query.data());
  const auto length = static_cast<int32_t>(query.size());
  // Byte offsets of the first and one past the last code point that is not white space; bytes in between,
  // malformed ones included, are kept as they are.
  int32_t begin = -1, end = 0;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (!is_space(c)) {
      if (begin < 0) begin = start;
      end = i;
    }
  }
  if (begin < 0) return std::string();
  return std::string(query.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::vector<std::string> keyword_terms(std::string_view query) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(query.data(), query.size()));
  text.toLower(icu::Locale::getRoot());

  std::vector<std::string> terms;
  std::string term;
  int32_t code_points = 0;
  auto finish_piece = [&] {
    if (code_points >= 3 && !is_stopword(term) && std::find(terms.begin(), terms.end(), term) == terms.end())
      terms.push_back(term);
    term.clear();
    code_points = 0;
  };
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if (is_space(c)) {
      finish_piece();
    } else if (is_letter_or_number(c)) {
      append_utf8(term, c);
      ++code_points;
    }
  }
  finish_piece();
  return terms;
}

std::vector<ScoredMemoryRecord> rank_memories(std::vector<StoredMemoryRecord> memories,
                                              const std::vector<VectorHit>& hits, TimePoint now) {
  std::unordered_map<std::string_view, double> similarity_of;
  similarity_of.reserve(hits.size());
  for (const auto& hit : hits) similarity_of[hit.id] = hit.similarity;

  std::vector<ScoredMemoryRecord> scored;
  scored.reserve(memories.size());
  for (auto& memory : memories) {
    const auto found = similarity_of.find(memory.id);
    const double similarity = found == similarity_of.end() ? 0.0 : found->second;
    ScoredMemoryRecord record;
    record.similarity = similarity;
    record.score = calculate_composite_score(memory, similarity, now);
    static_cast<StoredMemoryRecord&>(record) = std::move(memory);
    scored.push_back(std::move(record));
  }

  // A NaN score sorts last so that the order stays a strict weak ordering. The places are sorted, not the
  // records: a stable sort moves each element several times, and a record is a dozen strings.
  auto score_key = [](double score) { return std::isnan(score) ? -INFINITY : score; };
  std::vector<size_t> order(scored.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const double sa = score_key(scored[a].score), sb = score_key(scored[b].score);
    if (sa != sb) return sa > sb;
    return scored[a].created_at > scored[b].created_at;
  });
  std::vector<ScoredMemoryRecord> ranked;
  ranked.reserve(scored.size());
  for (const size_t i : order) ranked.push_back(std::move(scored[i]));
  return ranked;
}

}  // namespace mnemix
