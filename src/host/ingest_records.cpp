#include "host/ingest_records.hpp"

#include <cmath>
#include <string>

namespace mnemix {

namespace {

[[noreturn]] void refuse(const char* record, const char* key, const char* expected) {
  throw RecordError(std::string(record) + ": field '" + key + "' must be " + expected);
}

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

double read_number(const Json& v, const char* record, const char* key) {
  if (!v.is_number() || v.is_boolean()) refuse(record, key, "a number");
  double d = v.get<double>();
  if (!std::isfinite(d)) refuse(record, key, "a finite number");
  return d;
}

std::vector<std::string> read_text_list(const Json& v, const char* record, const char* key) {
  if (!v.is_array()) refuse(record, key, "a list of strings");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) refuse(record, key, "a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

void require_object(const Json& j, const char* record) {
  if (!j.is_object()) throw RecordError(std::string(record) + ": expected a JSON object");
}

}  // namespace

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
  m.memory_type = read_text(record_json::require(j, R, "memory_type"), R, "memory_type");
  if (const Json* v = present(j, "importance")) m.importance = read_number(*v, R, "importance");
  if (const Json* v = present(j, "project")) m.project = read_text(*v, R, "project");
  m.source_session = read_optional_text(j, R, "source_session");
  if (const Json* v = present(j, "tags")) m.tags = read_text_list(*v, R, "tags");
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
  if (const Json* v = present(j, "importance"); v && !v->is_null()) {
    c.importance = read_number(*v, R, "importance");
    if (c.importance < 0.0 || c.importance > 1.0) refuse(R, "importance", "a number from 0 to 1");
  }
  if (const Json* v = present(j, "tags"); v && !v->is_null()) c.tags = read_text_list(*v, R, "tags");
  return c;
}

Json ExtractionResponse::to_json() const {
  Json list = Json::array();
  for (const auto& m : memories) list.push_back(m.to_json());
  return Json{{"memories", list}};
}

ExtractionResponse ExtractionResponse::from_json(const Json& j) {
  static const char* R = "ExtractionResponse";
  require_object(j, R);
  const Json& list = record_json::require(j, R, "memories");
  if (!list.is_array()) refuse(R, "memories", "a list");
  ExtractionResponse r;
  for (const auto& item : list) r.memories.push_back(ExtractedMemoryCandidate::from_json(item));
  return r;
}

}  // namespace mnemix
