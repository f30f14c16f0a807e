#include "services/backup/backup_service.hpp"

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/crypto.hpp"
#include "common/disk_full.hpp"
#include "common/env.hpp"
#include "common/isotime.hpp"
#include "common/text.hpp"
#include "contracts/memory_payload.hpp"
#include "host/store_records.hpp"
#include "services/backup/import_index.hpp"
#include "services/backup/import_journal.hpp"

namespace mnemix::backup {
namespace fs = std::filesystem;

namespace {

const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

const char* json_kind(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_integer()) return "an integer";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a text";
  if (v.is_array()) return "a list";
  return "an object";
}

bool is_text_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() || it->is_string();
}

std::optional<std::string> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// A manifest is any object whose known fields, where present, have the right types.
void validate_manifest(const std::string& text) {
  Json m;
  try {
    m = parse_json(text);
  } catch (const std::exception& e) {
    throw BackupError(std::string("manifest.json is not valid JSON: ") + e.what());
  }
  if (!m.is_object()) throw BackupError("manifest.json is not a JSON object");
  auto fail = [](const std::string& field, const char* want) {
    throw BackupError("manifest.json: " + field + " must be " + want);
  };
  auto check = [&](const Json& obj, const std::string& prefix, const char* key, auto test, const char* want) {
    auto it = obj.find(key);
    if (it != obj.end() && !test(*it)) fail(prefix + key, want);
  };
  auto integer = [](const Json& v) { return v.is_number_integer(); };
  auto text_value = [](const Json& v) { return v.is_string(); };
  auto object = [](const Json& v) { return v.is_object(); };
  check(m, "", "schema_version", integer, "an integer");
  check(m, "", "mnemix_version", text_value, "a text");
  check(m, "", "created_at", text_value, "a text");
  check(m, "", "source", object, "an object");
  if (auto it = m.find("source"); it != m.end())
    for (const char* key : {"host", "postgres_version", "exporter"})
      check(*it, "source.", key, text_value, "a text");
  check(m, "", "scope", object, "an object");
  if (auto it = m.find("scope"); it != m.end()) {
    try {
      ExportScope::from_json(*it);
    } catch (const std::exception& e) {
      throw BackupError(std::string("manifest.json: scope: ") + e.what());
    }
  }
  check(m, "", "counts", object, "an object");
  if (auto it = m.find("counts"); it != m.end())
    for (const char* key : {"memories", "projects", "audit_runs", "vectors"})
      check(*it, "counts.", key, integer, "an integer");
  if (auto it = m.find("encryption"); it != m.end() && !it->is_null()) {
    if (!it->is_object()) fail("encryption", "null or an object");
    check(*it, "encryption.", "algorithm", text_value, "a text");
    check(*it, "encryption.", "kdf", text_value, "a text");
    check(*it, "encryption.", "iterations", integer, "an integer");
  }
}

// The checksum list: name to digest, a later line for a name winning.
std::map<std::string, std::string> parse_checksums(const std::string& text) {
  if (!is_valid_utf8(text)) throw BackupError("checksums.sha256 is not valid UTF-8");
  std::map<std::string, std::string> expected;
  for (std::string_view line : split_lines(strip_whitespace(text))) {
    size_t split = line.find("  ");
    if (split == std::string_view::npos)
      throw BackupError("checksums.sha256 has a line without two spaces between digest and name");
    expected[std::string(line.substr(split + 2))] = std::string(line.substr(0, split));
  }
  return expected;
}

// Why a vector value cannot be stored, or "" when it can.
std::string vector_problem(const Json& v, std::optional<int64_t> width) {
  if (!v.is_array()) return std::string("is ") + json_kind(v) + ", not a list of numbers";
  for (const auto& x : v) {
    if (!x.is_number()) return std::string("holds ") + json_kind(x) + ", not only numbers";
    double d = x.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) return "holds a component outside the range of a float";
  }
  if (width && static_cast<int64_t>(v.size()) != *width)
    return "has " + std::to_string(v.size()) + " components, the index " + std::to_string(*width);
  return "";
}

// A vector line in the form the export writes, {"memory_id": "<text>", "vector": [<numbers>]} with any JSON
// spacing and either key order, read without building a JSON value: each number gives the double the JSON
// parser would give it. False for every other form (escapes, other keys, a number out of range, anything
// malformed), which the JSON parser then reads and judges.
class VectorLineScanner {
 public:
  explicit VectorLineScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool scan(std::string& id, Embedding& vector) {
    bool have_id = false, have_vector = false;
    vector.clear();
    skip_space();
    if (!take('{')) return false;
    for (int member = 0; member < 2; ++member) {
      if (member && !take(',')) return false;
      std::string_view key;
      if (!text(key) || !take(':')) return false;
      if (key == "memory_id" && !have_id) {
        std::string_view value;
        if (!text(value)) return false;
        id.assign(value);
        have_id = true;
      } else if (key == "vector" && !have_vector) {
        if (!numbers(vector)) return false;
        have_vector = true;
      } else {
        return false;
      }
    }
    if (!take('}')) return false;
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // The character, then any spacing.
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    skip_space();
    return true;
  }
  // A text of printable ASCII without escapes.
  bool text(std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    while (p_ < end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    skip_space();
    return true;
  }
  bool numbers(Embedding& out) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      double value;
      if (!number(value)) return false;
      out.push_back(value);
    } while (take(','));
    return take(']');
  }
  // A JSON number. One without fraction or exponent that fits 64 bits is an integer converted to a double,
  // as the parser keeps it (so "-0" is 0.0); any other is read as the nearest double.
  bool number(double& value) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0')
      ++p_;
    else
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      if (++p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      if (++p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const char* stop = p_;
    if (integer) {
      if (*start == '-') {
        int64_t n;
        if (auto r = std::from_chars(start, stop, n); r.ec == std::errc() && r.ptr == stop) {
          value = static_cast<double>(n);
          skip_space();
          return true;
        }
      } else {
        uint64_t n;
        if (auto r = std::from_chars(start, stop, n); r.ec == std::errc() && r.ptr == stop) {
          value = static_cast<double>(n);
          skip_space();
          return true;
        }
      }
    }
    auto r = std::from_chars(start, stop, value);
    if (r.ec != std::errc() || r.ptr != stop) return false;
    skip_space();
    return true;
  }

  const char* p_;
  const char* end_;
};

// Why a vector read by VectorLineScanner cannot be stored, or "": vector_problem's verdict on the same
// numbers.
std::string scanned_vector_problem(const Embedding& v, std::optional<int64_t> width) {
  for (double d : v)
    if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) return "holds a component outside the range of a float";
  if (width && static_cast<int64_t>(v.size()) != *width)
    return "has " + std::to_string(v.size()) + " components, the index " + std::to_string(*width);
  return "";
}

Embedding to_embedding(const Json& v) {
  Embedding out;
  out.reserve(v.size());
  for (const auto& x : v) out.push_back(x.get<double>());
  return out;
}

bool same_as_float32(const Embedding& a, const Embedding& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (static_cast<float>(a[i]) != static_cast<float>(b[i])) return false;
  return true;
}

void check_time(const std::optional<std::string>& value, const std::string& what) {
  if (value && !try_parse_iso8601(*value))
    throw BackupError(what + " '" + *value + "' is not an ISO-8601 time of the years 1 to 9999 in UTC");
}

// The vectors member of an export. Formatting the floats is most of an export's work: each group's lines are
// made on the pool, a slice at a time, while the caller reads on, and a thread of its own writes them to the
// staged file (and its digest) in the memories' order. Few slices are in hand at once, so memory stays flat,
// and their texts' room is used again. Without a thread to be had, the caller writes.
class VectorLines {
 public:
  using Ids = std::shared_ptr<const std::vector<std::string>>;
  using Found = std::shared_ptr<const std::vector<std::optional<Embedding>>>;

  VectorLines(TempFile& file, WorkPool& pool)
      : file_(file), pool_(pool), window_(2 * std::max<size_t>(pool.threads(), 1)) {
    try {
      writer_ = std::thread([this] { write_in_order(); });
    } catch (const std::system_error&) {
    }
  }
  // Slices still on the pool need nothing of this object: their futures may go unheard.
  ~VectorLines() { stop(); }
  VectorLines(const VectorLines&) = delete;
  VectorLines& operator=(const VectorLines&) = delete;

  // Formats the lines of the memories `ids` whose vectors were found.
  void add(const Ids& ids, const Found& found) {
    for (size_t begin = 0; begin < ids->size(); begin += SLICE_VECTORS) {
      std::unique_ptr<Slice> slice = spares_.take();
      slice->ids = ids;
      slice->found = found;
      slice->begin = begin;
      slice->end = std::min(ids->size(), begin + SLICE_VECTORS);
      auto formatted = pool_.submit([s = slice.release()] {
        std::unique_ptr<Slice> owned(s);
        owned->format();
        return owned;
      });
      std::unique_lock lock(mutex_);
      if (writer_.joinable())
        room_.wait(lock, [this] { return queue_.size() < window_ || failure_; });
      else
        while (queue_.size() >= window_ && !failure_) write_front(lock);
      if (failure_) std::rethrow_exception(failure_);
      queue_.push_back(std::move(formatted));
      ready_.notify_one();
    }
  }

  // Returns once every line is written; passes a failure of the formatting or the writes on.
  void finish() {
    stop();
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) write_front(lock);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  static constexpr size_t SLICE_VECTORS = 32;
  struct Slice {
    Ids ids;
    Found found;
    size_t begin = 0, end = 0;
    std::string text;
    void format() {
      text.clear();
      for (size_t i = begin; i < end; ++i) {
        const auto& vector = (*found)[i];
        if (!vector) continue;
        // dump_json's text of {"memory_id", "vector"}, without building the value.
        text += "{\"memory_id\": " + dump_json(Json((*ids)[i])) + ", \"vector\": [";
        for (size_t k = 0; k < vector->size(); ++k) {
          if (k) text += ", ";
          append_json_float(text, (*vector)[k]);
        }
        text += "]}\n";
      }
    }
  };

  // Writes the oldest slice once formatted; the lock is let go meanwhile.
  void write_front(std::unique_lock<std::mutex>& lock) {
    auto formatted = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    lock.unlock();
    try {
      std::unique_ptr<Slice> slice = formatted.get();
      file_.write(slice->text);
      slice->ids.reset();
      slice->found.reset();
      spares_.give(std::move(slice));
    } catch (...) {
      lock.lock();
      if (!failure_) failure_ = std::current_exception();
      room_.notify_all();
      return;
    }
    lock.lock();
  }

  void write_in_order() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      if (failure_) {
        // After a failure the rest is only waited for, not written.
        auto formatted = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
        lock.unlock();
        formatted.wait();
        lock.lock();
        continue;
      }
      write_front(lock);
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  TempFile& file_;
  WorkPool& pool_;
  const size_t window_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::future<std::unique_ptr<Slice>>> queue_;  // oldest first
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread writer_;
  Spares<Slice> spares_;
};

}  // namespace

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
  return Json{
      {"archive_sha256", archive_sha256}, {"bytes_written", bytes_written}, {"counts", counts.to_json()}};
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

bool ImportResult::wrote_anything() const {
  return mode != ImportMode::DRY_RUN &&
         (inserted_memories || inserted_projects || inserted_audit_runs || inserted_vectors);
}

struct BackupService::PendingUndos {
  std::mutex mutex;
  std::vector<fs::path> journals;  // oldest first
  void add(const fs::path& path) {
    std::lock_guard lock(mutex);
    journals.push_back(path);
  }
};

BackupService::BackupService(std::shared_ptr<BackupStore> store,
                             std::shared_ptr<VectorBackupStore> vector_store, BackupServiceOptions options)
    : store_(std::move(store)),
      vector_store_(std::move(vector_store)),
      options_(std::move(options)),
      pending_(std::make_shared<PendingUndos>()) {
  if (!store_) throw std::invalid_argument("the backup service needs a memory store");
  if (options_.temp_dir.empty()) throw std::invalid_argument("the backup service needs a temporary folder");
  if (options_.vector_batch == 0) options_.vector_batch = 1;
}

// ---- export

ExportResult BackupService::export_archive(std::ostream& output, const ExportScope& given,
                                           const ExportOptions& options) {
  // The project filter takes ids and names, as everything that shows projects does; an entry that names no
  // project would make an archive that lacks what the caller asked for.
  ExportScope scope = given;
  if (given.project_filter) {
    std::vector<std::string> ids;
    for (const auto& entry : *given.project_filter) {
      auto project = store_->get_project(entry);
      if (!project) throw BackupError("scope.project_filter names no project: '" + entry + "'");
      ids.push_back(project->id);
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
    write_vectors(true);
    lines.finish();
  }
  if (scope.projects) {
    auto seq = store_->iter_projects(scope);
    while (auto project = seq->next()) {
      projects.write(dump_json(project->to_json()) + "\n");
      ++counts.projects;
    }
  }
  if (scope.audit_runs) {
    auto seq = store_->iter_audit_runs(scope);
    while (auto run = seq->next()) {
      audit_runs.write(dump_json(run->to_json()) + "\n");
      ++counts.audit_runs;
    }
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

  return ExportResult{.archive_sha256 = digest.hex_digest(), .bytes_written = written, .counts = counts};
}

// ---- import

ImportResult BackupService::import_archive(std::istream& source, const ImportOptions& options) {
  TempFile copy(options_.temp_dir, "import-source", TempFile::Digest::NONE);
  std::vector<char> buf(1 << 16);
  while (source) {
    source.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto got = static_cast<size_t>(source.gcount());
    if (got == 0) break;
    if (copy.size() + got > options_.max_archive_bytes)
      throw BackupError("archive is larger than " + std::to_string(options_.max_archive_bytes) +
                        " bytes, the limit " + MAX_ARCHIVE_ENV + " sets");
    copy.write(std::string_view(buf.data(), got));
  }
  if (source.bad()) throw std::runtime_error("cannot read the archive");
  return import_archive_file(copy.path(), options);
}

namespace {

// One import: the staged archive, what the stores hold, and the plan of every write.
class Importer {
 public:
  Importer(BackupStore& store, VectorBackupStore* vectors, const BackupServiceOptions& service,
           const ImportOptions& options, BackupService::PendingUndos& pending)
      : store_(store),
        vectors_(vectors),
        service_(service),
        dry_(options.mode == ImportMode::DRY_RUN),
        pending_(pending) {
    result_.mode = options.mode;
  }

  ImportResult run(ArchiveMembers& members) {
    if (!members.manifest) throw BackupError("archive missing manifest.json");
    validate_manifest(*members.manifest);
    verify_checksums(members);
    files_ = &members.data;
    index_.emplace(service_.temp_dir);
    if (vectors_) index_vectors();
    plan_projects();
    plan_memories();
    plan_audit_runs();
    // A dry run makes the same plan and reports it: what the import would write.
    if (dry_)
      result_.inserted_vectors = planned_vector_writes_;
    else
      apply();
    return std::move(result_);
  }

 private:
  void add_error(const char* prefix, const std::string& message) {
    if (result_.errors.size() < MAX_ERROR_TEXTS)
      result_.errors.push_back(prefix + message);
    else
      ++result_.errors_omitted;
  }

  TempFile* file(size_t i) { return (*files_)[i].get(); }

  // Calls `line_fn(text, ref, number)` for every line of a data member that is not blank.
  template <typename F>
  void for_each_line(size_t member, F line_fn) {
    TempFile* f = file(member);
    if (!f) return;
    LineReader reader(f->path(), DATA_MEMBERS[member], MAX_LINE_BYTES);
    std::string line;
    uint64_t offset = 0;
    int64_t number = 0;
    while (reader.next(line, offset)) {
      ++number;
      if (is_blank(line)) continue;
      line_fn(line, LineRef{offset, line.size()}, number);
    }
  }

  std::string read_line(size_t member, const LineRef& ref) {
    return file(member)->read_at(ref.offset, ref.length);
  }

  void verify_checksums(const ArchiveMembers& members) {
    auto expected = parse_checksums(members.checksums.value_or(""));
    for (size_t i = 0; i < DATA_MEMBERS.size(); ++i) {
      const std::string name = DATA_MEMBERS[i];
      auto it = expected.find(name);
      const bool optional = i == 3;
      if (it == expected.end() && optional) continue;
      const std::string& actual = members.data[i] ? members.digests[i] : EMPTY_SHA256;
      if (it == expected.end() || it->second != actual) throw BackupError("checksum mismatch for " + name);
    }
  }

  // Every vector line is read once: the numbers of one that can be stored go, as doubles, into a file of
  // their own, which the vector writes read back.
  void index_vectors() {
    width_ = vectors_->memory_embedding_width();
    parsed_vectors_ = std::make_unique<TempFile>(service_.temp_dir, "import-vectors", TempFile::Digest::NONE);
    Embedding vector;
    auto put = [&](const std::string& memory_id, std::string problem) {
      LineRef ref;
      if (problem.empty()) {
        ref = {parsed_vectors_->size(), vector.size() * sizeof(double)};
        parsed_vectors_->write(std::string_view(reinterpret_cast<const char*>(vector.data()), ref.length));
      }
      index_->put_vector(memory_id, {ref, std::move(problem)});
    };
    auto read_as_json = [&](const std::string& text) {
      Json line;
      try {
        line = parse_json(text);
        if (!line.is_object()) throw std::invalid_argument("a vector line must be a JSON object");
        auto memory_id = line.find("memory_id");
        if (memory_id == line.end()) throw std::invalid_argument("missing key 'memory_id'");
        if (!memory_id->is_string()) throw std::invalid_argument("memory_id must be a text");
        auto vec = line.find("vector");
        if (vec == line.end()) throw std::invalid_argument("missing key 'vector'");
        std::string problem = vector_problem(*vec, width_);
        if (problem.empty()) vector = to_embedding(*vec);
        put(memory_id->get<std::string>(), std::move(problem));
      } catch (const std::exception& e) {
        add_error("vector parse error: ", e.what());
      }
    };
    // Lines in the export's own form are read a batch at a time on several threads; the others, and every
    // write, follow in the lines' order on this one.
    struct Scanned {
      std::string text;
      std::string id;
      Embedding vector;
      bool scanned = false;
    };
    // A batch ends at 256 lines or 8 MiB of them, whichever comes first.
    constexpr size_t BATCH_LINES = 256;
    constexpr size_t BATCH_BYTES = size_t{8} << 20;
    std::vector<Scanned> batch;
    size_t used = 0;
    size_t bytes = 0;
    auto flush = [&] {
      pool_.in_slices(used, 16, [&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
          batch[i].scanned = VectorLineScanner(batch[i].text).scan(batch[i].id, batch[i].vector);
      });
      for (size_t i = 0; i < used; ++i) {
        Scanned& s = batch[i];
        if (s.scanned) {
          std::swap(vector, s.vector);
          put(s.id, scanned_vector_problem(vector, width_));
        } else {
          read_as_json(s.text);
        }
        if (s.text.capacity() > BATCH_BYTES / 8) std::string().swap(s.text);  // a long line's room goes back
      }
      used = 0;
      bytes = 0;
    };
    for_each_line(3, [&](const std::string& text, LineRef, int64_t) {
      if (used == batch.size()) batch.emplace_back();
      batch[used++].text = text;
      bytes += text.size();
      if (used == BATCH_LINES || bytes >= BATCH_BYTES) flush();
    });
    flush();
  }

  Embedding parsed_vector(const LineRef& ref) {
    const std::string bytes = parsed_vectors_->read_at(ref.offset, ref.length);
    Embedding out(bytes.size() / sizeof(double));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
    return out;
  }

  void plan_projects() {
    for_each_line(1, [&](const std::string& text, LineRef, int64_t number) {
      Json obj;
      try {
        obj = parse_json(text);
      } catch (const std::exception& e) {
        add_error("project parse error: ", e.what());
        return;
      }
      const std::string where = "projects.jsonl line " + std::to_string(number);
      if (!obj.is_object()) throw BackupError(where + ": a project must be a JSON object");
      for (const char* key : {"id", "name"}) {
        auto it = obj.find(key);
        if (it == obj.end()) throw BackupError(where + ": missing key '" + key + "'");
        if (!it->is_string()) throw BackupError(where + ": " + key + " must be a text");
      }
      ProjectRecord p;
      p.id = obj["id"].get<std::string>();
      p.name = obj["name"].get<std::string>();
      if (!is_text_or_null(obj, "path"))
        throw BackupError("project " + p.id + ": path must be a text or null");
      p.path = optional_text(obj, "path");

      auto by_id = store_.get_project(p.id);
      if ((by_id && by_id->id == p.id) || planned_project_ids_.count(p.id)) {
        ++result_.skipped_projects;
        return;
      }
      // A project of this name under another id: its memories and runs are filed under the one held, so
      // that the name keeps naming one project.
      std::optional<std::string> held_id;
      if (auto by_name = store_.get_project(p.name); by_name && by_name->name == p.name)
        held_id = by_name->id;
      if (!held_id)
        if (auto it = planned_project_names_.find(p.name); it != planned_project_names_.end())
          held_id = it->second;
      if (held_id) {
        project_remap_[p.id] = *held_id;
        ++result_.skipped_projects;
        return;
      }
      ++result_.inserted_projects;
      planned_project_ids_.insert(p.id);
      planned_project_names_.emplace(p.name, p.id);
      projects_.push_back(std::move(p));
    });
  }

  // The record of a memory line as it is written: its hash computed from its content, its project mapped.
  // Throws RecordError (a parse error of the line) or BackupError.
  StoredMemoryRecord memory_record(const std::string& text) {
    StoredMemoryRecord r = StoredMemoryRecord::from_json(parse_json(text));
    r.content_hash = sha256_hex(r.content);
    if (auto it = project_remap_.find(r.project_id); it != project_remap_.end()) r.project_id = it->second;
    return r;
  }

  // A memory line with the record memory_record makes of it, or the failure that raised.
  struct ParsedMemory {
    LineRef ref;
    std::string text;
    StoredMemoryRecord record;
    std::exception_ptr failure;
  };
  static constexpr size_t PARSE_BATCH = 256;

  // Parses the first `used` lines of the batch on the pool; what uses them follows in the lines' order.
  void parse_memories(std::vector<ParsedMemory>& batch, size_t used, bool read) {
    pool_.in_slices(used, 16, [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        ParsedMemory& m = batch[i];
        try {
          if (read) m.text = read_line(0, m.ref);
          m.record = memory_record(m.text);
          m.failure = nullptr;
        } catch (...) {
          m.failure = std::current_exception();
        }
      }
    });
  }

  void plan_memories() {
    // An engine that holds no memory when the plan begins is spared two lookups a memory (a restore into a
    // new engine, most often). A memory written meanwhile is met by the insert, as one written after its
    // lookup would be: the import is refused as a conflict and nothing of it stays.
    store_empty_ = store_.list_recent_memories({.limit = 1, .include_archived = true}).empty();
    std::vector<ParsedMemory> batch(PARSE_BATCH);
    size_t used = 0;
    auto flush = [&] {
      parse_memories(batch, used, false);
      for (size_t i = 0; i < used; ++i) plan_memory(batch[i]);
      used = 0;
    };
    for_each_line(0, [&](const std::string& text, LineRef ref, int64_t) {
      batch[used].text = text;
      batch[used].ref = ref;
      if (++used == PARSE_BATCH) flush();
    });
    flush();
  }

  // Plans one memory line: skipped (held already, or planned under its hash), refused, or inserted.
  void plan_memory(ParsedMemory& parsed) {
    const LineRef ref = parsed.ref;
    if (parsed.failure) {
      try {
        std::rethrow_exception(parsed.failure);
      } catch (const std::exception& e) {
        add_error("memory parse error: ", e.what());
        return;
      }
    }
    StoredMemoryRecord& r = parsed.record;
    const std::string who = "memory " + r.id;
    // A line that the write route would refuse is refused here too.
    std::optional<std::string> problem = blank_content_problem(r.content);
    if (!problem) problem = tags_problem(r.tags);
    if (problem) {
      add_error("memory parse error: ", who + ": " + *problem);
      return;
    }
    check_time(r.created_at, who + ": created_at");
    check_time(r.updated_at, who + ": updated_at");
    check_time(r.last_accessed_at, who + ": last_accessed_at");

    std::optional<ImportIndex::VectorLine> vector;
    if (vectors_) {
      vector = index_->vector(r.id);
      if (vector && !vector->problem.empty()) throw BackupError("vector of " + who + " " + vector->problem);
    }

    std::optional<StoredMemoryRecord> held;
    if (!store_empty_) {
      held = store_.find_by_hash(r.content_hash);
      // The same id stored with the same text under a hash of another form is the same memory.
      if (!held)
        if (auto by_id = store_.find_memory_by_id(r.id)) {
          if (by_id->content != r.content) throw BackupError(who + " is already stored with other content");
          held = std::move(by_id);
        }
    }
    if (held) {
      ++result_.skipped_memories;
      if (held->id == r.id && !held->supersedes && r.supersedes) index_->add_link(r.id, *r.supersedes);
      if (vector)
        add_write({.target = held->id,
                   .vector = vector->line,
                   .payload = vectors_->keeps_memory_payloads()
                                  ? dump_json_compact(memory_vector_payload(*held, held->is_archived), false)
                                  : "{}"});
      return;
    }
    if (auto hash = index_->planned_hash(r.id); hash && *hash != r.content_hash)
      throw BackupError(who + " appears twice in memories.jsonl with different content");
    if (auto planned = index_->planned_insert(r.content_hash)) {
      ++result_.skipped_memories;
      if (vector) add_write({.target = planned->id, .vector = vector->line, .payload_line = planned->line});
      return;
    }
    ++result_.inserted_memories;
    index_->plan_id(r.id, r.content_hash);
    index_->plan_insert(r.content_hash, r.id, ref);
    if (r.supersedes) index_->add_link(r.id, *r.supersedes);
    if (vector) add_write({.target = r.id, .vector = vector->line, .payload_line = ref});
  }

  void add_write(ImportIndex::VectorWrite write) {
    ++planned_vector_writes_;
    index_->add_write(std::move(write));
  }

  void plan_audit_runs() {
    for_each_line(2, [&](const std::string& text, LineRef ref, int64_t number) {
      Json obj;
      try {
        obj = parse_json(text);
      } catch (const std::exception& e) {
        add_error("audit run parse error: ", e.what());
        return;
      }
      SaveAuditRunOptions run = audit_run(obj, number);
      if (store_.get_audit_run(run.run_id) || index_->run_planned(run.run_id)) {
        ++result_.skipped_audit_runs;
        return;
      }
      ++result_.inserted_audit_runs;
      index_->plan_run(run.run_id, ref);
    });
  }

  SaveAuditRunOptions audit_run(const Json& obj, int64_t number) {
    std::string who = "audit_runs.jsonl line " + std::to_string(number);
    if (!obj.is_object()) throw BackupError(who + ": an audit run must be a JSON object");
    auto need = [&](const char* key) -> const Json& {
      auto it = obj.find(key);
      if (it == obj.end()) throw BackupError(who + ": missing key '" + key + "'");
      return *it;
    };
    const Json& id = need("id");
    if (!id.is_string()) throw BackupError(who + ": id must be a text");
    who = "audit run " + id.get<std::string>();
    auto typed = [&](const char* key, bool ok, const char* want) {
      if (!ok) throw BackupError(who + ": " + key + " must be " + want);
    };
    const Json& scope = need("scope");
    typed("scope", scope.is_string(), "a text");
    const Json& findings = need("findings");
    typed("findings", findings.is_array(), "a list");
    const Json& analyzed = need("memories_analyzed");
    typed("memories_analyzed", analyzed.is_number_integer(), "an integer");
    const Json& suppressed = need("suppressed_count");
    typed("suppressed_count", suppressed.is_number_integer(), "an integer");
    const Json& run_at = need("run_at");
    typed("run_at", run_at.is_string(), "a text");
    check_time(run_at.get<std::string>(), who + ": run_at");
    typed("project_id", is_text_or_null(obj, "project_id"), "a text or null");
    SaveAuditRunOptions o{.run_id = id.get<std::string>(),
                          .scope = scope.get<std::string>(),
                          .project_id = optional_text(obj, "project_id"),
                          .findings = findings,
                          .memories_analyzed = analyzed.get<int64_t>(),
                          .suppressed_count = suppressed.get<int64_t>(),
                          .run_at = run_at.get<std::string>()};
    if (o.project_id)
      if (auto it = project_remap_.find(*o.project_id); it != project_remap_.end()) o.project_id = it->second;
    return o;
  }

  // ---- writing: the vectors in batches, what each batch replaces journalled first, then every row in one
  // transaction

  void apply() {
    std::optional<ImportJournal> journal;
    try {
      if (vectors_) write_vectors(journal);
      std::optional<std::string> import_id;
      if (journal) import_id = journal->import_id();
      store_.import_backup_rows([&](BackupRowWriter& w) {
        write_rows(w);
        // The last write of the transaction: should the journal outlive this (a crash, a failed removal),
        // the next start finds the id and knows that the rows were committed.
        if (import_id) w.record_import(*import_id);
      });
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      if (journal) {
        std::string trouble;
        try {
          undo_vector_writes(*journal, store_, *vectors_, service_.vector_batch);
        } catch (const std::exception& undo) {
          // The journal stays: the next import, or else the next start of the engine, puts the vectors back.
          trouble = "putting the vectors back failed too, the next import or start does it: " +
                    std::string(undo.what());
        }
        if (trouble.empty()) try {
            journal->remove();
          } catch (const std::exception& removal) {
            // The next start undoes the journal again, which leaves every vector changed since as it is.
            trouble = "the vectors were put back, but " + std::string(removal.what());
          }
        if (!trouble.empty()) {
          pending_.add(journal->path());
          // The failure that started it is kept inside, so that its kind still decides the answer.
          const std::string message = message_of(failure) + "; " + trouble;
          try {
            std::rethrow_exception(failure);
          } catch (...) {
            std::throw_with_nested(std::runtime_error(message));
          }
        }
      }
      raise_if_written_meanwhile();
      std::rethrow_exception(failure);
    }
    if (service_.after_rows_committed) service_.after_rows_committed();
    if (journal) {
      const std::string import_id = journal->import_id().value_or("");
      try {
        journal->remove();
      } catch (const std::exception&) {
        // The import stands. The journal that stays is judged at the next start by the id the rows
        // recorded, which is kept for it, and removed then.
        return;
      }
      store_.forget_import(import_id);
    }
  }

  static std::string message_of(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "import failed";
    }
  }

  // A memory insert that failed because another writer stored the same text (or id) since the plan: a
  // conflict, not a fault of the archive or the store.
  void raise_if_written_meanwhile() {
    if (!writing_) return;
    const auto& [id, hash] = *writing_;
    const char* same = store_.find_by_hash(hash) ? "content" : store_.find_memory_by_id(id) ? "id" : nullptr;
    if (!same) return;
    throw BackupConflictError("memory " + id + ": a memory with the same " + same +
                              " was written while the import ran; nothing was imported, and importing "
                              "again skips it");
  }

  // Writes are taken in groups of at most one batch, a group ending before a second write to one target, so
  // that what a write replaces is read after the earlier write to it. The journal is made with the first
  // vector that differs from the one held.
  void write_vectors(std::optional<ImportJournal>& journal) {
    std::vector<ImportIndex::VectorWrite> group;
    std::unordered_set<std::string> targets;
    auto flush = [&] {
      if (group.empty()) return;
      std::vector<std::string> ids;
      ids.reserve(group.size());
      for (const auto& w : group) ids.push_back(w.target);
      std::vector<std::optional<Embedding>> held = vectors_->get_memory_embeddings(ids);
      std::vector<MemoryEmbeddingUpsert> batch;
      std::vector<ImportJournal::Entry> replaced;
      for (size_t i = 0; i < group.size(); ++i) {
        const auto& w = group[i];
        Embedding vector = parsed_vector(w.vector);
        ++result_.inserted_vectors;
        if (held[i] && same_as_float32(*held[i], vector)) continue;
        // A store that keeps no payloads is spared reading the memory's line once more.
        Json payload = Json::object();
        if (!vectors_->keeps_memory_payloads()) {
        } else if (w.payload_line) {
          StoredMemoryRecord r = memory_record(read_line(0, *w.payload_line));
          r.supersedes.reset();  // links are set after every memory is in place
          payload = memory_vector_payload(r, r.is_archived);
        } else {
          payload = parse_json(w.payload);
        }
        replaced.push_back({.id = w.target, .held = std::move(held[i]), .written = {vector}});
        batch.push_back({.memory_id = w.target, .vector = std::move(vector), .payload = std::move(payload)});
      }
      if (!batch.empty()) {
        if (!journal) journal.emplace(service_.temp_dir);
        journal->record(replaced);
        vectors_->upsert_memory_embeddings(batch);
      }
      if (service_.after_vector_batch) service_.after_vector_batch(result_.inserted_vectors);
      group.clear();
      targets.clear();
    };
    index_->for_each_write([&](const ImportIndex::VectorWrite& w) {
      if (targets.count(w.target)) flush();
      targets.insert(w.target);
      group.push_back(w);
      if (group.size() >= service_.vector_batch) flush();
    });
    flush();
  }

  void write_rows(BackupRowWriter& w) {
    for (const auto& p : projects_) w.insert_project(p);
    std::vector<ParsedMemory> batch(PARSE_BATCH);
    size_t used = 0;
    auto flush = [&] {
      parse_memories(batch, used, true);
      for (size_t i = 0; i < used; ++i) {
        if (batch[i].failure) std::rethrow_exception(batch[i].failure);
        StoredMemoryRecord& r = batch[i].record;
        r.supersedes.reset();
        writing_.emplace(r.id, r.content_hash);
        w.insert_memory(r);
        writing_.reset();
      }
      used = 0;
    };
    index_->for_each_insert([&](const LineRef& ref) {
      batch[used].ref = ref;
      if (++used == PARSE_BATCH) flush();
    });
    flush();
    index_->for_each_link([&](const std::string& id, const std::string& supersedes) {
      w.set_memory_supersedes(id, supersedes);
    });
    int64_t number = 0;
    index_->for_each_run(
        [&](const LineRef& ref) { w.save_audit_run(audit_run(parse_json(read_line(2, ref)), ++number)); });
  }

  BackupStore& store_;
  VectorBackupStore* vectors_;
  const BackupServiceOptions& service_;
  const bool dry_;
  BackupService::PendingUndos& pending_;
  ImportResult result_;
  std::array<std::unique_ptr<TempFile>, 4>* files_ = nullptr;
  std::optional<int64_t> width_;

  // Projects are few; everything that grows with the memories is in the index file.
  std::unordered_set<std::string> planned_project_ids_;
  std::unordered_map<std::string, std::string> planned_project_names_;
  std::unordered_map<std::string, std::string> project_remap_;
  std::vector<ProjectRecord> projects_;
  std::optional<ImportIndex> index_;
  bool store_empty_ = false;  // the store held no memory when the plan began
  int64_t planned_vector_writes_ = 0;
  std::unique_ptr<TempFile> parsed_vectors_;  // the archive's vectors as doubles, where index_ points
  WorkPool pool_;
  std::optional<std::pair<std::string, std::string>> writing_;  // the id and hash of the row being inserted
};

}  // namespace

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
  if (fs::is_directory(dir, ec))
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

ImportResult BackupService::import_archive_file(const fs::path& source, const ImportOptions& options) {
  const uint64_t size = fs::file_size(source);
  if (size > options_.max_archive_bytes)
    throw BackupError("archive is larger than " + std::to_string(options_.max_archive_bytes) +
                      " bytes, the limit " + MAX_ARCHIVE_ENV + " sets");
  std::string head(_ENVELOPE_MAGIC.size(), '\0');
  {
    std::ifstream in(source, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
  }
  std::unique_ptr<TempFile> plain;
  fs::path archive = source;
  if (head == _ENVELOPE_MAGIC) {
    plain = std::make_unique<TempFile>(options_.temp_dir, "import-archive");
    decrypt_envelope_file(source, plain->path(), options.passphrase);
    archive = plain->path();
  }
  ArchiveLimits limits;
  limits.member_bytes = std::max(EXPANSION_FLOOR, EXPANSION_FACTOR * fs::file_size(archive));
  ArchiveMembers members = read_archive(archive, options_.temp_dir, limits);
  plain.reset();
  if (options.mode != ImportMode::DRY_RUN) {
    std::lock_guard lock(pending_->mutex);
    auto& journals = pending_->journals;
    while (!journals.empty()) {
      try {
        settle_journal(journals.back());
      } catch (const std::exception& e) {
        throw std::runtime_error(
            std::string("an earlier import failed and its vectors could not be put back yet, so nothing was "
                        "imported: ") +
            e.what());
      }
      journals.pop_back();
    }
  }
  Importer importer(*store_, vector_store_.get(), options_, options, *pending_);
  return importer.run(members);
}

}  // namespace mnemix::backup
