/*
 * Logs recall's skipped access marks once per outage: the first skip warns, later skips stay
 * quiet, and the first write afterwards logs one recovery line.
 */
#include "host/access_marks.hpp"

#include "common/disk_full.hpp"
#include "common/logging.hpp"

namespace mnemix {

void AccessMarkLog::skipped(const std::exception& cause) {
  // exchange returns the old value, so only the caller that flips the flag from false writes the
  // warning.
  if (skipping_.exchange(true)) return;
  if (is_disk_full(cause))
    module_logger("query")->warn(
        "The disk holding the data directory is full: recalls answer without recording their access marks "
        "until space returns ({})",
        cause.what());
  else
    module_logger("query")->warn(
        "Recalls answer without recording their access marks until the marks waiting can be written ({})",
        cause.what());
}

void AccessMarkLog::written() {
  // The relaxed load keeps the usual path to a plain read, and only the exchange that clears the
  // flag logs.
  if (skipping_.load(std::memory_order_relaxed) && skipping_.exchange(false))
    module_logger("query")->info("Recalls record their access marks again");
}

AccessMarkLog& access_mark_log() {
  static AccessMarkLog log;
  return log;
}

}  // namespace mnemix
