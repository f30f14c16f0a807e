#pragma once
// The reading of an archive's vector lines: a fast scanner for lines in the export's own form, and the
// verdicts on whether a vector can be stored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"
#include "contracts/types.hpp"

namespace mnemix::backup {

// Why a vector value cannot be stored, or "" when it can.
std::string vector_problem(const Json& v, std::optional<int64_t> width);

// Reads a vector line in the form the export writes, {"memory_id": "<text>", "vector": [<numbers>]} with any
// JSON spacing and either key order, without building a JSON value: each number gives the double the JSON
// parser would give it. False for every other form (escapes, other keys, a number out of range, anything
// malformed), which the JSON parser then reads and judges.
bool scan_vector_line(std::string_view text, std::string& id, Embedding& vector);

// Why a vector read by scan_vector_line cannot be stored, or "": vector_problem's verdict on the same
// numbers.
std::string scanned_vector_problem(const Embedding& v, std::optional<int64_t> width);

// The numbers of a vector value that vector_problem passed.
Embedding to_embedding(const Json& v);

}  // namespace mnemix::backup
