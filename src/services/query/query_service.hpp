#pragma once
// Recall and paged search over the memory and vector stores: semantic when the query can be embedded and
// searched, keyword search otherwise. Every memory handed back on those roads is marked as accessed.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "contracts/memory_store.hpp"
#include "contracts/types.hpp"
#include "contracts/vector_store.hpp"
#include "host/records.hpp"
#include "host/search_records.hpp"

namespace mnemix {

struct RecallOptions {
  std::string query;
  int64_t limit = 10;  // at least 1
  std::optional<MemoryFilterModel>
      filter_model;                    // archived memories count only when its include_archived is set
  std::optional<Embedding> embedding;  // a query vector the caller already holds
};

struct SearchOptions {
  std::string query;
  int64_t page = 1;  // counted from 1
  int64_t page_size = 10;
  std::optional<MemoryFilterModel> filter_model;
};

// True when the error is a time-out: a std::system_error of errc::timed_out, an error whose own type name
// ends in "Timeout", or one whose nested cause is such an error, at any depth.
bool _is_timeout_failure(const std::exception_ptr& error);

// Holds no state of its own beyond its collaborators and the counts of its fallback log, so any number of
// calls may run at once; the stores and the embed function must be safe to call from several threads and must
// outlive the service. The first keyword fallback of an outage is logged, then at most one line a minute with
// the count, and one line when semantic recall works again.
class MemoryQueryService {
 public:
  struct Options {
    QueryMemoryStore* memory_store = nullptr;
    QueryVectorStore* vector_store = nullptr;
    EmbedFn embed_query;  // failures are expected as LoomwrightClientError
    NowFn now;            // empty: the current UTC time
  };

  // Throws std::invalid_argument when a store or the embed function is missing.
  explicit MemoryQueryService(Options options);

  // The memories that best match the query, best first, at most `limit`; touches the ones returned (not on
  // the blank-query road) through touch_memories_later, so a store may write the marks after the answer,
  // unless the disk is full, which skips the marks rather than fail the recall. Falls back to keyword search
  // when the model service or a step fails or times out.
  // Throws std::invalid_argument for a limit below 1.
  RecallResponse recall(const RecallOptions& options);

  // One page of recall's answer. Only the memories of the page are touched.
  // Throws std::invalid_argument for a page or page size below 1.
  SearchResponse search(const SearchOptions& options);

  QueryMemoryStore& memory_store;
  QueryVectorStore& vector_store;
  const EmbedFn embed_query;
  const NowFn now;

 private:
  // Runs recall; of the selected memories, those from `touch_from` on, at most `touch_count` of them, are
  // touched.
  RecallResponse run_recall(const RecallOptions& options, int64_t touch_from, int64_t touch_count);

  struct FallbackLog;
  std::shared_ptr<FallbackLog> fallback_log_;
};

}  // namespace mnemix
