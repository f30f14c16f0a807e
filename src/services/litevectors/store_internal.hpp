#pragma once
// What the SQLite vector store's files share: the metadata table's reads and writes and the small
// helpers of its statements. Private to this folder.
#include "services/litevectors/sqlite_vector_store.hpp"

namespace mnemix {

namespace fs = std::filesystem;
using sql::Database;
using sql::Value;
using namespace litevectors;

namespace litevectors_detail {

std::optional<std::string> read_meta(Database& db, const std::string& key);

std::optional<std::string> read_recorded_model(Database& db);

// A stored width: decimal digits with optional sign and surrounding blanks, like the writer leaves them.
int64_t parse_width(const std::string& text);

std::string create_vec_table_sql(const std::string& name, int64_t width, bool if_not_exists);

int64_t count_rows(Database& db, const std::string& table);

// The width the vector table was created with (its "embedding float[N]"), or none when the table or the
// declaration is not found.
std::optional<int64_t> declared_width(Database& db, const std::string& table);

std::string placeholders(size_t n);

bool table_exists(Database& db, const std::string& name);

// Rethrows the failure of a statement that writes into a vec0 table of `width` on `db`. sqlite-vec reports
// a full disk that it meets while it adds a chunk (each holds 1,024 vectors) as an error of its own ("Could
// not insert a new vector chunk", SQLITE_ERROR), after SQLite has rolled the transaction back for the full
// disk underneath; such a failure, met while the file system lacks the room of a chunk, is rethrown as the
// full disk it is (SQLITE_FULL), so that it is answered and noted as one.
[[noreturn]] void rethrow_vector_write_failure(Database& db, int64_t width);

}  // namespace litevectors_detail

using namespace litevectors_detail;

}  // namespace mnemix
