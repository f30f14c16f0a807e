/*
 * Carries the service's import path, the archive size limit read from the environment and the JSON
 * forms of its results. import_archive copies a stream into a private temporary file under the
 * size limit and hands it to import_archive_file. That method checks the size again, and when the
 * file starts with the envelope magic it decrypts it into a second temporary file. It then stages
 * the members with an expansion budget and settles pending undo journals under their mutex before
 * any write. Only after that does import_members run, with the same pending list.
 */
#include "services/backup/backup_service.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "services/backup/import.hpp"

namespace mnemix::backup {
namespace fs = std::filesystem;

// Only a whole positive integer counts: "100MB" stops stoll at 3 of 5 characters, so the default
// is used; zero, negatives and values stoll cannot hold (it throws) fall back as well.
uint64_t max_archive_bytes_from_env(const EnvMap* env) {
  auto text = env_nonblank(MAX_ARCHIVE_ENV, env);
  if (!text) return DEFAULT_MAX_ARCHIVE_BYTES;
  try {
    size_t used = 0;
    long long n = std::stoll(*text, &used);
    if (used == text->size() && n > 0) return static_cast<uint64_t>(n);
  } catch (const std::exception&) {
  }
  return DEFAULT_MAX_ARCHIVE_BYTES;
}

Json EncryptionConfig::to_json() const {
  return Json{{"algorithm", algorithm}, {"kdf", kdf}, {"iterations", iterations}};
}

Json ExportCounts::to_json() const {
  return Json{
      {"memories", memories}, {"projects", projects}, {"audit_runs", audit_runs}, {"vectors", vectors}};
}

Json ExportResult::to_json() const {
  return Json{{"archive_sha256", archive_sha256},
              {"bytes_written", bytes_written},
              {"counts", counts.to_json()},
              {"unreadable_memories", unreadable_memories},
              {"unreadable_projects", unreadable_projects},
              {"unreadable_audit_runs", unreadable_audit_runs}};
}

Json ImportResult::to_json() const {
  Json j = Json::object();
  j["mode"] = mode == ImportMode::DRY_RUN ? "dry_run" : "apply";
  j["inserted"] = Json{{"memories", inserted_memories},
                       {"projects", inserted_projects},
                       {"audit_runs", inserted_audit_runs},
                       {"vectors", inserted_vectors}};
  j["skipped"] = Json{
      {"memories", skipped_memories}, {"projects", skipped_projects}, {"audit_runs", skipped_audit_runs}};
  j["errors"] = errors;
  j["errors_omitted"] = errors_omitted;
  return j;
}

// A dry run never counts as having written, whatever its counters hold.
bool ImportResult::wrote_anything() const {
  return mode != ImportMode::DRY_RUN &&
         (inserted_memories || inserted_projects || inserted_audit_runs || inserted_vectors);
}

BackupService::BackupService(std::shared_ptr<BackupStore> store,
                             std::shared_ptr<VectorBackupStore> vector_store, BackupServiceOptions options)
    : store_(std::move(store)),
      vector_store_(std::move(vector_store)),
      options_(std::move(options)),
      pending_(std::make_shared<PendingUndos>()) {
  if (!store_) throw std::invalid_argument("the backup service needs a memory store");
  if (options_.temp_dir.empty()) throw std::invalid_argument("the backup service needs a temporary folder");
  // A batch of zero is raised to one, so every batch holds at least one vector.
  if (options_.vector_batch == 0) options_.vector_batch = 1;
}

ImportResult BackupService::import_archive(std::istream& source, const ImportOptions& options) {
  TempFile copy(options_.temp_dir, "import-source", TempFile::Digest::NONE);
  std::vector<char> buf(1 << 16);
  while (source) {
    source.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto got = static_cast<size_t>(source.gcount());
    if (got == 0) break;
    // The limit is checked before the write, so the copy never grows past it: at a limit of 100
    // with 90 copied, a read of 20 throws.
    if (copy.size() + got > options_.max_archive_bytes)
      throw BackupError("archive is larger than " + std::to_string(options_.max_archive_bytes) +
                        " bytes, the limit " + MAX_ARCHIVE_ENV + " sets");
    copy.write(std::string_view(buf.data(), got));
  }
  // A short final read sets eof and fail but not bad, so only a real stream error refuses here.
  if (source.bad()) throw std::runtime_error("cannot read the archive");
  return import_archive_file(copy.path(), options);
}

ImportResult BackupService::import_archive_file(const fs::path& source, const ImportOptions& options) {
  // Callers that pass a file directly skip the stream copy's check, so the limit is applied again
  // here.
  const uint64_t size = fs::file_size(source);
  if (size > options_.max_archive_bytes)
    throw BackupError("archive is larger than " + std::to_string(options_.max_archive_bytes) +
                      " bytes, the limit " + MAX_ARCHIVE_ENV + " sets");
  std::string head(ENVELOPE_MAGIC.size(), '\0');
  {
    std::ifstream in(source, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than the magic leaves a shorter head that cannot match, so it is read as a
    // plain archive.
    head.resize(static_cast<size_t>(in.gcount()));
  }
  std::unique_ptr<TempFile> plain;
  fs::path archive = source;
  if (head == ENVELOPE_MAGIC) {
    plain = std::make_unique<TempFile>(options_.temp_dir, "import-archive");
    // On failure the decrypted target is removed before the throw, so unauthenticated plaintext is
    // never read as an archive.
    decrypt_envelope_file(source, plain->path(), options.passphrase);
    archive = plain->path();
  }
  ArchiveLimits limits;
  // The budget comes from the decrypted archive when there was an envelope: a 10 MiB archive may
  // expand to 320 MiB, and a 1 MiB one to the 64 MiB floor.
  limits.member_bytes = std::max(EXPANSION_FLOOR, EXPANSION_FACTOR * fs::file_size(archive));
  ArchiveMembers members = read_archive(archive, options_.temp_dir, limits);
  // The members are already staged in their own files, so the decrypted copy can go now.
  plain.reset();
  // Dry runs write nothing, so they need not settle earlier imports first.
  if (options.mode != ImportMode::DRY_RUN) {
    std::lock_guard lock(pending_->mutex);
    auto& journals = pending_->journals;
    while (!journals.empty()) {
      try {
        // A journal is popped only after it settles, so one that fails stays listed and blocks
        // every later writing import, with its cause nested in the error.
        settle_journal(journals.back());
      } catch (const std::exception& e) {
        std::throw_with_nested(ImportBlockedError(
            std::string("an earlier import failed and its vectors could not be put back yet, so nothing was "
                        "imported: ") +
            e.what()));
      }
      journals.pop_back();
    }
  }
  return import_members(members, *store_, vector_store_.get(), options_, options, *pending_);
}

}  // namespace mnemix::backup
