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
      {"stripe sk_live_" + std::string(24, 'A') + " and rk_test_" + std::string(30, '9'),
       "stripe [REDACTED:payment_key] and [REDACTED:payment_key]"},
      {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "aws_secret_access_key = [REDACTED:aws_secret_key]"},
      {"the aws secret key wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY is old",
       "the aws secret key [REDACTED:aws_secret_key] is old"},
      {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
       "AWS_SECRET_ACCESS_KEY=[REDACTED:aws_secret_key]"},
      {"password = \"correct horse battery staple\"", "password = \"[REDACTED:secret]\""},
      {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [REDACTED:basic_auth]"},
      {"export SERVICE_CREDENTIALS=abc123xyz", "export SERVICE_CREDENTIALS=[REDACTED:secret]"},
      {"DEPLOY_SECRET='s3cr3t-value'", "DEPLOY_SECRET='[REDACTED:secret]'"},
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
           "sk_live_short and rk_test_ are prefixes of payment keys",
           "The AWS secret key lives in the vault, never in the repository.",
           "password = \"\" leaves the prompt empty",
           "Basic auth is off; Authorization: Basic is the header it would use.",
           "export SERVICE_CREDENTIALS=$CREDS from the CI settings",
           "The service credentials are rotated monthly.",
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
