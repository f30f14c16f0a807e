#pragma once
// One import of an opened archive: its checks, the plan of every write against what the stores hold, and
// the writes (the vectors in journalled batches, then every row in one transaction).
#include <filesystem>
#include <mutex>
#include <vector>

#include "services/backup/archive.hpp"
#include "services/backup/backup_service.hpp"

namespace mnemix::backup {

struct BackupService::PendingUndos {
  std::mutex mutex;
  std::vector<std::filesystem::path> journals;  // oldest first
  void add(const std::filesystem::path& path) {
    std::lock_guard lock(mutex);
    journals.push_back(path);
  }
};

// Imports the archive's members as `options` asks (a dry run only plans). On a failure the stores are left as
// they were; a journal whose vectors could not be put back goes to `pending`.
ImportResult import_members(ArchiveMembers& members, BackupStore& store, VectorBackupStore* vectors,
                            const BackupServiceOptions& service, const ImportOptions& options,
                            BackupService::PendingUndos& pending);

}  // namespace mnemix::backup
