#include "host/redact.hpp"

#include <gtest/gtest.h>

namespace mnemix {
namespace {

TEST(Redact, RemovesCommonSecrets) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"key: AKIAIOSFODNN7EXAMPLE here", "key: [REDACTED:aws_access_key] here"},
      {"token ghp_" + std::string(36, 'a'), "token [REDACTED:github_token]"},
      {"use sk-proj-abcdefghijklmnopqrstuvwx1234 now", "use [REDACTED:api_key] now"},
      {"glpat-abcdefghijklmnopqrst12", "[REDACTED:gitlab_token]"},
      {"Authorization: Bearer abcdefghijklmnop1234567890", "Authorization: Bearer [REDACTED:bearer_token]"},
      {"db at postgres://admin:hunter2secret@localhost:5432/app",
       "db at postgres://admin:[REDACTED:password]@localhost:5432/app"},
      {"export DB_PASSWORD=correcthorse", "export DB_PASSWORD=[REDACTED:secret]"},
      {"\"api_key\": \"abcd1234efgh\"", "\"api_key\": \"[REDACTED:secret]\""},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       "jwt [REDACTED:jwt]"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\nabc\n-----END RSA PRIVATE KEY-----\nafter",
       "[REDACTED:private_key]\nafter"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----",
       "[REDACTED:private_key]"},
  };
  for (const auto& c : cases) {
    auto r = redact_sensitive_content(c.in);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_TRUE(r.removed) << c.in;
  }
}

TEST(Redact, LeavesOrdinaryTextAlone) {
  for (const char* text : {
           "Use a password manager for production credentials.",
           "The token limit is 4096 per request.",
           "password: null",
           "Set API_KEY=${API_KEY} in the shell, never in code.",
           "Bearer tokens go in the Authorization header.",
           "Visit https://example.com/docs/setup for details.",
           "Ask the sk-learn maintainers.",
           "café ☕ naïve résumé",
           "",
       }) {
    auto r = redact_sensitive_content(text);
    EXPECT_EQ(r.text, text);
    EXPECT_FALSE(r.removed) << text;
  }
}

TEST(Redact, RedactingTwiceChangesNothingMore) {
  auto once = redact_sensitive_content("password=hunter22 and AKIAIOSFODNN7EXAMPLE");
  auto twice = redact_sensitive_content(once.text);
  EXPECT_EQ(twice.text, once.text);
  EXPECT_FALSE(twice.removed);
}

}  // namespace
}  // namespace mnemix
