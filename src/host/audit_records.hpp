#pragma once
// The records the corpus audit exchanges with the engine host: findings, a run's answer, and the agent skills
// and configuration files a run is handed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace mnemix {

// One finding: {"id", "category", "severity", "confidence", "memory_ids", "finding", "suggested_fix"}.
struct AuditFinding {
  std::string id;
  std::string category;
  std::string severity;
  double confidence = 0.0;
  std::vector<std::string> memory_ids;
  std::string finding;
  std::string suggested_fix;

  Json to_json() const;
  // RecordError unless the five texts are text, `confidence` is a finite number (a decimal text is read as
  // one) and `memory_ids` is a list of text.
  static AuditFinding from_json(const Json& j);
  bool operator==(const AuditFinding&) const = default;
};

// {"run_id", "scope", "project_id", "findings", "memories_analyzed", "suppressed_count", "run_at"}.
struct AuditResponse {
  std::string run_id;
  std::string scope;
  std::optional<std::string> project_id;
  std::vector<AuditFinding> findings;
  int64_t memories_analyzed = 0;
  int64_t suppressed_count = 0;
  std::string run_at;

  Json to_json() const;
};

// One agent skill handed to a run: its name and its instructions.
struct SkillEntry {
  std::string name;
  std::string content;
};

// One agent configuration file handed to a run: its name and its rules.
struct ConfigEntry {
  std::string name;
  std::string content;
};

}  // namespace mnemix
