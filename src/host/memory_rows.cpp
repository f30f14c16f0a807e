/*
 * Turns the std::invalid_argument that a row reader throws into what the stores need: the row
 * skipped with a warning and a count when many memories are read, or a RecordError naming the
 * memory when one is read. stored_time supplies such an exception for a bad time column, and
 * page_total adjusts a page's total by the rows skipped.
 */
#include "host/memory_rows.hpp"

#include <stdexcept>

#include "common/logging.hpp"

namespace mnemix {

std::string stored_time(const char* column, std::string_view stored,
                        std::string (*convert)(std::string_view)) {
  try {
    return convert(stored);
  } catch (const std::invalid_argument&) {
    throw RecordError(std::string("field '") + column + "' holds '" + std::string(stored) +
                      "', not a time of the years 1 to 9999");
  }
}

std::optional<StoredMemoryRecord> memory_row_or_skip(std::string_view module, std::string_view reader,
                                                     std::string_view memory_id,
                                                     const std::function<StoredMemoryRecord()>& read,
                                                     int64_t* left_out) {
  try {
    return read();
  } catch (const std::invalid_argument& e) {
    module_logger(module)->warn("The {} left out memory {}, whose row cannot be read: {}", reader, memory_id,
                                e.what());
    // The count is only kept when the caller passes a counter; the default nullptr skips it.
    if (left_out) ++*left_out;
    return std::nullopt;
  }
}

StoredMemoryRecord memory_row_or_error(std::string_view memory_id,
                                       const std::function<StoredMemoryRecord()>& read) {
  try {
    return read();
  } catch (const std::invalid_argument& e) {
    throw RecordError("memory " + std::string(memory_id) + " cannot be read: " + e.what());
  }
}

int64_t page_total(int64_t counted, size_t held, int64_t left_out) {
  const int64_t read = static_cast<int64_t>(held) + left_out;
  // Example: counted 10, held 8, left_out 2 gives read 10, which equals counted, so the total is
  // 8. With counted 25 the page saw only part of the selection, so 25 stands. With left_out 0 the
  // total is always counted.
  return left_out > 0 && read == counted ? static_cast<int64_t>(held) : counted;
}

}  // namespace mnemix
