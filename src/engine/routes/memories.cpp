// Memory routes: write, recall, search, listing, and one memory by id (read, delete).
#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "common/text.hpp"
#include "consumers/ingest/memory_ingest.hpp"
#include "contracts/memory_store.hpp"
#include "contracts/vector_store.hpp"
#include "engine/engine.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"
#include "redact/redact.hpp"
#include "services/query/query_service.hpp"

namespace mnemix::engine {
namespace {

using namespace http;

const char* kMemoryTypes = "decision, error, pattern, entity, preference, context, fact";

std::string memory_type_arg(const std::string& value) {
  if (!is_memory_type(value))
    throw BadRequestError(std::string("'memory_type' must be one of ") + kMemoryTypes);
  return value;
}

std::optional<std::string> date_arg(const std::optional<std::string>& value, const char* name) {
  if (value && !try_parse_iso8601(*value))
    throw BadRequestError(std::string("'") + name + "' is not an ISO-8601 date or time");
  return value;
}

// The stores compare both bounds, so a range always carries both.
DateRange date_range_arg(const std::optional<std::string>& from, const std::optional<std::string>& to) {
  if (!from || !to) throw BadRequestError("'from_date' and 'to_date' must be given together");
  return DateRange{.from_date = date_arg(from, "from_date"), .to_date = date_arg(to, "to_date")};
}

void refuse_project_id(bool present) {
  if (present)
    throw BadRequestError("'project_id' is not accepted; name the project with 'project' (an id or a name)");
}

// A filter from JSON fields as the request spells them (recall's body or its "filter" object).
MemoryFilterModel filter_from_json(const Json& j) {
  refuse_project_id(j.contains("project_id"));
  MemoryFilterModel f;
  if (auto v = optional_text(j, "memory_type")) f.memory_type = memory_type_arg(*v);
  f.source_agent = optional_text(j, "source_agent");
  f.min_importance = number_field(j, "min_importance", 0.0, 1.0);
  if (auto it = j.find("date_range"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      throw BadRequestError("'date_range' must be an object with 'from_date' and 'to_date'");
    f.date_range = date_range_arg(optional_text(*it, "from_date"), optional_text(*it, "to_date"));
  }
  if (auto tags = text_list_field(j, "tags")) f.tags = *tags;
  f.include_archived = bool_field(j, "include_archived").value_or(false);
  return f;
}

bool query_flag(const HttpRequest& req, const char* name) {
  auto v = req.query_value(name);
  if (!v) return false;
  if (*v == "1" || *v == "true" || *v == "yes") return true;
  if (*v == "0" || *v == "false" || *v == "no" || v->empty()) return false;
  throw BadRequestError(std::string("'") + name + "' must be true or false");
}

// Filter fields given as query parameters; `any` tells whether one was given.
MemoryFilterModel filter_from_query(const HttpRequest& req, bool* any) {
  refuse_project_id(req.has_query("project_id"));
  MemoryFilterModel f;
  *any = false;
  if (auto v = req.query_value("memory_type")) f.memory_type = memory_type_arg(*v);
  f.source_agent = req.query_value("source_agent");
  f.min_importance = query_number(req, "min_importance");
  if (f.min_importance && !(*f.min_importance >= 0.0 && *f.min_importance <= 1.0))
    throw BadRequestError("'min_importance' must be between 0.0 and 1.0");
  if (req.has_query("from_date") || req.has_query("to_date"))
    f.date_range = date_range_arg(req.query_value("from_date"), req.query_value("to_date"));
  for (const std::string& v : req.query_values("tags")) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      std::string tag = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!tag.empty()) f.tags.push_back(tag);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  f.include_archived = query_flag(req, "include_archived");
  *any = f.memory_type || f.source_agent || f.min_importance || f.date_range || !f.tags.empty() ||
         f.include_archived;
  return f;
}

bool filter_is_empty(const MemoryFilterModel& f) {
  return !f.memory_type && !f.source_agent && !f.project_id && !f.min_importance && !f.date_range &&
         f.tags.empty() && !f.include_archived;
}

HttpResponse post_memory(Engine& engine, const HttpRequest& req) {
  const Json& body = req.json;
  std::string content = require_text(body, "content");
  if (auto problem = blank_content_problem(content)) throw BadRequestError(*problem);
  Json metadata = Json::object();
  metadata["memory_type"] = memory_type_arg(require_text(body, "memory_type"));
  if (auto v = number_field(body, "importance", 0.0, 1.0)) metadata["importance"] = *v;
  metadata["project"] = project_for_write(*engine.memory_store, project_arg(req));
  if (auto s = optional_text(body, "source_session")) metadata["source_session"] = *s;
  if (auto tags = text_list_field(body, "tags")) {
    if (auto problem = tags_problem(*tags)) throw BadRequestError(*problem);
    metadata["tags"] = *tags;
  }
  if (auto s = optional_text(body, "supersedes")) metadata["supersedes"] = *s;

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
  return json_answer(result.duplicate ? 200 : 201, result.to_json());
}

HttpResponse post_recall(Engine& engine, const HttpRequest& req) {
  const Json& body = req.json;
  RecallOptions options;
  // A secret pasted into a query goes no further than a stored one: the model embeds the query without it,
  // and the marker it becomes is the one a stored copy of the same secret carries.
  options.query = redact_sensitive_content(require_text(body, "query")).text;
  options.limit = int_field(body, "limit", 10, 1, 1000);
  MemoryFilterModel filter;
  if (auto f = body.find("filter"); f != body.end() && !f->is_null()) {
    if (!f->is_object()) throw BadRequestError("'filter' must be an object");
    filter = filter_from_json(*f);
  } else {
    filter = filter_from_json(body);
  }
  if (auto project = project_arg(req)) {
    auto id = project_for_read(*engine.memory_store, *project);
    if (!id) return json_answer(200, RecallResponse{}.to_json());
    filter.project_id = *id;
  }
  if (!filter_is_empty(filter)) options.filter_model = filter;
  return json_answer(200, engine.query->recall(options).to_json());
}

HttpResponse get_search(Engine& engine, const HttpRequest& req) {
  SearchOptions options;
  options.query = redact_sensitive_content(req.query_value("query").value_or("")).text;
  options.page = query_int(req, "page", 1, 1, 10000);
  options.page_size = query_int(req, "page_size", 10, 1, 200);
  bool any = false;
  MemoryFilterModel filter = filter_from_query(req, &any);
  if (auto project = project_arg(req)) {
    auto id = project_for_read(*engine.memory_store, *project);
    if (!id) {
      SearchResponse empty;
      empty.page = options.page;
      empty.page_size = options.page_size;
      return json_answer(200, empty.to_json());
    }
    filter.project_id = *id;
  }
  if (!filter_is_empty(filter)) options.filter_model = filter;
  return json_answer(200, engine.query->search(options).to_json());
}

// Lists memories, newest projects first as the store pages them; with filter parameters, the memories that
// match them, most important first. `limit` and `offset` (or `page` and `page_size`) choose the window.
HttpResponse get_memories(Engine& engine, const HttpRequest& req) {
  constexpr int64_t kMaxOffset = 1000000;
  int64_t limit = query_int(req, "limit", query_int(req, "page_size", 50, 1, 500), 1, 500);
  int64_t offset = 0;
  if (req.has_query("offset")) {
    offset = query_int(req, "offset", 0, 0, kMaxOffset);
  } else {
    // Both factors are bounded first, so the product cannot overflow.
    int64_t page = query_int(req, "page", 1, 1, kMaxOffset);
    offset = (page - 1) * limit;
    if (offset > kMaxOffset)
      throw BadRequestError("'page' is too large: the window must start within the first 1000000 memories");
  }

  bool filtered = false;
  MemoryFilterModel filter = filter_from_query(req, &filtered);
  std::optional<std::string> project;
  Json answer = Json::object();
  Json list = Json::array();
  if (auto name = project_arg(req)) {
    project = project_for_read(*engine.memory_store, *name);
    if (!project) {
      answer["memories"] = std::move(list);
      if (!filtered) answer["total"] = 0;
      answer["limit"] = limit;
      answer["offset"] = offset;
      return json_answer(200, answer);
    }
  }

  if (filtered) {
    filter.project_id = project;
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
    if (skip > 0) {
      ++options.page;
      auto second = engine.memory_store->list_memories(options);
      window.insert(window.end(), second.records.begin(), second.records.end());
    }
    for (size_t i = static_cast<size_t>(skip); i < window.size() && list.size() < static_cast<size_t>(limit);
         ++i)
      list.push_back(window[i].to_json());
    answer["memories"] = std::move(list);
    answer["total"] = first.total;
    // Rows of the selection that cannot be read as memories, left out of every page as the export leaves
    // them out.
    answer["unreadable_memories"] = first.unreadable;
  }
  answer["limit"] = limit;
  answer["offset"] = offset;
  return json_answer(200, answer);
}

// The container mode's memory ids are UUIDs: any other text names no memory there, and PostgreSQL is not asked
// (it would refuse the text as data). The embedded store keeps whatever id a memory came with (an import from
// elsewhere), and any of them is read and deleted here.
const std::string& memory_id_param(const Engine& engine, const HttpRequest& req) {
  const std::string& id = req.param("id");
  if (engine.container_mode() && !is_uuid_text(id)) throw NotFoundError("no memory with id " + id);
  return id;
}

HttpResponse get_memory(Engine& engine, const HttpRequest& req) {
  const std::string& id = memory_id_param(engine, req);
  auto record = engine.memory_store->find_memory_by_id(id);
  if (!record) throw NotFoundError("no memory with id " + id);
  return json_answer(200, record->to_json());
}

HttpResponse delete_memory(Engine& engine, const HttpRequest& req) {
  const std::string& id = memory_id_param(engine, req);
  // A row that cannot be read as a record (a time an older engine stored) is still removable: it is the one
  // way a user has to be rid of it. Only the recent cache, which needs the record, is then left alone.
  std::optional<StoredMemoryRecord> record;
  bool unreadable = false;
  try {
    record = engine.memory_store->find_memory_by_id(id);
    if (!record) throw NotFoundError("no memory with id " + id);
  } catch (const RecordError&) {
    unreadable = true;
  }
  // The vector goes first: a crash in between leaves a row without a vector, which the next write of the
  // same text or the start-up repair mends, never a vector without its row.
  engine.vector_store->delete_memory_embeddings({id});
  auto removed = engine.memory_store->delete_memories({id});
  if (removed.empty()) throw NotFoundError("no memory with id " + id);
  if (!unreadable) engine.ingest->forget_recent(*record);
  return json_answer(200, Json{{"deleted", id}});
}

}  // namespace

void memory_routes(RouteList& routes, Engine& engine) {
  Engine* e = &engine;
  routes.post("/api/v1/memories", BodyKind::Json, [e](const HttpRequest& r) { return post_memory(*e, r); });
  routes.post("/api/v1/memories/recall", BodyKind::Json,
              [e](const HttpRequest& r) { return post_recall(*e, r); });
  routes.get("/api/v1/memories/search", [e](const HttpRequest& r) { return get_search(*e, r); });
  routes.get("/api/v1/memories", [e](const HttpRequest& r) { return get_memories(*e, r); });
  routes.get("/api/v1/memories/{id}", [e](const HttpRequest& r) { return get_memory(*e, r); });
  routes.del("/api/v1/memories/{id}", [e](const HttpRequest& r) { return delete_memory(*e, r); });
}

}  // namespace mnemix::engine
