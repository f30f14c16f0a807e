#pragma once
// Errors of the Qdrant client and store. Messages carry the operation and Qdrant's reason, never the URL or
// the API key.
#include <stdexcept>
#include <string>

namespace mnemix::qdrant {

// Qdrant answered with an error status, or an answer the store cannot read. `status` is the HTTP status (0
// when the answer could not be read); `operation` names the client call.
class QdrantError : public std::runtime_error {
 public:
  QdrantError(int status, std::string operation, const std::string& message)
      : std::runtime_error(operation + ": " + message), status(status), operation(std::move(operation)) {}
  int status;
  std::string operation;
};

// Qdrant could not be reached or did not answer in time.
class QdrantUnavailableError : public QdrantError {
 public:
  QdrantUnavailableError(std::string operation, const std::string& message)
      : QdrantError(0, std::move(operation), message) {}
};

}  // namespace mnemix::qdrant
