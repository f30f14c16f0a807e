// Backup: the export of the corpus as an archive, and its import (dry run or apply), one import at a time.
#include <fcntl.h>

#include <mutex>

#include "common/disk_full.hpp"
#include "common/fd_stream.hpp"
#include "common/fs.hpp"
#include "common/isotime.hpp"
#include "common/json_text.hpp"
#include "contracts/memory_store.hpp"
#include "engine/engine.hpp"
#include "engine/routes/routes.hpp"
#include "services/backup/backup_service.hpp"

namespace mnemix::engine {

namespace {

namespace fs = std::filesystem;
using backup::BackupService;

// A passphrase longer than this many bytes is refused with 400, both in the export body and in the
// import form's passphrase part.
constexpr size_t MAX_PASSPHRASE_BYTES = 1024;
// Room for the multipart framing and the passphrase part around an archive of the largest size.
constexpr size_t UPLOAD_FRAMING_BYTES = 64 * 1024;

// A null value means no passphrase and a non-text is a 400. An empty text comes back as it is; the
// export then treats it as unsealed.
std::optional<std::string> passphrase_of(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw http::BadRequestError("passphrase must be a text");
  std::string text = value.get<std::string>();
  if (text.size() > MAX_PASSPHRASE_BYTES)
    throw http::BadRequestError("passphrase is longer than " + std::to_string(MAX_PASSPHRASE_BYTES) +
                                " bytes");
  return text;
}

// A missing or null scope gives the default ExportScope. Each flag is checked to be a boolean
// before from_json reads it, so a wrong type answers 400 naming that flag.
ExportScope scope_of(const Json& body) {
  auto it = body.find("scope");
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_object()) throw http::BadRequestError("scope must be a JSON object");
  for (const char* flag : {"memories", "projects", "audit_runs"})
    if (auto f = it->find(flag); f != it->end() && !f->is_boolean())
      throw http::BadRequestError(std::string("scope.") + flag + " must be true or false");
  ExportScope scope = ExportScope::from_json(*it);
  // Each bound that is set must parse as ISO-8601; an unset bound is skipped.
  for (const auto* bound : {&scope.since, &scope.until})
    if (*bound && !try_parse_iso8601(**bound))
      throw http::BadRequestError("scope bound '" + **bound + "' is not an ISO-8601 time");
  return scope;
}

// Keeps the first 19 characters (date and time to the second) and drops every '-' and ':', then
// appends Z, so YYYY-MM-DDTHH:MM:SS becomes YYYYMMDDTHHMMSSZ and any fraction is lost.
std::string utc_stamp() {
  std::string iso = format_iso8601(now_utc(), IsoSuffix::Z);  // 2026-01-02T03:04:05[.ffffff]Z
  std::string out;
  for (char c : iso.substr(0, 19))
    if (c != '-' && c != ':') out += c;
  return out + "Z";
}

}  // namespace

void backup_routes(http::RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  // Shared by every call of the import handler; it is taken with try_lock so that a second import
  // answers 409 at once instead of waiting.
  auto import_running = std::make_shared<std::mutex>();

  routes.post("/api/v1/backup/export", http::BodyKind::OptionalJson, [e](const http::HttpRequest& req) {
    std::optional<std::string> passphrase;
    if (auto it = req.json.find("passphrase"); it != req.json.end()) passphrase = passphrase_of(*it);
    // An empty passphrase counts as none: no encryption config is passed and the download is named
    // .tar.gz.
    const bool sealed = passphrase && !passphrase->empty();
    ExportScope scope = scope_of(req.json);
    // The archive is finished in a file before the status line, so a failure is an error answer, never a
    // cut one.
    backup::TempFile staged(e->backup->options().temp_dir, "export-archive");
    backup::ExportResult result;
    {
      // The stream lives in its own block and is closed before it is checked, so a write failure
      // that only shows on close still becomes an error answer before any header is set.
      FdOutputStream out(open_own_file(staged.path(), O_WRONLY | O_TRUNC));
      result = e->backup->export_archive(
          out, scope,
          {.mnemix_version = MNEMIX_VERSION,
           .encryption = sealed ? std::optional(backup::EncryptionConfig{}) : std::nullopt,
           .postgres_version = "unknown",
           .exporter = "api",
           .passphrase = passphrase});
      out.close();
      if (!out) throw_write_failure("cannot write the archive");
    }
    http::HttpResponse res;
    res.status = 200;
    res.content_type = "application/octet-stream";
    // The server streams the file and removes it once sent.
    res.body_file = staged.path().string() + ".send";
    fs::rename(staged.path(), res.body_file);
    res.set_header("Content-Disposition", "attachment; filename=\"mnemix-backup-" + utc_stamp() +
                                              (sealed ? ".mnemixpack" : ".tar.gz") + "\"");
    // The body is the raw archive, so its digest, counts and the number of unreadable rows skipped
    // travel in headers.
    res.set_header("X-Mnemix-Archive-Sha256", result.archive_sha256);
    res.set_header("X-Mnemix-Export-Counts", dump_json_compact(result.counts.to_json()));
    res.set_header("X-Mnemix-Export-Unreadable-Memories", std::to_string(result.unreadable_memories));
    res.set_header("X-Mnemix-Export-Unreadable-Projects", std::to_string(result.unreadable_projects));
    res.set_header("X-Mnemix-Export-Unreadable-Audit-Runs", std::to_string(result.unreadable_audit_runs));
    return res;
  });

  http::Route import_route{
      .method = "POST",
      .pattern = "/api/v1/backup/import",
      .body = http::BodyKind::Upload,
      .handler =
          [e, import_running](const http::HttpRequest& req) {
            // Without dry_run the import applies; only the exact texts true and false are taken.
            backup::ImportMode mode = backup::ImportMode::APPLY;
            if (auto v = req.query_value("dry_run")) {
              if (*v == "true")
                mode = backup::ImportMode::DRY_RUN;
              else if (*v != "false")
                throw http::BadRequestError("dry_run must be true or false");
            }
            const http::UploadedPart* archive = nullptr;
            std::optional<std::string> passphrase;
            // Only the first part named archive and the first named passphrase count; later parts
            // with those names are ignored. A passphrase sent as a file part is refused.
            for (const auto& part : req.uploads) {
              if (part.name == "archive" && !archive) archive = &part;
              if (part.name == "passphrase" && !passphrase) {
                if (!part.file.empty()) throw http::BadRequestError("passphrase must be a text part");
                // The part's text is wrapped as a JSON string so the same length rule applies as
                // in the export.
                passphrase = passphrase_of(Json(part.content));
              }
            }
            if (!archive) throw http::BadRequestError("the form needs a file part named 'archive'");
            // The lock is taken only after the form is checked, so a malformed request is answered
            // 400 without contending, and it is held until the handler returns.
            std::unique_lock running(*import_running, std::try_to_lock);
            if (!running.owns_lock()) throw http::HttpError(409, "another import is running");
            std::optional<backup::TempFile> inline_copy;
            fs::path source = archive->file;
            // An archive part without a file is held in memory; it is written to a temporary file
            // so that the import always reads from a path.
            if (source.empty()) {
              inline_copy.emplace(e->backup->options().temp_dir, "import-part");
              inline_copy->write(archive->content);
              source = inline_copy->path();
            }
            // A conflict answers 409, a refusal while an earlier import's vectors wait to be put back 503,
            // also when an undo that failed as well is nested in them (the error table).
            backup::ImportResult result =
                e->backup->import_archive_file(source, {.mode = mode, .passphrase = passphrase});
            // An import that wrote anything drops cached recall answers, which could otherwise
            // predate it.
            if (result.wrote_anything()) e->memory_store->invalidate_recall_cache("");
            return http::json_answer(200, result.to_json());
          },
      .body_limit = static_cast<size_t>(engine.backup->options().max_archive_bytes) + UPLOAD_FRAMING_BYTES,
      .upload_dir = engine.backup->options().temp_dir,
  };
  routes.add(std::move(import_route));
}

}  // namespace mnemix::engine
