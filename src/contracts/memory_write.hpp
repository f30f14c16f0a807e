#pragma once
// The one road of every memory that the engine stores: the memory write, the audit's merges, reasoning and
// the restore of a backup all take it. A record loses its secrets and takes the hash of the text that is
// stored; a text that is stored already is answered with the memory that holds it; a new memory's vector and
// row go in one transaction where the stores share a database, else the vector first and then the row, and a
// row that fails takes the vector back, so that a write stores both or neither and says why. A writer that
// may keep a memory without its vector says so: the road then stores the row alone and hands the memory to
// whoever restores missing vectors.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/memory_store.hpp"
#include "contracts/types.hpp"
#include "contracts/vector_store.hpp"
#include "host/records.hpp"

namespace mnemix {

// A text as it is stored: without its secrets, with the hash of what remains.
struct CleanedText {
  std::string text;
  std::string content_hash;  // lowercase hex SHA-256 of `text`
  bool removed = false;      // a secret was taken out
};

// The memories that a new one replaces (a superseded memory, the originals of a merge): those still active
// are archived in the transaction that inserts the new row, so that the new memory and their archive land
// together or not at all.
struct ReplacedMemories {
  std::vector<std::string> ids;
  std::string archived_at;  // ISO-8601
};

// What became of one write.
struct MemoryWriteOutcome {
  std::string memory_id;                   // the new memory, or the stored one that holds the same text
  std::optional<StoredMemoryRecord> held;  // set when the text was stored already: that memory
  bool vector_stored = false;              // a new memory's vector went in with its row
  std::vector<std::string> archived;       // the replaced memories archived with the new row, in their order

  bool stored() const { return !held; }
};

// Whether a writer may keep a new memory without its vector when the vector cannot be had (the model service
// is away, the vector store refuses it). Such a memory is found by keyword until its vector is restored.
enum class VectorNeed { REQUIRED, MAY_FOLLOW };

struct MemoryWriteRoadOptions {
  // Called with a new memory stored without its vector, once its row is in: the memory waits for the repair
  // of missing vectors. Its failure is not the write's.
  std::function<void(const StoredMemoryRecord&)> note_missing_vector = nullptr;
  // Called once a new memory's vector is written, before its row is (or, where both go in one transaction,
  // before that commits); a fault injected here shows what a crash between the two leaves behind. Null in
  // normal use.
  std::function<void()> between_vector_and_row = nullptr;
};

class MemoryWriteRoad {
 public:
  // The stores must outlive the road.
  MemoryWriteRoad(MemoryWriteStore& memories, MemoryVectorWriter& vectors,
                  MemoryWriteRoadOptions options = {});

  // The text without its secrets and the hash of what remains.
  static CleanedText clean_text(std::string_view text);
  // The source agent, the session and the tags without their secrets: they are stored beside the content.
  // True when a secret was taken out.
  static bool clean_fields(StoredMemoryRecord& record);
  // The whole record as it is stored: content, agent, session and tags cleaned, and content_hash the hash of
  // the cleaned content. True when a secret was taken out.
  static bool clean(StoredMemoryRecord& record);

  // The stored memory with this content hash, if one holds it.
  std::optional<StoredMemoryRecord> held(std::string_view content_hash);
  // The memory another writer stored in `store` with this content hash after the row of `own_id` was refused
  // for it: the look-up that tells a lost race from a failure. None when no other memory holds the hash;
  // errors of the look-up pass through.
  static std::optional<StoredMemoryRecord> written_meanwhile(MemoryWriteStore& store,
                                                             std::string_view content_hash,
                                                             std::string_view own_id);

  // Stores a new, cleaned memory: its vector and its row (archiving `replaced` in the row's transaction), in
  // one transaction where the vector store keeps its vectors in the memory store's database, else the vector
  // first. A row that fails takes the vector back; when another writer stored the same text meanwhile, that
  // memory is the answer (and nothing is archived), else the row's error passes on. A vector that fails
  // passes its error on, and nothing is written.
  MemoryWriteOutcome store(const StoredMemoryRecord& record, const Embedding& vector,
                           const std::optional<ReplacedMemories>& replaced = std::nullopt);
  // Stores a new, cleaned memory without a vector (archiving `replaced` in the row's transaction), and notes
  // it for the repair of missing vectors.
  MemoryWriteOutcome store_without_vector(const StoredMemoryRecord& record,
                                          const std::optional<ReplacedMemories>& replaced = std::nullopt);

  // The whole road for a writer with nothing to decide between the look-up and the store: cleans the record
  // in place (so the caller holds what is stored), answers the memory that holds its text, else embeds the
  // cleaned content with `embed` and stores the memory with its vector. With VectorNeed::MAY_FOLLOW a failed
  // embedding or vector write stores the row alone (the outcome says so); with REQUIRED it fails the write
  // with nothing stored. `replaced` is archived with the new row, as for store.
  MemoryWriteOutcome write(StoredMemoryRecord& record, const EmbedFn& embed, VectorNeed need,
                           const std::optional<ReplacedMemories>& replaced = std::nullopt);

 private:
  // The vector of a write that the vector store refused, carried past the row's handling.
  struct VectorRefused {
    std::exception_ptr cause;
  };
  // The one step that stores a new memory's vector and its row together: in one transaction where the
  // stores can, else the vector, then the row, and a row that fails takes the vector back. VectorRefused when
  // the vector failed (nothing is written then).
  MemoryWriteOutcome vector_and_row(const StoredMemoryRecord& record, const Embedding& vector,
                                    const std::optional<ReplacedMemories>& replaced);
  MemoryWriteOutcome insert_row(const StoredMemoryRecord& record,
                                const std::optional<ReplacedMemories>& replaced, bool with_vector);
  // The answer to a row that `refused` kept out: the memory another writer stored with the same text
  // meanwhile, else the refusal.
  MemoryWriteOutcome refused_row(const StoredMemoryRecord& record, std::exception_ptr refused);
  MemoryWriteStore& memories_;
  MemoryVectorWriter& vectors_;
  MemoryWriteRoadOptions options_;
};

}  // namespace mnemix
