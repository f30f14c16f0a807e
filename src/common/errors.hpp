#pragma once
// Errors shared across the engine's modules.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace mnemix {

// Any failure of the model client; the message tells the user what to do.
class LoomwrightClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A vector store refusing vectors of a model other than the one it recorded.
class EmbedModelMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fresh embedding whose width is not the memory index's: the model behind the id changed. For recall it is
// a model failure like any other (recall falls back to keywords); a write answers it as a conflict, since the
// index must be migrated before it takes such vectors.
class EmbeddingWidthMismatch : public LoomwrightClientError {
 public:
  using LoomwrightClientError::LoomwrightClientError;
};

// A second embedding migration or rollback asked for while one runs.
class EmbeddingMigrationRunning : public std::runtime_error {
 public:
  EmbeddingMigrationRunning() : std::runtime_error("an embedding migration or rollback is already running") {}
};

// A context artifact refused because a quota is full.
class ArtifactQuotaExceededError : public std::runtime_error {
 public:
  ArtifactQuotaExceededError(std::string scope, int64_t limit, int64_t current_count)
      : std::runtime_error("Context artifact quota exceeded (" + scope +
                           "): " + std::to_string(current_count) + " of " + std::to_string(limit) +
                           " artifacts stored"),
        scope(std::move(scope)),
        limit(limit),
        current_count(current_count) {}
  std::string scope;  // "project" or "global"
  int64_t limit;
  int64_t current_count;
};

// Access marks refused because as many as a store holds wait already, their writes failing (another program
// holding the database's write lock, say): the recall that made them answers without them.
class AccessMarksFullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An assertion about the store's own state that failed (a store without a connection after opening).
class AssertionError : public std::logic_error {
 public:
  AssertionError() : std::logic_error("") {}
  using std::logic_error::logic_error;
};

}  // namespace mnemix
