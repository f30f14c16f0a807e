/*
 * Turns raw column values of stored rows into record fields and makes each value that cannot be
 * read a RecordError naming the column and a short quoted excerpt of the text. The warning helpers
 * and the memory wrappers at the end bind the generic row_or_skip and row_or_error templates to
 * memory rows, so a bad row is either skipped with a log line or reported alone.
 */
#include "contracts/memory_rows.hpp"

#include <cmath>
#include <stdexcept>

#include "common/json_text.hpp"
#include "common/literal.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace mnemix {

namespace {

// A stored text as an error shows it: at most 80 characters of it, as a quoted literal (a line break in it
// cannot start a line of the log).
std::string shown(std::string_view stored) {
  constexpr size_t SHOWN = 80;
  // Bytes that are not UTF-8 are never quoted, since they cannot be counted or cut by code points.
  if (!is_valid_utf8(stored)) return "text that is not UTF-8";
  if (code_point_count(stored) <= SHOWN) return quoted_literal(stored, LiteralQuote::single);
  // A text of 100 code points shows as its first 80 followed by "...", all inside the quotes.
  return quoted_literal(std::string(cut_code_points(stored, SHOWN)) + "...", LiteralQuote::single);
}

}  // namespace

std::string stored_time(const char* column, std::string_view stored,
                        std::string (*convert)(std::string_view)) {
  // Only std::invalid_argument from `convert` is translated; any other exception passes through
  // unchanged.
  try {
    return convert(stored);
  } catch (const std::invalid_argument&) {
    throw RecordError(std::string("field '") + column + "' holds " + shown(stored) +
                      ", not a time of the years 1 to 9999");
  }
}

std::vector<std::string> stored_tags(std::string_view stored) {
  std::optional<Json> parsed;
  try {
    // A parse failure is swallowed here and leaves `parsed` empty, so it falls into the same
    // RecordError below as a non-list.
    parsed = parse_json(stored);
  } catch (const std::exception&) {
  }
  std::vector<std::string> tags;
  bool texts = parsed && parsed->is_array();
  if (texts)
    for (const auto& t : *parsed) {
      // The first element that is not a text, as in ["a", 1], ends the loop; the tags gathered so
      // far are dropped by the throw.
      if (!t.is_string()) {
        texts = false;
        break;
      }
      tags.push_back(t.get<std::string>());
    }
  if (!texts) throw RecordError("field 'tags' holds " + shown(stored) + ", not a JSON list of texts");
  return tags;
}

Json stored_json(const char* column, std::string_view stored) {
  try {
    return parse_json(stored);
  } catch (const std::exception&) {
    throw RecordError(std::string("field '") + column + "' holds " + shown(stored) + ", not JSON");
  }
}

Json stored_findings(std::string_view stored) {
  Json findings = stored_json("findings", stored);
  // A text that parses but is not a list, such as {} or 3, fails here with its own message.
  if (!findings.is_array())
    throw RecordError("field 'findings' holds " + shown(stored) + ", not a JSON list");
  return findings;
}

double stored_importance(double stored) {
  // This check must come first: NaN compares false both ways, so the range test below alone would
  // let it through.
  if (!std::isfinite(stored))
    throw RecordError(std::string("field 'importance' holds ") +
                      (std::isnan(stored) ? "NaN"
                       : stored > 0       ? "Infinity"
                                          : "-Infinity") +
                      ", not a finite number");
  // Both ends are inclusive, so exactly 0 and exactly 1 are accepted.
  if (stored < 0.0 || stored > 1.0)
    throw RecordError("field 'importance' holds " + format_float(stored) + ", not a number from 0 to 1");
  return stored;
}

std::string stored_memory_type(std::string stored) {
  if (!is_memory_type(stored))
    throw RecordError("field 'memory_type' holds " + shown(stored) + ", not one of the memory types");
  return stored;
}

std::string stored_text(const char* column, std::string stored) {
  if (!is_valid_utf8(stored))
    throw RecordError(std::string("field '") + column + "' holds text that is not UTF-8");
  return stored;
}

std::optional<std::string> stored_text(const char* column, std::optional<std::string> stored) {
  // Only a present text is checked; none passes through as none.
  if (stored) return stored_text(column, std::move(*stored));
  return stored;
}

void warn_row_left_out(std::string_view module, std::string_view reader, std::string_view kind,
                       std::string_view id, std::string_view why) {
  module_logger(module)->warn("The {} left out {} {}, whose row cannot be read: {}", reader, kind, id, why);
}

void warn_field_left_out(std::string_view module, std::string_view reader, std::string_view kind,
                         std::string_view id, std::string_view why) {
  module_logger(module)->warn("The {} gave {} {} without what cannot be read of its row: {}", reader, kind,
                              id, why);
}

std::optional<StoredMemoryRecord> memory_row_or_skip(std::string_view module, std::string_view reader,
                                                     std::string_view memory_id,
                                                     const std::function<StoredMemoryRecord()>& read,
                                                     int64_t* left_out) {
  // Forwards with kind "memory"; a null `left_out` means the skipped row is logged but not
  // counted.
  return row_or_skip<StoredMemoryRecord>(module, reader, "memory", memory_id, read, left_out);
}

StoredMemoryRecord memory_row_or_error(std::string_view memory_id,
                                       const std::function<StoredMemoryRecord()>& read) {
  return row_or_error("memory", memory_id, read);
}

}  // namespace mnemix
