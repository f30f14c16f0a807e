#pragma once
// How sqlite-vec 0.1 lays out a table's vectors in its shadow tables: <table>_chunks holds each chunk's size,
// the bitmap of its slots in use (lowest bit first) and the rowid of each slot; <table>_vector_chunks00 the
// chunk's vectors as one blob, slot after slot; <table>_rowids the id of each rowid. For the readers of those
// tables (chunk_reader, table_scan).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "common/sqlite.hpp"

namespace mnemix::litevectors::chunk_layout {

// Whether `table` is laid out so (`db` has sqlite-vec loaded).
bool chunked(sql::Database& db, const std::string& table);

// One chunk: its slots, the bitmap of those in use, the rowid of each slot and the vectors, slot after slot.
struct Chunk {
  size_t slots;
  const unsigned char* validity;
  const unsigned char* rowids;
  const char* vectors;

  bool in_use(size_t slot) const { return validity[slot / 8] & (1u << (slot % 8)); }
  int64_t rowid(size_t slot) const {
    int64_t rowid;
    std::memcpy(&rowid, rowids + slot * 8, sizeof rowid);  // little-endian, as the machine's
    return rowid;
  }
};

// The chunk on the rows `meta` (chunk_id, size, validity, rowids) and `of_chunk` (vectors) have stepped onto;
// none when its parts do not hold its slots at `row_bytes` a vector (another layout, or another width, which
// would be read at the wrong stride).
std::optional<Chunk> chunk_on(const sql::Statement& meta, const sql::Statement& of_chunk, size_t row_bytes);

}  // namespace mnemix::litevectors::chunk_layout
