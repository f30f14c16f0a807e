#pragma once
// The working index of one import, kept in a scratch SQLite file in the backup's temporary folder so that
// the import's memory stays the same whatever the size of the archive: where each vector line is, the ids and
// hashes the import plans to insert, the links and the vector writes. The file goes with the object, also
// when the import fails; what the vector writes replaced is in the import's journal, which outlives a crash.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/sqlite.hpp"
#include "services/backup/staging.hpp"

namespace mnemix::backup {

// A line of a staged member: the offset of its first byte and its length.
struct LineRef {
  uint64_t offset = 0;
  size_t length = 0;
};

class ImportIndex {
 public:
  explicit ImportIndex(const std::filesystem::path& temp_dir);
  ~ImportIndex();
  ImportIndex(const ImportIndex&) = delete;
  ImportIndex& operator=(const ImportIndex&) = delete;

  struct VectorLine {
    LineRef line;         // where the importer keeps its numbers
    std::string problem;  // why it cannot be stored; empty when it can
  };
  // The vector line of a memory id; a later line of one id replaces an earlier one.
  void put_vector(const std::string& memory_id, const VectorLine& vector);
  std::optional<VectorLine> vector(const std::string& memory_id);

  // The content hash first planned under a memory id.
  void plan_id(const std::string& memory_id, const std::string& content_hash);
  std::optional<std::string> planned_hash(const std::string& memory_id);

  // A memory line planned for insertion, by its content hash; for_each_insert gives them in plan order.
  struct PlannedMemory {
    std::string id;
    LineRef line;
  };
  void plan_insert(const std::string& content_hash, const std::string& memory_id, const LineRef& line);
  std::optional<PlannedMemory> planned_insert(const std::string& content_hash);
  void for_each_insert(const std::function<void(const LineRef&)>& fn);

  // The supersedes links to set once every memory is in place, in plan order.
  void add_link(const std::string& memory_id, const std::string& supersedes);
  void for_each_link(const std::function<void(const std::string&, const std::string&)>& fn);

  // Audit-run lines planned for insertion, in plan order.
  void plan_run(const std::string& run_id, const LineRef& line);
  bool run_planned(const std::string& run_id);
  void for_each_run(const std::function<void(const LineRef&)>& fn);

  // A vector write: the archive's vector (where VectorLine::line points) to `target`, with the payload of
  // `payload_line` (a memory line of the archive) or `payload` (the JSON text of a stored memory's payload).
  struct VectorWrite {
    std::string target;
    LineRef vector;
    std::optional<LineRef> payload_line;
    std::string payload;
  };
  void add_write(const VectorWrite& write);
  void for_each_write(const std::function<void(const VectorWrite&)>& fn);

 private:
  sql::Statement& statement(int which, const char* text);
  TempFile file_;
  sql::Database db_;
  std::optional<sql::Statement> statements_[16];
};

}  // namespace mnemix::backup
