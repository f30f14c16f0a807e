/*
 * Wraps OpenSSL to give hex encoding, SHA-256 (whole or streamed), HMAC-SHA256 (one-shot or with a
 * prepared key), random bytes and tokens, version-4 and version-5 UUID text, constant-time
 * comparison and Ed25519 verification. Byte results travel as std::string holding raw bytes.
 * to_hex turns them into lowercase text, which format_uuid then cuts into UUID groups. The two
 * stream classes keep OpenSSL digest contexts behind a State pointer and throw std::runtime_error
 * when OpenSSL reports a failure. ed25519_verify and the comparison answer false instead of
 * throwing.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

namespace mnemix {
namespace {

// Needs exactly 16 bytes at b: their 32 hex digits are cut 8-4-4-4-12 with four hyphens, giving 36
// characters.
std::string format_uuid(const unsigned char* b) {
  std::string hex = to_hex(std::string_view(reinterpret_cast<const char*>(b), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace

// Each byte becomes two digits, high nibble first, so 0xA7 gives "a7". The unsigned char loop
// variable keeps bytes above 0x7F from shifting to a negative index.
std::string to_hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // A null context or a failed SHA-256 init throws, so a constructed stream holds a context ready
  // for update.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(state_->ctx);
}

void Sha256Stream::update(std::string_view data) {
  // Empty pieces are skipped without calling OpenSSL.
  if (!data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256Stream::hex_digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the SHA-256 size, 32 bytes, so the result is 64 hex characters.
  if (EVP_DigestFinal_ex(state_->ctx, out, &len) != 1) throw std::runtime_error("SHA-256 final failed");
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string random_bytes(size_t count) {
  std::string out(count, '\0');
  // A count of zero gives an empty string without asking OpenSSL; otherwise the string's own
  // storage is filled in place.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("the system's random source failed");
  return out;
}

std::string random_token_hex(size_t bytes) {
  return to_hex(random_bytes(bytes));
}

std::string uuid4() {
  std::string raw = random_bytes(16);
  auto* b = reinterpret_cast<unsigned char*>(raw.data());
  // Version nibble: the high four bits of byte 6 become 0100, so 0xAB turns into 0x4B and the
  // third group starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Variant: the top two bits of byte 8 become 10, so 0xFF turns into 0xBF and the fourth group
  // starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return format_uuid(b);
}

bool is_uuid_text(std::string_view text) {
  // Hyphens must sit at 8, 13, 18 and 23, and every other character must be a hex digit; the
  // version and variant digits are not checked.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string uuid5_dns(std::string_view name) {
  static const unsigned char kDns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  // The name is hashed with SHA-1 after the fixed 16-byte prefix, and only the first 16 of the 20
  // digest bytes reach format_uuid.
  std::string data(reinterpret_cast<const char*>(kDns), 16);
  data.append(name);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // As in uuid4, but the version nibble becomes 0101, so the third group starts with 5.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  return format_uuid(digest);
}

std::string sha256_bytes(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Raw 32 digest bytes, not text; sha256_hex hex-encodes them.
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256_hex(std::string_view text) {
  return to_hex(sha256_bytes(text));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the MAC size, 32 for SHA-256, and a null return from OpenSSL throws.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return to_hex(hmac_sha256(key, data));
}

// The key's padded blocks are hashed once into two contexts; each message starts from copies of them.
struct HmacSha256::State {
  // SHA-256 already fed the key block XORed with 0x36; it is never finalised.
  EVP_MD_CTX* inner = nullptr;
  // SHA-256 already fed the key block XORed with 0x5c; it is never finalised.
  EVP_MD_CTX* outer = nullptr;
  // Scratch context that each sign copies into, so inner and outer stay unfinalised for the next
  // message.
  EVP_MD_CTX* work = nullptr;
};

HmacSha256::HmacSha256(std::string_view key) : state_(std::make_unique<State>()) {
  constexpr size_t kBlock = 64;
  unsigned char block[kBlock] = {};
  // Keys longer than the 64-byte block are replaced by their 32-byte digest, and shorter keys are
  // zero-padded, so the results match hmac_sha256 for the same key.
  if (key.size() > kBlock) {
    const std::string digest = sha256_bytes(key);
    std::memcpy(block, digest.data(), digest.size());
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  State& s = *state_;
  s.inner = EVP_MD_CTX_new();
  s.outer = EVP_MD_CTX_new();
  s.work = EVP_MD_CTX_new();
  const bool ok = s.inner && s.outer && s.work && EVP_DigestInit_ex(s.inner, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(s.inner, ipad, kBlock) == 1 &&
                  EVP_DigestInit_ex(s.outer, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(s.outer, opad, kBlock) == 1;
  // Key material is wiped from the stack whether or not the setup succeeded.
  OPENSSL_cleanse(block, kBlock);
  OPENSSL_cleanse(ipad, kBlock);
  OPENSSL_cleanse(opad, kBlock);
  // A constructor that throws gets no destructor call, so the contexts are freed here before
  // throwing.
  if (!ok) {
    EVP_MD_CTX_free(s.inner);
    EVP_MD_CTX_free(s.outer);
    EVP_MD_CTX_free(s.work);
    throw std::runtime_error("HMAC-SHA256 is not available");
  }
}

HmacSha256::~HmacSha256() {
  EVP_MD_CTX_free(state_->inner);
  EVP_MD_CTX_free(state_->outer);
  EVP_MD_CTX_free(state_->work);
}

void HmacSha256::sign(std::string_view data, unsigned char out[32]) {
  State& s = *state_;
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Inner pass: copy the prepared inner context, add the message and finish. Outer pass: copy the
  // prepared outer context, add the 32-byte inner digest and finish into out. Any failing step
  // throws.
  if (EVP_MD_CTX_copy_ex(s.work, s.inner) != 1 || EVP_DigestUpdate(s.work, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(s.work, inner, &len) != 1 || EVP_MD_CTX_copy_ex(s.work, s.outer) != 1 ||
      EVP_DigestUpdate(s.work, inner, len) != 1 || EVP_DigestFinal_ex(s.work, out, &len) != 1)
    throw std::runtime_error("HMAC-SHA256 failed");
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Only the content comparison takes constant time; texts of different lengths return false at
  // once.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ed25519_verify(std::string_view raw_public_key, std::string_view message, std::string_view signature) {
  // Lengths are checked before OpenSSL sees the key, so inputs of other sizes never reach it.
  if (raw_public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_public_key.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 signs the message itself, so no digest is named and the one-shot DigestVerify is used;
  // any failing step yields false.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // The context and the key are both freed on every path that reached them.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace mnemix
