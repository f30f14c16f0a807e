#pragma once
// Reading a request's arguments, from its JSON body or its query, with errors that name the argument as the
// request spells it; and the one `project` argument (an id or a name) that every route shares.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/http/http.hpp"

namespace mnemix {
class MemoryStoreContract;
}

namespace mnemix::engine::http {

// Body fields. A null counts as absent.
std::string require_text(const Json& body, const char* key);
std::optional<std::string> optional_text(const Json& body, const char* key);
// An integer in [min, max]; `fallback` when absent.
int64_t int_field(const Json& body, const char* key, int64_t fallback, int64_t min, int64_t max);
// A finite number in [min, max].
std::optional<double> number_field(const Json& body, const char* key, double min, double max);
std::optional<bool> bool_field(const Json& body, const char* key);
// A list of strings.
std::optional<std::vector<std::string>> text_list_field(const Json& body, const char* key);

// Query parameters. Integers are range-checked as text, before any arithmetic.
int64_t query_int(const HttpRequest& req, const char* name, int64_t fallback, int64_t min, int64_t max);
// A finite decimal number, the whole text.
std::optional<double> query_number(const HttpRequest& req, const char* name);

// The request's `project`: the body's field on a JSON route, else the query parameter. Trimmed; empty is
// none.
std::optional<std::string> project_arg(const HttpRequest& req);

// For writes: the id of the project this id or name names, created on first sight of a name; none means the
// default project.
std::string project_for_write(MemoryStoreContract& store, const std::optional<std::string>& project);
// For reads: the id of an existing project with this id or name; none when no project has it (the read then
// answers empty). Never creates one.
std::optional<std::string> project_for_read(MemoryStoreContract& store, const std::string& project);
// For an operation aimed at one project: its id, or NotFoundError.
std::string require_project(MemoryStoreContract& store, const std::string& project);

}  // namespace mnemix::engine::http
