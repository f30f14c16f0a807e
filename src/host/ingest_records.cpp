/*
 * Converts ingest records to and from JSON: write metadata, extracted memory candidates and
 * extraction responses. Bad input throws a RecordError naming the record and the field. Small
 * readers check each value's JSON kind: text must be a string, a number must be finite and not a
 * boolean, and optional text treats null like absence. Memory types are checked with
 * is_memory_type, and importance must lie in 0..1.
 */
#include "host/ingest_records.hpp"

#include <cmath>
#include <string>

namespace mnemix {

namespace {

// [[noreturn]] lets callers use it as a failing branch without any return after it.
[[noreturn]] void refuse(const char* record, const char* key, const char* expected) {
  throw RecordError(std::string(record) + ": field '" + key + "' must be " + expected);
}

// Returns a pointer into j, which is valid only while j is alive and unchanged, or nullptr when
// the key is absent.
const Json* present(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string read_text(const Json& v, const char* record, const char* key) {
  if (!v.is_string()) refuse(record, key, "a string");
  return v.get<std::string>();
}

std::optional<std::string> read_optional_text(const Json& j, const char* record, const char* key) {
  const Json* v = present(j, key);
  if (!v || v->is_null()) return std::nullopt;
  return read_text(*v, record, key);
}

// Integer and float JSON both pass and are read as double, so 1 reads as 1.0.
double read_number(const Json& v, const char* record, const char* key) {
  if (!v.is_number() || v.is_boolean()) refuse(record, key, "a number");
  double d = v.get<double>();
  if (!std::isfinite(d)) refuse(record, key, "a finite number");
  return d;
}

}  // namespace

using record_json::require_object;
using record_json::string_list_of;

Json MemoryWriteMetadata::to_json() const {
  Json j = Json::object();
  j["memory_type"] = memory_type;
  j["importance"] = importance;
  j["project"] = project;
  j["source_session"] = record_json::optional_to_json(source_session);
  j["tags"] = tags;
  j["supersedes"] = record_json::optional_to_json(supersedes);
  return j;
}

MemoryWriteMetadata MemoryWriteMetadata::from_json(const Json& j) {
  static const char* R = "MemoryWriteMetadata";
  require_object(j, R);
  MemoryWriteMetadata m;
  // A memory of another type or importance could be stored, but no export of it would restore: the import
  // takes only what a record takes.
  m.memory_type = read_text(record_json::require(j, R, "memory_type"), R, "memory_type");
  if (!is_memory_type(m.memory_type)) refuse(R, "memory_type", "one of the memory types");
  // Absent importance keeps the member's default. A present null reaches read_number and is
  // refused, unlike source_session and supersedes, where null means absent.
  if (const Json* v = present(j, "importance")) {
    m.importance = read_number(*v, R, "importance");
    if (m.importance < 0.0 || m.importance > 1.0) refuse(R, "importance", "a number from 0 to 1");
  }
  // A present null project is refused as not a string, while an absent one leaves the default.
  if (const Json* v = present(j, "project")) m.project = read_text(*v, R, "project");
  m.source_session = read_optional_text(j, R, "source_session");
  if (const Json* v = present(j, "tags")) m.tags = string_list_of(*v, R, "tags");
  m.supersedes = read_optional_text(j, R, "supersedes");
  return m;
}

Json ExtractedMemoryCandidate::to_json() const {
  return Json{{"content", content}, {"memory_type", memory_type}, {"importance", importance}, {"tags", tags}};
}

ExtractedMemoryCandidate ExtractedMemoryCandidate::from_json(const Json& j) {
  static const char* R = "ExtractedMemoryCandidate";
  require_object(j, R);
  ExtractedMemoryCandidate c;
  c.content = read_text(record_json::require(j, R, "content"), R, "content");
  c.memory_type = read_text(record_json::require(j, R, "memory_type"), R, "memory_type");
  if (!is_memory_type(c.memory_type))
    throw RecordError(std::string(R) + ": field 'memory_type' must be one of the memory types");
  // The candidate reads importance and tags through record_json::find_value, while the metadata
  // reader uses present, and each applies the same 0..1 bound.
  if (const Json* v = record_json::find_value(j, "importance")) {
    c.importance = read_number(*v, R, "importance");
    if (c.importance < 0.0 || c.importance > 1.0) refuse(R, "importance", "a number from 0 to 1");
  }
  if (const Json* v = record_json::find_value(j, "tags")) c.tags = string_list_of(*v, R, "tags");
  return c;
}

Json ExtractionResponse::to_json() const {
  return Json{{"memories", record_json::list_to_json(memories)}};
}

ExtractionResponse ExtractionResponse::from_json(const Json& j) {
  static const char* R = "ExtractionResponse";
  require_object(j, R);
  ExtractionResponse r;
  // The memories list is read through get_record_list as ExtractedMemoryCandidate records, under
  // this record's name for errors.
  r.memories = record_json::get_record_list<ExtractedMemoryCandidate>(j, R, "memories");
  return r;
}

}  // namespace mnemix
