#pragma once
// Excerpts of a context artifact's body: a line range, the head and tail, or the lines containing a query,
// each cut to budgets of lines, UTF-8 bytes and estimated tokens. Pure functions shared by both memory
// stores.
//
// A body is cut into lines at every line feed only (a body with n line feeds has n + 1 lines); lengths count
// Unicode code points. The results hold for start_line >= 1 and counts and limits >= 0; a negative count or
// limit is treated as 0.
#include <cstdint>
#include <string>
#include <string_view>

#include "host/store_records.hpp"

namespace mnemix::litestore {

// Code points in UTF-8 text.
int64_t count_characters(std::string_view text);
// 0 for the empty text, else the number of characters divided by 4, rounded up.
int64_t estimate_slice_tokens(std::string_view text);

// Lines start_line to end_line (both included, numbered from 1).
ArtifactExpansionResult _slice_artifact_content(const ArtifactCreateResponse& artifact,
                                                std::string_view content, int64_t start_line,
                                                int64_t end_line, int64_t max_lines, int64_t max_bytes,
                                                int64_t max_tokens);

// The first head_lines and the last tail_lines lines, joined directly; the whole body when they meet.
ArtifactExpansionResult _slice_artifact_head_tail(const ArtifactCreateResponse& artifact,
                                                  std::string_view content, int64_t head_lines,
                                                  int64_t tail_lines, int64_t max_lines, int64_t max_bytes,
                                                  int64_t max_tokens);

// The lines whose Unicode lower-case form contains the lower-case query; the empty query matches every line.
ArtifactExpansionResult _slice_artifact_search(const ArtifactCreateResponse& artifact,
                                               std::string_view content, std::string_view query,
                                               int64_t max_lines, int64_t max_bytes, int64_t max_tokens);

}  // namespace mnemix::litestore
