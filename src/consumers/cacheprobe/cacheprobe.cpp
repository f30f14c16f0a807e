/*
 * Turns an event's metadata into the arguments of one semantic-cache lookup, runs that lookup and
 * publishes a metric event describing the outcome. The cacheprobe converters accept numbers,
 * booleans and numeric text alike, and throw std::invalid_argument through refuse when they cannot
 * use a value. process_event calls them while it builds the lookup options, so a bad value stops
 * the call before the cache is touched. The metric links back to the source event by id and
 * repeats the metadata as it arrived.
 */
#include "consumers/cacheprobe/cacheprobe.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "common/crypto.hpp"
#include "common/numbers.hpp"

namespace mnemix {
namespace cacheprobe {
namespace {

// Only ASCII blanks are trimmed, not the wider Unicode white space of common/text.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Every conversion failure goes through here, so each message names its key, for example: cache
// check metadata "threshold" is not a number: "abc".
[[noreturn]] void refuse(const char* key, const std::string& why) {
  throw std::invalid_argument(std::string("cache check metadata \"") + key + "\" " + why);
}

}  // namespace

std::string to_model(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float:
      return format_float(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::null:
      return "None";
    default:
      return dump_json(value);
  }
}

int64_t to_context_depth(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<int64_t>();
    case Json::value_t::number_unsigned: {
      auto v = value.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        refuse("context_depth", "is too large");
      return static_cast<int64_t>(v);
    }
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) refuse("context_depth", "must be a finite number");
      // Truncation is toward zero, so 3.9 gives 3 and -3.9 gives -3. The bounds are checked on the
      // truncated value, so -2^63 itself is accepted.
      double t = std::trunc(d);
      // 2^63 is the first double beyond int64.
      if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) refuse("context_depth", "is too large");
      return static_cast<int64_t>(t);
    }
    case Json::value_t::string: {
      std::string_view s = trim(value.get_ref<const std::string&>());
      bool negative = false;
      // At most one sign is taken: "+-5" leaves "-5", which all_digits rejects, and empty or blank
      // text fails the same way.
      if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
      }
      if (!all_digits(s)) refuse("context_depth", "is not an integer: " + dump_json(value));
      uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
      // A negative number may reach 2^63, one past INT64_MAX. For "-9223372036854775808" the
      // magnitude is 2^63, 0 - magnitude wraps to the same bit pattern, and the cast yields
      // INT64_MIN. Too many digits for uint64 make from_chars report an error, which counts as too
      // large.
      uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
      if (ec != std::errc() || end != s.data() + s.size() || magnitude > limit)
        refuse("context_depth", "is too large");
      return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }
    default:
      // refuse never returns, so no value is needed after the switch.
      refuse("context_depth", "must be an integer, not " + std::string(value.type_name()));
  }
}

double to_threshold(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Nothing bounds the threshold here: the text "2" or the integer 2 gives 2.0, and very large
      // integers lose precision as doubles.
      return value.get<double>();
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string: {
      auto parsed = parse_decimal_double(trim(value.get_ref<const std::string&>()));
      if (!parsed) refuse("threshold", "is not a number: " + dump_json(value));
      return *parsed;
    }
    default:
      refuse("threshold", "must be a number, not " + std::string(value.type_name()));
  }
}

bool to_bypass(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is true
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      // Truthiness follows emptiness, so [] and {} are false while [0] is true.
      return !value.empty();
    default:
      return true;
  }
}

}  // namespace cacheprobe

namespace {

std::shared_ptr<CacheService> required(std::shared_ptr<CacheService> service) {
  if (!service) throw std::invalid_argument("CacheprobeConsumer needs a cache_service");
  return service;
}

PublishFn required(PublishFn publish) {
  if (!publish) throw std::invalid_argument("CacheprobeConsumer needs a publish function");
  return publish;
}

const Json* find_key(const Json& metadata, const char* key) {
  // Metadata that is not an object counts as having no keys, so every default applies.
  if (!metadata.is_object()) return nullptr;
  auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &*it;
}

}  // namespace

CacheprobeConsumer::CacheprobeConsumer(CacheprobeConsumerOptions options)
    : cache_service(required(std::move(options.cache_service))),
      publish(required(std::move(options.publish))),
      generate_id(options.generate_id ? std::move(options.generate_id) : GenerateIdFn(uuid4)) {}

CacheLookupResult CacheprobeConsumer::process_event(const MnemixEventModel& event) {
  const Json* model = find_key(event.metadata, "model");
  const Json* context_depth = find_key(event.metadata, "context_depth");
  const Json* threshold = find_key(event.metadata, "threshold");
  const Json* bypass = find_key(event.metadata, "bypass");

  // The converters run here, in initialiser order, before the lookup. Absent keys take "unknown",
  // 1, 0.85 and false.
  CacheCheckOptions check{
      .query = event.content,
      .model = model ? cacheprobe::to_model(*model) : "unknown",
      .context_depth = context_depth ? cacheprobe::to_context_depth(*context_depth) : 1,
      .threshold = threshold ? cacheprobe::to_threshold(*threshold) : 0.85,
      .bypass = bypass ? cacheprobe::to_bypass(*bypass) : false,
  };
  CacheLookupResult result = cache_service->check(check);

  MnemixEventModel metric;
  metric.id = generate_id();
  metric.source = event.source;
  metric.event_type = "metric";
  metric.content = std::string("cache ") + (result.hit ? "hit" : "miss");
  metric.content_hash = event.content_hash;
  metric.token_count = 0;
  metric.timestamp = event.timestamp;
  Json metadata = Json::object();
  metadata["cache_hit"] = result.hit;
  // The raw metadata values are echoed, not the converted ones: an absent model shows as null
  // although the lookup used "unknown", while an absent context_depth shows the default 1.
  metadata["model"] = model ? *model : Json(nullptr);
  metadata["context_depth"] = context_depth ? *context_depth : Json(1);
  metadata["entry_id"] = result.entry ? Json(result.entry->id) : Json(nullptr);
  metadata["similarity"] = result.similarity ? Json(*result.similarity) : Json(nullptr);
  metadata["source_event_id"] = event.id;
  metric.metadata = std::move(metadata);

  // Publishing comes after the lookup, so a publish failure leaves the lookup done but unreported.
  publish(SUBJECT_METRICS_CACHE, metric);
  return result;
}

}  // namespace mnemix
