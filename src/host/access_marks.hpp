#pragma once
// Recall's access marks while the disk is full or too many wait already: recalls answer without them, with
// one warning when marks start being skipped and one line when they are written again. One log for the
// process, kept by recall for the marks it writes itself and by a store that writes them later.
#include <atomic>
#include <exception>

namespace mnemix {

class AccessMarkLog {
 public:
  // Marks were skipped for lack of space, or because too many wait already; warns unless it has since the
  // marks were last written.
  void skipped(const std::exception& cause);
  // Marks were written; says so once after a warning.
  void written();

 private:
  std::atomic<bool> skipping_{false};
};

AccessMarkLog& access_mark_log();

}  // namespace mnemix
