#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace mnemix {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A key prepared once signs as the one-shot HMAC does, whatever the key's length (shorter than SHA-256's
// block, a whole block, longer and so hashed first) and however many messages it signs.
TEST(Crypto, PreparedHmacKeySignsAsTheOneShot) {
  for (const std::string key :
       {std::string(), std::string("Jefe"), std::string(64, 'k'), std::string(131, '\xaa')}) {
    HmacSha256 prepared(key);
    for (const std::string data :
         {std::string(), std::string("what do ya want for nothing?"), std::string(1000, 'x')}) {
      unsigned char out[32];
      prepared.sign(data, out);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), 32), hmac_sha256(key, data)) << key.size();
    }
  }
}

TEST(Crypto, UuidForms) {
  std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = uuid4(), b = uuid4();
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_NE(a, b);
  // uuid5(NAMESPACE_DNS, "python.org") is a well-known value.
  EXPECT_EQ(uuid5_dns("python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(Crypto, TokensAndComparison) {
  auto t = random_token_hex();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_TRUE(std::regex_match(t, std::regex("^[0-9a-f]{64}$")));
  EXPECT_NE(t, random_token_hex());
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
}

}  // namespace
}  // namespace mnemix
