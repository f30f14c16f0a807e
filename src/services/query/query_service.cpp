/*
 * Serves recall and paged search. run_recall trims the query, and a blank query lists recent
 * memories. Otherwise it embeds the query, searches the vector store while CandidateRows checks
 * and caches the candidate rows, ranks them, drops archived ones and fills in whole rows for the
 * top. Time-outs and model-client errors switch the call to keyword search, and the shared
 * FallbackLog throttles its warnings. The chosen slice of the answer is then marked as accessed,
 * and a full disk skips the marks.
 */
#include "services/query/query_service.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "common/disk_full.hpp"
#include "common/errors.hpp"
#include "common/logging.hpp"
#include "common/type_name.hpp"
#include "host/access_marks.hpp"
#include "services/query/candidate_rows.hpp"
#include "services/query/ranking.hpp"
#include "services/query/vector_filter.hpp"

namespace mnemix {
namespace {

constexpr const char* FALLBACK_WARNING = "Semantic recall unavailable; falling back to keyword search";
constexpr int64_t CANDIDATES_PER_MEMORY = 5;
constexpr int64_t MIN_CANDIDATES = 20;
// Nested causes are followed at most this deep; a chain cannot loop, but a pathological one must still end.
constexpr int MAX_CAUSE_DEPTH = 64;

template <typename T>
T& required(T* p, const char* what) {
  if (p == nullptr) throw std::invalid_argument(std::string("MemoryQueryService needs a ") + what);
  return *p;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // For example, "ReadTimeout" ends with "Timeout", and "Time" does not end with it.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Rethrows the error to find its type, then follows nested causes one level deeper on each call.
bool is_timeout_at(const std::exception_ptr& error, int depth) {
  if (!error || depth > MAX_CAUSE_DEPTH) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::timed_out) return true;
    if (ends_with(own_type_name(typeid(e)), "Timeout")) return true;
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
      return is_timeout_at(nested->nested_ptr(), depth + 1);
  } catch (const std::exception& e) {
    if (ends_with(own_type_name(typeid(e)), "Timeout")) return true;
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
      return is_timeout_at(nested->nested_ptr(), depth + 1);
  } catch (const std::nested_exception& nested) {
    return is_timeout_at(nested.nested_ptr(), depth + 1);
  } catch (...) {
  }
  return false;
}

// The failures of the semantic road that the keyword road stands in for.
bool is_fallback_failure(const std::exception_ptr& error) {
  // The time-out check runs first, so a time-out nested under any wrapper counts; a client error
  // counts only at the top level.
  if (_is_timeout_failure(error)) return true;
  try {
    std::rethrow_exception(error);
  } catch (const LoomwrightClientError&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The error and its nested causes, for the fallback warning.
std::string describe(const std::exception_ptr& error, int depth = 0) {
  if (!error || depth > MAX_CAUSE_DEPTH) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string text = demangled_type_name(typeid(e)) + ": " + e.what();
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
      if (nested->nested_ptr()) text += "; caused by " + describe(nested->nested_ptr(), depth + 1);
    return text;
  } catch (...) {
    return "unknown error";
  }
}

// An embedding the vector store can search with: the model service answered with at least one finite
// component. Anything else is a misbehaving service, handled like its failure.
Embedding checked_embedding(Embedding vector) {
  // Throwing a client error makes a bad vector a fallback failure, as a failed call would be.
  if (vector.empty()) throw LoomwrightClientError("The embedding service returned an empty vector");
  for (double x : vector)
    if (!std::isfinite(x))
      throw LoomwrightClientError("The embedding service returned a non-finite vector element");
  return vector;
}

int64_t candidate_count(int64_t limit) {
  // The product saturates at the int64 maximum instead of overflowing. For example, limit 10 gives
  // 50, and limit 3 gives 15, which is raised to 20.
  const int64_t most = std::numeric_limits<int64_t>::max() / CANDIDATES_PER_MEMORY;
  const int64_t wanted = limit > most ? std::numeric_limits<int64_t>::max() : limit * CANDIDATES_PER_MEMORY;
  return std::max(wanted, MIN_CANDIDATES);
}

std::vector<ScoredMemoryRecord> first(std::vector<ScoredMemoryRecord> ranked, int64_t limit) {
  // Callers pass a limit of at least 1, so the cast to size_t never goes negative.
  if (static_cast<int64_t>(ranked.size()) > limit) ranked.resize(static_cast<size_t>(limit));
  return ranked;
}

}  // namespace

bool _is_timeout_failure(const std::exception_ptr& error) {
  return is_timeout_at(error, 0);
}

// One outage of semantic recall, as the log tells it.
struct MemoryQueryService::FallbackLog {
  std::mutex mutex;
  bool in_outage = false;
  TimePoint last_line{};
  int64_t since_line = 0;  // fallbacks not yet reported in a line
  int64_t total = 0;

  // The first fallback of an outage logs its cause at once; later ones are counted and reported at
  // most once a minute. For example, fallbacks at 0 s, 20 s and 70 s give a line at 0 s and a line
  // at 70 s saying 2 more.
  void fell_back(TimePoint at, const std::string& cause) {
    std::lock_guard lock(mutex);
    ++total;
    if (!in_outage) {
      in_outage = true;
      last_line = at;
      since_line = 0;
      module_logger("query")->warn("{} ({})", FALLBACK_WARNING, cause);
      return;
    }
    ++since_line;
    if (at - last_line >= std::chrono::minutes(1)) {
      module_logger("query")->warn("{}: {} more recalls in keyword mode since the last report ({})",
                                   FALLBACK_WARNING, since_line, cause);
      last_line = at;
      since_line = 0;
    }
  }

  void recovered() {
    std::lock_guard lock(mutex);
    if (!in_outage) return;
    // total also counts the fallback that opened the outage.
    module_logger("query")->info("Semantic recall works again after {} recalls in keyword mode", total);
    in_outage = false;
    total = 0;
    since_line = 0;
  }
};

MemoryQueryService::MemoryQueryService(Options options)
    : memory_store(required(options.memory_store, "memory store")),
      vector_store(required(options.vector_store, "vector store")),
      embed_query(std::move(options.embed_query)),
      now(options.now ? std::move(options.now) : NowFn([] { return now_utc(); })),
      fallback_log_(std::make_shared<FallbackLog>()) {
  if (!embed_query) throw std::invalid_argument("MemoryQueryService needs an embed function");
}

RecallResponse MemoryQueryService::recall(const RecallOptions& options) {
  if (options.limit < 1) throw std::invalid_argument("recall limit must be at least 1");
  return run_recall(options, 0, options.limit);
}

SearchResponse MemoryQueryService::search(const SearchOptions& options) {
  if (options.page < 1) throw std::invalid_argument("search page must be at least 1");
  if (options.page_size < 1) throw std::invalid_argument("search page size must be at least 1");
  // This bound keeps page * page_size at most max - 1, so through_page + 1 below cannot overflow.
  if (options.page > (std::numeric_limits<int64_t>::max() - 1) / options.page_size)
    throw std::invalid_argument("search page is out of range");
  const int64_t before_page = (options.page - 1) * options.page_size;
  const int64_t through_page = options.page * options.page_size;

  // One memory beyond the page is asked for so has_more can be known. For example, page 2 of size
  // 10 asks for 21 and marks indices 10 to 19.
  const RecallResponse recalled = run_recall({.query = options.query,
                                              .limit = through_page + 1,
                                              .filter_model = options.filter_model,
                                              .embedding = std::nullopt},
                                             before_page, options.page_size);

  SearchResponse page;
  // total counts all ranked memories before the cut to the limit, so it can exceed the number
  // returned.
  page.total = recalled.total;
  page.page = options.page;
  page.page_size = options.page_size;
  page.has_more = static_cast<int64_t>(recalled.memories.size()) > through_page;
  page.retrieval_mode = recalled.retrieval_mode;
  const auto count = static_cast<int64_t>(recalled.memories.size());
  for (int64_t i = before_page; i < std::min(through_page, count); ++i)
    page.memories.push_back(recalled.memories[static_cast<size_t>(i)]);
  return page;
}

RecallResponse MemoryQueryService::run_recall(const RecallOptions& options, int64_t touch_from,
                                              int64_t touch_count) {
  const std::string query = normalize_query(options.query);
  const bool include_archived = options.filter_model && options.filter_model->include_archived;
  const TimePoint reading = now();

  RecallResponse response;
  // A blank query ranks recent memories with no similarity, reports semantic mode and a query_ms
  // of 0, and marks nothing.
  if (query.empty()) {
    const auto recent = memory_store.list_recent_memories(
        {.limit = options.limit, .filter_model = options.filter_model, .include_archived = include_archived});
    response.total = static_cast<int64_t>(recent.size());
    response.memories = first(rank_memories(recent, {}, reading), options.limit);
    response.query_ms = 0;
    response.retrieval_mode = "semantic";
    return response;
  }

  const auto started = std::chrono::steady_clock::now();
  std::vector<ScoredMemoryRecord> ranked;
  std::string mode = "semantic";
  std::exception_ptr failure;
  try {
    Embedding vector;
    // A caller's vector skips checked_embedding.
    if (options.embedding) {
      vector = *options.embedding;
    } else {
      try {
        vector = checked_embedding(embed_query(query));
      } catch (const EmbedModelMismatch&) {
        // These are rethrown unchanged rather than wrapped; is_fallback_failure below decides
        // whether they lead to keyword search.
        throw;
      } catch (const LoomwrightClientError&) {
        throw;
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception&) {
        // Whatever else the model client lets through (an unreadable answer, a transport error) is still the
        // model service failing, and recall must not depend on it.
        std::throw_with_nested(LoomwrightClientError("The embedding service failed"));
      }
    }
    auto filter = build_memory_filter(options.filter_model, include_archived);
    // The vector store has the candidates' rows read here as it checks them against the filter: each is read
    // once, with what ranking needs, and only the memories recall answers with are read whole.
    CandidateRows rows(memory_store, filter);
    // The lambda holds rows by reference, and rows lives until the end of this try block.
    const auto hits = vector_store.search_memory_embeddings(
        {.vector = std::move(vector),
         .limit = candidate_count(options.limit),
         .query_filter = std::move(filter),
         .check_candidates = [&rows](const std::vector<std::string>& ids) { return rows.check(ids); }});
    ranked = rank_memories(rows.of(hits), hits, reading);
    // Archived memories are dropped before complete, so count applies to the memories that remain.
    if (!include_archived) std::erase_if(ranked, [](const ScoredMemoryRecord& m) { return m.is_archived; });
    rows.complete(ranked, static_cast<size_t>(options.limit), include_archived);
  } catch (const std::exception&) {
    failure = std::current_exception();
    // Any other error leaves recall without a fallback; a throw that is not a std::exception is
    // not caught here at all.
    if (!is_fallback_failure(failure)) throw;
  }

  if (!failure) fallback_log_->recovered();
  if (failure) {
    mode = "keyword";
    fallback_log_->fell_back(reading, describe(failure));
    auto terms = keyword_terms(query);
    // A query that leaves no keyword terms, such as only stopwords or words under three code
    // points, lists recent memories instead.
    const auto matched =
        terms.empty() ? memory_store.list_recent_memories({.limit = options.limit,
                                                           .filter_model = options.filter_model,
                                                           .include_archived = include_archived})
                      : memory_store.search_memories_by_keyword({.terms = std::move(terms),
                                                                 .limit = options.limit,
                                                                 .filter_model = options.filter_model,
                                                                 .include_archived = include_archived});
    ranked = rank_memories(matched, {}, reading);
  }

  response.total = static_cast<int64_t>(ranked.size());
  response.memories = first(std::move(ranked), options.limit);
  response.retrieval_mode = mode;

  std::vector<std::string> touched;
  const auto selected = static_cast<int64_t>(response.memories.size());
  // For example, touch_from 10 and touch_count 10 over 21 selected memories marks indices 10 to
  // 19.
  for (int64_t i = touch_from; i < selected && i - touch_from < touch_count; ++i)
    touched.push_back(response.memories[static_cast<size_t>(i)].id);
  // The marks need not be written before the answer goes back; a store that can write them later does.
  // Recall answers from what it read while the disk is full; only its marks wait for space.
  try {
    // The call is made even with an empty list; written is logged only when something was marked.
    memory_store.touch_memories_later(touched, format_iso8601(reading, IsoSuffix::PlusZero));
    if (!touched.empty()) access_mark_log().written();
  } catch (const std::exception& e) {
    // Errors other than a full disk or full access marks still fail the recall.
    if (!is_disk_full(e) && !dynamic_cast<const AccessMarksFullError*>(&e)) throw;
    access_mark_log().skipped(e);
  }

  const auto elapsed = std::chrono::steady_clock::now() - started;
  // query_ms covers the fallback and the marks, counted from the start of the search after the
  // blank-query check.
  response.query_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return response;
}

}  // namespace mnemix
