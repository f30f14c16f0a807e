#pragma once
// Store rows named by small numbers, for tests that write a handful of memories and compare them by id.
#include <cstdio>
#include <string>

#include "host/records.hpp"

namespace mnemix::testing {

// UUID text for small numbers: id(7) is "00000000-0000-4000-8000-000000000007".
inline std::string id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

inline const std::string P1 = "11111111-1111-4111-8111-111111111111";

// Memory number `n`: a fact by "claude" in project P1, created and updated at 2026-01-01 00:00 UTC.
inline StoredMemoryRecord memory(int n, std::string content = "") {
  StoredMemoryRecord m;
  m.id = id(n);
  m.content = content.empty() ? "content of memory " + std::to_string(n) : content;
  m.content_hash = "hash-" + std::to_string(n);
  m.memory_type = "fact";
  m.importance = 0.5;
  m.source_agent = "claude";
  m.project_id = P1;
  m.created_at = "2026-01-01T00:00:00Z";
  m.updated_at = "2026-01-01T00:00:00Z";
  return m;
}

}  // namespace mnemix::testing
