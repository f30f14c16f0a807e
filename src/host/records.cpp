/*
 * Implements the memory type list, the write-side bounds, the token estimate, the shared JSON
 * field readers, and the to_json/from_json pair of each record. The from_json builders read fields
 * through the record_json readers, which treat an absent key and a null value alike, fall back to
 * the given default, and throw RecordError for a value of the wrong kind. The to_json writers put
 * every field in, with null for an empty optional.
 */
#include "host/records.hpp"

#include "common/text.hpp"

#include <cmath>
#include <sstream>

#include "common/crypto.hpp"
#include "common/isotime.hpp"

namespace mnemix {

const std::vector<std::string>& memory_types() {
  // A function-local static is built once, on first call, with thread-safe initialisation, so
  // callers may keep the returned reference.
  static const std::vector<std::string> kTypes = {"decision",   "error",   "pattern", "entity",
                                                  "preference", "context", "fact"};
  return kTypes;
}

bool is_memory_type(std::string_view text) {
  // Exact, case-sensitive comparison: "Fact" or "fact " is refused.
  for (const auto& t : memory_types())
    if (t == text) return true;
  return false;
}

std::optional<std::string> blank_content_problem(std::string_view content) {
  // Only space, tab, CR and LF count as blank; an empty string is blank because find_first_not_of
  // returns npos, while a vertical tab or a non-ASCII space counts as content.
  if (content.find_first_not_of(" \t\r\n") == std::string_view::npos) return "'content' must not be blank";
  return std::nullopt;
}

std::optional<std::string> tags_problem(const std::vector<std::string>& tags) {
  // The count is checked before any tag's length, and the first tag over the limit ends the check;
  // length is measured with code_point_count, not in bytes.
  if (tags.size() > MAX_MEMORY_TAGS)
    return "'tags' may hold at most " + std::to_string(MAX_MEMORY_TAGS) + " tags";
  for (const auto& tag : tags)
    if (code_point_count(tag) > MAX_TAG_CHARACTERS)
      return "each of 'tags' may be at most " + std::to_string(MAX_TAG_CHARACTERS) + " characters";
  return std::nullopt;
}

int64_t estimate_tokens(std::string_view text) {
  auto words = static_cast<int64_t>(count_words(text));
  // Example: three words give 3 × 1.3 = 3.9, rounded up to 4; an empty or all-white text gives 0,
  // raised to 1 below.
  auto n = static_cast<int64_t>(std::ceil(static_cast<double>(words) * 1.3));
  return n < 1 ? 1 : n;
}

namespace record_json {

void require_object(const Json& j, const char* record) {
  if (!j.is_object()) throw RecordError(std::string(record) + ": expected a JSON object");
}

const Json& require(const Json& j, const char* record, const char* key) {
  // The object check comes first, so a non-object is reported as such instead of as a missing
  // field.
  require_object(j, record);
  auto it = j.find(key);
  // A key present with the value null is returned here, so get_string reports it as the wrong
  // kind, not as missing.
  if (it == j.end()) throw RecordError(std::string(record) + ": missing required field '" + key + "'");
  return *it;
}

const Json* find_value(const Json& j, const char* key) {
  auto it = j.find(key);
  // Absent and null are the same answer, which is why null takes the caller's fallback in the
  // get_* readers.
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

void require_memory_type(const char* record, const std::string& type) {
  if (!is_memory_type(type)) throw RecordError(std::string(record) + ": unknown memory_type '" + type + "'");
}

std::string get_string(const Json& j, const char* record, const char* key) {
  const Json& v = require(j, record, key);
  if (!v.is_string()) throw RecordError(std::string(record) + ": field '" + key + "' must be a string");
  return v.get<std::string>();
}

std::optional<std::string> get_optional_string(const Json& j, const char* key) {
  const Json* v = find_value(j, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw RecordError(std::string("field '") + key + "' must be a string or null");
  return v->get<std::string>();
}

std::vector<std::string> string_list_of(const Json& v, const char* record, const char* key) {
  // One message covers both a non-list and a non-string item; a single bad item fails the whole
  // list.
  if (!v.is_array())
    throw RecordError(std::string(record) + ": field '" + key + "' must be a list of strings");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string())
      throw RecordError(std::string(record) + ": field '" + key + "' must be a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> get_string_list(const Json& j, const char* record, const char* key) {
  const Json* v = find_value(j, key);
  return v ? string_list_of(*v, record, key) : std::vector<std::string>{};
}

double get_number(const Json& j, const char* record, const char* key, double fallback) {
  const Json* v = find_value(j, key);
  if (!v) return fallback;
  // true and false are refused as numbers; integers are accepted and converted to double.
  if (!v->is_number() || v->is_boolean())
    throw RecordError(std::string(record) + ": field '" + key + "' must be a number");
  return v->get<double>();
}

int64_t get_int(const Json& j, const char* record, const char* key, int64_t fallback) {
  const Json* v = find_value(j, key);
  if (!v) return fallback;
  if (v->is_number_integer()) return v->get<int64_t>();
  // A float with no fraction is taken as an integer: 3.0 gives 3, while 3.5 and "3" are refused.
  if (v->is_number_float() && std::floor(v->get<double>()) == v->get<double>())
    return static_cast<int64_t>(v->get<double>());
  throw RecordError(std::string(record) + ": field '" + key + "' must be an integer");
}

bool get_bool(const Json& j, const char* record, const char* key, bool fallback) {
  const Json* v = find_value(j, key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  // An integer stands for a boolean: 0 is false, any other integer true; 1.0 and strings are
  // refused.
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  throw RecordError(std::string(record) + ": field '" + key + "' must be a boolean");
}

Json optional_to_json(const std::optional<std::string>& v) {
  // The non-template overload for text, the form most optional fields have.
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace record_json

using namespace record_json;

Json StoredMemoryRecord::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["content"] = content;
  j["content_hash"] = content_hash;
  j["memory_type"] = memory_type;
  j["importance"] = importance;
  j["source_agent"] = source_agent;
  j["source_session"] = optional_to_json(source_session);
  j["project_id"] = project_id;
  j["embedding_id"] = optional_to_json(embedding_id);
  j["supersedes"] = optional_to_json(supersedes);
  j["tags"] = tags;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  j["last_accessed_at"] = optional_to_json(last_accessed_at);
  j["access_count"] = access_count;
  j["is_archived"] = is_archived;
  return j;
}

// Fields are read in this order, so the first bad field is the one the error names.
StoredMemoryRecord StoredMemoryRecord::from_json(const Json& j) {
  static const char* R = "StoredMemoryRecord";
  StoredMemoryRecord r;
  r.id = get_string(j, R, "id");
  r.content = get_string(j, R, "content");
  r.content_hash = get_string(j, R, "content_hash");
  r.memory_type = get_string(j, R, "memory_type");
  require_memory_type(R, r.memory_type);
  r.importance = get_number(j, R, "importance", DEFAULT_IMPORTANCE);
  // The inclusive bounds accept 0 and 1 and refuse 1.01; the negated form also refuses NaN.
  if (!(r.importance >= 0.0 && r.importance <= 1.0))
    throw RecordError(std::string(R) + ": importance must be between 0 and 1");
  r.source_agent = get_string(j, R, "source_agent");
  r.source_session = get_optional_string(j, "source_session");
  r.project_id = get_string(j, R, "project_id");
  r.embedding_id = get_optional_string(j, "embedding_id");
  r.supersedes = get_optional_string(j, "supersedes");
  r.tags = get_string_list(j, R, "tags");
  r.created_at = get_string(j, R, "created_at");
  r.updated_at = get_string(j, R, "updated_at");
  r.last_accessed_at = get_optional_string(j, "last_accessed_at");
  // An absent or null count reads as 0 and archiving as false, matching the struct defaults.
  r.access_count = get_int(j, R, "access_count", 0);
  r.is_archived = get_bool(j, R, "is_archived", false);
  return r;
}

Json ScoredMemoryRecord::to_json() const {
  // Starts from the stored fields, so a scored record is the stored JSON plus two keys.
  Json j = StoredMemoryRecord::to_json();
  j["similarity"] = similarity;
  j["score"] = score;
  return j;
}

ScoredMemoryRecord ScoredMemoryRecord::from_json(const Json& j) {
  ScoredMemoryRecord r;
  // Assigning to the base part runs every StoredMemoryRecord check, memory type and importance
  // range included.
  static_cast<StoredMemoryRecord&>(r) = StoredMemoryRecord::from_json(j);
  r.similarity = get_number(j, "ScoredMemoryRecord", "similarity", 0.0);
  r.score = get_number(j, "ScoredMemoryRecord", "score", 0.0);
  return r;
}

Json DateRange::to_json() const {
  return Json{{"from_date", optional_to_json(from_date)}, {"to_date", optional_to_json(to_date)}};
}

DateRange DateRange::from_json(const Json& j) {
  require_object(j, "DateRange");
  // The stores compare both bounds, so a range always carries both.
  DateRange d;
  d.from_date = get_string(j, "DateRange", "from_date");
  d.to_date = get_string(j, "DateRange", "to_date");
  // Each bound must parse with try_parse_iso8601; the text is kept as given.
  for (const auto* v : {&d.from_date, &d.to_date})
    if (*v && !try_parse_iso8601(**v))
      throw RecordError("DateRange: '" + **v + "' is not an ISO-8601 date or time");
  return d;
}

Json MemoryFilterModel::to_json() const {
  Json j = Json::object();
  j["memory_type"] = optional_to_json(memory_type);
  j["source_agent"] = optional_to_json(source_agent);
  j["project_id"] = optional_to_json(project_id);
  j["min_importance"] = optional_to_json(min_importance);
  j["date_range"] = date_range ? date_range->to_json() : Json(nullptr);
  j["tags"] = tags;
  j["include_archived"] = include_archived;
  return j;
}

MemoryFilterModel MemoryFilterModel::from_json(const Json& j) {
  static const char* R = "MemoryFilterModel";
  require_object(j, R);
  MemoryFilterModel f;
  f.memory_type = get_optional_string(j, "memory_type");
  if (f.memory_type) require_memory_type(R, *f.memory_type);
  f.source_agent = get_optional_string(j, "source_agent");
  f.project_id = get_optional_string(j, "project_id");
  // Left unset when absent or null, so to_json writes null back and the bound stays off.
  if (find_value(j, "min_importance")) f.min_importance = get_number(j, R, "min_importance", 0.0);
  // A null date_range means no range; an object must carry both bounds.
  if (const Json* v = find_value(j, "date_range")) f.date_range = DateRange::from_json(*v);
  f.tags = get_string_list(j, R, "tags");
  f.include_archived = get_bool(j, R, "include_archived", false);
  return f;
}

Json MnemixEventModel::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["source"] = source;
  j["event_type"] = event_type;
  j["content"] = content;
  j["content_hash"] = content_hash;
  j["token_count"] = token_count;
  j["timestamp"] = timestamp;
  j["metadata"] = metadata;
  return j;
}

MnemixEventModel MnemixEventModel::from_json(const Json& j) {
  static const char* R = "MnemixEventModel";
  MnemixEventModel e;
  e.source = get_string(j, R, "source");
  e.event_type = get_string(j, R, "event_type");
  e.content = get_string(j, R, "content");
  // value_or evaluates its argument first, so uuid4, sha256_hex and now_iso run even when the
  // field is present; an absent id gives a new id on every read of the same JSON.
  e.id = get_optional_string(j, "id").value_or(uuid4());
  e.content_hash = get_optional_string(j, "content_hash").value_or(sha256_hex(e.content));
  e.token_count = get_int(j, R, "token_count", 0);
  e.timestamp = get_optional_string(j, "timestamp").value_or(now_iso(IsoSuffix::PlusZero));
  // Absent or null keeps the empty object; an array or a scalar is refused.
  if (const Json* v = find_value(j, "metadata")) {
    if (!v->is_object()) throw RecordError(std::string(R) + ": field 'metadata' must be an object");
    e.metadata = *v;
  }
  return e;
}

Json IngestResult::to_json() const {
  return Json{{"memory_id", memory_id}, {"duplicate", duplicate}, {"secrets_stripped", secrets_stripped}};
}

IngestResult IngestResult::from_json(const Json& j) {
  static const char* R = "IngestResult";
  // Built in field order: memory_id, duplicate, secrets_stripped.
  return IngestResult{get_string(j, R, "memory_id"), get_bool(j, R, "duplicate", false),
                      get_bool(j, R, "secrets_stripped", false)};
}

Json ConflictDecision::to_json() const {
  return Json{{"outcome", outcome}, {"reason", reason}};
}

ConflictDecision ConflictDecision::from_json(const Json& j) {
  static const char* R = "ConflictDecision";
  ConflictDecision d{get_string(j, R, "outcome"), get_string(j, R, "reason")};
  // Only the outcome is checked against the three names; the reason is free text.
  if (d.outcome != "distinct" && d.outcome != "conflict" && d.outcome != "supersedes")
    throw RecordError(std::string(R) + ": unknown outcome '" + d.outcome + "'");
  return d;
}

Json RecallResponse::to_json() const {
  Json j = Json::object();
  j["memories"] = list_to_json(memories);
  j["total"] = total;
  j["query_ms"] = query_ms;
  j["retrieval_mode"] = retrieval_mode;
  return j;
}

RecallResponse RecallResponse::from_json(const Json& j) {
  static const char* R = "RecallResponse";
  RecallResponse r;
  // The list is required, and one item that fails ScoredMemoryRecord::from_json fails the whole
  // response.
  r.memories = get_record_list<ScoredMemoryRecord>(j, R, "memories");
  r.total = get_int(j, R, "total", 0);
  r.query_ms = get_int(j, R, "query_ms", 0);
  // Absent or null gives "semantic"; any other string is kept unchecked.
  r.retrieval_mode = get_optional_string(j, "retrieval_mode").value_or("semantic");
  return r;
}

Json ExportScope::to_json() const {
  Json j = Json::object();
  j["memories"] = memories;
  j["projects"] = projects;
  j["audit_runs"] = audit_runs;
  j["project_filter"] = optional_to_json(project_filter);
  j["since"] = optional_to_json(since);
  j["until"] = optional_to_json(until);
  return j;
}

ExportScope ExportScope::from_json(const Json& j) {
  static const char* R = "ExportScope";
  require_object(j, R);
  ExportScope s;
  // Each part defaults to true, so an empty object exports memories, projects and audit runs.
  s.memories = get_bool(j, R, "memories", true);
  s.projects = get_bool(j, R, "projects", true);
  s.audit_runs = get_bool(j, R, "audit_runs", true);
  // Absent or null leaves no filter, while [] gives an empty filter, so the two stay distinct
  // through to_json.
  if (const Json* v = find_value(j, "project_filter"))
    s.project_filter = string_list_of(*v, R, "project_filter");
  s.since = get_optional_string(j, "since");
  s.until = get_optional_string(j, "until");
  return s;
}

Json MemoryDraft::to_json() const {
  Json j = Json::object();
  j["content"] = content;
  j["memory_type"] = memory_type;
  j["source_agent"] = source_agent;
  j["importance"] = importance;
  j["tags"] = tags;
  return j;
}

MemoryDraft MemoryDraft::from_json(const Json& j) {
  static const char* R = "MemoryDraft";
  MemoryDraft d;
  d.content = get_string(j, R, "content");
  d.memory_type = get_string(j, R, "memory_type");
  require_memory_type(R, d.memory_type);
  // An absent or null agent becomes the empty string.
  d.source_agent = get_optional_string(j, "source_agent").value_or("");
  d.importance = get_number(j, R, "importance", DEFAULT_IMPORTANCE);
  d.tags = get_string_list(j, R, "tags");
  return d;
}

}  // namespace mnemix
