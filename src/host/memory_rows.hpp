#pragma once
// How both memory stores treat a stored memory row that cannot be read as a record (a time an older engine
// stored beyond the years 1 to 9999, say): a read of many memories leaves that one out with a warning, so one
// bad row never stops it; a read of that memory alone answers an error that names it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/records.hpp"

namespace mnemix {

// `convert` applied to the stored text of the time column `column`; a text it refuses (std::invalid_argument)
// is a RecordError that names the column and the text.
std::string stored_time(const char* column, std::string_view stored,
                        std::string (*convert)(std::string_view));

// The record `read` makes of the stored row of memory `memory_id`, or none when the row cannot be read
// (std::invalid_argument): a warning on the logger of `module` names the `reader`, the memory and why, and
// `left_out`, when given, counts the row.
std::optional<StoredMemoryRecord> memory_row_or_skip(std::string_view module, std::string_view reader,
                                                     std::string_view memory_id,
                                                     const std::function<StoredMemoryRecord()>& read,
                                                     int64_t* left_out = nullptr);

// The record `read` makes of the stored row of memory `memory_id`; a row that cannot be read is a RecordError
// that names the memory and why.
StoredMemoryRecord memory_row_or_error(std::string_view memory_id,
                                       const std::function<StoredMemoryRecord()>& read);

// The total of a paged listing's page that holds `held` records and left out `left_out` rows that cannot be
// read, from `counted`, the rows of the selection: a page that read every row of the selection knows how many
// of them can be read and answers that; any other answers `counted`, which rows of the rest cannot be read
// being known only by reading them all.
int64_t page_total(int64_t counted, size_t held, int64_t left_out);

}  // namespace mnemix
