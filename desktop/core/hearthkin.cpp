/*
 * Finds the local Hearthkin engine through its /health endpoint and signs the engine's challenges
 * with a host secret kept in the OS keyring. discover_engine turns every outcome, including
 * transport and parse failures, into a discovery object with a reason rather than an error.
 * sign_host_challenge checks the calling window and the challenge, then reads the stored secret or
 * creates and stores a new one. It answers with an HMAC-SHA256 hex digest of the challenge. Both
 * are registered under two names each as main-thread commands.
 */
#include "desktop/core/hearthkin.hpp"

#include "common/crypto.hpp"
#include "common/http_deadline.hpp"
#include "common/text.hpp"
#include "desktop/core/window.hpp"

namespace mnemix::desktop {
namespace {

// A health answer is a small object; anything larger is not one.
constexpr uint64_t kMaxHealthBytes = 1u << 20;

Json discovery(bool available, bool compatible, const Json& version, const Json& protocol, const Json& reason,
               int port) {
  Json answer = Json::object();
  answer["available"] = available;
  answer["compatible"] = compatible;
  answer["version"] = version;
  answer["protocol"] = protocol;
  answer["reason"] = reason;
  answer["host_url"] = "ws://127.0.0.1:" + std::to_string(port) + "/assistant/v1/host";
  answer["foreign_engine"] = false;
  return answer;
}

}  // namespace

Json discover_engine(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const std::string not_responding =
      "Hearthkin engine is not responding on localhost:" + std::to_string(port);
  const std::string not_healthy = "Hearthkin engine health check did not report healthy";
  // A transport failure, a status of 400 or above, or a non-JSON body all read as not responding.
  // A JSON value that is not an object reads as not healthy.
  auto silent = [&] { return discovery(false, false, nullptr, nullptr, not_responding, port); };

  http::DeadlineRequest request;
  request.target = http::HttpTarget{false, host, port, "/health"};
  request.deadline = std::chrono::steady_clock::now() + timeout;
  request.max_body_bytes = kMaxHealthBytes;
  http::DeadlineResponse response;
  try {
    response = http::send_with_deadline(request);
  } catch (const std::exception&) {
    return silent();
  }
  if (response.status >= 400) return silent();
  Json body;
  try {
    body = parse_json(response.body);
  } catch (const std::exception&) {
    return silent();
  }
  if (!body.is_object()) return discovery(false, false, nullptr, nullptr, not_healthy, port);

  // A version or protocol of the wrong type becomes null rather than failing discovery; a negative
  // protocol is null too.
  Json version = nullptr;
  if (auto it = body.find("version"); it != body.end() && it->is_string()) version = *it;
  Json protocol = nullptr;
  if (auto it = body.find("protocol"); it != body.end()) {
    if (it->is_number_unsigned())
      protocol = it->get<uint64_t>();
    else if (it->is_number_integer() && it->get<int64_t>() >= 0)
      protocol = static_cast<uint64_t>(it->get<int64_t>());
  }
  auto healthy_it = body.find("healthy");
  // Only a literal true is healthy; for example, "healthy": "yes" or 1 is not.
  bool healthy = healthy_it != body.end() && healthy_it->is_boolean() && healthy_it->get<bool>();
  if (!healthy) return discovery(false, false, version, protocol, not_healthy, port);
  // A healthy engine with a missing or different protocol is reported as available but
  // incompatible.
  if (protocol.is_number_unsigned() && protocol.get<uint64_t>() == kHearthkinProtocol)
    return discovery(true, true, version, protocol, nullptr, port);
  return discovery(true, false, version, protocol,
                   "Hearthkin protocol mismatch (expected " + std::to_string(kHearthkinProtocol) + ")", port);
}

bool valid_challenge(std::string_view challenge) {
  // Exactly 43 characters drawn from letters, digits, '-' and '_'. Anything else, for example a
  // trailing '=', is refused before the keyring is opened.
  if (challenge.size() != 43) return false;
  for (char c : challenge) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

CommandResult sign_host_challenge(const std::string& window, const std::string& challenge,
                                  HostSecretStore& store, RandomSource& random) {
  // The window check comes first, so a call from any other window never reaches the keyring.
  if (auto refused = require_main_window(window, "Assistant host signing"))
    return CommandResult::failure(*refused);
  if (!valid_challenge(challenge)) return CommandResult::failure("invalid Assistant engine challenge");
  if (auto why = store.open()) return CommandResult::failure("could not access the OS keyring: " + *why);

  // The first signing creates the secret: 32 random bytes stored as 64 hex characters. Later calls
  // read that same value back.
  SecretLookup lookup = store.read();
  std::string secret;
  switch (lookup.status) {
    case SecretLookup::Status::kFound:
      // A stored secret that is blank after stripping whitespace is refused rather than used as
      // the key.
      if (strip_whitespace(lookup.secret).empty())
        return CommandResult::failure("the stored Hearthkin host secret is empty");
      secret = std::move(lookup.secret);
      break;
    case SecretLookup::Status::kMissing: {
      std::optional<std::string> bytes = random.bytes(32);
      if (!bytes || bytes->size() != 32)
        return CommandResult::failure("could not generate a host secret: the random source failed");
      secret = to_hex(*bytes);
      // If storing fails, nothing is signed, so no signature is ever made with a secret the
      // keyring does not hold.
      if (auto why = store.store(secret))
        return CommandResult::failure("could not store the Hearthkin host secret in the OS keyring: " + *why);
      break;
    }
    case SecretLookup::Status::kFailed:
      return CommandResult::failure("could not read the Hearthkin host secret: " + lookup.error);
  }
  return CommandResult::success(hmac_sha256_hex(secret, challenge));
}

void register_hearthkin_commands(CommandRouter& router, HostSecretStore& store, RandomSource& random) {
  for (const char* name : {"discover_assistant_engine", "discover_hearthkin_engine"})
    router.add(name, Execution::kMainThread, {}, [](const CommandCall&) {
      // Both names run the same synchronous probe on the main thread, with the default timeout.
      return CommandResult::success(discover_engine(kHearthkinHost, kHearthkinPort));
    });
  for (const char* name : {"sign_assistant_host_challenge", "sign_hearthkin_host_challenge"})
    router.add(name, Execution::kMainThread, {{"challenge", ArgType::kString}},
               [&store, &random](const CommandCall& call) {
                 return sign_host_challenge(call.window, call.args["challenge"].get<std::string>(), store,
                                            random);
               });
}

}  // namespace mnemix::desktop
