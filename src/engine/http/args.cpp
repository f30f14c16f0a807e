/*
 * Pulls typed arguments out of a request's JSON body or query string, and turns each bad value
 * into a BadRequestError whose message quotes the argument's name. A field that is absent and one
 * set to null both take the fallback or empty result, while a value of the wrong type is refused
 * rather than coerced. The project helpers trim and pass the `project` argument through
 * redacted_project_name, then look it up in the memory store: they create a project for writes and
 * only look one up for reads.
 */
#include "engine/http/args.hpp"

#include <charconv>
#include <cmath>

#include "common/text.hpp"
#include "contracts/memory_store.hpp"
#include "redact/redact.hpp"

namespace mnemix::engine::http {
namespace {

std::string quoted(const char* key) {
  return std::string("'") + key + "'";
}

// For example, between("limit", 1, 100) gives "'limit' must be between 1 and 100".
std::string between(const char* key, int64_t min, int64_t max) {
  return quoted(key) + " must be between " + std::to_string(min) + " and " + std::to_string(max);
}

}  // namespace

std::string require_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) throw BadRequestError(quoted(key) + " is required");
  if (!it->is_string()) throw BadRequestError(quoted(key) + " must be a string");
  return it->get<std::string>();
}

std::optional<std::string> optional_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw BadRequestError(quoted(key) + " must be a string");
  return it->get<std::string>();
}

int64_t int_field(const Json& body, const char* key, int64_t fallback, int64_t min, int64_t max) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_number_integer()) {
    // A whole number too large for 64 bits arrives as a float: out of range, not "not an integer".
    if (it->is_number_float() && std::isfinite(it->get<double>()) &&
        it->get<double>() == std::floor(it->get<double>()))
      throw BadRequestError(between(key, min, max));
    throw BadRequestError(quoted(key) + " must be an integer");
  }
  // A positive value above INT64_MAX, such as 9223372036854775808, is held as unsigned, so it is
  // reported out of range before the conversion to int64_t below.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    throw BadRequestError(between(key, min, max));
  int64_t v = it->get<int64_t>();
  if (v < min || v > max) throw BadRequestError(between(key, min, max));
  return v;
}

std::optional<double> number_field(const Json& body, const char* key, double min, double max) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  // is_number also accepts integers, so 3 is read as 3.0.
  if (!it->is_number()) throw BadRequestError(quoted(key) + " must be a number");
  double v = it->get<double>();
  // NaN and infinity are refused with the same message as a value out of range; format_float
  // prints the two bounds.
  if (!std::isfinite(v) || v < min || v > max)
    throw BadRequestError(quoted(key) + " must be between " + format_float(min) + " and " +
                          format_float(max));
  return v;
}

std::optional<bool> bool_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw BadRequestError(quoted(key) + " must be true or false");
  return it->get<bool>();
}

std::optional<std::vector<std::string>> text_list_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw BadRequestError(quoted(key) + " must be a list of strings");
  std::vector<std::string> out;
  // One element that is not a string rejects the whole list, while an empty array gives an empty
  // vector rather than none.
  for (const auto& v : *it) {
    if (!v.is_string()) throw BadRequestError(quoted(key) + " must be a list of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

int64_t query_int(const HttpRequest& req, const char* name, int64_t fallback, int64_t min, int64_t max) {
  auto text = req.query_value(name);
  if (!text) return fallback;
  int64_t v = 0;
  // Base-10 from_chars accepts a leading '-' but not '+' or spaces. "99999999999999999999" yields
  // result_out_of_range and so the range message; "12abc" stops at 'a', which the end-pointer
  // check refuses.
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec == std::errc::result_out_of_range) throw BadRequestError(between(name, min, max));
  if (ec != std::errc() || ptr != text->data() + text->size() || text->empty())
    throw BadRequestError(quoted(name) + " must be an integer");
  if (v < min || v > max) throw BadRequestError(between(name, min, max));
  return v;
}

std::optional<double> query_number(const HttpRequest& req, const char* name) {
  auto text = req.query_value(name);
  if (!text) return std::nullopt;
  double v = 0;
  // Floating from_chars reads "1e3" as 1000. It also parses "inf", which isfinite then refuses.
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (text->empty() || ec != std::errc() || ptr != text->data() + text->size() || !std::isfinite(v))
    throw BadRequestError(quoted(name) + " must be a number");
  return v;
}

std::optional<std::string> project_arg(const HttpRequest& req) {
  std::optional<std::string> value;
  // contains checks only that the key is present, so a body that sets "project" to null gets none
  // and never falls back to the query.
  if (req.json.contains("project"))
    value = optional_text(req.json, "project");
  else
    value = req.query_value("project");
  if (!value) return std::nullopt;
  // For example, "  work " becomes "work", and a value made only of whitespace counts as none.
  std::string trimmed(strip_whitespace(*value));
  if (trimmed.empty()) return std::nullopt;
  return redacted_project_name(trimmed);
}

std::string project_for_write(MemoryStoreContract& store, const std::optional<std::string>& project) {
  // An existing project found by get_project takes priority; anything else, including none or
  // empty, goes to resolve_project_id.
  if (project && !project->empty())
    if (auto found = store.get_project(*project)) return found->id;
  return store.resolve_project_id(project).id;
}

std::optional<std::string> project_for_read(MemoryStoreContract& store, const std::string& project) {
  return existing_project_id(store, project);
}

std::string require_project(MemoryStoreContract& store, const std::string& project) {
  if (auto id = project_for_read(store, project)) return *id;
  // The message quotes the argument as the caller gave it, not a resolved id.
  throw NotFoundError("no project '" + project + "'");
}

}  // namespace mnemix::engine::http
