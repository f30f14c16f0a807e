#pragma once
// The cache-check consumer: one semantic-cache lookup per event, reported as a metric event on
// "mnemix.metrics.cache" (SUBJECT_METRICS_CACHE). The event's content is the query; its metadata may set
// "model", "context_depth", "threshold" and "bypass". The consumer never sees the bus, only the publish
// function it is given.
#include <memory>
#include <string>

#include "common/json_text.hpp"
#include "contracts/bus.hpp"
#include "contracts/types.hpp"
#include "host/records.hpp"
#include "services/cache/cache_service.hpp"

namespace mnemix {

namespace cacheprobe {

// How metadata values become lookup arguments. Each throws std::invalid_argument for a value it cannot use.
// Text as is; an integer in decimal; a decimal number in its shortest form; true/false as "True"/"False";
// null as "None"; an array or object as its JSON text.
std::string to_model(const Json& value);
// An integer as is; text spelling a decimal integer (blanks around, a sign); a finite decimal number
// truncated toward zero; true/false as 1/0. Null, arrays and objects fail.
int64_t to_context_depth(const Json& value);
// A number as a double; text spelling a decimal or exponent number, or nan/inf/infinity in any case
// (blanks around, a sign); true/false as 1.0/0.0. Null, arrays and objects fail.
double to_threshold(const Json& value);
// Empty text, 0, 0.0, false, null, and empty arrays and objects are false; everything else is true
// ("false" and "0" as text included).
bool to_bypass(const Json& value);

}  // namespace cacheprobe

struct CacheprobeConsumerOptions {
  std::shared_ptr<CacheService> cache_service = nullptr;  // required
  PublishFn publish = nullptr;                            // required
  GenerateIdFn generate_id = nullptr;                     // none: a random version-4 UUID
};

class CacheprobeConsumer {
 public:
  // Throws std::invalid_argument when cache_service or publish is missing.
  explicit CacheprobeConsumer(CacheprobeConsumerOptions options);

  // Runs the lookup and publishes its metric, then returns the lookup result. Metadata that cannot be
  // converted fails before the lookup; a failing lookup publishes nothing; a failing publish fails the call
  // after the lookup has been counted. Nothing is caught, logged or retried here.
  CacheLookupResult process_event(const MnemixEventModel& event);

  const std::shared_ptr<CacheService> cache_service;
  const PublishFn publish;
  const GenerateIdFn generate_id;
};

}  // namespace mnemix
