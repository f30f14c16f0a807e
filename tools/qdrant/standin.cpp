/*
 * An in-memory HTTP server that answers a subset of Qdrant's REST API (collections, aliases, point
 * upsert, retrieve, delete, payload, count, scroll, query and snapshots) on the loopback
 * interface. Every route but the root goes through serve, which logs the request, applies the
 * configured delay, checks the API key and armed failures, runs the handler under the one state
 * mutex, and wraps the result or the thrown ApiError in Qdrant's envelope. Writes go through
 * write: with wait=true they apply at once, otherwise they queue for the applier thread, which
 * runs them after a delay. The public setters and readers share that mutex, so tests can inspect
 * or shape state while requests run. Call start before any request and stop (or destroy)
 * afterwards.
 */
#include "tools/qdrant/standin.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <list>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/isotime.hpp"
#include "tools/common/loopback_server.hpp"

namespace mnemix::qdrant_standin {

namespace {

// An answer other than 200, as Qdrant words it.
struct ApiError {
  // Thrown by fail and caught in serve, which sends status as the HTTP status and message as the
  // body's status.error.
  int status;
  std::string message;
};

// Handlers call this to abort mid-way. Because it throws, nothing after it runs, and any change a
// handler built on a copy is dropped.
[[noreturn]] void fail(int status, std::string message) {
  throw ApiError{status, std::move(message)};
}

// The 404 wording for a collection name that neither a collection nor an alias resolves.
std::string not_found_collection(const std::string& name) {
  return "Not found: Collection `" + name + "` doesn't exist!";
}

// A point id: an unsigned integer or a UUID (kept lower-case with hyphens). Integers sort before UUIDs.
struct PointKey {
  bool is_uuid = false;
  uint64_t number = 0;
  std::string uuid;
  // The map order for points: every integer id sorts before every UUID, integers by value, UUIDs
  // by their canonical text. Two keys are equal when neither is less, so a UUID key's number field
  // never counts. For example, 7 sorts before any UUID, and 3 sorts before 10.
  bool operator<(const PointKey& o) const {
    if (is_uuid != o.is_uuid) return !is_uuid;
    return is_uuid ? uuid < o.uuid : number < o.number;
  }
  Json to_json() const { return is_uuid ? Json(uuid) : Json(number); }
  std::string text() const { return is_uuid ? uuid : std::to_string(number); }
};

// Accepts the braced form, the urn:uuid: form, the hyphenated 36-character form and plain 32 hex
// digits, and returns the lower-case hyphenated form, or nullopt. For example, 32 digits
// "0123456789ABCDEF0123456789ABCDEF" become "01234567-89ab-cdef-0123-456789abcdef".
std::optional<std::string> parse_uuid(std::string text) {
  // Strips the braces first, so the inner 36 characters then go through the hyphen check below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  // The prefix is 9 characters, which leaves 36 for the hyphen check.
  if (text.size() == 45 && text.rfind("urn:uuid:", 0) == 0) text = text.substr(9);
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      // Hyphens must sit exactly at positions 8, 13, 18 and 23. A hyphen anywhere else, or a
      // missing one, rejects the text.
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  // Lower-casing here makes ids that differ only in case land on the same map key.
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Regroups the 32 hex digits as 8-4-4-4-12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Turns a JSON id into a map key. It takes unsigned numbers, non-negative signed integers and UUID
// strings. Negative numbers, floats and other strings (a numeric string such as "42" included)
// fail with 400.
PointKey point_key(const Json& id) {
  if (id.is_number_unsigned()) return {false, id.get<uint64_t>(), {}};
  // Integers can arrive stored as signed, so non-negative signed values are accepted alongside
  // unsigned ones.
  if (id.is_number_integer() && id.get<int64_t>() >= 0)
    return {false, static_cast<uint64_t>(id.get<int64_t>()), {}};
  if (id.is_string()) {
    if (auto u = parse_uuid(id.get<std::string>())) return {true, 0, *u};
  }
  // Strings are shown raw in the message, and any other JSON value as its dump.
  std::string shown = id.is_string() ? id.get<std::string>() : id.dump();
  fail(400, "Format error in JSON body: value " + shown +
                " is not a valid point ID, valid values are either an unsigned integer or a UUID");
}

// A float32 as JSON, written as its shortest float32 decimal (as Qdrant writes scores and vectors).
Json f32_json(float v) {
  // std::to_chars on a float writes the shortest text that reads back as the same float32, so 0.1f
  // becomes "0.1". Reading that text as a double gives JSON 0.1 rather than the float's full
  // double expansion.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return Json(std::strtod(std::string(buf, end).c_str(), nullptr));
}

struct VectorParams {
  // size is checked by vector_params to lie in 1..65536, and distance to be one of the four names
  // Cosine, Dot, Euclid and Manhattan.
  int64_t size = 0;
  std::string distance;
};

struct Point {
  // Kept as float32. For Cosine collections it is scaled to unit length at upsert time.
  std::vector<float> vector;
  Json payload = Json::object();
};

struct Collection {
  // When named is set, named_params holds the configuration and params stays default; otherwise
  // only params is used.
  bool named = false;  // named vectors (this stand-in stores points only in unnamed collections)
  VectorParams params;
  std::map<std::string, VectorParams> named_params;
  // Points are ordered by PointKey, which gives scroll its paging order and query its order among
  // equal scores.
  std::map<PointKey, Point> points;
  // Field name to the index type given at creation, reported back as payload_schema.
  std::map<std::string, std::string> indexes;
  // Bumped once per write request, whether or not the write has been applied yet. It supplies
  // operation_id and the version reported by query.
  uint64_t operations = 0;
  // Counts snapshots taken, feeding both the checksum text and the snapshot name.
  int64_t snapshots = 0;
};

// Checks run in this order: a wrong shape gives 400, a size outside 1..65536 gives 422, and an
// unknown distance name gives 400.
VectorParams vector_params(const Json& j) {
  if (!j.is_object() || !j.contains("size") || !j["size"].is_number_integer() || !j.contains("distance") ||
      !j["distance"].is_string())
    fail(400, "Format error in JSON body: missing field `size` or `distance`");
  VectorParams p{j["size"].get<int64_t>(), j["distance"].get<std::string>()};
  if (p.size < 1 || p.size > 65536)
    fail(422, "Validation error in JSON body: [vectors.size: value 0 invalid, must be from 1 to 65536]");
  if (p.distance != "Cosine" && p.distance != "Dot" && p.distance != "Euclid" && p.distance != "Manhattan")
    fail(400, "Format error in JSON body: unknown variant `" + p.distance +
                  "`, expected one of `Cosine`, `Euclid`, `Dot`, `Manhattan`");
  return p;
}

Json params_json(const VectorParams& p) {
  return Json{{"size", p.size}, {"distance", p.distance}};
}

// The payload value(s) at a key; a dotted key reaches into nested objects. Arrays are flattened one level.
std::vector<Json> values_at(const Json& payload, const std::string& key) {
  const Json* cur = &payload;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!cur->is_object() || !cur->contains(part)) return {};
    cur = &(*cur)[part];
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (cur->is_array()) return std::vector<Json>(cur->begin(), cur->end());
  if (cur->is_null()) return {};
  return {*cur};
}

// Only strings, integers and booleans are accepted as match values. Floats, nulls, objects and
// arrays are refused.
void check_match_value(const Json& v) {
  if (!(v.is_string() || v.is_number_integer() || v.is_boolean()))
    fail(400, "Format error in JSON body: data did not match any variant of untagged enum ValueVariants");
}

// Integers compare as int64 whatever their stored integer kind, so a value stored unsigned matches
// the same value stored signed. All other values use plain JSON equality.
bool json_equal(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a.get<int64_t>() == b.get<int64_t>();
  return a == b;
}

// Checks a filter for the forms Qdrant refuses before any point is looked at.
void validate_filter(const Json& filter);

// A condition holding must, should or must_not is a nested filter and recurses. has_id, is_empty
// and is_null pass without further checks. Anything else needs a string key plus either a match or
// a range.
void validate_condition(const Json& c) {
  if (!c.is_object()) fail(400, "Format error in JSON body: condition must be an object");
  if (c.contains("must") || c.contains("should") || c.contains("must_not")) return validate_filter(c);
  if (c.contains("has_id") || c.contains("is_empty") || c.contains("is_null")) return;
  if (!c.contains("key") || !c["key"].is_string())
    fail(400, "Format error in JSON body: data did not match any variant of untagged enum Condition");
  if (c.contains("match")) {
    const Json& m = c["match"];
    // Tries value, then any, then except, in that order. Only the first of these present in the
    // match is checked.
    if (m.contains("value"))
      check_match_value(m["value"]);
    else if (m.contains("any") && m["any"].is_array())
      for (const auto& v : m["any"]) check_match_value(v);
    else if (m.contains("except") && m["except"].is_array())
      for (const auto& v : m["except"]) check_match_value(v);
    else
      fail(400, "Format error in JSON body: data did not match any variant of untagged enum Match");
  } else if (c.contains("range")) {
    const Json& r = c["range"];
    if (!r.is_object()) fail(400, "Format error in JSON body: range must be an object");
    // A bound is text (an ISO 8601 datetime that must parse) or a number. A null or absent bound
    // is skipped.
    bool text = false, number = false;
    for (const char* k : {"gt", "gte", "lt", "lte"}) {
      if (!r.contains(k) || r[k].is_null()) continue;
      if (r[k].is_string()) {
        if (!try_parse_iso8601(r[k].get<std::string>()))
          fail(400, "Format error in JSON body: '" + r[k].get<std::string>() + "' is not a valid datetime");
        text = true;
      } else if (r[k].is_number()) {
        number = true;
      } else {
        fail(400,
             "Format error in JSON body: data did not match any variant of untagged enum RangeInterface");
      }
    }
    // A range may use datetime bounds or numeric bounds but not both. For example,
    // {"gte":"…","lt":5} is refused.
    if (text && number)
      fail(400, "Format error in JSON body: data did not match any variant of untagged enum RangeInterface");
  } else {
    fail(400, "Format error in JSON body: data did not match any variant of untagged enum Condition");
  }
}

void validate_filter(const Json& filter) {
  // A null filter means no filter at all.
  if (filter.is_null()) return;
  if (!filter.is_object()) fail(400, "Format error in JSON body: filter must be an object");
  // Each part may hold a list of conditions or a single condition object.
  for (const char* part : {"must", "should", "must_not"}) {
    if (!filter.contains(part) || filter[part].is_null()) continue;
    const Json& list = filter[part];
    if (list.is_array())
      for (const auto& c : list) validate_condition(c);
    else
      validate_condition(list);
  }
}

// Every bound that is present and numeric must hold, and bounds of other types are ignored. For
// example, {"gte":1,"lt":5} accepts 1 and 4.9 but not 5.
bool in_range(const Json& r, double v) {
  if (r.contains("gt") && r["gt"].is_number() && !(v > r["gt"].get<double>())) return false;
  if (r.contains("gte") && r["gte"].is_number() && !(v >= r["gte"].get<double>())) return false;
  if (r.contains("lt") && r["lt"].is_number() && !(v < r["lt"].get<double>())) return false;
  if (r.contains("lte") && r["lte"].is_number() && !(v <= r["lte"].get<double>())) return false;
  return true;
}

// The same rule as in_range, with string bounds read as UTC datetimes and compared as time points.
bool in_time_range(const Json& r, TimePoint t) {
  auto bound = [&](const char* k) -> std::optional<TimePoint> {
    if (!r.contains(k) || !r[k].is_string()) return std::nullopt;
    return parse_iso8601_utc(r[k].get<std::string>());
  };
  if (auto b = bound("gt"); b && !(t > *b)) return false;
  if (auto b = bound("gte"); b && !(t >= *b)) return false;
  if (auto b = bound("lt"); b && !(t < *b)) return false;
  if (auto b = bound("lte"); b && !(t <= *b)) return false;
  return true;
}

// One string bound makes the whole range a datetime range. validate_condition has already refused
// ranges that mix bound types.
bool is_time_range(const Json& r) {
  for (const char* k : {"gt", "gte", "lt", "lte"})
    if (r.contains(k) && r[k].is_string()) return true;
  return false;
}

bool matches_filter(const Json& filter, const PointKey& id, const Json& payload);

// Checks run in this order: nested filter, has_id, is_empty, is_null, then match or range on the
// key's values. validate_condition has run before any call, so the key and the match or range
// shape exist.
bool matches_condition(const Json& c, const PointKey& id, const Json& payload) {
  if (c.contains("must") || c.contains("should") || c.contains("must_not"))
    return matches_filter(c, id, payload);
  if (c.contains("has_id")) {
    // Equality is "neither key is less". An id in the list that point_key rejects throws a 400
    // from inside the filter.
    for (const auto& v : c["has_id"])
      if (!(point_key(v) < id) && !(id < point_key(v))) return true;
    return false;
  }
  // Empty means missing, null, or an empty array, since values_at yields nothing for each of
  // these.
  if (c.contains("is_empty")) return values_at(payload, c["is_empty"].value("key", "")).empty();
  if (c.contains("is_null")) {
    std::string key = c["is_null"].value("key", "");
    // Looks the key up only at the top level of the payload, with no dotted path. The key must be
    // present with a null value.
    return payload.is_object() && payload.contains(key) && payload[key].is_null();
  }
  const std::string key = c["key"].get<std::string>();
  std::vector<Json> values = values_at(payload, key);
  if (c.contains("match")) {
    const Json& m = c["match"];
    if (m.contains("value")) {
      // True when any one of the field's values equals the wanted value.
      for (const auto& v : values)
        if (json_equal(v, m["value"])) return true;
      return false;
    }
    if (m.contains("any")) {
      // True when any value of the field equals any listed value.
      for (const auto& v : values)
        for (const auto& want : m["any"])
          if (json_equal(v, want)) return true;
      return false;
    }
    // except requires the field to exist. A missing or empty field fails, and any value that is in
    // the except list fails.
    if (values.empty()) return false;
    for (const auto& v : values)
      for (const auto& no : m["except"])
        if (json_equal(v, no)) return false;
    return true;
  }
  const Json& r = c["range"];
  // A value counts when it falls in the range. In datetime mode only parseable strings are tried;
  // in numeric mode only numbers. One matching value is enough.
  bool time = is_time_range(r);
  for (const auto& v : values) {
    if (time) {
      if (!v.is_string()) continue;
      auto t = try_parse_iso8601(v.get<std::string>());
      if (t && in_time_range(r, t->utc())) return true;
    } else if (v.is_number() && in_range(r, v.get<double>())) {
      return true;
    }
  }
  return false;
}

// A point passes when it meets every must condition, no must_not condition, and at least one
// should condition when any are given. With no should list, the first two rules decide. A null
// filter passes every point.
bool matches_filter(const Json& filter, const PointKey& id, const Json& payload) {
  if (filter.is_null()) return true;
  auto list = [&](const char* part) {
    std::vector<Json> out;
    if (!filter.contains(part) || filter[part].is_null()) return out;
    if (filter[part].is_array())
      out.assign(filter[part].begin(), filter[part].end());
    else
      out.push_back(filter[part]);
    return out;
  };
  for (const auto& c : list("must"))
    if (!matches_condition(c, id, payload)) return false;
  for (const auto& c : list("must_not"))
    if (matches_condition(c, id, payload)) return false;
  auto should = list("should");
  if (!should.empty())
    return std::any_of(should.begin(), should.end(),
                       [&](const Json& c) { return matches_condition(c, id, payload); });
  return true;
}

// Missing or null gives the fallback, and a boolean counts as itself. A selector list or object
// counts as true, so it returns the whole payload or vector.
bool flag(const Json& body, const char* key, bool fallback) {
  if (!body.contains(key) || body[key].is_null()) return fallback;
  const Json& v = body[key];
  if (v.is_boolean()) return v.get<bool>();
  return true;  // a selector list or object asks for something
}

}  // namespace

struct QdrantStandin::Impl {
  // Guards every field above pending_mutex, and each request handler runs entirely under it.
  mutable std::mutex mutex;
  std::map<std::string, Collection> collections;
  std::map<std::string, std::string> aliases;  // alias -> collection
  // Every request, including refused ones, in arrival order, for requests() to return.
  std::vector<LoggedRequest> log;
  std::string api_key;
  // Slept before each request is handled (outside the lock), so other requests are not blocked
  // meanwhile.
  std::chrono::milliseconds delay{0};
  // How long a write without wait=true stays queued before the applier runs it.
  std::chrono::milliseconds unwaited_delay{300};
  struct Armed {
    InjectedFailure failure;
    // How many requests have matched this failure's method and path suffix so far.
    int seen = 0;
  };
  std::vector<Armed> failures;
  // When set, snapshot answers leave out their name field.
  bool snapshot_without_name = false;

  // Writes sent without wait=true, applied later by one thread.
  std::mutex pending_mutex;
  std::condition_variable pending_cv;
  // Due time paired with the write to run. The applier only ever looks at the front entry, so
  // entries run strictly in queue order.
  std::list<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> pending;
  bool stopping = false;
  std::thread applier;

  Impl() {
    // The single applier thread. It sleeps until the front write is due, runs it, and repeats.
    // Once stopping is set it skips the waits and drains the queue, and it returns only when the
    // queue is empty.
    applier = std::thread([this] {
      std::unique_lock lock(pending_mutex);
      while (true) {
        if (stopping && pending.empty()) return;
        if (pending.empty()) {
          pending_cv.wait(lock);
          continue;
        }
        auto due = pending.front().first;
        if (!stopping && std::chrono::steady_clock::now() < due) {
          pending_cv.wait_until(lock, due);
          continue;
        }
        auto work = std::move(pending.front().second);
        pending.pop_front();
        // The write takes st.mutex, and handlers hold st.mutex while they take pending_mutex.
        // Releasing pending_mutex first keeps the two locks from being held in opposite orders.
        lock.unlock();
        work();
        lock.lock();
      }
    });
  }
  ~Impl() {
    {
      std::lock_guard lock(pending_mutex);
      stopping = true;
    }
    pending_cv.notify_all();
    applier.join();
  }

  // The collection a path names, through an alias when one has that name.
  Collection& resolve(const std::string& name) {
    auto a = aliases.find(name);
    auto it = collections.find(a != aliases.end() ? a->second : name);
    if (it == collections.end()) fail(404, not_found_collection(name));
    return it->second;
  }
};

QdrantStandin::QdrantStandin()
    : impl_(std::make_unique<Impl>()), server_(std::make_unique<httplib::Server>()) {
  // Registers every route. Handlers capture st by reference, which stays valid because Impl is
  // owned by this object.
  auto& s = *server_;
  Impl& st = *impl_;
  // Small answers must not wait on Nagle's algorithm against the client's delayed ACK.
  s.set_tcp_nodelay(true);

  // Runs a handler under the lock with Qdrant's answer envelope; failures become Qdrant's error shape.
  auto serve = [this](std::function<Json(const httplib::Request&, bool wait)> handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      Impl& st = *impl_;
      std::chrono::milliseconds delay;
      {
        // Logs before the key and failure checks, so refused and failed requests are recorded too.
        // The query string is rebuilt from the parsed parameters, in the order httplib stores
        // them.
        std::lock_guard lock(st.mutex);
        std::string query;
        for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
        st.log.push_back({req.method, req.path, query, req.body});
        delay = st.delay;
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      // Timing starts after the sleep, so the reported time covers only the handling.
      auto started = std::chrono::steady_clock::now();
      try {
        // Holding the state mutex for the whole handler makes requests run one at a time.
        std::lock_guard lock(st.mutex);
        // An empty key disables the check. The api-key header wins; otherwise a "Bearer "
        // Authorization header supplies the key. A missing key gives 401 and a wrong one gives
        // 403, both in plain text.
        if (!st.api_key.empty()) {
          std::string key = req.get_header_value("api-key");
          std::string auth = req.get_header_value("Authorization");
          if (key.empty() && auth.rfind("Bearer ", 0) == 0) key = auth.substr(7);
          if (key.empty()) {
            res.status = 401;
            res.set_content("Must provide an API key or an Authorization bearer token", "text/plain");
            return;
          }
          if (key != st.api_key) {
            res.status = 403;
            res.set_content("Invalid API key or JWT", "text/plain");
            return;
          }
        }
        // Each armed failure counts requests with the same method whose path ends in its suffix.
        // It answers only the request whose count equals nth. For example, with nth=2 the second
        // matching request gets the configured status and body, and the third and later ones
        // proceed. Only requests that passed the key check are counted.
        for (auto& armed : st.failures) {
          const auto& f = armed.failure;
          if (f.method != req.method) continue;
          if (req.path.size() < f.path_suffix.size() ||
              req.path.compare(req.path.size() - f.path_suffix.size(), f.path_suffix.size(), f.path_suffix) !=
                  0)
            continue;
          if (++armed.seen == f.nth) {
            res.status = f.status;
            res.set_content(f.body, "application/json");
            return;
          }
        }
        // Only the literal value "true" counts as waiting. Any other value, or none, queues the
        // write.
        bool wait = req.has_param("wait") && req.get_param_value("wait") == "true";
        Json result = handler(req, wait);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        res.set_content(
            dump_json_compact(Json{{"result", result}, {"status", "ok"}, {"time", elapsed}}, false),
            "application/json");
      } catch (const ApiError& e) {
        res.status = e.status;
        res.set_content(dump_json_compact(Json{{"status", Json{{"error", e.message}}}, {"time", 0.0}}, false),
                        "application/json");
      } catch (const Json::exception& e) {
        res.status = 400;
        res.set_content(
            dump_json_compact(
                Json{{"status", Json{{"error", std::string("Format error in JSON body: ") + e.what()}}},
                     {"time", 0.0}},
                false),
            "application/json");
      }
    };
  };
  // An empty body reads as {}, and any JSON that is not an object gives 400. The ApiError thrown
  // inside the try is not a parse_error, so it passes straight out.
  auto body_of = [](const httplib::Request& req) {
    if (req.body.empty()) return Json::object();
    try {
      Json j = parse_json(req.body);
      if (!j.is_object()) fail(400, "Format error in JSON body: expected an object");
      return j;
    } catch (const Json::parse_error& e) {
      fail(400, std::string("Format error in JSON body: ") + e.what());
    }
  };
  // Applies a write now (wait=true) or a little later (to the collection then bearing the name, if any),
  // answering Qdrant's update result either way.
  auto write = [&st](const std::string& path_name, bool wait, std::function<void(Collection&)> apply) {
    Collection& c = st.resolve(path_name);
    uint64_t op = c.operations++;
    if (wait) {
      apply(c);
      return Json{{"operation_id", op}, {"status", "completed"}};
    }
    auto a = st.aliases.find(path_name);
    std::string real = a != st.aliases.end() ? a->second : path_name;
    {
      std::lock_guard lock(st.pending_mutex);
      // The closure copies apply and the name, so it outlives the request. It takes st.mutex
      // itself because it runs on the applier thread.
      st.pending.emplace_back(std::chrono::steady_clock::now() + st.unwaited_delay, [&st, real, apply] {
        std::lock_guard l(st.mutex);
        auto it = st.collections.find(real);
        if (it != st.collections.end()) apply(it->second);
      });
    }
    st.pending_cv.notify_all();
    return Json{{"operation_id", op}, {"status", "acknowledged"}};
  };

  // The root answers a version without the envelope, as Qdrant does.
  s.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(impl_->mutex);
      impl_->log.push_back({req.method, req.path, "", req.body});
    }
    res.set_content(
        dump_json_compact(Json{{"title", "qdrant - vector search engine"}, {"version", STANDIN_VERSION}}),
        "application/json");
  });

  s.Get("/collections", serve([&st](const httplib::Request&, bool) {
          Json list = Json::array();
          // Listed in name order, because the map is sorted.
          for (const auto& [name, _] : st.collections) list.push_back(Json{{"name", name}});
          return Json{{"collections", list}};
        }));

  s.Get("/aliases", serve([&st](const httplib::Request&, bool) {
          Json list = Json::array();
          for (const auto& [alias, target] : st.aliases)
            list.push_back(Json{{"alias_name", alias}, {"collection_name", target}});
          return Json{{"aliases", list}};
        }));

  // Actions are checked and applied in order against a copy, so a later action sees earlier ones.
  // For example, [create a, delete missing b] fails with 404 and leaves no alias a.
  s.Post("/collections/aliases", serve([&st, body_of](const httplib::Request& req, bool) {
           Json body = body_of(req);
           if (!body.contains("actions") || !body["actions"].is_array())
             fail(400, "Format error in JSON body: missing field `actions`");
           auto next = st.aliases;  // checked whole on a copy, then applied whole
           for (const auto& action : body["actions"]) {
             if (action.contains("create_alias")) {
               const Json& a = action["create_alias"];
               std::string collection = a.at("collection_name").get<std::string>();
               std::string alias = a.at("alias_name").get<std::string>();
               // The target must be a real collection, not an alias. The new alias may neither be
               // a collection's name nor an existing alias.
               if (!st.collections.count(collection)) fail(404, not_found_collection(collection));
               if (st.collections.count(alias))
                 fail(409, "Wrong input: Collection `" + alias + "` already exists!");
               if (next.count(alias)) fail(409, "Wrong input: Alias `" + alias + "` already exists!");
               next[alias] = collection;
             } else if (action.contains("delete_alias")) {
               std::string alias = action["delete_alias"].at("alias_name").get<std::string>();
               if (!next.erase(alias)) fail(404, "Not found: Alias `" + alias + "` doesn't exist!");
             } else if (action.contains("rename_alias")) {
               const Json& a = action["rename_alias"];
               std::string from = a.at("old_alias_name").get<std::string>();
               std::string to = a.at("new_alias_name").get<std::string>();
               auto it = next.find(from);
               if (it == next.end()) fail(404, "Not found: Alias `" + from + "` doesn't exist!");
               if (next.count(to)) fail(409, "Wrong input: Alias `" + to + "` already exists!");
               // The target is copied before the erase, because the iterator dies with it.
               std::string target = it->second;
               next.erase(it);
               next[to] = target;
             } else {
               fail(400, "Format error in JSON body: unknown alias operation");
             }
           }
           st.aliases = std::move(next);
           return Json(true);
         }));

  // The pattern captures one path segment as the collection or alias name, which handlers read as
  // matches[1].
  const std::string C = R"(/collections/([^/]+))";

  s.Put(C, serve([&st, body_of](const httplib::Request& req, bool) {
          std::string name = req.matches[1];
          // A new collection's name may be neither an alias (400) nor an existing collection
          // (409).
          if (st.aliases.count(name))
            fail(400, "Wrong input: Collection name `" + name + "` is already used by an alias");
          if (st.collections.count(name)) fail(409, "Wrong input: Collection `" + name + "` already exists!");
          Json body = body_of(req);
          if (!body.contains("vectors")) fail(400, "Format error in JSON body: missing field `vectors`");
          Collection c;
          const Json& v = body["vectors"];
          // An object with a size field is one unnamed vector. Any other object is a map from
          // vector name to params, each one validated.
          if (v.is_object() && v.contains("size")) {
            c.params = vector_params(v);
          } else if (v.is_object()) {
            c.named = true;
            for (const auto& [vn, p] : v.items()) c.named_params[vn] = vector_params(p);
          } else {
            fail(400, "Format error in JSON body: invalid `vectors`");
          }
          st.collections[name] = std::move(c);
          return Json(true);
        }));

  s.Get(C, serve([&st](const httplib::Request& req, bool) {
          // Resolves aliases. The status, count and config fields other than vectors and
          // points_count are fixed values.
          Collection& c = st.resolve(req.matches[1]);
          Json vectors;
          if (c.named) {
            vectors = Json::object();
            for (const auto& [vn, p] : c.named_params) vectors[vn] = params_json(p);
          } else {
            vectors = params_json(c.params);
          }
          Json schema = Json::object();
          for (const auto& [field, type] : c.indexes)
            schema[field] = Json{{"data_type", type}, {"points", c.points.size()}};
          return Json{{"status", "green"},
                      {"optimizer_status", "ok"},
                      {"indexed_vectors_count", 0},
                      {"points_count", c.points.size()},
                      {"segments_count", 1},
                      {"config", Json{{"params", Json{{"vectors", vectors},
                                                      {"shard_number", 1},
                                                      {"replication_factor", 1},
                                                      {"write_consistency_factor", 1},
                                                      {"on_disk_payload", true}}}}},
                      {"payload_schema", schema}};
        }));

  s.Delete(C, serve([&st](const httplib::Request& req, bool) {
             // Takes the name literally, with no alias lookup. It answers true even when no such
             // collection exists. Aliases pointing at the name are removed, and writes still
             // queued for it are later dropped.
             std::string name = req.matches[1];
             st.collections.erase(name);
             for (auto it = st.aliases.begin(); it != st.aliases.end();)
               it = it->second == name ? st.aliases.erase(it) : std::next(it);
             return Json(true);
           }));

  s.Get(C + "/aliases", serve([&st](const httplib::Request& req, bool) {
          std::string name = req.matches[1];
          // Needs a real collection name; an alias in the path gives 404.
          if (!st.collections.count(name)) fail(404, not_found_collection(name));
          Json list = Json::array();
          for (const auto& [alias, target] : st.aliases)
            if (target == name) list.push_back(Json{{"alias_name", alias}, {"collection_name", target}});
          return Json{{"aliases", list}};
        }));

  s.Put(C + "/index", serve([&st, body_of, write](const httplib::Request& req, bool wait) {
          // Resolving first gives 404 for an unknown collection before the body is read. write
          // resolves the name again.
          Collection& c = st.resolve(req.matches[1]);
          Json body = body_of(req);
          std::string field = body.at("field_name").get<std::string>();
          const Json& schema = body.at("field_schema");
          // field_schema may be a bare type string or an object carrying a type field.
          std::string type =
              schema.is_string() ? schema.get<std::string>() : schema.at("type").get<std::string>();
          (void)c;
          return write(req.matches[1], wait,
                       [field, type](Collection& target) { target.indexes[field] = type; });
        }));

  // Upsert.
  s.Put(C + "/points", serve([&st, body_of, write](const httplib::Request& req, bool wait) {
          // Every point is checked before anything is queued or applied, so one bad point rejects
          // the whole batch. An upserted point replaces any earlier one with the same id, payload
          // included.
          Collection& c = st.resolve(req.matches[1]);
          Json body = body_of(req);
          if (!body.contains("points") || !body["points"].is_array())
            fail(400, "Format error in JSON body: missing field `points`");
          std::vector<std::pair<PointKey, Point>> points;
          for (const auto& p : body["points"]) {
            PointKey key = point_key(p.at("id"));
            // Checked after the id parse, so an invalid id reports first.
            if (c.named)
              fail(400, "Wrong input: this stand-in keeps points only in collections of one unnamed vector");
            const Json& v = p.at("vector");
            if (!v.is_array()) fail(400, "Format error in JSON body: vector must be a list of numbers");
            Point point;
            for (const auto& x : v) {
              if (!x.is_number()) fail(400, "Format error in JSON body: vector must be a list of numbers");
              point.vector.push_back(static_cast<float>(x.get<double>()));
            }
            if (static_cast<int64_t>(point.vector.size()) != c.params.size)
              fail(400, "Wrong input: Vector dimension error: expected dim: " +
                            std::to_string(c.params.size) + ", got " + std::to_string(point.vector.size()));
            // Cosine vectors are scaled to unit length. For example, [3,4] is stored as [0.6,0.8].
            // An all-zero vector stays as it is.
            if (c.params.distance == "Cosine") {
              double norm = 0;
              for (float x : point.vector) norm += static_cast<double>(x) * x;
              norm = std::sqrt(norm);
              if (norm > 0)
                for (float& x : point.vector) x = static_cast<float>(x / norm);
            }
            // A missing or non-object payload leaves the empty object.
            if (p.contains("payload") && p["payload"].is_object()) point.payload = p["payload"];
            points.emplace_back(std::move(key), std::move(point));
          }
          return write(req.matches[1], wait, [points](Collection& target) {
            for (const auto& [k, p] : points) target.points[k] = p;
          });
        }));

  // Retrieve.
  s.Post(C + "/points", serve([&st, body_of](const httplib::Request& req, bool) {
           // Missing ids are skipped, and the results follow the order of the request's ids.
           // Payload defaults to on and the vector to off. Either one comes back as null when off.
           Collection& c = st.resolve(req.matches[1]);
           Json body = body_of(req);
           bool with_payload = flag(body, "with_payload", true),
                with_vector = flag(body, "with_vector", false);
           Json out = Json::array();
           for (const auto& id : body.at("ids")) {
             auto it = c.points.find(point_key(id));
             if (it == c.points.end()) continue;
             Json rec{{"id", it->first.to_json()}};
             rec["payload"] = with_payload ? it->second.payload : Json(nullptr);
             if (with_vector) {
               Json v = Json::array();
               for (float x : it->second.vector) v.push_back(f32_json(x));
               rec["vector"] = v;
             } else {
               rec["vector"] = nullptr;
             }
             out.push_back(rec);
           }
           return out;
         }));

  s.Post(C + "/points/delete", serve([&st, body_of, write](const httplib::Request& req, bool wait) {
           Collection& c = st.resolve(req.matches[1]);
           Json body = body_of(req);
           // Deletion goes by an id list when points is present, otherwise by filter. Every id is
           // checked before the write is queued.
           if (body.contains("points")) {
             std::vector<PointKey> keys;
             for (const auto& id : body["points"]) keys.push_back(point_key(id));
             (void)c;
             return write(req.matches[1], wait, [keys](Collection& target) {
               for (const auto& k : keys) target.points.erase(k);
             });
           }
           Json filter = body.value("filter", Json());
           validate_filter(filter);
           return write(req.matches[1], wait, [filter](Collection& target) {
             for (auto it = target.points.begin(); it != target.points.end();)
               it = matches_filter(filter, it->first, it->second.payload) ? target.points.erase(it)
                                                                          : std::next(it);
           });
         }));

  s.Post(C + "/points/payload", serve([&st, body_of, write](const httplib::Request& req, bool wait) {
           // Every listed id must exist at request time, or the whole request gives 404. The new
           // keys are merged into each payload at the top level, leaving other keys alone. A
           // queued merge skips points deleted in the meantime.
           Collection& c = st.resolve(req.matches[1]);
           Json body = body_of(req);
           Json payload = body.at("payload");
           if (!payload.is_object()) fail(400, "Format error in JSON body: payload must be an object");
           std::vector<PointKey> keys;
           for (const auto& id : body.at("points")) {
             PointKey k = point_key(id);
             if (!c.points.count(k)) fail(404, "Not found: No point with id " + k.text() + " found");
             keys.push_back(k);
           }
           return write(req.matches[1], wait, [keys, payload](Collection& target) {
             for (const auto& k : keys) {
               auto it = target.points.find(k);
               if (it == target.points.end()) continue;
               for (const auto& [key, value] : payload.items()) it->second.payload[key] = value;
             }
           });
         }));

  s.Post(C + "/points/count", serve([&st, body_of](const httplib::Request& req, bool) {
           Collection& c = st.resolve(req.matches[1]);
           Json body = body_of(req);
           Json filter = body.value("filter", Json());
           validate_filter(filter);
           size_t n = 0;
           // Adds one for each point that passes the filter.
           for (const auto& [k, p] : c.points) n += matches_filter(filter, k, p.payload);
           return Json{{"count", n}};
         }));

  s.Post(C + "/points/scroll", serve([&st, body_of](const httplib::Request& req, bool) {
           // Walks points in PointKey order from offset, which need not exist and is included if
           // it does. It stops at the first match beyond limit and returns its id as
           // next_page_offset, or null at the end. For example, ids 1 to 5 with limit 2 give 1 and
           // 2 with next 3, and offset 3 then gives 3 and 4 with next 5.
           Collection& c = st.resolve(req.matches[1]);
           Json body = body_of(req);
           Json filter = body.value("filter", Json());
           validate_filter(filter);
           int64_t limit =
               body.contains("limit") && !body["limit"].is_null() ? body["limit"].get<int64_t>() : 10;
           bool with_payload = flag(body, "with_payload", true),
                with_vector = flag(body, "with_vector", false);
           auto it = c.points.begin();
           if (body.contains("offset") && !body["offset"].is_null())
             it = c.points.lower_bound(point_key(body["offset"]));
           Json points = Json::array();
           Json next = nullptr;
           for (; it != c.points.end(); ++it) {
             if (!matches_filter(filter, it->first, it->second.payload)) continue;
             // With limit 0 no points are returned and the first match becomes next. A negative
             // limit never equals the size, so every match is returned.
             if (static_cast<int64_t>(points.size()) == limit) {
               next = it->first.to_json();
               break;
             }
             Json rec{{"id", it->first.to_json()}};
             rec["payload"] = with_payload ? it->second.payload : Json(nullptr);
             if (with_vector) {
               Json v = Json::array();
               for (float x : it->second.vector) v.push_back(f32_json(x));
               rec["vector"] = v;
             } else {
               rec["vector"] = nullptr;
             }
             points.push_back(rec);
           }
           return Json{{"points", points}, {"next_page_offset", next}};
         }));

  s.Post(C + "/points/query", serve([&st, body_of](const httplib::Request& req, bool) {
           // The query is a vector or a point id. The score is the dot product with each filtered
           // point's stored vector, whatever the distance name, and for Cosine both sides are unit
           // length. Scores below the threshold (compared as float) are dropped. Results go
           // highest first, with ties kept in PointKey order.
           Collection& c = st.resolve(req.matches[1]);
           Json body = body_of(req);
           Json filter = body.value("filter", Json());
           validate_filter(filter);
           if (c.named)
             fail(400, "Wrong input: this stand-in searches only collections of one unnamed vector");
           int64_t limit =
               body.contains("limit") && !body["limit"].is_null() ? body["limit"].get<int64_t>() : 10;
           std::optional<double> threshold;
           if (body.contains("score_threshold") && !body["score_threshold"].is_null())
             threshold = body["score_threshold"].get<double>();
           // Unlike retrieve and scroll, the payload defaults to off here, and the payload key is
           // left out rather than set to null.
           bool with_payload = flag(body, "with_payload", false);
           const Json& q = body.at("query");
           std::vector<float> query;
           if (q.is_array()) {
             for (const auto& x : q) query.push_back(static_cast<float>(x.get<double>()));
             if (static_cast<int64_t>(query.size()) != c.params.size)
               fail(400, "Wrong input: Vector dimension error: expected dim: " +
                             std::to_string(c.params.size) + ", got " + std::to_string(query.size()));
             if (c.params.distance == "Cosine") {
               double norm = 0;
               for (float x : query) norm += static_cast<double>(x) * x;
               norm = std::sqrt(norm);
               if (norm > 0)
                 for (float& x : query) x = static_cast<float>(x / norm);
             }
           } else {
             // Querying by id uses that point's stored vector, so the point itself also appears
             // among the results.
             PointKey key = point_key(q);
             auto it = c.points.find(key);
             if (it == c.points.end()) fail(404, "Not found: No point with id " + key.text() + " found");
             query = it->second.vector;
           }
           struct Scored {
             float score;
             const PointKey* key;
             const Point* point;
           };
           std::vector<Scored> scored;
           for (const auto& [k, p] : c.points) {
             if (!matches_filter(filter, k, p.payload)) continue;
             double s = 0;
             // Every stored vector has the collection's size because upsert checks it, so the
             // index stays in bounds.
             for (size_t i = 0; i < query.size(); ++i) s += static_cast<double>(query[i]) * p.vector[i];
             float score = static_cast<float>(s);
             if (threshold && score < static_cast<float>(*threshold)) continue;
             scored.push_back({score, &k, &p});
           }
           std::stable_sort(scored.begin(), scored.end(),
                            [](const Scored& a, const Scored& b) { return a.score > b.score; });
           if (static_cast<int64_t>(scored.size()) > limit)
             scored.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
           Json points = Json::array();
           for (const auto& s : scored) {
             // version is the collection's current operation counter, the same for every result.
             Json rec{{"id", s.key->to_json()}, {"version", c.operations}, {"score", f32_json(s.score)}};
             if (with_payload) rec["payload"] = s.point->payload;
             points.push_back(rec);
           }
           return Json{{"points", points}};
         }));

  s.Post(C + "/snapshots", serve([&st](const httplib::Request& req, bool) {
           // Aliases resolve for the lookup, but the checksum and the snapshot name use the name
           // from the path. The checksum hashes that name plus the count taken before this
           // snapshot; the name uses the count after it, plus random hex. Size is 1024 plus the
           // point count.
           std::string name = req.matches[1];
           Collection& c = st.resolve(name);
           Json out{{"creation_time", format_iso8601(now_utc(), IsoSuffix::None)},
                    {"size", 1024 + c.points.size()},
                    {"checksum", sha256_hex(name + std::to_string(c.snapshots))}};
           std::string snap =
               name + "-" + std::to_string(++c.snapshots) + "-" + random_token_hex(6) + ".snapshot";
           if (!st.snapshot_without_name) out["name"] = snap;
           return out;
         }));
}

QdrantStandin::~QdrantStandin() {
  // Stopping here ends the listener thread before the members it uses are destroyed.
  stop();
}

int QdrantStandin::start(int port) {
  port_ = standin::bind_loopback(*server_, port);
  if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
  return port_;
}

void QdrantStandin::stop() {
  // Does nothing if start never ran or stop already ran, so repeat calls are harmless.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

// An empty key turns the key check off for later requests.
void QdrantStandin::set_api_key(std::string key) {
  std::lock_guard lock(impl_->mutex);
  impl_->api_key = std::move(key);
}
void QdrantStandin::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->delay = delay;
}
// Affects writes queued from now on. Writes already queued keep their due time.
void QdrantStandin::set_unwaited_write_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->unwaited_delay = delay;
}
// Arms the failure with a count of zero. Several failures may be armed at once, each counting on
// its own.
void QdrantStandin::fail_request(InjectedFailure failure) {
  std::lock_guard lock(impl_->mutex);
  impl_->failures.push_back({std::move(failure), 0});
}
void QdrantStandin::clear_failures() {
  std::lock_guard lock(impl_->mutex);
  impl_->failures.clear();
}
void QdrantStandin::set_snapshot_without_name(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->snapshot_without_name = on;
}
// Returns a copy, so the caller can read it without the lock.
std::vector<LoggedRequest> QdrantStandin::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}
void QdrantStandin::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}
// Clears only collections, aliases and the log. Armed failures, the key, the delays and the
// snapshot flag stay. Queued writes remain and run only if a collection with the same name exists
// by then.
void QdrantStandin::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->collections.clear();
  impl_->aliases.clear();
  impl_->log.clear();
}
// Exact collection names only; aliases are not counted.
bool QdrantStandin::has_collection(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->collections.count(name) > 0;
}
std::vector<std::string> QdrantStandin::collection_names() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [name, _] : impl_->collections) out.push_back(name);
  return out;
}
std::map<std::string, std::string> QdrantStandin::aliases() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->aliases;
}
// Unknown collections give an empty map. There is no alias lookup here.
std::map<std::string, std::string> QdrantStandin::payload_indexes(const std::string& collection) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->collections.find(collection);
  return it == impl_->collections.end() ? std::map<std::string, std::string>{} : it->second.indexes;
}
size_t QdrantStandin::point_count(const std::string& collection) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->collections.find(collection);
  return it == impl_->collections.end() ? 0 : it->second.points.size();
}
// An all-digit id is read as an integer id, and any other text must be a UUID. An id point_key
// rejects gives nullopt through the ApiError catch, as does an unknown collection or point. For
// example, "42" finds point 42 and "abc" gives nullopt.
std::optional<Json> QdrantStandin::point_payload(const std::string& collection, const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->collections.find(collection);
  if (it == impl_->collections.end()) return std::nullopt;
  Json idj = Json(id);
  if (!id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    idj = Json(std::stoull(id));
  try {
    auto p = it->second.points.find(point_key(idj));
    if (p == it->second.points.end()) return std::nullopt;
    return p->second.payload;
  } catch (const ApiError&) {
    return std::nullopt;
  }
}

}  // namespace mnemix::qdrant_standin
