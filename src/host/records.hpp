#pragma once
// The record types that cross the engine's components, each with its JSON object form. Building a record from
// JSON ignores keys that are not its fields; a missing required field is a RecordError naming it.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace mnemix {

class RecordError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr const char* DEFAULT_PROJECT_ID = "00000000-0000-4000-a000-000000000001";
inline constexpr const char* DEFAULT_PROJECT_NAME = "default";
inline constexpr double DEFAULT_IMPORTANCE = 0.5;

// "decision", "error", "pattern", "entity", "preference", "context", "fact".
const std::vector<std::string>& memory_types();
bool is_memory_type(std::string_view text);

// What a memory write takes beyond the record's own checks, for the write route and the archive import
// alike. Bounded here, not in the records, so that stored memories from before the bounds still read. Each
// gives the refusal in the write route's words, or none.
inline constexpr size_t MAX_MEMORY_TAGS = 64;
inline constexpr size_t MAX_TAG_CHARACTERS = 256;
std::optional<std::string> blank_content_problem(std::string_view content);
std::optional<std::string> tags_problem(const std::vector<std::string>& tags);

struct StoredMemoryRecord {
  std::string id;
  std::string content;
  std::string content_hash;
  std::string memory_type;
  double importance = DEFAULT_IMPORTANCE;
  std::string source_agent;
  std::optional<std::string> source_session;
  std::string project_id;
  std::optional<std::string> embedding_id;
  std::optional<std::string> supersedes;
  std::vector<std::string> tags;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_accessed_at;
  int64_t access_count = 0;
  bool is_archived = false;

  Json to_json() const;
  static StoredMemoryRecord from_json(const Json& j);
  bool operator==(const StoredMemoryRecord&) const = default;
};

struct ScoredMemoryRecord : StoredMemoryRecord {
  double similarity = 0.0;
  double score = 0.0;

  Json to_json() const;
  static ScoredMemoryRecord from_json(const Json& j);
};

// Both bounds are required when building from JSON; the C++ fields stay optional for callers that build one.
struct DateRange {
  std::optional<std::string> from_date;  // inclusive, ISO-8601
  std::optional<std::string> to_date;    // inclusive, ISO-8601
  Json to_json() const;
  static DateRange from_json(const Json& j);
};

struct MemoryFilterModel {
  std::optional<std::string> memory_type;
  std::optional<std::string> source_agent;
  std::optional<std::string> project_id;
  std::optional<double> min_importance;
  std::optional<DateRange> date_range;
  std::vector<std::string> tags;
  bool include_archived = false;

  Json to_json() const;
  static MemoryFilterModel from_json(const Json& j);
};

struct MnemixEventModel {
  std::string id;
  std::string source;
  std::string event_type;
  std::string content;
  std::string content_hash;
  int64_t token_count = 0;
  std::string timestamp;
  Json metadata = Json::object();

  Json to_json() const;
  // `id` defaults to a new UUID, `timestamp` to now, `content_hash` to the SHA-256 of the content.
  static MnemixEventModel from_json(const Json& j);
};

struct IngestResult {
  std::string memory_id;
  bool duplicate = false;
  bool secrets_stripped = false;
  Json to_json() const;
  static IngestResult from_json(const Json& j);
};

struct ConflictDecision {
  std::string outcome;  // "distinct", "conflict" or "supersedes"
  std::string reason;
  Json to_json() const;
  static ConflictDecision from_json(const Json& j);
};

struct RecallResponse {
  std::vector<ScoredMemoryRecord> memories;
  int64_t total = 0;
  int64_t query_ms = 0;                     // whole milliseconds
  std::string retrieval_mode = "semantic";  // or "keyword"
  Json to_json() const;
  static RecallResponse from_json(const Json& j);
};

struct ExportScope {
  bool memories = true;
  bool projects = true;
  bool audit_runs = true;
  std::optional<std::vector<std::string>> project_filter;
  std::optional<std::string> since;
  std::optional<std::string> until;
  Json to_json() const;
  static ExportScope from_json(const Json& j);
};

struct MemoryDraft {
  std::string content;
  std::string memory_type;
  std::string source_agent;
  double importance = DEFAULT_IMPORTANCE;
  std::vector<std::string> tags;
  Json to_json() const;
  static MemoryDraft from_json(const Json& j);
};

// Words separated by white space, times 1.3, rounded up, at least 1.
int64_t estimate_tokens(std::string_view text);

// Field readers shared by the record conversions of other modules.
namespace record_json {
// A RecordError "<record>: expected a JSON object" unless `j` is an object.
void require_object(const Json& j, const char* record);
const Json& require(const Json& j, const char* record, const char* key);
// The value under `key`, or nullptr when the key is absent or null.
const Json* find_value(const Json& j, const char* key);
// A RecordError "<record>: unknown memory_type '<type>'" unless `type` is one of memory_types().
void require_memory_type(const char* record, const std::string& type);
// `v` as a list of strings, else a RecordError "<record>: field '<key>' must be a list of strings".
std::vector<std::string> string_list_of(const Json& v, const char* record, const char* key);
std::string get_string(const Json& j, const char* record, const char* key);
std::optional<std::string> get_optional_string(const Json& j, const char* key);
std::vector<std::string> get_string_list(const Json& j, const char* record, const char* key);
double get_number(const Json& j, const char* record, const char* key, double fallback);
int64_t get_int(const Json& j, const char* record, const char* key, int64_t fallback);
bool get_bool(const Json& j, const char* record, const char* key, bool fallback);
Json optional_to_json(const std::optional<std::string>& v);
// The value, or null when there is none.
template <class T>
Json optional_to_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The JSON list of `items`, each in its own JSON form.
template <class T>
Json list_to_json(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item.to_json());
  return list;
}

// The required list under `key`, each item read with T::from_json; a RecordError "<record>: field '<key>'
// must be a list" when it is not a list.
template <class T>
std::vector<T> get_record_list(const Json& j, const char* record, const char* key) {
  const Json& list = require(j, record, key);
  if (!list.is_array()) throw RecordError(std::string(record) + ": field '" + key + "' must be a list");
  std::vector<T> out;
  for (const auto& item : list) out.push_back(T::from_json(item));
  return out;
}
}  // namespace record_json

}  // namespace mnemix
