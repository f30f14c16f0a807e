#include "services/backup/import.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "common/text.hpp"
#include "contracts/memory_payload.hpp"
#include "contracts/memory_write.hpp"
#include "host/store_records.hpp"
#include "redact/redact.hpp"
#include "services/backup/import_index.hpp"
#include "services/backup/import_journal.hpp"
#include "services/backup/manifest.hpp"
#include "services/backup/vector_scan.hpp"

namespace mnemix::backup {

namespace {

const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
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
          batch[i].scanned = scan_vector_line(batch[i].text, batch[i].id, batch[i].vector);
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
      p.name = redacted_project_name(obj["name"].get<std::string>());  // as a project named by a writer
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
    // An archive may come from elsewhere: its memories take the write road's cleaning, losing their secrets
    // as a written memory does, and the hash follows the text that is stored.
    MemoryWriteRoad::clean(r);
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
    store_empty_ = !store_.holds_memories();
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
      // A stored memory with this text or id whose row cannot be read is kept as it is, and this line is
      // left out and reported, as the export reports such a memory: the rest of the archive goes in.
      const char* looking_for = "text";
      try {
        held = store_.find_by_hash(r.content_hash);
        // The same id stored with the same text under a hash of another form is the same memory.
        looking_for = "id";
        if (!held)
          if (auto by_id = store_.find_memory_by_id(r.id)) {
            if (by_id->content != r.content) throw BackupError(who + " is already stored with other content");
            held = std::move(by_id);
          }
      } catch (const RecordError& unreadable) {
        ++result_.skipped_memories;
        add_error("memory left out: ", who + ": the stored memory with the same " + looking_for +
                                           " is kept as it is: " + unreadable.what());
        return;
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
    if (!is_path_segment_text(r.id)) {
      // GET and DELETE /api/v1/memories/<id> name a memory by its id as one segment of the path: one that no
      // request can name could be recalled but never read or removed.
      add_error("memory left out: ", who + ": no request can name its id, to read or delete it");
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
      std::exception_ptr failure = std::current_exception();
      // A memory another writer stored meanwhile is what failed the rows, whatever the insert threw.
      try {
        raise_if_written_meanwhile();
      } catch (...) {
        failure = std::current_exception();
      }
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
          // The failure that started it is kept inside, so that its kind still decides the answer; the text
          // says both.
          const std::string message = message_of(failure) + "; " + trouble;
          try {
            std::rethrow_exception(failure);
          } catch (...) {
            std::throw_with_nested(std::runtime_error(message));
          }
        }
      }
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
    const char* same = nullptr;
    try {
      // The import's own rows were rolled back: a memory that holds the text now is another writer's.
      same = MemoryWriteRoad::written_meanwhile(store_, hash, id) ? "content"
             : store_.find_memory_by_id(id)                       ? "id"
                                                                  : nullptr;
    } catch (const RecordError&) {
      same = "content or id";  // held, though its row cannot be read
    }
    if (!same) return;
    throw BackupConflictError("memory " + id + ": a memory with the same " + same +
                              " was written while the import ran; nothing was imported, and "
                              "importing again skips it");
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

ImportResult import_members(ArchiveMembers& members, BackupStore& store, VectorBackupStore* vectors,
                            const BackupServiceOptions& service, const ImportOptions& options,
                            BackupService::PendingUndos& pending) {
  Importer importer(store, vectors, service, options, pending);
  return importer.run(members);
}

}  // namespace mnemix::backup
