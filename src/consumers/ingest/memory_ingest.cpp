#include "consumers/ingest/memory_ingest.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/isotime.hpp"
#include "common/logging.hpp"
#include "contracts/bus.hpp"
#include "contracts/memory_payload.hpp"
#include "redact/redact.hpp"
#include "services/query/vector_filter.hpp"

namespace mnemix {

namespace {

constexpr int64_t NEAR_DUPLICATE_LIMIT = 1;
constexpr int64_t CONFLICT_CANDIDATE_LIMIT = 5;

template <typename T>
T required(T value, const char* name) {
  if (!value) throw std::invalid_argument(std::string("MemoryIngestConsumer: ") + name + " is required");
  return value;
}

}  // namespace

ConflictPublishFn conflict_publisher(PublishFn publish) {
  required(publish, "publish");
  return [publish = std::move(publish)](const std::string& subject, const Json& event) {
    // The memory and its vector are stored by now: a notice the bus refuses must not fail the write.
    try {
      publish(subject, MnemixEventModel::from_json(event));
    } catch (const std::exception& e) {
      static auto logger = module_logger("ingest");
      auto text = [&](const char* key) {
        auto it = event.find(key);
        return it != event.end() && it->is_string() ? it->get<std::string>() : std::string("?");
      };
      logger->warn("Conflict notice {} {} was not published: {}", text("event_type"), text("id"), e.what());
    }
  };
}

MemoryIngestConsumer::MemoryIngestConsumer(MemoryIngestOptions options)
    : memory_store(required(std::move(options.memory_store), "memory_store")),
      vector_store(required(std::move(options.vector_store), "vector_store")),
      cache_store(required(std::move(options.cache_store), "cache_store")),
      embed_text(required(std::move(options.embed_text), "embed_text")),
      settings(settings_or_default(std::move(options.settings))),
      generate_id(options.generate_id ? std::move(options.generate_id)
                                      : GenerateIdFn([] { return uuid4(); })),
      now_iso(options.now_iso ? std::move(options.now_iso)
                              : NowIsoFn([] { return mnemix::now_iso(IsoSuffix::PlusZero); })),
      conflict_resolver(std::move(options.conflict_resolver)),
      publish_conflict_event(std::move(options.publish_conflict_event)),
      road_(*memory_store, *vector_store,
            MemoryWriteRoadOptions{.between_vector_and_row = std::move(options.between_vector_and_row)}) {}

void MemoryIngestConsumer::restore_vector(const StoredMemoryRecord& stored) {
  vector_store->upsert_memory_embedding(MemoryEmbeddingUpsert{
      .memory_id = stored.id,
      .vector = embed_text(stored.content),
      .payload = memory_vector_payload(stored, false),
  });
}

IngestResult MemoryIngestConsumer::repeat_of(const StoredMemoryRecord& stored, bool secrets_stripped) {
  // A crash between a write's row and its vector leaves a memory that semantic recall never finds; the
  // repeated write gives it its vector before answering (a model failure then answers as the write would).
  if (!vector_store->has_memory_embedding(stored.id)) restore_vector(stored);
  if (stored.is_archived && memory_store->restore_memory(stored.id, now_iso()))
    vector_store->mark_memory_restored(stored.id);
  // The answer tells the writer what became of its text: a repeat of a text that held secrets says so.
  return IngestResult{stored.id, true, secrets_stripped};
}

std::optional<MemoryIngestConsumer::Settled> MemoryIngestConsumer::settle_conflicts(
    const Embedding& embedding, const MemoryWriteMetadata& metadata, const std::string& content_hash,
    const std::string& cleaned) {
  MemoryFilterModel same_kind;
  same_kind.project_id = metadata.project;
  same_kind.memory_type = metadata.memory_type;
  auto hits = vector_store->search_memory_embeddings(MemorySearchOptions{
      .vector = embedding,
      .limit = CONFLICT_CANDIDATE_LIMIT,
      .query_filter = build_memory_filter(same_kind, false),
  });
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const auto& hit : hits) ids.push_back(hit.id);
  for (const auto& candidate : memory_store->get_memories_by_ids(ids)) {
    if (candidate.content_hash == content_hash || candidate.is_archived) continue;
    double similarity = 0.0;
    for (const auto& hit : hits) {
      if (hit.id == candidate.id) {
        similarity = hit.similarity;
        break;
      }
    }
    ConflictDecision decision;
    try {
      decision = conflict_resolver->resolve(candidate, cleaned, similarity);
    } catch (const LoomwrightClientError&) {
      decision = ConflictDecision{OUTCOME_DISTINCT, "llm_unavailable"};
    }
    if (decision.outcome == OUTCOME_SUPERSEDES || decision.outcome == OUTCOME_CONFLICT)
      return Settled{candidate, decision, similarity};
  }
  return std::nullopt;
}

bool MemoryIngestConsumer::differs_only_in_secrets(const StoredMemoryRecord& hit,
                                                   const CleanedText& cleaned) {
  // Such texts embed alike, but the values the markers stand for differ (the same values would have given the
  // same text, a repeat): the write is a memory of its own.
  return cleaned.removed && hit.content != cleaned.text &&
         same_apart_from_redactions(hit.content, cleaned.text);
}

IngestResult MemoryIngestConsumer::process_event(const MnemixEventModel& event) {
  // The hash is always taken here over the text that will be stored: a hash carried by the event may not
  // match its text, and a digest of the raw text would keep a fingerprint of the secrets removed from it.
  CleanedText cleaned = MemoryWriteRoad::clean_text(event.content);
  if (auto stored = road_.held(cleaned.content_hash)) return repeat_of(*stored, cleaned.removed);

  MemoryWriteMetadata metadata = MemoryWriteMetadata::from_json(event.metadata);
  StoredMemoryRecord record;
  record.content = cleaned.text;
  record.content_hash = cleaned.content_hash;
  record.memory_type = metadata.memory_type;
  record.importance = metadata.importance;
  record.source_agent = event.source;
  record.source_session = metadata.source_session;
  record.project_id = metadata.project;
  record.tags = metadata.tags;
  // The answer tells whether anything of the write lost a secret, its tags, agent and session included.
  const bool stripped = MemoryWriteRoad::clean_fields(record) || cleaned.removed;
  const Embedding embedding = embed_text(cleaned.text);

  if (!conflict_resolver) {
    MemoryFilterModel same_project;
    same_project.project_id = metadata.project;
    auto hits = vector_store->search_memory_embeddings(MemorySearchOptions{
        .vector = embedding,
        .limit = NEAR_DUPLICATE_LIMIT,
        .query_filter = build_memory_filter(same_project, false),
    });
    // A hit must name a stored memory: a store whose searches do not look at the rows may answer the vector
    // of a write that failed.
    if (!hits.empty() && hits.front().similarity >= settings->write_dedup_threshold) {
      const auto rows = memory_store->get_memories_by_ids({hits.front().id});
      if (!rows.empty() && !differs_only_in_secrets(rows.front(), cleaned))
        return IngestResult{hits.front().id, true, stripped};
    }
  }

  const std::string memory_id = generate_id();
  const std::string timestamp = now_iso();
  std::optional<Settled> settled;
  if (conflict_resolver) settled = settle_conflicts(embedding, metadata, cleaned.content_hash, cleaned.text);
  const bool supersedes = settled && settled->decision.outcome == OUTCOME_SUPERSEDES;

  record.id = memory_id;
  record.embedding_id = memory_id;
  record.supersedes = supersedes ? std::optional<std::string>(settled->existing.id) : metadata.supersedes;
  record.created_at = timestamp;
  record.updated_at = timestamp;
  record.last_accessed_at = std::nullopt;
  record.access_count = 0;
  record.is_archived = false;

  // The memory a write supersedes is archived in the transaction that stores the new row: the two never
  // stand half-done, so a failed write leaves the old memory as it was and a repeat of it does the whole.
  std::optional<ReplacedMemories> replaced;
  if (supersedes) replaced = ReplacedMemories{{settled->existing.id}, timestamp};
  MemoryWriteOutcome outcome = road_.store(record, embedding, replaced);
  if (!outcome.stored()) return IngestResult{outcome.memory_id, true, cleaned.removed};

  if (supersedes) {
    // The memory store is the truth of what is archived; a vector store that misses the mark still answers
    // the old memory's vector, and recall then drops the memory by its row.
    try {
      vector_store->mark_memory_archived(settled->existing.id);
    } catch (const std::exception& e) {
      static auto logger = module_logger("ingest");
      logger->warn("memory {} is archived, but its vector was not marked so: {}", settled->existing.id,
                   e.what());
    }
    forget_recent(settled->existing);
  }
  if (settled && publish_conflict_event) {
    MnemixEventModel notice;
    notice.id = generate_id();
    notice.source = record.source_agent;
    notice.event_type = "memory_conflict";
    notice.content = cleaned.text;
    notice.content_hash = cleaned.content_hash;
    notice.token_count = event.token_count;
    notice.timestamp = timestamp;
    notice.metadata = Json::object();
    notice.metadata["existing_memory_id"] = settled->existing.id;
    notice.metadata["proposed_memory_id"] = memory_id;
    notice.metadata["outcome"] = settled->decision.outcome;
    notice.metadata["reason"] = settled->decision.reason;
    notice.metadata["similarity"] = settled->similarity;
    publish_conflict_event(SUBJECT_MEMORY_CONFLICT, notice.to_json());
  }

  // The memory is stored: a cache that is down or slow costs only its entry.
  on_recent_cache("caching", [&] {
    cache_store->cache_memory(record.project_id, record.to_json(), settings->redis_memory_ttl_seconds);
    cache_store->add_recent_memory(record.project_id, record.id, record.created_at);
  });
  return IngestResult{memory_id, false, stripped};
}

void MemoryIngestConsumer::forget_recent(const StoredMemoryRecord& memory) {
  on_recent_cache("forgetting", [&] { cache_store->forget_memory(memory.project_id, memory.id); });
}

void MemoryIngestConsumer::on_recent_cache(const char* what, const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    recent_cache_failures_.fetch_add(1);
    static auto logger = module_logger("ingest");
    logger->warn("recent-memory cache failed while {} a memory: {}", what, e.what());
  }
}

}  // namespace mnemix
