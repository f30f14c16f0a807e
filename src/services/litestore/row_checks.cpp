// The SQL function that tells a statement whether a memories row can be read as a record, so that a listing's
// LIMIT, OFFSET and count(*) count only the rows it can answer.
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "common/isotime.hpp"
#include "common/text.hpp"
#include "contracts/memory_rows.hpp"
#include "services/litestore/store_internal.hpp"

namespace mnemix::litestore_detail {

namespace {

std::optional<std::string_view> text_of(sqlite3_value* value) {
  if (sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
  const auto* p = sqlite3_value_text(value);
  const int n = sqlite3_value_bytes(value);
  if (!p) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// Whether `s` is a list of texts in the form the store writes it (["a","b"]) with ASCII texts that need no
// escape; anything else is left to the JSON reader.
bool plain_text_list(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  size_t i = 1;
  if (i == s.size() - 1) return true;
  while (true) {
    if (s[i] != '"') return false;
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    if (++i >= s.size()) return false;
    if (i == s.size() - 1) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

bool readable_tags(std::optional<std::string_view> stored) {
  if (!stored || stored->empty() || plain_text_list(*stored)) return true;
  try {
    stored_tags(*stored);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

int two_digits(std::string_view s, size_t at) {
  const char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

// Whether `s` is a time in the form the store writes it (2026-05-01T10:00:00.000000) on a day its month has
// in every year; anything else is left to the time reader.
bool plain_time(std::string_view s) {
  if (s.size() != 26 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s[19] != '.')
    return false;
  const int century = two_digits(s, 0), year = two_digits(s, 2), month = two_digits(s, 5),
            day = two_digits(s, 8), hour = two_digits(s, 11), minute = two_digits(s, 14),
            second = two_digits(s, 17);
  for (size_t i = 20; i < 26; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  // February's 29th is left to the reader, which knows the leap years.
  constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return century >= 0 && year >= 0 && century + year > 0 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DAYS[month - 1] && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 &&
         second <= 59;
}

// A time column as _to_memory reads it: none or empty, or a time of the years 1 to 9999.
bool readable_time(std::optional<std::string_view> stored) {
  return !stored || stored->empty() || plain_time(*stored) || try_parse_iso8601(*stored).has_value();
}

// A text column as _to_memory reads it: none, or UTF-8. Every count of the memories reads every content, so
// the ASCII the texts mostly are is passed over eight bytes at a time.
bool readable_text(sqlite3_value* value) {
  auto text = text_of(value);
  if (!text) return true;
  size_t i = 0;
  for (uint64_t word; i + 8 <= text->size(); i += 8) {
    std::memcpy(&word, text->data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  return is_valid_utf8(text->substr(i));
}

void readable_memory_sql(sqlite3_context* context, int argc, sqlite3_value** args) {
  const double importance = sqlite3_value_double(args[0]);
  const auto memory_type = text_of(args[5]);
  bool readable = importance >= 0.0 && importance <= 1.0 && readable_tags(text_of(args[1])) &&
                  readable_time(text_of(args[2])) && readable_time(text_of(args[3])) &&
                  readable_time(text_of(args[4])) && memory_type && is_memory_type(*memory_type);
  for (int i = 6; readable && i < argc; ++i) readable = readable_text(args[i]);
  sqlite3_result_int(context, readable ? 1 : 0);
}

}  // namespace

const char* const READABLE_MEMORY =
    "mnemix_readable_memory(importance, tags, created_at, updated_at, last_accessed_at, memory_type, id, "
    "content, "
    "content_hash, source_agent, source_session, project_id, embedding_id, supersedes)";

void register_row_checks(sql::Database& db) {
  const int rc = sqlite3_create_function_v2(db.raw(), "mnemix_readable_memory", 14,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            readable_memory_sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw sql::SqliteError(rc, sqlite3_errmsg(db.raw()));
}

}  // namespace mnemix::litestore_detail
