#pragma once
// The engine token that every /api/ request must carry.
#include <filesystem>
#include <string>

#include "host/settings.hpp"

namespace mnemix::engine {

struct EngineToken {
  std::string value;
  // Where a per-launch token was written (owner-only); empty when the token came from MNEMIX_API_KEY.
  std::filesystem::path file;
};

// MNEMIX_API_KEY when set; otherwise a new random token written to "engine-token" in the data directory (into
// the bytes of the old file, or of the spare that a clean stop left, when the disk is too full for a new
// file).
EngineToken establish_engine_token(const MnemixEngineSettings& settings);

// The key of the redaction markers' tags, kept in "redaction-key" in the data directory so the same secret
// gives the same marker across restarts (a repeated write stays a repeat). Made when missing (with a warning
// when a database is already there, since repeats of earlier texts with secrets are then stored again); a
// file that is there but is no readable key (cut short, unreadable, a folder, a FIFO, a symbolic link) stops
// the start with a message naming it, and is never overwritten. When a new key cannot be written the engine
// goes on with a key of this launch, and says so in the log.
std::string establish_redaction_key(const MnemixEngineSettings& settings);

// Removes the token file this engine wrote, if it still holds this engine's token, so that no client reads a
// token that nothing accepts any more. Its bytes, blanked, stay as "engine-token.spare" for a start on a full
// disk. Errors are logged, never thrown.
void withdraw_engine_token(const EngineToken& token);

// True when the Authorization header is "Bearer " (the scheme in any case) + token, the token compared
// exactly in constant time.
bool authorization_matches(const std::string& header, const std::string& token);

}  // namespace mnemix::engine
