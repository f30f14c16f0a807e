// The export: every store read staged in private files first, then the archive streamed to the output.
#include "services/backup/backup_service.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <deque>
#include <future>
#include <memory>

#include "common/crypto.hpp"
#include "common/disk_full.hpp"
#include "common/isotime.hpp"
#include "redact/redact.hpp"
#include "services/backup/vector_lines.hpp"

namespace mnemix::backup {
namespace fs = std::filesystem;

namespace {

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

ExportResult BackupService::export_archive(std::ostream& output, const ExportScope& given,
                                           const ExportOptions& options) {
  // The project filter takes ids and names, as every read of a project does (the default project's too);
  // an entry that names no project would make an archive that lacks what the caller asked for.
  ExportScope scope = given;
  if (given.project_filter) {
    std::vector<std::string> ids;
    for (const auto& given_entry : *given.project_filter) {
      // Named as every other lookup of a project names it: without its secrets, which the answer so never
      // repeats either.
      const std::string entry = redacted_project_name(given_entry);
      auto id = existing_project_id(*store_, entry);
      if (!id) throw BackupError("scope.project_filter names no project: '" + entry + "'");
      ids.push_back(std::move(*id));
    }
    scope.project_filter = std::move(ids);
  }
  const fs::path& dir = options_.temp_dir;
  WorkPool pool;
  std::array<std::unique_ptr<TempFile>, 4> staged;
  for (size_t i = 0; i < staged.size(); ++i) staged[i] = std::make_unique<TempFile>(dir, "export");
  auto& memories = *staged[0];
  auto& projects = *staged[1];
  auto& audit_runs = *staged[2];
  auto& vectors = *staged[3];
  ExportCounts counts;
  int64_t unreadable = 0, unreadable_projects = 0, unreadable_runs = 0;

  if (scope.memories) {
    // The vector store gets ready for the reads (loads its copy, say) on the pool while the memories are
    // read; their groups of ids wait until it is.
    std::future<void> preparing;
    if (vector_store_)
      preparing = pool.submit([vectors = vector_store_.get()] { vectors->prepare_memory_reads(); });
    auto prepared = [&] {
      return !preparing.valid() || preparing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // The vectors are asked for a group of memories at a time.
    std::vector<std::string> group;
    std::deque<std::vector<std::string>> waiting;
    VectorLines lines(vectors, pool);
    auto look_up = [&](std::vector<std::string> ids) {
      auto found = std::make_shared<const std::vector<std::optional<Embedding>>>(
          vector_store_->get_memory_embeddings(ids));
      for (const auto& vector : *found) counts.vectors += vector ? 1 : 0;
      lines.add(std::make_shared<const std::vector<std::string>>(std::move(ids)), std::move(found));
    };
    auto write_vectors = [&](bool last) {
      if (!vector_store_) return;
      if (!group.empty()) waiting.push_back(std::move(group));
      group.clear();
      if (!last && !prepared()) return;
      while (!waiting.empty()) {
        look_up(std::move(waiting.front()));
        waiting.pop_front();
      }
    };
    auto seq = store_->iter_memories(scope);
    while (auto record = seq->next()) {
      memories.write(dump_json_compact(record->to_json(), false) + "\n");
      ++counts.memories;
      group.push_back(record->id);
      if (group.size() >= options_.vector_batch) write_vectors(false);
    }
    unreadable = seq->left_out();
    write_vectors(true);
    lines.finish();
  }
  if (scope.projects) {
    auto seq = store_->iter_projects(scope);
    while (auto project = seq->next()) {
      projects.write(dump_json(project->to_json()) + "\n");
      ++counts.projects;
    }
    unreadable_projects = seq->left_out();
  }
  if (scope.audit_runs) {
    auto seq = store_->iter_audit_runs(scope);
    while (auto run = seq->next()) {
      audit_runs.write(dump_json(run->to_json()) + "\n");
      ++counts.audit_runs;
    }
    unreadable_runs = seq->left_out();
  }

  std::string checksums;
  std::array<uint64_t, 4> sizes{};
  for (size_t i = 0; i < staged.size(); ++i) {
    sizes[i] = staged[i]->size();
    checksums += staged[i]->finish_digest() + "  " + DATA_MEMBERS[i] + "\n";
  }
  Json manifest = Json::object();
  manifest["schema_version"] = BACKUP_SCHEMA_VERSION;
  manifest["mnemix_version"] = options.mnemix_version;
  manifest["created_at"] = format_iso8601(now_utc(), IsoSuffix::Z);
  manifest["source"] = Json{
      {"host", host_name()}, {"postgres_version", options.postgres_version}, {"exporter", options.exporter}};
  manifest["scope"] = given.to_json();
  manifest["counts"] = counts.to_json();
  manifest["encryption"] = options.encryption ? options.encryption->to_json() : Json(nullptr);
  const std::string manifest_text = dump_json_compact(manifest, false);

  // Every store read is done: from here on the output receives the archive.
  Sha256Stream digest;
  uint64_t written = 0;
  ByteSink out = [&](std::string_view bytes) {
    output.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!output) throw_write_failure("cannot write the archive to its output");
    digest.update(bytes);
    written += bytes.size();
  };
  std::unique_ptr<EnvelopeSealer> sealer;
  ByteSink tar_out = out;
  if (options.passphrase && !options.passphrase->empty()) {
    sealer = std::make_unique<EnvelopeSealer>(*options.passphrase, out);
    tar_out = [&](std::string_view bytes) { sealer->update(bytes); };
  }
  TarGzWriter tar(tar_out, &pool);
  const std::string folder = ARCHIVE_FOLDER;
  tar.add_bytes(folder + MANIFEST_MEMBER, manifest_text);
  for (size_t i = 0; i < staged.size(); ++i)
    tar.add_file(folder + DATA_MEMBERS[i], staged[i]->path(), sizes[i]);
  tar.add_bytes(folder + CHECKSUM_MEMBER, checksums);
  tar.close();
  if (sealer) sealer->finish();

  return ExportResult{.archive_sha256 = digest.hex_digest(),
                      .bytes_written = written,
                      .counts = counts,
                      .unreadable_memories = unreadable,
                      .unreadable_projects = unreadable_projects,
                      .unreadable_audit_runs = unreadable_runs};
}

}  // namespace mnemix::backup
