#pragma once
// How both memory stores treat a stored row that cannot be read as a record (a time an older engine stored
// beyond the years 1 to 9999, tags that are not a JSON list of texts, say): a read of many rows leaves that
// one out with a warning, so one bad row never stops it; a read of that row alone answers an error that names
// it and the field.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/records.hpp"

namespace mnemix {

// `convert` applied to the stored text of the time column `column`; a text it refuses (std::invalid_argument)
// is a RecordError that names the column and the text.
std::string stored_time(const char* column, std::string_view stored,
                        std::string (*convert)(std::string_view));

// The tags of a memory row from their stored JSON text; a text that is not a JSON list of texts is a
// RecordError that names the column and the text.
std::vector<std::string> stored_tags(std::string_view stored);

// The JSON value of the JSON text column `column` (a run's findings); a text that does not parse is a
// RecordError that names the column and the text.
Json stored_json(const char* column, std::string_view stored);

// The findings of an audit run from their stored JSON text; a text that is not a JSON list is a RecordError
// that names the column and the text (the import takes a run's findings only as a list).
Json stored_findings(std::string_view stored);

// The importance of a memory row; one outside 0 to 1 (an infinity and NaN among them), which no record takes,
// is a RecordError that names the column.
double stored_importance(double stored);

// The memory type of a memory row; a text that is not one of the memory types is a RecordError that names the
// column and the text.
std::string stored_memory_type(std::string stored);

// A text column of a memory row; bytes that are not UTF-8 (a BLOB another program stored, say), which no
// answer or archive can carry unchanged, are a RecordError that names the column.
std::string stored_text(const char* column, std::string stored);
std::optional<std::string> stored_text(const char* column, std::optional<std::string> stored);

// Logs, on the logger of `module`, that `reader` left out the row of `kind` `id` because of `why`.
void warn_row_left_out(std::string_view module, std::string_view reader, std::string_view kind,
                       std::string_view id, std::string_view why);

// Logs, on the logger of `module`, that `reader` gave the row of `kind` `id` without a field that cannot be
// read, because of `why`.
void warn_field_left_out(std::string_view module, std::string_view reader, std::string_view kind,
                         std::string_view id, std::string_view why);

// The record `read` makes of the stored row of `kind` ("memory", "project", "audit run") `id`, or none when
// the row cannot be read (std::invalid_argument): a warning on the logger of `module` names the `reader`, the
// row and why, and `left_out`, when given, counts the row.
template <typename Record, typename Read>
std::optional<Record> row_or_skip(std::string_view module, std::string_view reader, std::string_view kind,
                                  std::string_view id, Read&& read, int64_t* left_out = nullptr) {
  try {
    return read();
  } catch (const std::invalid_argument& e) {
    warn_row_left_out(module, reader, kind, id, e.what());
    if (left_out) ++*left_out;
    return std::nullopt;
  }
}

// The record `read` makes of the stored row of `kind` `id`; a row that cannot be read is a RecordError that
// names the row and why.
template <typename Read>
auto row_or_error(std::string_view kind, std::string_view id, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::invalid_argument& e) {
    throw RecordError(std::string(kind) + " " + std::string(id) + " cannot be read: " + e.what());
  }
}

// row_or_skip and row_or_error for memory rows.
std::optional<StoredMemoryRecord> memory_row_or_skip(std::string_view module, std::string_view reader,
                                                     std::string_view memory_id,
                                                     const std::function<StoredMemoryRecord()>& read,
                                                     int64_t* left_out = nullptr);
StoredMemoryRecord memory_row_or_error(std::string_view memory_id,
                                       const std::function<StoredMemoryRecord()>& read);

}  // namespace mnemix
