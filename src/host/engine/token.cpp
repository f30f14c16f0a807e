/*
 * Settles the engine's bearer token and checks Authorization headers against it. A configured
 * api_key is used as is, with no file; otherwise each call writes a fresh random token to
 * engine-token in the data directory.
 */
#include "host/engine/token.hpp"

#include "common/crypto.hpp"
#include "common/fs.hpp"

namespace mnemix::engine {

EngineToken establish_engine_token(const MnemixEngineSettings& settings) {
  if (!settings.api_key.empty()) return {settings.api_key, {}};
  EngineToken token{random_token_hex(32), settings.data_dir / "engine-token"};
  ensure_private_dir(settings.data_dir);
  write_file_private(token.file, token.value + "\n");
  return token;
}

bool authorization_matches(const std::string& header, const std::string& token) {
  static const std::string kPrefix = "Bearer ";
  // Lengths are compared first so the constant-time comparison runs on equal lengths, and an empty
  // token matches no header.
  if (token.empty() || header.size() != kPrefix.size() + token.size()) return false;
  if (header.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  return constant_time_equals(std::string_view(header).substr(kPrefix.size()), token);
}

}  // namespace mnemix::engine
