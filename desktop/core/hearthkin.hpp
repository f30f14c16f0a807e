#pragma once
// The bridge to the Hearthkin assistant engine: whether an engine answers on its fixed loopback port and
// speaks the expected protocol, and the main window's answers to the engine's host challenges, signed with
// the host secret that the desktop and the engine share through the keyring entry.
#include <chrono>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "desktop/core/commands.hpp"
#include "desktop/core/platform.hpp"

namespace mnemix::desktop {

inline constexpr const char* kHearthkinHost = "127.0.0.1";
inline constexpr int kHearthkinPort = 8767;
inline constexpr uint64_t kHearthkinProtocol = 1;
inline constexpr const char* kHostSecretService = "com.quorvane.suite";
inline constexpr const char* kHostSecretUser = "hearthkin-host-secret";
inline constexpr const char* kHostSecretTarget = "hearthkin-host-secret@com.quorvane.suite";

// The keyring entry of the host secret.
struct SecretLookup {
  enum class Status { kFound, kMissing, kFailed };
  Status status = Status::kFailed;
  std::string secret;  // kFound
  std::string error;   // kFailed: the keyring's error text
};

class HostSecretStore {
 public:
  virtual ~HostSecretStore() = default;
  // Makes the keyring usable; the keyring's error text when it cannot be.
  virtual std::optional<std::string> open() = 0;
  virtual SecretLookup read() = 0;
  // Stores a new secret; the keyring's error text when it cannot.
  virtual std::optional<std::string> store(const std::string& secret) = 0;
};

// The health probe of the engine at host:port, with one deadline for the whole request. Answers the
// EngineDiscovery object: available, compatible, version, protocol, reason, host_url, foreign_engine.
Json discover_engine(const std::string& host, int port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Exactly 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool valid_challenge(std::string_view challenge);

// The signature of a host challenge for the calling window, as 64 lowercase hex characters, or the message.
// The window and the challenge are checked before the keyring is touched; the secret is created on first use.
CommandResult sign_host_challenge(const std::string& window, const std::string& challenge,
                                  HostSecretStore& store, RandomSource& random);

// discover_assistant_engine, discover_hearthkin_engine, sign_assistant_host_challenge and
// sign_hearthkin_host_challenge, all on the main thread, against the fixed engine address.
void register_hearthkin_commands(CommandRouter& router, HostSecretStore& store, RandomSource& random);

}  // namespace mnemix::desktop
