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

}  // namespace litevectors_detail

using namespace litevectors_detail;

}  // namespace mnemix
