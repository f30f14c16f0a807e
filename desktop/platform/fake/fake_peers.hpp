#pragma once
// Fakes of the keyring entry and the Docker transport, for tests that steer their answers and count calls.
#include <map>
#include <vector>

#include "desktop/core/docker.hpp"
#include "desktop/core/hearthkin.hpp"

namespace mnemix::desktop::fake {

// The host secret entry in memory.
class FakeSecretStore : public HostSecretStore {
 public:
  std::optional<std::string> secret;  // the stored secret, when there is one
  std::optional<std::string> open_error, read_error, store_error;
  int opens = 0, reads = 0, stores = 0;

  std::optional<std::string> open() override {
    ++opens;
    return open_error;
  }
  SecretLookup read() override {
    ++reads;
    if (read_error) return {SecretLookup::Status::kFailed, {}, *read_error};
    if (!secret) return {SecretLookup::Status::kMissing, {}, {}};
    return {SecretLookup::Status::kFound, *secret, {}};
  }
  std::optional<std::string> store(const std::string& value) override {
    ++stores;
    if (store_error) return store_error;
    secret = value;
    return std::nullopt;
  }
  int touches() const { return opens + reads + stores; }
};

// Canned daemon answers by request target; every target asked for is recorded.
class FakeDockerConnector : public DockerConnector {
 public:
  struct Answer {
    int status = 200;
    std::vector<std::string> pieces;  // the body, piece by piece
    std::optional<std::string> transport_error;
    std::string content_type;
  };
  std::optional<std::string> connect_error;
  std::map<std::string, Answer> answers;  // unknown targets answer 404 {"message": "page not found"}
  std::vector<std::string> asked;

  std::variant<std::unique_ptr<DockerClient>, std::string> connect() override {
    if (connect_error) return *connect_error;
    return std::make_unique<Client>(*this);
  }

 private:
  class Client : public DockerClient {
   public:
    explicit Client(FakeDockerConnector& owner) : owner_(owner) {}
    int get(const std::string& target, const std::function<void(std::string_view)>& on_body) override {
      owner_.asked.push_back(target);
      auto it = owner_.answers.find(target);
      if (it == owner_.answers.end()) {
        on_body(R"({"message":"page not found"})");
        return 404;
      }
      if (it->second.transport_error) throw DockerTransportError(*it->second.transport_error);
      content_type_ = it->second.content_type;
      for (const auto& piece : it->second.pieces) on_body(piece);
      return it->second.status;
    }
    std::string content_type() const override { return content_type_; }

   private:
    std::string content_type_;
    FakeDockerConnector& owner_;
  };
};

}  // namespace mnemix::desktop::fake
