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

// Each token shape beside a text that looks like it but holds no secret and must come back as it is.
TEST(Redact, TokenShapesAndTheirNearMisses) {
  const std::string account_key =
      "/B5vk0J+y8j+KVXlzY5G3I7Ut8J2TSpaTXZ3BvhdhpACSta9o0Ab6cjLzMk19s0fYSJq4VM4rho0AE0zug0kag==";
  struct Case {
    std::string in;
    std::string out;
    std::string near_miss;
  } cases[] = {
      {"publish with npm_u8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8d then log out",
       "publish with [REDACTED:npm_token] then log out",
       "npm_config_registry and npm_package_version are set"},
      {"SENDGRID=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",
       "SENDGRID=[REDACTED:sendgrid_key]", "see SG.pdf and the SG.v2.release notes"},
      {"alerts go to https://hooks.slack.com/services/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 now",
       "alerts go to https://hooks.slack.com/services/[REDACTED:slack_webhook] now",
       "create the hook under https://hooks.slack.com/services/ in the app settings"},
      {"DefaultEndpointsProtocol=https;AccountName=devstore1;AccountKey=" + account_key +
           ";EndpointSuffix=core.windows.net",
       "DefaultEndpointsProtocol=https;AccountName=devstore1;AccountKey=[REDACTED:azure_storage_key];"
       "EndpointSuffix=core.windows.net",
       "AccountName=devstore1;AccountKey=<storage-account-key>;EndpointSuffix=core.windows.net"},
      {"sshpass -p 'c0rrect h0rse' ssh deploy@build", "sshpass -p '[REDACTED:password]' ssh deploy@build",
       "sshpass -p \"$SSHPASS\" ssh deploy@build"},
      {"sshpass -p hunter22 scp out.tar deploy@build:",
       "sshpass -p [REDACTED:password] scp out.tar deploy@build:",
       "sshpass -f ~/.deploy-pass ssh deploy@build"},
      {"sshpass -v -p\"hunter22\" rsync -a out/ deploy@build:",
       "sshpass -v -p\"[REDACTED:password]\" rsync -a out/ deploy@build:", "ssh -p 2222 deploy@build"},
  };
  for (const auto& c : cases) {
    auto r = redact_sensitive_content(c.in);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_TRUE(r.removed) << c.in;
    auto near = redact_sensitive_content(c.near_miss);
    EXPECT_EQ(near.text, c.near_miss);
    EXPECT_FALSE(near.removed) << c.near_miss;
  }
}

// A BEGIN line without its END costs only the text up to the next dashed line, so many of them before a real
// key leave the lines alone and take the key out.
TEST(Redact, KeyAfterManyUnmatchedBeginLines) {
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "-----BEGIN X PRIVATE KEY-----\n";
  auto r = redact_sensitive_content(lines +
                                    "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n"
                                    "-----END RSA PRIVATE KEY-----\nafter");
  EXPECT_TRUE(r.removed);
  EXPECT_EQ(r.text, lines + "[REDACTED:private_key]\nafter");

  // An unmatched BEGIN of the same kind leaves its line; the block after it still goes.
  auto same = redact_sensitive_content(
      "-----BEGIN EC PRIVATE KEY-----\ncut off here\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n"
      "Proc-Type: 4,ENCRYPTED\n-----END EC PRIVATE KEY-----");
  EXPECT_EQ(same.text, "-----BEGIN EC PRIVATE KEY-----\ncut off here\n[REDACTED:private_key]");
}

TEST(Redact, RedactingTwiceChangesNothingMore) {
  auto once = redact_sensitive_content("password=hunter22 and AKIAIOSFODNN7EXAMPLE");
  auto twice = redact_sensitive_content(once.text);
  EXPECT_EQ(twice.text, once.text);
  EXPECT_FALSE(twice.removed);
}

}  // namespace
}  // namespace mnemix
