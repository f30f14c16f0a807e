// Recovery of the temporary folder at the engine's start: the journals of imports that a crash cut off are
// judged and undone, then every other leftover goes.
#include "services/backup/backup_service.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/fs.hpp"
#include "services/backup/import_journal.hpp"
#include "services/backup/staging.hpp"

namespace mnemix::backup {
namespace fs = std::filesystem;

BackupService::Settled BackupService::settle_journal(const fs::path& path) {
  ImportJournal journal(path, ImportJournal::Existing{});
  const std::optional<std::string> import_id = journal.import_id();
  Settled settled = Settled::NOTHING;
  if (import_id && store_->import_recorded(*import_id)) {
    settled = Settled::FINISHED;
  } else if (!journal.empty()) {
    if (!vector_store_) throw std::runtime_error("no vector store to put the vectors back in");
    undo_vector_writes(journal, *store_, *vector_store_, options_.vector_batch);
    settled = Settled::UNDONE;
  }
  journal.remove();
  if (import_id) store_->forget_import(*import_id);
  return settled;
}

TempDirRecovery BackupService::recover_temp_dir() {
  TempDirRecovery out;
  const fs::path& dir = options_.temp_dir;
  std::vector<fs::path> journals, kept;
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) return out;
  // Every file in it goes: only in a folder of the engine's own, never through a link to another.
  try {
    ensure_own_dir(dir);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) +
                             ": the temporary files of exports and imports are kept "
                             "only in a folder of the engine's own, and this one is left as it is");
  }
  for (const auto& entry : fs::directory_iterator(dir))
    if (is_import_journal(entry.path())) journals.push_back(entry.path());
  // Newest first: should an earlier start have failed to undo one, the older state is put back last.
  std::sort(journals.begin(), journals.end(), [](const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    return fs::last_write_time(a, ea) > fs::last_write_time(b, eb);
  });
  for (const auto& path : journals) {
    try {
      switch (settle_journal(path)) {
        case Settled::FINISHED:
          ++out.imports_finished;
          break;
        case Settled::UNDONE:
          ++out.imports_undone;
          break;
        case Settled::NOTHING:
          break;
      }
    } catch (const std::exception& e) {
      out.failures.push_back(path.filename().string() + ": " + e.what());
      kept.push_back(path);
    }
  }
  out.files_removed = remove_leftover_temp_files(dir, kept);
  return out;
}

}  // namespace mnemix::backup
