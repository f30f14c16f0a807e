#include "contracts/memory_write.hpp"

#include <exception>
#include <utility>

#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "contracts/memory_payload.hpp"
#include "redact/redact.hpp"

namespace mnemix {

namespace {

auto road_log() {
  return module_logger("ingest");
}

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Replaces `text` with its cleaned form; true when a secret was taken out.
bool clean_in_place(std::string& text) {
  RedactionResult r = redact_sensitive_content(text);
  if (r.removed) text = std::move(r.text);
  return r.removed;
}

}  // namespace

MemoryWriteRoad::MemoryWriteRoad(MemoryWriteStore& memories, MemoryVectorWriter& vectors,
                                 MemoryWriteRoadOptions options)
    : memories_(memories), vectors_(vectors), options_(std::move(options)) {}

CleanedText MemoryWriteRoad::clean_text(std::string_view text) {
  RedactionResult r = redact_sensitive_content(text);
  // The hash is taken over the text that is stored: a digest of the received text would keep a fingerprint
  // of the secrets removed from it.
  std::string hash = sha256_hex(r.text);
  return CleanedText{std::move(r.text), std::move(hash), r.removed};
}

bool MemoryWriteRoad::clean_fields(StoredMemoryRecord& record) {
  bool removed = clean_in_place(record.source_agent);
  if (record.source_session) removed = clean_in_place(*record.source_session) || removed;
  for (std::string& tag : record.tags) removed = clean_in_place(tag) || removed;
  return removed;
}

bool MemoryWriteRoad::clean(StoredMemoryRecord& record) {
  CleanedText content = clean_text(record.content);
  record.content = std::move(content.text);
  record.content_hash = std::move(content.content_hash);
  return clean_fields(record) || content.removed;
}

std::optional<StoredMemoryRecord> MemoryWriteRoad::held(std::string_view content_hash) {
  return memories_.find_by_hash(content_hash);
}

std::optional<StoredMemoryRecord> MemoryWriteRoad::written_meanwhile(MemoryWriteStore& store,
                                                                     std::string_view content_hash,
                                                                     std::string_view own_id) {
  auto winner = store.find_by_hash(content_hash);
  if (winner && winner->id != own_id) return winner;
  return std::nullopt;
}

MemoryWriteOutcome MemoryWriteRoad::insert_row(const StoredMemoryRecord& record,
                                               const std::optional<ReplacedMemories>& replaced,
                                               bool with_vector) {
  MemoryWriteOutcome outcome{.memory_id = record.id, .vector_stored = with_vector};
  try {
    if (replaced)
      outcome.archived = memories_.insert_replacing_memories(record, replaced->ids, replaced->archived_at);
    else
      memories_.insert_memory(record);
  } catch (const std::exception&) {
    std::exception_ptr refused = std::current_exception();
    if (with_vector) {
      try {
        vectors_.delete_memory_embeddings({record.id});
      } catch (const std::exception& e) {
        // No search finds a vector without its row; the start-up repair removes it.
        road_log()->warn("the vector of memory {}, whose row was not written, stays until the next start: {}",
                         record.id, e.what());
      }
    }
    return refused_row(record, refused);
  }
  return outcome;
}

MemoryWriteOutcome MemoryWriteRoad::refused_row(const StoredMemoryRecord& record,
                                                std::exception_ptr refused) {
  // Another write of the same text may have been stored since the look-up; this write then repeats it. A
  // store that cannot answer the look-up either leaves the refusal as the answer.
  std::optional<StoredMemoryRecord> winner;
  try {
    winner = written_meanwhile(memories_, record.content_hash, record.id);
  } catch (const std::exception&) {
    std::rethrow_exception(refused);
  }
  if (!winner) std::rethrow_exception(refused);
  return MemoryWriteOutcome{.memory_id = winner->id, .held = std::move(winner)};
}

MemoryWriteOutcome MemoryWriteRoad::vector_and_row(const StoredMemoryRecord& record, const Embedding& vector,
                                                   const std::optional<ReplacedMemories>& replaced) {
  MemoryEmbeddingUpsert upsert{
      .memory_id = record.id,
      .vector = vector,
      .payload = memory_vector_payload(record, false),
  };
  // Where the vector store keeps its vectors in the memory store's database, both go in one transaction: one
  // commit, and nothing to take back.
  std::optional<std::vector<std::string>> together;
  try {
    together = vectors_.upsert_memory_with_row(
        VectorWithRow{.vector = upsert,
                      .record = &record,
                      .replaced_ids = replaced ? replaced->ids : std::vector<std::string>(),
                      .archived_at = replaced ? replaced->archived_at : std::string(),
                      .before_commit = options_.between_vector_and_row},
        memories_);
  } catch (const VectorWriteRefused& refused) {
    throw VectorRefused{refused.cause()};
  } catch (const std::exception&) {
    return refused_row(record, std::current_exception());
  }
  if (together)
    return MemoryWriteOutcome{
        .memory_id = record.id, .vector_stored = true, .archived = std::move(*together)};
  // Else the vector first, then the row: a vector without its row is never found (every search keeps only
  // ids with a row), so until the row is committed the memory does not exist. A crash between the two leaves
  // a vector without a memory, which the next start removes.
  try {
    vectors_.upsert_memory_embedding(upsert);
  } catch (...) {
    throw VectorRefused{std::current_exception()};
  }
  if (options_.between_vector_and_row) options_.between_vector_and_row();
  return insert_row(record, replaced, true);
}

MemoryWriteOutcome MemoryWriteRoad::store(const StoredMemoryRecord& record, const Embedding& vector,
                                          const std::optional<ReplacedMemories>& replaced) {
  try {
    return vector_and_row(record, vector, replaced);
  } catch (const VectorRefused& refused) {
    std::rethrow_exception(refused.cause);
  }
}

MemoryWriteOutcome MemoryWriteRoad::store_without_vector(const StoredMemoryRecord& record,
                                                         const std::optional<ReplacedMemories>& replaced) {
  MemoryWriteOutcome outcome = insert_row(record, replaced, false);
  if (outcome.stored() && options_.note_missing_vector) {
    try {
      options_.note_missing_vector(record);
    } catch (const std::exception& e) {
      road_log()->warn("memory {} was stored without its vector, and noting it for the repair failed: {}",
                       record.id, e.what());
    }
  }
  return outcome;
}

MemoryWriteOutcome MemoryWriteRoad::write(StoredMemoryRecord& record, const EmbedFn& embed, VectorNeed need,
                                          const std::optional<ReplacedMemories>& replaced) {
  clean(record);
  if (auto found = held(record.content_hash))
    return MemoryWriteOutcome{.memory_id = found->id, .held = std::move(found)};
  std::optional<Embedding> vector;
  try {
    vector = embed(record.content);
  } catch (const std::exception& e) {
    if (need == VectorNeed::REQUIRED) throw;
    road_log()->warn("memory {} is stored without its vector, which follows once it can be made: {}",
                     record.id, e.what());
    return store_without_vector(record, replaced);
  }
  try {
    return vector_and_row(record, *vector, replaced);
  } catch (const VectorRefused& refused) {
    if (need == VectorNeed::REQUIRED) std::rethrow_exception(refused.cause);
    road_log()->warn("memory {} is stored without its vector, whose write failed: {}", record.id,
                     message_of(refused.cause));
    return store_without_vector(record, replaced);
  }
}

}  // namespace mnemix
