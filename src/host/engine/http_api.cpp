/*
 * Registers the engine's HTTP routes on an httplib server and implements their handlers. Each
 * handler reads query parameters or a JSON body and throws BadRequestError on bad input. It turns
 * project names into ids through the memory store, then calls the store, the query service, the
 * vector store or the publisher. Handlers throw rather than write their errors, and the exception
 * handler installed by register_routes maps each error type to a status. A pre-routing check
 * refuses any /api/ request whose bearer token does not match, before any handler runs.
 */
#include "host/engine/http_api.hpp"

#include <charconv>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/isotime.hpp"
#include "common/logging.hpp"
#include "host/engine/engine.hpp"
#include "host/engine/token.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "services/query/query_service.hpp"

#ifndef MNEMIX_VERSION
// The version /health reports when the build does not define MNEMIX_VERSION.
#define MNEMIX_VERSION "0.0.0"
#endif

namespace mnemix::engine {
namespace {

auto logger() {
  return module_logger("engine.http");
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dump_json(body), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, Json{{"error", message}});
}

// An empty body, malformed JSON and JSON that is not an object all become BadRequestError, so the
// client gets 400 rather than the generic 500 path.
Json parse_body(const httplib::Request& req) {
  if (req.body.empty()) throw BadRequestError("request body must be a JSON object");
  Json body;
  try {
    body = parse_json(req.body);
  } catch (const nlohmann::json::parse_error&) {
    throw BadRequestError("request body is not valid JSON");
  }
  if (!body.is_object()) throw BadRequestError("request body must be a JSON object");
  return body;
}

// A JSON null counts as missing, so {"content": null} gets "'content' is required".
std::string require_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) throw BadRequestError(std::string("'") + key + "' is required");
  if (!it->is_string()) throw BadRequestError(std::string("'") + key + "' must be a string");
  return it->get<std::string>();
}

// Null and absent both mean not given, and only a present value that is not a string is an error.
std::optional<std::string> optional_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw BadRequestError(std::string("'") + key + "' must be a string");
  return it->get<std::string>();
}

// The whole text must be an integer. from_chars stops at the first non-digit, so "12abc" leaves
// ptr short of the end and is refused. Empty text and out-of-range values fail through ec.
int64_t parse_int(const std::string& text, const char* name) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size())
    throw BadRequestError(std::string("'") + name + "' must be an integer");
  return v;
}

// Only JSON integers pass, so 10.0 or "10" is refused, while null or absence gives the fallback.
int64_t int_field(const Json& body, const char* key, int64_t fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_number_integer()) throw BadRequestError(std::string("'") + key + "' must be an integer");
  return it->get<int64_t>();
}

int64_t query_int(const httplib::Request& req, const char* name, int64_t fallback) {
  if (!req.has_param(name)) return fallback;
  return parse_int(req.get_param_value(name), name);
}

// The project id for an optional project name; the default project when none is named.
std::string project_id_for(Engine& engine, const std::optional<std::string>& name) {
  return engine.memory_store->resolve_project_id(name).id;
}

// A MemoryFilterModel from a JSON object holding its fields (unknown keys ignored).
MemoryFilterModel filter_from(const Json& source) {
  // RecordError from the model is rethrown as BadRequestError with the same message.
  try {
    return MemoryFilterModel::from_json(source);
  } catch (const RecordError& e) {
    throw BadRequestError(e.what());
  }
}

// Filter fields given as query parameters, in the same shape as the JSON body of recall.
Json filter_json_from_query(const httplib::Request& req) {
  // A key is set only when its parameter is present, so a request without filter parameters yields
  // an empty object.
  Json j = Json::object();
  for (const char* key : {"memory_type", "source_agent", "project_id"})
    if (req.has_param(key)) j[key] = req.get_param_value(key);
  if (req.has_param("min_importance")) {
    try {
      // Text with no leading number makes stod throw, and that is answered 400.
      j["min_importance"] = std::stod(req.get_param_value("min_importance"));
    } catch (const std::exception&) {
      throw BadRequestError("'min_importance' must be a number");
    }
  }
  if (req.has_param("from_date") || req.has_param("to_date")) {
    Json range = Json::object();
    if (req.has_param("from_date")) range["from_date"] = req.get_param_value("from_date");
    if (req.has_param("to_date")) range["to_date"] = req.get_param_value("to_date");
    j["date_range"] = range;
  }
  if (req.has_param("tags")) {
    Json tags = Json::array();
    // Tags may come as repeated parameters, comma lists, or both: tags=a,b&tags=c yields [a, b,
    // c]. Empty pieces, such as those from a,,b or a trailing comma, are dropped.
    for (size_t i = 0; i < req.get_param_value_count("tags"); ++i) {
      std::string v = req.get_param_value("tags", i);
      size_t start = 0;
      // A trailing comma sets start to v.size(), which yields one empty piece that is skipped, and
      // the next find returns npos and ends the loop.
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        std::string tag = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!tag.empty()) tags.push_back(tag);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    j["tags"] = tags;
  }
  if (req.has_param("include_archived")) {
    std::string v = req.get_param_value("include_archived");
    // Any other value, including "TRUE" or "0", sets include_archived to false.
    j["include_archived"] = (v == "1" || v == "true" || v == "yes");
  }
  return j;
}

// Folds the request's project name into the filter as its project id.
std::optional<MemoryFilterModel> filter_with_project(Engine& engine, Json filter_json,
                                                     const std::optional<std::string>& project) {
  // A named project replaces any project_id already in the filter.
  if (project) filter_json["project_id"] = project_id_for(engine, project);
  // An empty filter, or one whose values are all null, gives nullopt rather than an empty model.
  bool any = false;
  for (auto it = filter_json.begin(); it != filter_json.end(); ++it)
    if (!it->is_null()) any = true;
  if (!any) return std::nullopt;
  return filter_from(filter_json);
}

void post_memory(Engine& engine, const httplib::Request& req, httplib::Response& res) {
  Json body = parse_body(req);
  std::string content = require_text(body, "content");
  // Empty content and content made only of spaces, tabs and line breaks are both refused.
  if (content.find_first_not_of(" \t\r\n") == std::string::npos)
    throw BadRequestError("'content' must not be blank");
  std::string memory_type = require_text(body, "memory_type");
  if (!is_memory_type(memory_type))
    throw BadRequestError(
        "'memory_type' must be one of decision, error, pattern, entity, preference, context, fact");
  Json metadata = Json::object();
  metadata["memory_type"] = memory_type;
  // Importance is optional. When given, it must be a JSON number that is not a boolean, and the
  // negated range test refuses anything outside 0..1.
  if (auto it = body.find("importance"); it != body.end() && !it->is_null()) {
    if (!it->is_number() || it->is_boolean()) throw BadRequestError("'importance' must be a number");
    double v = it->get<double>();
    if (!(v >= 0.0 && v <= 1.0)) throw BadRequestError("'importance' must be between 0 and 1");
    metadata["importance"] = v;
  }
  // The project is always set: with no name given, project_id_for resolves to the default project.
  metadata["project"] = project_id_for(engine, optional_text(body, "project"));
  if (auto s = optional_text(body, "source_session")) metadata["source_session"] = *s;
  if (auto it = body.find("tags"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) throw BadRequestError("'tags' must be a list of strings");
    for (const auto& t : *it)
      if (!t.is_string()) throw BadRequestError("'tags' must be a list of strings");
    metadata["tags"] = *it;
  }
  if (auto s = optional_text(body, "supersedes")) metadata["supersedes"] = *s;

  // The memory goes in as a memory_write event with a fresh id, a SHA-256 content hash, an
  // estimated token count and the current time.
  MnemixEventModel event;
  event.id = uuid4();
  event.source = optional_text(body, "source_agent").value_or("api");
  event.event_type = "memory_write";
  event.content = content;
  event.content_hash = sha256_hex(content);
  event.token_count = estimate_tokens(content);
  event.timestamp = now_iso(IsoSuffix::PlusZero);
  event.metadata = metadata;
  IngestResult result = engine.write_memory(event);
  // A write the engine reports as a duplicate answers 200, and a new one answers 201.
  send_json(res, result.duplicate ? 200 : 201, result.to_json());
}

void post_recall(Engine& engine, const httplib::Request& req, httplib::Response& res) {
  Json body = parse_body(req);
  RecallOptions options;
  options.query = require_text(body, "query");
  // limit defaults to 10 and must lie in 1..1000.
  options.limit = int_field(body, "limit", 10);
  if (options.limit < 1 || options.limit > 1000) throw BadRequestError("'limit' must be between 1 and 1000");
  Json filter_json = Json::object();
  // A "filter" object takes precedence. Without one, the filter keys are read from the top level
  // of the body, so both {"filter":{"tags":[...]}} and {"tags":[...]} work.
  if (auto f = body.find("filter"); f != body.end() && !f->is_null()) {
    if (!f->is_object()) throw BadRequestError("'filter' must be an object");
    filter_json = *f;
  } else {
    for (const char* key : {"memory_type", "source_agent", "project_id", "min_importance", "date_range",
                            "tags", "include_archived"})
      if (body.contains(key)) filter_json[key] = body[key];
  }
  // An optional "project" name is resolved and overrides project_id in either form.
  options.filter_model = filter_with_project(engine, filter_json, optional_text(body, "project"));
  send_json(res, 200, engine.query->recall(options).to_json());
}

void get_search(Engine& engine, const httplib::Request& req, httplib::Response& res) {
  SearchOptions options;
  options.query = req.get_param_value("query");
  options.page = query_int(req, "page", 1);
  options.page_size = query_int(req, "page_size", 10);
  // page must be positive and page_size must lie in 1..200, and query_int has already refused
  // non-integer text.
  if (options.page < 1) throw BadRequestError("'page' must be at least 1");
  if (options.page_size < 1 || options.page_size > 200)
    throw BadRequestError("'page_size' must be between 1 and 200");
  std::optional<std::string> project;
  if (req.has_param("project")) project = req.get_param_value("project");
  options.filter_model = filter_with_project(engine, filter_json_from_query(req), project);
  send_json(res, 200, engine.query->search(options).to_json());
}

// Lists memories, newest projects first as the store pages them; with filter parameters, the memories that
// match them, most important first. `limit` and `offset` (or `page` and `page_size`) choose the window.
void get_memories(Engine& engine, const httplib::Request& req, httplib::Response& res) {
  // limit falls back to page_size, then to 50: with neither parameter it is 50, and with only
  // page_size=20 it is 20.
  int64_t limit = query_int(req, "limit", query_int(req, "page_size", 50));
  if (limit < 1 || limit > 500) throw BadRequestError("'limit' must be between 1 and 500");
  int64_t offset = 0;
  // An explicit offset wins over page. Otherwise page 3 with limit 20 gives offset 40.
  if (req.has_param("offset")) {
    offset = query_int(req, "offset", 0);
  } else {
    int64_t page = query_int(req, "page", 1);
    if (page < 1) throw BadRequestError("'page' must be at least 1");
    offset = (page - 1) * limit;
  }
  // The bound applies whether offset was given directly or derived from page.
  if (offset < 0 || offset > 1000000) throw BadRequestError("'offset' must be between 0 and 1000000");

  Json filter_json = filter_json_from_query(req);
  bool filtered = false;
  // Only a filter key other than project_id switches to the filtered path, so a project alone
  // still uses the paged listing, which reports a total.
  for (auto it = filter_json.begin(); it != filter_json.end(); ++it)
    if (it.key() != "project_id") filtered = true;
  std::optional<std::string> project;
  // A project name is resolved to an id and wins over a raw project_id parameter.
  if (req.has_param("project"))
    project = project_id_for(engine, req.get_param_value("project"));
  else if (req.has_param("project_id"))
    project = req.get_param_value("project_id");

  Json list = Json::array();
  Json answer = Json::object();
  if (filtered) {
    if (project) filter_json["project_id"] = *project;
    MemoryFilterModel filter = filter_from(filter_json);
    // The filtered listing takes no offset, so it fetches offset + limit records and drops the
    // first offset. With offset 40 and limit 20 it reads 60 records and returns records 40..59.
    // This path reports no total.
    auto records = engine.memory_store->list_recent_memories(
        {.limit = offset + limit, .filter_model = filter, .include_archived = filter.include_archived});
    for (size_t i = static_cast<size_t>(offset); i < records.size(); ++i)
      list.push_back(records[i].to_json());
    answer["memories"] = std::move(list);
  } else {
    // The store pages by page number: read the one or two pages that cover the window.
    ListMemoriesOptions options{.project_id = project, .page = offset / limit + 1, .page_size = limit};
    MemoryPage first = engine.memory_store->list_memories(options);
    std::vector<StoredMemoryRecord> window = std::move(first.records);
    int64_t skip = offset % limit;
    // When the offset falls on a page boundary, skip is 0, the first page is the whole window, and
    // only one read is made.
    if (skip > 0) {
      ++options.page;
      auto second = engine.memory_store->list_memories(options);
      window.insert(window.end(), second.records.begin(), second.records.end());
    }
    // The loop stops at limit items or at the end of the data, so the last window may be short.
    for (size_t i = static_cast<size_t>(skip); i < window.size() && list.size() < static_cast<size_t>(limit);
         ++i)
      list.push_back(window[i].to_json());
    answer["memories"] = std::move(list);
    // The total comes from the first page's read.
    answer["total"] = first.total;
  }
  answer["limit"] = limit;
  answer["offset"] = offset;
  send_json(res, 200, answer);
}

void get_memory(Engine& engine, const httplib::Request& req, httplib::Response& res) {
  // The route pattern admits 1..64 hex digits and dashes, and matches[1] is that captured id.
  std::string id = req.matches[1];
  auto record = engine.memory_store->find_memory_by_id(id);
  if (!record) throw NotFoundError("no memory with id " + id);
  send_json(res, 200, record->to_json());
}

void delete_memory(Engine& engine, const httplib::Request& req, httplib::Response& res) {
  std::string id = req.matches[1];
  // The record is deleted first, and embeddings are removed only when a record was deleted, so an
  // unknown id answers 404 without touching the vector store.
  auto removed = engine.memory_store->delete_memories({id});
  if (removed.empty()) throw NotFoundError("no memory with id " + id);
  engine.vector_store->delete_memory_embeddings({id});
  send_json(res, 200, Json{{"deleted", id}});
}

void post_event(Engine& engine, const httplib::Request& req, httplib::Response& res) {
  Json body = parse_body(req);
  MnemixEventModel event;
  event.id = uuid4();
  // source and content are required, and event_type defaults to ingest.
  event.source = require_text(body, "source");
  event.event_type = optional_text(body, "event_type").value_or("ingest");
  event.content = require_text(body, "content");
  event.content_hash = sha256_hex(event.content);
  event.token_count = estimate_tokens(event.content);
  event.timestamp = now_iso(IsoSuffix::PlusZero);
  if (auto it = body.find("metadata"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) throw BadRequestError("'metadata' must be an object");
    event.metadata = *it;
  }
  // A project name in the metadata is replaced by its resolved id, and a non-string project there
  // is refused with 400.
  if (auto project = optional_text(event.metadata, "project"))
    event.metadata["project"] = project_id_for(engine, project);
  std::string subject = optional_text(body, "subject").value_or("mnemix.ingest.filewatcher");
  // Only these two subjects may be published. Any other subject is refused before anything is
  // published.
  if (subject != "mnemix.ingest.filewatcher" && subject != "mnemix.memory.write")
    throw BadRequestError("'subject' must be mnemix.ingest.filewatcher or mnemix.memory.write");
  engine.publish(subject, event);
  // 202, because the event is handed to publish here, not stored.
  send_json(res, 202, Json{{"event_id", event.id}});
}

void get_stats(Engine& engine, const httplib::Request&, httplib::Response& res) {
  Json stats = engine.memory_store->get_mnemix_stats().to_json();
  send_json(res, 200, stats);
}

void get_resolve(Engine& engine, const httplib::Request& req, httplib::Response& res) {
  std::optional<std::string> name;
  if (req.has_param("name")) name = req.get_param_value("name");
  // Without a name parameter, the store resolves the default project.
  send_json(res, 200, engine.memory_store->resolve_project_id(name).to_json());
}

using RouteFn = void (*)(Engine&, const httplib::Request&, httplib::Response&);

}  // namespace

void register_routes(httplib::Server& server, Engine& engine, const std::string& token) {
  // Answers are small; without this each one can wait out the client's delayed ACK.
  server.set_tcp_nodelay(true);
  // Memories are text; a body this large is a mistake or an attack, answered 413 before it is read whole.
  server.set_payload_max_length(8 * 1024 * 1024);
  // This runs before routing, so every /api/ path, unknown ones included, needs a matching bearer
  // token, while /health and other paths pass through.
  server.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/", 0) == 0 &&
        !authorization_matches(req.get_header_value("Authorization"), token)) {
      send_error(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Input errors map to 400, missing items to 404, EmbedModelMismatch to 409 and
  // LoomwrightClientError to 503. Anything else is logged and answered 500 without its message.
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const BadRequestError& e) {
          send_error(res, 400, e.what());
        } catch (const RecordError& e) {
          send_error(res, 400, e.what());
        } catch (const InvalidTimeError& e) {
          send_error(res, 400, e.what());
        } catch (const NotFoundError& e) {
          send_error(res, 404, e.what());
        } catch (const LoomwrightClientError& e) {
          send_error(res, 503, e.what());
        } catch (const EmbedModelMismatch& e) {
          send_error(res, 409, e.what());
        } catch (const std::exception& e) {
          logger()->error("{} {} failed: {}", req.method, req.path, e.what());
          send_error(res, 500, "internal error");
        } catch (...) {
          logger()->error("{} {} failed with an unknown error", req.method, req.path);
          send_error(res, 500, "internal error");
        }
      });

  // Writes a JSON body for 404 and 405 only when no handler wrote one, so a handler's own
  // not-found message is kept.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      if (res.status == 404)
        send_error(res, 404, "not found");
      else if (res.status == 405)
        send_error(res, 405, "method not allowed");
    }
  });

  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, Json{{"status", "ok"}, {"service", "mnemix-engine"}, {"version", MNEMIX_VERSION}});
  });

  // Adapts each free handler to httplib's signature, capturing the engine by reference, which is
  // why the engine must outlive the server.
  auto bind = [&engine](RouteFn fn) {
    return [&engine, fn](const httplib::Request& req, httplib::Response& res) { fn(engine, req, res); };
  };
  server.Post("/api/v1/memories", bind(post_memory));
  server.Post("/api/v1/memories/recall", bind(post_recall));
  server.Get("/api/v1/memories/search", bind(get_search));
  server.Get("/api/v1/memories", bind(get_memories));
  // The id pattern cannot match "search", since "s" is not a hex digit, so this route does not
  // shadow the search route.
  server.Get(R"(/api/v1/memories/([0-9a-fA-F-]{1,64}))", bind(get_memory));
  server.Delete(R"(/api/v1/memories/([0-9a-fA-F-]{1,64}))", bind(delete_memory));
  server.Post("/api/v1/events", bind(post_event));
  server.Get("/api/v1/stats", bind(get_stats));
  server.Get("/api/v1/projects/resolve", bind(get_resolve));
}

}  // namespace mnemix::engine
