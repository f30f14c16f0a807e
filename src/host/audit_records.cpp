/*
 * Converts audit findings and run answers to JSON, and reads a finding back from JSON. A value of
 * the wrong kind throws RecordError naming the field.
 */
#include "host/audit_records.hpp"

#include <cmath>

#include "common/numbers.hpp"
#include "host/records.hpp"

namespace mnemix {

namespace {

constexpr const char* RECORD = "AuditFinding";

// Reads a key through record_json::require and throws RecordError unless its value is a JSON
// string, so null and numbers are refused.
std::string text_of(const Json& j, const char* key) {
  const Json& v = record_json::require(j, RECORD, key);
  if (!v.is_string()) throw RecordError(std::string(RECORD) + "." + key + " must be text");
  return v.get<std::string>();
}

}  // namespace

Json AuditFinding::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["category"] = category;
  j["severity"] = severity;
  j["confidence"] = confidence;
  j["memory_ids"] = memory_ids;
  j["finding"] = finding;
  j["suggested_fix"] = suggested_fix;
  return j;
}

AuditFinding AuditFinding::from_json(const Json& j) {
  if (!j.is_object()) throw RecordError("AuditFinding must be a JSON object");
  AuditFinding f;
  f.id = text_of(j, "id");
  f.category = text_of(j, "category");
  f.severity = text_of(j, "severity");
  const Json& confidence = record_json::require(j, RECORD, "confidence");
  std::optional<double> value;
  // A JSON number is read directly and a string is parsed as a decimal, so 0.75 and "0.75" give
  // the same confidence.
  if (confidence.is_number() && !confidence.is_boolean()) {
    value = confidence.get<double>();
  } else if (confidence.is_string()) {
    value = parse_finite_decimal(confidence.get_ref<const std::string&>());
  }
  // Null, booleans, lists, objects and text that does not parse all leave value empty and end
  // here, as does a value that is not finite.
  if (!value || !std::isfinite(*value)) throw RecordError("AuditFinding.confidence must be a finite number");
  f.confidence = *value;
  const Json& ids = record_json::require(j, RECORD, "memory_ids");
  if (!ids.is_array()) throw RecordError("AuditFinding.memory_ids must be a list of text");
  // One non-text entry refuses the whole finding, while an empty list is accepted.
  for (const auto& id : ids) {
    if (!id.is_string()) throw RecordError("AuditFinding.memory_ids must be a list of text");
    f.memory_ids.push_back(id.get<std::string>());
  }
  f.finding = text_of(j, "finding");
  f.suggested_fix = text_of(j, "suggested_fix");
  return f;
}

Json AuditResponse::to_json() const {
  Json j = Json::object();
  j["run_id"] = run_id;
  j["scope"] = scope;
  j["project_id"] = record_json::optional_to_json(project_id);
  j["findings"] = record_json::list_to_json(findings);
  j["memories_analyzed"] = memories_analyzed;
  j["suppressed_count"] = suppressed_count;
  j["run_at"] = run_at;
  return j;
}

}  // namespace mnemix
