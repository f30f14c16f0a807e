#pragma once
// The encrypted envelope around a finished archive: "MNEMXPACK1", the PBKDF2 iteration count (32-bit
// big-endian), a 16-byte salt, a 12-byte nonce, then the AES-256-GCM ciphertext of the whole archive and its
// 16-byte tag, with no associated data. The key is PBKDF2-HMAC-SHA256 of the passphrase's bytes as given.
//
// Failures of an opening are BackupError with fixed messages; a passphrase never appears in a message.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "services/backup/backup_error.hpp"

namespace mnemix::backup {

inline constexpr std::string_view ENVELOPE_MAGIC = "MNEMXPACK1";
inline constexpr uint32_t PBKDF2_ITERATIONS = 600000;
inline constexpr size_t SALT_BYTES = 16;
inline constexpr size_t NONCE_BYTES = 12;
inline constexpr size_t KEY_BYTES = 32;
inline constexpr size_t TAG_BYTES = 16;
inline constexpr size_t HEADER_BYTES = 10 + 4 + SALT_BYTES + NONCE_BYTES;  // 42
// The iteration counts an opening accepts: a forged header cannot pin a core for hours.
inline constexpr uint32_t MAX_PBKDF2_ITERATIONS = 10'000'000;

inline constexpr const char* PASSPHRASE_REQUIRED = "archive is encrypted; passphrase required";
inline constexpr const char* ENVELOPE_TRUNCATED = "encrypted archive is truncated";
inline constexpr const char* DECRYPT_FAILED = "failed to decrypt archive (wrong passphrase or corrupt data)";
inline constexpr const char* BAD_ITERATIONS =
    "encrypted archive has an unsupported key-derivation iteration count";

using ByteSink = std::function<void(std::string_view)>;

// Key material that is wiped when it goes.
class SecretBytes {
 public:
  explicit SecretBytes(size_t size) : bytes_(size, '\0') {}
  ~SecretBytes();
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  std::string& bytes() { return bytes_; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The 32-byte key of PBKDF2-HMAC-SHA256 over the passphrase's bytes, the salt and the count.
void _derive_key(std::string_view passphrase, std::string_view salt, uint32_t iterations, SecretBytes& key);

// Seals a stream: the header goes to the sink at construction, each update's ciphertext as it comes, the tag
// at finish().
class EnvelopeSealer {
 public:
  // A fresh salt and nonce from the system's random source and a key derived from the passphrase.
  EnvelopeSealer(std::string_view passphrase, ByteSink sink);
  // Known key, salt and nonce (the count is only written into the header).
  EnvelopeSealer(const SecretBytes& key, std::string_view salt, std::string_view nonce, uint32_t iterations,
                 ByteSink sink);
  ~EnvelopeSealer();
  EnvelopeSealer(const EnvelopeSealer&) = delete;
  EnvelopeSealer& operator=(const EnvelopeSealer&) = delete;
  void update(std::string_view plaintext);
  void finish();

 private:
  void start(const SecretBytes& key, std::string_view salt, std::string_view nonce, uint32_t iterations);
  struct State;
  std::unique_ptr<State> state_;
};

// The envelope of a whole archive held in memory.
std::string _encrypt_envelope(std::string_view plaintext, std::string_view passphrase);
// The archive inside a whole envelope held in memory; the magic is not looked at.
std::string _decrypt_envelope(std::string_view data, const std::optional<std::string>& passphrase);

// Opens the envelope in `source` into `target` (created owner-only). The plaintext is authenticated only at
// the end, so the caller must not read `target` unless this returns; on failure `target` is removed.
void decrypt_envelope_file(const std::filesystem::path& source, const std::filesystem::path& target,
                           const std::optional<std::string>& passphrase);

}  // namespace mnemix::backup
