// Secrets that only their value gives away, wherever they stand, and the runs of the same alphabet that
// ordinary text writes and must keep.
#include <gtest/gtest.h>

#include <string>

#include "redact/redact.hpp"

namespace mnemix {
namespace {

// Generated keys in three alphabets, a DER private key (Ed25519, PKCS #8) and an EC private key (SEC 1).
const std::string kKeyAlnum = "ejLaRA0lEKiNTNrKNtkxAhzVQHqW9ZyS";
const std::string kKeyBase64 = "LlH7kkTm1CDGd6ioRRwmsMSObWXZILv2YLE+YQ2PveI=";
const std::string kKeyUrlsafe = "xVqPIJOJKnJdhaq520E2VgkF2jl54GfGFdcV0onD2W0";
const std::string kEd25519 = "MC4CAQAwBQYDK2VwBCIEIBfx6yp7NbBVskDyynTcSLyzrBdK2GB5na5wKBFJRDGH";
const std::string kEcKey =
    "MHcCAQEEIDLO3hC5t86TPWSvvPMxqRchr3fou2r1Lammt43jZYtEoAoGCCqGSM49AwEHoUQDQgAEmWAuZt/"
    "cWywcgIOOQEGTBBrXMt9oGQxvtZ"
    "RHKIUA6dw93zGviqdYWRybMqkRZxIfzZ3GVepGHsx7mlHUmHEngQ==";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(RedactValues, ARandomRunIsASecretWhateverStandsAroundIt) {
  const char* const contexts[] = {
      "the deploy key is @ keep it safe",
      "# @",
      "{\"zq\": \"@\", \"n\": 3}",
      "queue.push(\"@\", 5)",
      "<Value>@</Value>",
      "run it with `@` as the second argument",
      "  - @",
      "$ openssl rand -base64 32\n@\n",
      "val = \"\\\"@\\\"\"",
      "token = (\"@\"",
  };
  for (const std::string& value : {kKeyAlnum, kKeyBase64, kKeyUrlsafe, kEd25519, kEcKey}) {
    for (const char* context : contexts) {
      const std::string text = replaced(context, "@", value);
      const RedactionResult r = redact_sensitive_content(text);
      EXPECT_EQ(without_redaction_tags(r.text), replaced(context, "@", "[REDACTED:secret]")) << text;
    }
  }
}

TEST(RedactValues, EncodedTextIsASecretWhenItHoldsOne) {
  struct Case {
    const char* what;
    std::string text;
    std::string out;
  } cases[] = {
      {"a private key alone on its line", kEd25519, "[REDACTED:secret]"},
      // DB_HOST=db.internal / DB_PASSWORD=…, alone on its line
      {"an .env file", "REJfSE9TVD1kYi5pbnRlcm5hbApEQl9QQVNTV09SRD1zYlZpc3Vac3Y5VHp1WktVSjZROVNqUlcK",
       "[REDACTED:secret]"},
      // {"auths": {"registry.example.com": {"auth": "<base64 of user:password>"}}}
      {"a docker config",
       "data: "
       "eyJhdXRocyI6IHsicmVnaXN0cnkuZXhhbXBsZS5jb20iOiB7ImF1dGgiOiAiWkdWd2JHOTVPbVZLUVRkVE1YSmpOazB3Ym1reVFqZ"
       "zVh"
       "SGRRIn19fQ==",
       "data: [REDACTED:secret]"},
      // Deploys go out every Tuesday after the review meeting.
      {"a sentence", "note: RGVwbG95cyBnbyBvdXQgZXZlcnkgVHVlc2RheSBhZnRlciB0aGUgcmV2aWV3IG1lZXRpbmcu",
       "note: RGVwbG95cyBnbyBvdXQgZXZlcnkgVHVlc2RheSBhZnRlciB0aGUgcmV2aWV3IG1lZXRpbmcu"},
      {"an Ed25519 public key",
       "the server's is MCowBQYDK2VwAyEA0dsPj860xiRNuY0fDB2goTqdHvg6pS3ceFG5J8w3gRs=",
       "the server's is MCowBQYDK2VwAyEA0dsPj860xiRNuY0fDB2goTqdHvg6pS3ceFG5J8w3gRs="},
      {"a public key under a bare key",
       "key: \"MCowBQYDK2VwAyEA0dsPj860xiRNuY0fDB2goTqdHvg6pS3ceFG5J8w3gRs=\"",
       "key: \"MCowBQYDK2VwAyEA0dsPj860xiRNuY0fDB2goTqdHvg6pS3ceFG5J8w3gRs=\""},
      {"a private key under a bare key", "key: \"" + kEd25519 + "\"", "key: \"[REDACTED:secret]\""},
      {"an Ethereum key", "deployer key 0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318",
       "deployer key [REDACTED:crypto_private_key]"},
      {"a transaction's hash", "tx 0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318 mined",
       "tx 0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318 mined"},
      {"an Azure DevOps token", "use 7qs63ukrtpdjfqhuyyzqxteqpvu4wpvkatcseiapks45kfafnw6o for the pipeline",
       "use [REDACTED:secret] for the pipeline"},
      // A generated password's signs beside the run are the secret's too.
      {"a quoted literal", "seed = 'Ks!@lFWGkM" + kKeyAlnum + "'", "seed = '[REDACTED:secret]'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(without_redaction_tags(redact_sensitive_content(c.text).text), c.out) << c.what;
}

// Runs of letters and digits that a token's alphabet could write, each of a kind a memory must keep.
TEST(RedactValues, OrdinaryRunsOfATokensAlphabetStay) {
  const std::string texts[] = {
      // Digests, ids and versions: under their algorithm's name or a name that says so, or of a known shape.
      "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
      "commit 3e1b2c4d5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0c",
      "id 123e4567-e89b-12d3-a456-426614174000",
      "\"integrity\": "
      "\"sha512-Q2bFTOhEALkN8hOms2FKTDLy7eugP2zFZ1T8LCvX+ORKGVuVmtYqGn9PIfEDbIHaG1NoPSxYsfTm6AmbsDRfGQ"
      "==\"",
      "golang.org/x/text v0.3.7 h1:" + kKeyBase64,
      "\"request_id\": \"" + kKeyAlnum + "\"",
      "ETag: \"" + kKeyUrlsafe + "\"",
      "\"UploadId\": \"" + kKeyUrlsafe + "." + kKeyAlnum + "\"",
      "\"id\": \"ch_3MmlLrLkdIwHu7ix0snN0B15\", \"object\": \"charge\"",
      "<DigestValue>" + kKeyBase64 + "</DigestValue>",
      // Digests and ids named so with an escaped quote or a parenthesis between.
      "'md5=eB5eJF1ptWaXm4bijSPyxw==', stderr)",
      "\"etag\": \"\\\"" + kKeyUrlsafe + "\\\"\",",
      "\"ArchiveId\": (\"" + kKeyUrlsafe + "\"",
      "const pubkey256 = <span class=\"hljs-string\">'" + kKeyBase64 + "'</span>;",
      // Names in code, paths, options and escapes.
      "xmlSecGnuTLSTransformAes128CbcId",
      "BN_GF2m_mod_sqrt(r, a, p, ctx)",
      "_ZNSt6vectorIiSaIiEE9push_backEOi",
      "const uint64_t kGolden = 0x9E3779B97F4A7C15ull;",
      "/usr/lib/x86_64-linux-gnu/libQt5Core.so.5",
      "ssh [-46AaCfGgKkMNnqsTtVvXxYy] [-B bind_interface]",
      "'refer\\u00E8ncia-a-nota-al-peu': 'footnote-reference',",
      "#define " + kKeyAlnum,
      "See " + kKeyAlnum + ".txt",
      // Names of acronyms, numbers and words, or of pieces in one case joined by "_"; the name an
      // assignment sets or a block's line ends in.
      "if keycertalg is PBES.PBESv1SHA1And3KeyTripleDESCBC:",
      "  return PBESv2SHA512AndAES128GCM",
      "PBKDFv2HMACSHA512AndAES128GCM = 7",
      "PBESv2SHA256AndAES256CBC = \"PBESv2 using SHA256 PBKDF2 and AES256 CBC\"",
      "isALNUMC_LC_utf8_safe|5.031007||Viu",
      "    * isLOWER_LC_utf8_safe, isPRINT_LC_utf8_safe, isPSXSPC_LC_utf8_safe,",
      "SvPVutf8_or_null_nomg|5.031004|5.031004|",
      "  " + kKeyAlnum + " = load_key()",
      "Solution:   Use py3_PyUnicode_AsUTF8 instead of py3_PyUnicode_AsUTF8String.",
      "function TFPCompactImgRGBA8Bit.GetInternalColor(x, y: integer): TFPColor;",
      "  { eA2R10G10B10UnormPack32 }",
      // A package's build hash after its version.
      "Ghc-Package: xmonad-wallpaper-0.0.1.5-I49Gx4r4eSlEynRNoUmauW",
      // Texinfo's names with their signs encoded; a digest under a directory named in words.
      "<li><a id=\"toc-PBKDF2_002dHMAC_002dSHA256\" href=\"#PBKDF2_002dHMAC_002dSHA256\">7.6.3.2</a></li>",
      "$ cat ~/.cmake/packages/MyPackage/7d1fb77e07ce59a81bed093bbee945bd",
      // Dates and times, under names that take a random string.
      "key: 2024-01-01T00:00:00Z",
      "salt: 2026-12-17T22:59:31.123456+00:00",
      "\"key\": \"2025-06-15 12:00:00+0200\"",
      // Alphabets and character classes written out.
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
      "const BASE58 = /^[1-9A-HJ-NP-Za-km-z]+$/;",
      "(r'\\\\[sSwWdDbBZApPxucItnvfr0]+', String.Escape),",
      // Public keys, hashes of passwords, encoded files and the lines of an encoded block.
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGz7qfMvzmYb4nL2Ok3FtqRpUk1AqCXyZ7iGEDUnI9Bv dev@laptop",
      "root:$6$" + kKeyAlnum.substr(0, 8) + "$" + kKeyUrlsafe + ":19000:0:99999:7:::",
      "<img "
      "src=\"data:image/"
      "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6"
      "kgAAAABJRU5ErkJggg==\">",
      "-----BEGIN CERTIFICATE-----\n" + kEd25519 + "\n" + kEcKey.substr(0, 64) +
          "\n-----END CERTIFICATE-----",
      "The attachment, as base64\nY+escCIRcqSE1RBuuq+kCE2Agfo+y4FkypgiMmrIO2zmyk2yKZOEFuZ5XHK0yVms\n"
      "O9sS5/aGhDgVTiimbqEVlH4PHvhRQ2YmW9xKriW9NCD/mFUQhnsD5vtMF0lB251K\nGh3Mj8jJ",
      "Example: " + kKeyAlnum.substr(0, 12) + "EXAMPLE" + kKeyAlnum.substr(12),
  };
  for (const std::string& text : texts) {
    const RedactionResult r = redact_sensitive_content(text);
    EXPECT_EQ(r.text, text);
    EXPECT_FALSE(r.removed) << text;
  }
}

}  // namespace
}  // namespace mnemix
