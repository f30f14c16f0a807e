/*
 * Seals and opens the passphrase envelope with OpenSSL's AES-256-GCM. EnvelopeSealer sends the
 * header to its sink at construction, then ciphertext in chunks of up to CHUNK bytes on each
 * update, and the tag at finish. open_envelope is the one reader behind both the in-memory and the
 * file form. It checks the passphrase and the lengths, parses the iteration count, derives the key
 * and decrypts everything before the trailing tag. The tag is checked last, so plaintext reaches
 * the sink before it is authenticated; that is why decrypt_envelope_file removes its target on any
 * failure.
 */
#include "services/backup/envelope.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/crypto.hpp"
#include "common/fs.hpp"

namespace mnemix::backup {
namespace fs = std::filesystem;

namespace {

// Each EVP call sees at most 64 KiB, which keeps lengths within int and buffers fixed.
constexpr size_t CHUNK = 1 << 16;

// Owns one cipher context, freed once on destruction; copying is deleted so it is never freed
// twice.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() {
    if (!ctx) throw std::runtime_error("cannot create a cipher context");
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

// OpenSSL returns 1 on success; anything else becomes a runtime_error, not a BackupError, since it
// is not a fault of the input.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("AES-256-GCM ") + what + " failed");
}

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The opening shared by the in-memory and the file form: `read` fills a buffer from the envelope and returns
// how much it gave; `total` is the envelope's whole length.
void open_envelope(uint64_t total, const std::function<size_t(char*, size_t)>& read_some,
                   const ByteSink& sink, const std::optional<std::string>& passphrase) {
  // These checks come before any read, so a missing passphrase or short input is refused without
  // touching the cipher.
  if (!passphrase || passphrase->empty()) throw BackupError(PASSPHRASE_REQUIRED);
  if (total < HEADER_BYTES) throw BackupError(ENVELOPE_TRUNCATED);
  // Loops over partial reads; a read that gives nothing means the source ended early.
  auto read_exact = [&](char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      size_t got = read_some(out + done, n - done);
      if (got == 0) throw BackupError(ENVELOPE_TRUNCATED);
      done += got;
    }
  };
  std::string header(HEADER_BYTES, '\0');
  read_exact(header.data(), header.size());
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(header[i])); };
  // The four bytes after the 10-byte magic, big-endian: 00 09 27 C0 gives 600000.
  const uint32_t iterations = (b(10) << 24) | (b(11) << 16) | (b(12) << 8) | b(13);
  // The count is bounded before the costly derivation runs.
  if (iterations < 1 || iterations > MAX_PBKDF2_ITERATIONS) throw BackupError(BAD_ITERATIONS);
  // The salt sits at bytes 14 to 29 and the nonce at 30 to 41, matching the order start() writes.
  const std::string_view salt = std::string_view(header).substr(14, SALT_BYTES);
  const std::string_view nonce = std::string_view(header).substr(14 + SALT_BYTES, NONCE_BYTES);
  // Without room for a tag nothing can authenticate.
  if (total < HEADER_BYTES + TAG_BYTES) throw BackupError(DECRYPT_FAILED);

  SecretBytes key(KEY_BYTES);
  _derive_key(*passphrase, salt, iterations, key);
  CipherCtx c;
  check(EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), "init");
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr), "nonce");
  check(EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, u8(key.bytes()), u8(nonce)), "key");

  // The ciphertext is what lies between the header and the 16-byte tag: a 100-byte envelope holds
  // 42 bytes of it.
  uint64_t remaining = total - HEADER_BYTES - TAG_BYTES;
  std::vector<char> in(CHUNK);
  // The output buffer is kept larger than any chunk fed to DecryptUpdate.
  std::vector<unsigned char> out(CHUNK + 32);
  while (remaining > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, CHUNK));
    read_exact(in.data(), want);
    int len = 0;
    check(EVP_DecryptUpdate(c.ctx, out.data(), &len, u8(std::string_view(in.data(), want)),
                            static_cast<int>(want)),
          "decrypt");
    if (len > 0) sink(std::string_view(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len)));
    remaining -= want;
  }
  std::string tag(TAG_BYTES, '\0');
  read_exact(tag.data(), tag.size());
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()), "tag");
  int len = 0;
  // A tag mismatch, whether from a wrong passphrase or altered bytes, fails here with the single
  // fixed DECRYPT_FAILED message.
  if (EVP_DecryptFinal_ex(c.ctx, out.data(), &len) != 1) throw BackupError(DECRYPT_FAILED);
  if (len > 0) sink(std::string_view(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len)));
}

}  // namespace

SecretBytes::~SecretBytes() {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

void _derive_key(std::string_view passphrase, std::string_view salt, uint32_t iterations, SecretBytes& key) {
  // The key is first set to KEY_BYTES zeros, so it has exactly the length PBKDF2 fills.
  key.bytes().assign(KEY_BYTES, '\0');
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), u8(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(KEY_BYTES),
                        reinterpret_cast<unsigned char*>(key.bytes().data())) != 1)
    throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
}

struct EnvelopeSealer::State {
  CipherCtx cipher;
  ByteSink sink;
  std::vector<unsigned char> out;
  bool finished = false;
};

EnvelopeSealer::EnvelopeSealer(std::string_view passphrase, ByteSink sink)
    : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  // Each sealer draws its own salt and nonce, so two sealings with one passphrase differ in key
  // and nonce.
  std::string salt = random_bytes(SALT_BYTES);
  std::string nonce = random_bytes(NONCE_BYTES);
  SecretBytes key(KEY_BYTES);
  _derive_key(passphrase, salt, PBKDF2_ITERATIONS, key);
  start(key, salt, nonce, PBKDF2_ITERATIONS);
}

EnvelopeSealer::EnvelopeSealer(const SecretBytes& key, std::string_view salt, std::string_view nonce,
                               uint32_t iterations, ByteSink sink)
    : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  start(key, salt, nonce, iterations);
}

EnvelopeSealer::~EnvelopeSealer() = default;

void EnvelopeSealer::start(const SecretBytes& key, std::string_view salt, std::string_view nonce,
                           uint32_t iterations) {
  // The lengths are checked before any cipher setup or output, so a bad argument writes no header.
  if (key.bytes().size() != KEY_BYTES || salt.size() != SALT_BYTES || nonce.size() != NONCE_BYTES)
    throw std::invalid_argument("envelope key, salt or nonce of the wrong length");
  auto* ctx = state_->cipher.ctx;
  check(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), "init");
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr), "nonce");
  check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, u8(key.bytes()), u8(nonce)), "key");
  std::string header(ENVELOPE_MAGIC);
  header += static_cast<char>((iterations >> 24) & 0xff);
  header += static_cast<char>((iterations >> 16) & 0xff);
  header += static_cast<char>((iterations >> 8) & 0xff);
  header += static_cast<char>(iterations & 0xff);
  header += salt;
  header += nonce;
  // The header reaches the sink before any ciphertext, in the layout open_envelope reads back.
  state_->sink(header);
}

void EnvelopeSealer::update(std::string_view plaintext) {
  auto& out = state_->out;
  while (!plaintext.empty()) {
    // Long input is fed in CHUNK-sized pieces, so each int length stays in range.
    size_t n = std::min(plaintext.size(), CHUNK);
    out.resize(n + 32);
    int len = 0;
    check(EVP_EncryptUpdate(state_->cipher.ctx, out.data(), &len, u8(plaintext), static_cast<int>(n)),
          "encrypt");
    if (len > 0)
      state_->sink(std::string_view(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len)));
    plaintext.remove_prefix(n);
  }
}

void EnvelopeSealer::finish() {
  // A second finish returns at once, so the tag is not written twice.
  if (state_->finished) return;
  state_->finished = true;
  unsigned char rest[32];
  int len = 0;
  check(EVP_EncryptFinal_ex(state_->cipher.ctx, rest, &len), "final");
  if (len > 0) state_->sink(std::string_view(reinterpret_cast<const char*>(rest), static_cast<size_t>(len)));
  char tag[TAG_BYTES];
  check(EVP_CIPHER_CTX_ctrl(state_->cipher.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), tag),
        "tag");
  // The tag is always the last 16 bytes, which is where open_envelope looks for it.
  state_->sink(std::string_view(tag, TAG_BYTES));
}

std::string _encrypt_envelope(std::string_view plaintext, std::string_view passphrase) {
  std::string out;
  // GCM ciphertext is as long as the plaintext, so this reserve is the envelope's exact size.
  out.reserve(plaintext.size() + HEADER_BYTES + TAG_BYTES);
  EnvelopeSealer sealer(passphrase, [&](std::string_view bytes) { out += bytes; });
  sealer.update(plaintext);
  sealer.finish();
  return out;
}

std::string _decrypt_envelope(std::string_view data, const std::optional<std::string>& passphrase) {
  std::string out;
  size_t pos = 0;
  open_envelope(
      data.size(),
      [&](char* buf, size_t n) {
        // The reader gives what is left and 0 at the end, which read_exact treats as a cut
        // envelope.
        size_t got = std::min(n, data.size() - pos);
        std::memcpy(buf, data.data() + pos, got);
        pos += got;
        return got;
      },
      [&](std::string_view bytes) { out += bytes; }, passphrase);
  return out;
}

void decrypt_envelope_file(const fs::path& source, const fs::path& target,
                           const std::optional<std::string>& passphrase) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + source.string());
  // The length comes from the file's size, so the tag can be located before the data is read.
  const uint64_t total = fs::file_size(source);
  std::string why;
  int fd = open_own_file(target, O_WRONLY | O_CREAT | O_TRUNC, why);
  if (fd < 0) throw std::runtime_error(why);
  try {
    open_envelope(
        total,
        [&](char* buf, size_t n) {
          in.read(buf, static_cast<std::streamsize>(n));
          return static_cast<size_t>(in.gcount());
        },
        [&](std::string_view bytes) {
          while (!bytes.empty()) {
            // Loops over partial writes and retries a write cut by a signal.
            ssize_t w = ::write(fd, bytes.data(), bytes.size());
            if (w < 0) {
              if (errno == EINTR) continue;
              throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
            }
            bytes.remove_prefix(static_cast<size_t>(w));
          }
        },
        passphrase);
    if (::close(fd) != 0) {
      // The descriptor is marked closed first, so the handler below does not close it again.
      fd = -1;
      throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    // A partial or unauthenticated target is removed before the error goes on.
    fs::remove(target, ec);
    throw;
  }
}

}  // namespace mnemix::backup
