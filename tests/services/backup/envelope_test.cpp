/*
 * Tests the backup envelope: key derivation and AES-GCM sealing against fixed known cases, the
 * sealed byte layout, round trips with fresh salt and nonce, the exact error each damaged or
 * unopenable envelope raises, and opening to a file. The layout pinned here is a 10-byte marker, a
 * 4-byte big-endian iteration count, 16 bytes of salt, 12 of nonce, then ciphertext and a 16-byte
 * tag.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.hpp"
#include "services/backup/envelope.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::backup_test {
namespace {

using namespace mnemix::backup;

// Reads two hex digits per byte; a trailing odd digit is ignored.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(BackupEnvelope, KeyDerivationMatchesPublishedPbkdf2Sha256Vectors) {
  // RFC 7914 section 11; the key is the first 32 bytes of the 64 given there.
  struct Case {
    const char *password, *salt;
    uint32_t iterations;
    const char* key;
  } cases[] = {
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
  };
  for (const auto& c : cases) {
    // Derivation writes into a buffer already sized to KEY_BYTES, compared as hex.
    SecretBytes key(KEY_BYTES);
    _derive_key(c.password, c.salt, c.iterations, key);
    EXPECT_EQ(to_hex(key.bytes()), c.key) << c.password;
  }
}

TEST(BackupEnvelope, SealingMatchesAPublishedAesGcmCase) {
  // The 256-bit case with a 96-bit nonce from the GCM paper (McGrew and Viega, test case 15).
  SecretBytes key(KEY_BYTES);
  key.bytes() = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::string plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aed"
      "f5aa0de657ba637b391aafd255");
  std::string salt(16, 's'), nonce = unhex("cafebabefacedbaddecaf888"), out;
  // Salt and nonce are passed in rather than drawn at random, so the output is fixed.
  EnvelopeSealer sealer(key, salt, nonce, 600000, [&](std::string_view b) { out += b; });
  sealer.update(plain.substr(0, 7));  // pieces of any size give one ciphertext
  sealer.update(plain.substr(7));
  sealer.finish();
  // Output is the 42-byte header, ciphertext as long as the plaintext, and a 16-byte tag.
  ASSERT_EQ(out.size(), 42 + plain.size() + 16);
  EXPECT_EQ(out.substr(0, 10), "MNEMXPACK1");
  // Bytes 10 to 13 hold the count passed to the sealer as four big-endian bytes, the same layout
  // with_count writes.
  EXPECT_EQ(to_hex(out.substr(10, 4)), "000927c0");
  EXPECT_EQ(out.substr(14, 16), salt);
  EXPECT_EQ(out.substr(30, 12), nonce);
  EXPECT_EQ(
      to_hex(out.substr(42)),
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e"
      "6393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c");
}

TEST(BackupEnvelope, RoundTripsWithFreshSaltAndNonceAndTheHeadersCount) {
  const std::string archive = std::string("\x1f\x8b", 2) + "an archive";
  std::string a = _encrypt_envelope(archive, "pass phrase");
  std::string b = _encrypt_envelope(archive, "pass phrase");
  // Sealing adds 58 bytes: the 42-byte header plus the 16-byte tag.
  EXPECT_EQ(a.size(), archive.size() + 58);
  // Bytes 14 to 41, salt and nonce, differ between two seals of the same input and passphrase.
  EXPECT_NE(a.substr(14, 28), b.substr(14, 28));
  EXPECT_EQ(_decrypt_envelope(a, "pass phrase"), archive);
  EXPECT_EQ(_decrypt_envelope(b, "pass phrase"), archive);
  // An empty plaintext still round-trips.
  EXPECT_EQ(_decrypt_envelope(_encrypt_envelope("", "p"), "p"), "");

  // A header with another count, sealed under the key of that count, opens: the count comes from the header.
  SecretBytes key(KEY_BYTES);
  std::string salt(16, 'x'), nonce(12, 'n'), other;
  _derive_key("pw", salt, 1000, key);
  EnvelopeSealer sealer(key, salt, nonce, 1000, [&](std::string_view bytes) { other += bytes; });
  sealer.update(archive);
  sealer.finish();
  EXPECT_EQ(_decrypt_envelope(other, "pw"), archive);
}

TEST(BackupEnvelope, BadEnvelopesFailWithTheirMessage) {
  const std::string good = _encrypt_envelope("the archive", "secret");
  // Overwrites bytes 10 to 13 with a count, most significant byte first.
  auto with_count = [&](uint32_t count) {
    std::string e = good;
    for (int i = 0; i < 4; ++i)
      e[static_cast<size_t>(10 + i)] = static_cast<char>((count >> (24 - 8 * i)) & 0xff);
    return e;
  };
  // Flips the lowest bit of one byte.
  auto flipped = [&](size_t at) {
    std::string e = good;
    e[at] = static_cast<char>(e[at] ^ 0x01);
    return e;
  };
  // A missing or empty passphrase is reported before length, so 41 bytes without one still asks
  // for it; with one, under 42 bytes is truncated, while 42 bytes with no tag fails decryption.
  // Counts 0, 10000001 and the largest are refused, but 600001 is accepted and only derives the
  // wrong key. A flipped bit anywhere, a cut tag, another letter case or surrounding blanks all
  // fail decryption.
  struct Case {
    const char* what;
    std::string data;
    std::optional<std::string> passphrase;
    const char* message;
  } cases[] = {
      {"no passphrase", good, std::nullopt, PASSPHRASE_REQUIRED},
      {"empty passphrase", good, "", PASSPHRASE_REQUIRED},
      {"41 bytes without passphrase", good.substr(0, 41), std::nullopt, PASSPHRASE_REQUIRED},
      {"41 bytes", good.substr(0, 41), "secret", ENVELOPE_TRUNCATED},
      {"42 bytes: no tag", good.substr(0, 42), "secret", DECRYPT_FAILED},
      {"count 0", with_count(0), "secret", BAD_ITERATIONS},
      {"count 4294967295", with_count(4294967295u), "secret", BAD_ITERATIONS},
      {"count 10000001", with_count(10000001u), "secret", BAD_ITERATIONS},
      {"other count", with_count(600001), "secret", DECRYPT_FAILED},
      {"salt bit", flipped(14), "secret", DECRYPT_FAILED},
      {"nonce bit", flipped(41), "secret", DECRYPT_FAILED},
      {"ciphertext bit", flipped(42), "secret", DECRYPT_FAILED},
      {"tag bit", flipped(good.size() - 1), "secret", DECRYPT_FAILED},
      {"cut tag", good.substr(0, good.size() - 1), "secret", DECRYPT_FAILED},
      {"wrong passphrase", good, "Secret", DECRYPT_FAILED},
      {"surrounding blanks", good, " secret ", DECRYPT_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      _decrypt_envelope(c.data, c.passphrase);
      ADD_FAILURE() << "opened";
    } catch (const BackupError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Unicode normalisation is not applied: a composed and a decomposed "é" are different passphrases.
  std::string composed = _encrypt_envelope("x", "caf\xc3\xa9");
  EXPECT_THROW(_decrypt_envelope(composed, std::string("cafe\xcc\x81")), BackupError);
}

TEST(BackupEnvelope, FileOpeningLeavesNoPlaintextWhenTheTagFails) {
  mnemix::testing::TempDir dir;
  std::string sealed = _encrypt_envelope(std::string(200000, 'a'), "pw");
  // A bit three bytes from the end lies inside the 16-byte tag.
  sealed[sealed.size() - 3] ^= 0x10;
  { std::ofstream(dir.file("in"), std::ios::binary) << sealed; }
  EXPECT_THROW(decrypt_envelope_file(dir.file("in"), dir.file("out"), std::string("pw")), BackupError);
  // A failed tag leaves no output file at all.
  EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
  // Restoring the bit makes the same file open.
  sealed[sealed.size() - 3] ^= 0x10;
  { std::ofstream(dir.file("in"), std::ios::binary) << sealed; }
  decrypt_envelope_file(dir.file("in"), dir.file("out"), std::string("pw"));
  EXPECT_EQ(std::filesystem::file_size(dir.file("out")), 200000u);
  // The plaintext file is readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(dir.file("out")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace mnemix::backup_test
