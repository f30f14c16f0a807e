#pragma once
// Identifiers, digests and random tokens (OpenSSL underneath).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mnemix {

// Random version-4 UUID, lowercase and hyphenated.
std::string uuid4();
// True for UUID text: 8-4-4-4-12 hexadecimal digits (either case) with hyphens, nothing around them.
bool is_uuid_text(std::string_view text);
// Version-5 UUID of `name` in the DNS namespace (the agent row id).
std::string uuid5_dns(std::string_view name);

// Lowercase hex SHA-256 of the bytes of `text` (UTF-8 as given).
std::string sha256_hex(std::string_view text);
std::string sha256_bytes(std::string_view data);
// SHA-256 of data given piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  // The lowercase hex digest of everything given; the stream cannot be used afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// HMAC-SHA256 of many messages under one key, which is prepared once: what hmac_sha256 gives, without its
// cost of setting up for every message. One object serves one thread at a time.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  // The raw 32-byte MAC of `data`, written to `out`.
  void sign(std::string_view data, unsigned char out[32]);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string random_bytes(size_t count);
// `bytes` random bytes as lowercase hex: 32 bytes give 64 characters.
std::string random_token_hex(size_t bytes = 32);

std::string to_hex(std::string_view bytes);

// True when `signature` (64 bytes) is a valid Ed25519 signature of `message` under the raw 32-byte public
// key; false for a key or signature of another length, a key OpenSSL cannot use, or a wrong signature.
bool ed25519_verify(std::string_view raw_public_key, std::string_view message, std::string_view signature);

// Equal-length comparison whose time does not depend on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace mnemix
