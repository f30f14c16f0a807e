#include "support/secret_forms.hpp"

#include <functional>

#include "common/base64.hpp"

namespace mnemix::testing {
namespace {

constexpr const char* ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr const char* UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr const char* LOWER = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr const char* LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr const char* HEX = "0123456789abcdef";
constexpr const char* DIGITS = "0123456789";
constexpr const char* B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* URLSAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
constexpr const char* BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// 1Password's secret keys: capitals and digits without the ones read alike.
constexpr const char* ONEPASSWORD = "ABCDEFGHJKLMNPQRSTVWXYZ23456789";

class Gen {
 public:
  explicit Gen(uint32_t seed) : state_(0x9E3779B97F4A7C15ull ^ (uint64_t(seed) * 0xBF58476D1CE4E5B9ull)) {}

  uint32_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<uint32_t>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
  }

  // `n` characters of `alphabet`; a run of letters and digits always holds both, as a key does.
  std::string of(const char* alphabet, size_t n) {
    const std::string a = alphabet;
    for (;;) {
      std::string out;
      for (size_t i = 0; i < n; ++i) out += a[next() % a.size()];
      const bool mixed_alphabet =
          a.find('0') != std::string::npos && a.find_first_of(LETTERS) != std::string::npos;
      if (!mixed_alphabet || n < 6 ||
          (out.find_first_of(DIGITS) != std::string::npos && out.find_first_of(LETTERS) != std::string::npos))
        return out;
    }
  }

  template <typename T>
  const T& pick(const std::vector<T>& list) {
    return list[next() % list.size()];
  }

 private:
  uint64_t state_;
};

const std::vector<std::string> kWords = {"purple", "monkey",  "dishwasher", "falcon", "orange", "silver",
                                         "harbor", "lantern", "meadow",     "copper", "tundra", "velvet",
                                         "walnut", "quartz",  "saffron",    "glacier"};

std::string cap(std::string w) {
  w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

// Passwords people choose, in the styles that leaked when unquoted.
std::vector<std::function<std::string(Gen&)>> password_styles() {
  return {
      [](Gen& g) { return cap(g.pick(kWords)) + g.of(DIGITS, 4) + "Password!"; },
      [](Gen& g) { return "my.long.Passw0rd." + g.pick(kWords); },
      [](Gen& g) { return g.pick(kWords) + "_" + g.pick(kWords) + "_" + g.pick(kWords); },
      [](Gen& g) { return g.of(ALNUM, 18); },
      [](Gen& g) { return "Acme" + g.of(DIGITS, 1) + "Key" + g.of(DIGITS, 4) + g.of(LETTERS, 2); },
      [](Gen& g) {
        return g.pick(kWords) + "-" + g.pick(kWords) + "-" + g.pick(kWords) + "-" + g.pick(kWords);
      },
      [](Gen& g) { return "Tr0ub4" + g.pick(kWords) + "&" + g.of(DIGITS, 1); },
      [](Gen& g) { return g.pick(kWords) + g.of(DIGITS, 2); },
      [](Gen& g) { return cap(g.pick(kWords)) + "-" + g.of(DIGITS, 4) + "#" + g.of(LETTERS, 3); },
  };
}

void tokens(Gen& g, std::vector<SecretForm>& out) {
  auto add = [&](const std::string& family, const std::string& token) {
    out.push_back({family, "Rotated " + token + " after the demo.", {token}});
  };
  add("aws_access_key", "AKIA" + g.of(BASE32, 16));
  add("aws_session_key", "ASIA" + g.of(BASE32, 16));
  add("aws_bedrock_key", "ABSK" + g.of(B64, 120));
  add("google_api_key", "AIza" + g.of(URLSAFE, 35));
  add("google_oauth_secret", "GOCSPX-" + g.of(URLSAFE, 28));
  add("google_oauth_token", "ya29." + g.of(URLSAFE, 120));
  add("google_refresh_token", "1//0" + g.of(URLSAFE, 60));
  add("azure_ad_secret", g.of(ALNUM, 3) + g.of(DIGITS, 1) + "Q~" + g.of(ALNUM, 34));
  add("alibaba_access_key", "LTAI" + g.of(ALNUM, 20));
  add("alibaba_access_key older", "LTAI" + g.of(ALNUM, 12));
  add("digitalocean_token", "dop_v1_" + g.of(HEX, 64));
  add("cloudflare_origin_key", "v1.0-" + g.of(HEX, 24) + "-" + g.of(HEX, 146));
  add("yandex_key", "AQVN" + g.of(URLSAFE, 36));
  add("heroku_token", "HRKU-AA" + g.of(URLSAFE, 58));
  add("vercel_token", "vcp_" + g.of(ALNUM, 56));
  add("vercel_key", "vck_" + g.of(ALNUM, 56));
  add("vercel_integration_token", "vci_" + g.of(ALNUM, 56));
  add("vercel_app_token", "vca_" + g.of(ALNUM, 56));
  add("vercel_refresh_token", "vcr_" + g.of(ALNUM, 56));
  add("cloudflare_user_token", "cfut_" + g.of(ALNUM, 40) + g.of(HEX, 8));
  add("cloudflare_account_token", "cfat_" + g.of(ALNUM, 40) + g.of(HEX, 8));
  add("cloudflare_global_key", "cfk_" + g.of(ALNUM, 40) + g.of(HEX, 8));
  add("netlify_token", "nfp_" + g.of(ALNUM, 40));
  add("render_token", "rnd_" + g.of(ALNUM, 32));
  add("fly_token", "fm2_" + g.of(B64, 90));
  add("supabase_access_token", "sbp_" + g.of(HEX, 40));
  add("supabase_secret", "sb_secret_" + g.of(URLSAFE, 31));
  add("planetscale_token", "pscale_tkn_" + g.of(ALNUM, 43));
  add("neon_token", "napi_" + g.of(ALNUM, 64));
  add("databricks_token", "dapi" + g.of(HEX, 32));
  for (const char* kind : {"auth", "api", "client", "scim", "webhook"})
    add(std::string("tailscale_key ") + kind,
        std::string("tskey-") + kind + "-" + g.of(ALNUM, 12) + "-" + g.of(ALNUM, 32));
  add("terraform_token", g.of(ALNUM, 14) + ".atlasv1." + g.of(URLSAFE, 67));
  add("pulumi_token", "pul-" + g.of(HEX, 40));
  add("doppler_token", "dp.st." + g.of(ALNUM, 43));
  add("vault_token", "hvs." + g.of(URLSAFE, 90));
  add("vault_batch_token", "hvb." + g.of(URLSAFE, 150));
  add("vault_recovery_token", "hvr." + g.of(URLSAFE, 90));
  add("onepassword_token",
      "ops_" + base64_encode("{\"email\":\"" + g.of(LOWER, 13) +
                             "@1passwordserviceaccounts.lcl\",\"muk\":{\"alg\":\"A256GCM\",\"k\":\"" +
                             g.of(URLSAFE, 43) + "\"},\"secretKey\":\"A3-" + g.of(UPPER, 30) +
                             "\",\"srpX\":\"" + g.of(HEX, 64) + "\"}"));
  // A service account's token at its real length: its sign-in details, base64url, several hundred characters.
  add("onepassword_token full length",
      "ops_" + base64_encode(
                   "{\"signInAddress\":\"my.1password.com\",\"userAuth\":{\"method\":\"SRPg-4096\",\"alg\":"
                   "\"PBES2g-HS256\",\"iterations\":650000,\"salt\":\"" +
                   g.of(URLSAFE, 22) + "\"},\"email\":\"" + g.of(LOWER, 13) +
                   "@1passwordserviceaccounts.com\",\"srpX\":\"" + g.of(HEX, 64) +
                   "\",\"muk\":{\"alg\":\"A256GCM\",\"ext\":true,\"k\":\"" + g.of(URLSAFE, 43) +
                   "\",\"key_ops\":[\"encrypt\",\"decrypt\"],\"kty\":\"oct\",\"kid\":\"mp\"},"
                   "\"secretKey\":\"A3-" +
                   g.of(UPPER, 30) + "\",\"throttleSecret\":{\"seed\":\"" + g.of(HEX, 64) + "\",\"uuid\":\"" +
                   g.of(UPPER, 26) + "\"},\"deviceUuid\":\"" + g.of(LOWER, 26) + "\"}"));
  add("onepassword_token not starting eyJ", "ops_" + g.of(URLSAFE, 240));
  add("onepassword_secret_key", "A3-" + g.of(ONEPASSWORD, 6) + "-" + g.of(ONEPASSWORD, 11) + "-" +
                                    g.of(ONEPASSWORD, 5) + "-" + g.of(ONEPASSWORD, 5) + "-" +
                                    g.of(ONEPASSWORD, 5));
  add("openshift_token", "sha256~" + g.of(URLSAFE, 43));
  add("github_fine_grained_token", "github_pat_" + g.of(ALNUM, 22) + "_" + g.of(ALNUM, 59));
  for (const char* p : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"})
    add(std::string("github_token ") + p, p + g.of(ALNUM, 36));
  add("github_app_token", "ghs_" + g.of(DIGITS, 7) + "_eyJ" + g.of(URLSAFE, 40) + "." + g.of(URLSAFE, 120) +
                              "." + g.of(URLSAFE, 43));
  add("gitlab_routable_token", "glpat-" + g.of(URLSAFE, 27) + ".01." + g.of(LOWER, 9));
  for (const char* p :
       {"glpat-", "glrt-", "gldt-", "glptt-", "glcbt-", "glsoat-", "glft-", "glimt-", "gloas-", "glffct-"})
    add(std::string("gitlab_token ") + p, p + g.of(URLSAFE, 20) + g.of(ALNUM, 6));
  add("gitlab_agent_token", "glagent-" + g.of(ALNUM, 50));
  add("gitlab_runner_registration", "GR1348941" + g.of(URLSAFE, 20));
  add("bitbucket_token", "ATBB" + g.of(ALNUM, 32));
  add("atlassian_token", "ATATT3x" + g.of(URLSAFE, 180) + "=" + g.of(UPPER, 8));
  add("npm_token", "npm_" + g.of(ALNUM, 36));
  add("pypi_token", "pypi-AgEIcHlwaS5vcmc" + g.of(URLSAFE, 70));
  add("rubygems_token", "rubygems_" + g.of(HEX, 48));
  add("nuget_key", "oy2" + g.of(LOWER, 43));
  add("crates_token", "cio" + g.of(ALNUM, 32));
  add("clojars_token", "CLOJARS_" + g.of(LOWER, 60));
  add("docker_token", "dckr_pat_" + g.of(URLSAFE, 27));
  add("docker_org_token", "dckr_oat_" + g.of(URLSAFE, 32));
  add("artifactory_token", "AKCp" + g.of(ALNUM, 69));
  add("sonar_token", "sqp_" + g.of(HEX, 40));
  add("sourcegraph_token", "sgp_" + g.of(HEX, 16) + "_" + g.of(HEX, 40));
  add("buildkite_token", "bkua_" + g.of(HEX, 40));
  add("circleci_token", "CCIPAT_" + g.of(ALNUM, 22) + "_" + g.of(HEX, 40));
  add("octopus_key", "API-" + g.of(UPPER, 26));
  add("harness_token", "pat." + g.of(URLSAFE, 22) + "." + g.of(ALNUM, 24) + "." + g.of(ALNUM, 20));
  add("prefect_token", "pnu_" + g.of(ALNUM, 36));
  add("readme_token", "rdme_" + g.of(LOWER, 70));
  add("infracost_token", "ico-" + g.of(ALNUM, 32));
  add("scalingo_token", "tk-us-" + g.of(URLSAFE, 48));
  add("settlemint_token", "sm_pat_" + g.of(ALNUM, 16));
  add("defined_networking_token", "dnkey-" + g.of(LOWER, 26) + "-" + g.of(LOWER, 52));
  add("intra42_secret", "s-s4t2ud-" + g.of(HEX, 64));
  add("linear_token", "lin_api_" + g.of(ALNUM, 40));
  add("notion_token", "ntn_" + g.of(DIGITS, 11) + g.of(ALNUM, 35));
  add("notion_legacy_token", "secret_" + g.of(ALNUM, 43));
  add("figma_token", "figd_" + g.of(URLSAFE, 40));
  add("airtable_token", "pat" + g.of(ALNUM, 14) + "." + g.of(HEX, 64));
  add("postman_key", "PMAK-" + g.of(HEX, 24) + "-" + g.of(HEX, 34));
  add("typeform_token", "tfp_" + g.of(ALNUM, 59));
  add("contentful_token", "CFPAT-" + g.of(URLSAFE, 43));
  add("frameio_token", "fio-u-" + g.of(URLSAFE, 64));
  add("adobe_secret", "p8e-" + g.of(ALNUM, 32));
  add("dynatrace_token", "dt0c01." + g.of(UPPER, 24) + "." + g.of(UPPER, 64));
  add("dynatrace platform token", "dt0s01." + g.of(UPPER, 24) + "." + g.of(UPPER, 64));
  add("deno_token", "ddp_" + g.of(ALNUM, 36));
  add("posthog_personal_key", "phx_" + g.of(ALNUM, 43));
  add("apify_token", "apify_api_" + g.of(ALNUM, 36));
  add("newrelic_key", "NRAK-" + g.of(UPPER, 27));
  add("grafana_cloud_token", "glc_eyJ" + g.of(B64, 80) + "=");
  add("grafana_service_token", "glsa_" + g.of(ALNUM, 32) + "_" + g.of(HEX, 8));
  add("grafana_api_key", "eyJrIjoi" + g.of(ALNUM, 70) + "=");
  add("sentry_org_token", "sntrys_eyJ" + g.of(B64, 120));
  add("sentry_user_token", "sntryu_" + g.of(HEX, 64));
  add("anthropic_key", "sk-ant-api03-" + g.of(URLSAFE, 93) + "AA");
  add("anthropic_admin_key", "sk-ant-admin01-" + g.of(URLSAFE, 93) + "AA");
  add("openai_project_key", "sk-proj-" + g.of(URLSAFE, 156));
  add("openai_service_key", "sk-svcacct-" + g.of(URLSAFE, 120));
  add("openai_admin_key", "sk-admin-" + g.of(URLSAFE, 120));
  add("openai_legacy_key", "sk-" + g.of(ALNUM, 20) + "T3BlbkFJ" + g.of(ALNUM, 20));
  add("openrouter_key", "sk-or-v1-" + g.of(HEX, 64));
  add("deepseek_key", "sk-" + g.of(HEX, 32));
  add("elevenlabs_key", "sk_" + g.of(HEX, 48));
  add("groq_key", "gsk_" + g.of(ALNUM, 52));
  add("xai_key", "xai-" + g.of(ALNUM, 80));
  add("perplexity_key", "pplx-" + g.of(ALNUM, 48));
  add("huggingface_token", "hf_" + g.of(LETTERS, 34));
  add("fireworks_key", "fw_Q" + g.of(DIGITS, 1) + g.of(ALNUM, 22));
  add("huggingface_org_token", "api_org_" + g.of(LETTERS, 34));
  add("replicate_token", "r8_" + g.of(ALNUM, 37));
  add("pinecone_key", "pcsk_" + g.of(ALNUM, 6) + "_" + g.of(ALNUM, 60));
  add("langsmith_key", "lsv2_pt_" + g.of(HEX, 32) + "_" + g.of(HEX, 10));
  add("stripe_live_key", "sk_live_" + g.of(ALNUM, 99));
  add("stripe_restricted_key", "rk_live_" + g.of(ALNUM, 99));
  add("stripe_test_key", "sk_test_" + g.of(ALNUM, 24));
  add("stripe_test_restricted_key", "rk_test_" + g.of(ALNUM, 32));
  add("stripe_webhook_secret", "whsec_" + g.of(ALNUM, 32));
  add("square_token", "EAAA" + g.of(URLSAFE, 60));
  add("square_access_token", "sq0atp-" + g.of(URLSAFE, 22));
  add("square_secret", "sq0csp-" + g.of(URLSAFE, 43));
  add("braintree_token", "access_token$production$" + g.of(LOWER, 16) + "$" + g.of(HEX, 32));
  add("facebook_token", "EAAG" + g.of(ALNUM, 150));
  add("shopify_token", "shpat_" + g.of(HEX, 32));
  add("shopify_secret", "shpss_" + g.of(HEX, 32));
  add("shippo_token", "shippo_live_" + g.of(HEX, 40));
  add("plaid_token", "access-production-" + g.of(HEX, 8) + "-" + g.of(HEX, 4) + "-" + g.of(HEX, 4) + "-" +
                         g.of(HEX, 4) + "-" + g.of(HEX, 12));
  add("duffel_token", "duffel_live_" + g.of(URLSAFE, 43));
  add("easypost_key", "EZAK" + g.of(ALNUM, 54));
  add("flutterwave_key", "FLWSECK_TEST-" + g.of(HEX, 32) + "-X");
  add("woocommerce_key", "ck_" + g.of(HEX, 40));
  add("slack_bot_token", "xoxb-" + g.of(DIGITS, 12) + "-" + g.of(DIGITS, 13) + "-" + g.of(ALNUM, 24));
  add("slack_user_token",
      "xoxp-" + g.of(DIGITS, 12) + "-" + g.of(DIGITS, 12) + "-" + g.of(DIGITS, 13) + "-" + g.of(HEX, 32));
  add("slack_app_token", "xapp-1-A" + g.of(UPPER, 10) + "-" + g.of(DIGITS, 13) + "-" + g.of(HEX, 64));
  add("slack_config_token", "xoxe.xoxp-1-" + g.of(ALNUM, 140));
  add("sendgrid_key", "SG." + g.of(URLSAFE, 22) + "." + g.of(URLSAFE, 43));
  add("sendinblue_key", "xkeysib-" + g.of(HEX, 64) + "-" + g.of(ALNUM, 16));
  add("mailgun_key", "key-" + g.of(HEX, 32));
  add("mailchimp_key", g.of(HEX, 32) + "-us" + g.of(DIGITS, 2));
  add("twilio_key", "SK" + g.of(HEX, 32));
  add("resend_key", "re_" + g.of(ALNUM, 8) + "_" + g.of(ALNUM, 24));
  add("telegram_bot_token", g.of("123456789", 1) + g.of(DIGITS, 9) + ":AA" + g.of(URLSAFE, 33));
  add("discord_bot_token", "MT" + g.of(ALNUM, 22) + "." + g.of(URLSAFE, 6) + "." + g.of(URLSAFE, 38));
  add("firebase_key", "AAAA" + g.of(URLSAFE, 7) + ":APA91b" + g.of(URLSAFE, 134));
  add("twitter_token", "AAAAAAAAAAAAAAAAAAAAA" + g.of(ALNUM, 80));
  add("clickup_token", "pk_" + g.of(DIGITS, 8) + "_" + g.of(UPPER, 32));
  add("dropbox_token", "sl." + g.of(URLSAFE, 136));
  add("dropbox_user_token", "sl.u." + g.of(URLSAFE, 180));
  add("mapbox_token", "sk.eyJ" + g.of(URLSAFE, 60) + "." + g.of(URLSAFE, 22));
  add("age_secret_key", "AGE-SECRET-KEY-1" + g.of("QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L", 58));
  add("jwt", "eyJhbGciOiJIUzI1NiJ9.eyJ" + g.of(URLSAFE, 40) + "." + g.of(URLSAFE, 43));

  // Webhooks, whose address is their credential.
  auto webhook = [&](const std::string& family, const std::string& url, const std::string& secret) {
    out.push_back({family, "Alerts post to " + url + " now.", {secret}});
  };
  {
    const std::string s = "T" + g.of(UPPER, 8) + "/B" + g.of(UPPER, 10) + "/" + g.of(ALNUM, 24);
    webhook("slack_webhook", "https://hooks.slack.com/services/" + s, s);
  }
  {
    const std::string s = g.of(DIGITS, 18) + "/" + g.of(URLSAFE, 68);
    webhook("discord_webhook", "https://discord.com/api/webhooks/" + s, s);
  }
  {
    const std::string s = g.of(HEX, 8) + "-" + g.of(HEX, 4) + "-" + g.of(HEX, 4) + "-" + g.of(HEX, 4) + "-" +
                          g.of(HEX, 12) + "@" + g.of(HEX, 8) + "-" + g.of(HEX, 4) + "-" + g.of(HEX, 4) + "-" +
                          g.of(HEX, 4) + "-" + g.of(HEX, 12) + "/IncomingWebhook/" + g.of(HEX, 32) + "/" +
                          g.of(HEX, 8) + "-" + g.of(HEX, 4) + "-" + g.of(HEX, 4) + "-" + g.of(HEX, 4) + "-" +
                          g.of(HEX, 12);
    webhook("teams_webhook", "https://acme.webhook.office.com/webhookb2/" + s, s);
  }
}

void private_keys(Gen& g, std::vector<SecretForm>& out) {
  // A body that begins as a DER key's base64 does ("MII").
  auto body = [&](int lines) {
    std::string b = "MIIEpAIBAAKCAQEA" + g.of(B64, 48) + "\n";
    for (int i = 1; i < lines; ++i) b += g.of(B64, 64) + "\n";
    return b + g.of(B64, 20) + "==\n";
  };
  for (const char* label : {"RSA PRIVATE KEY", "OPENSSH PRIVATE KEY", "EC PRIVATE KEY", "PRIVATE KEY",
                            "ENCRYPTED PRIVATE KEY", "PGP PRIVATE KEY BLOCK"}) {
    const std::string b = body(4);
    out.push_back({std::string("private_key ") + label,
                   std::string("key:\n-----BEGIN ") + label + "-----\n" + b + "-----END " + label + "-----\n",
                   {b.substr(0, 64), b.substr(65 * 3, 64)}});
  }
  {
    const std::string b = body(3);
    out.push_back({"private_key in a JSON key file",
                   "{\"type\": \"service_account\", \"project_id\": \"acme\", "
                   "\"private_key\": \"-----BEGIN PRIVATE KEY-----\\n" +
                       b.substr(0, 64) + "\\n" + b.substr(65, 64) +
                       "\\n-----END PRIVATE KEY-----\\n\", "
                       "\"client_email\": \"ci@acme.iam.gserviceaccount.com\"}",
                   {b.substr(0, 64), b.substr(65, 64)},
                   "service-account.json"});
  }
  {
    const std::string pub = g.of(B64, 64), priv = g.of(B64, 44);
    out.push_back(
        {"putty_key",
         "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: deploy\nPublic-Lines: 1\n" + pub +
             "\nPrivate-Lines: 1\n" + priv + "\nPrivate-MAC: " + g.of(HEX, 64) + "\n",
         {priv}});
  }
}

void bound_values(Gen& g, std::vector<SecretForm>& out) {
  const auto styles = password_styles();
  size_t style = g.next() % styles.size();
  auto pw = [&] { return styles[style++ % styles.size()](g); };
  // Passwords of every style, in the syntaxes where a one-word value after a secret's name is a value.
  auto each_style = [&](const std::string& family,
                        const std::function<std::string(const std::string&)>& text) {
    for (const auto& make : styles) {
      const std::string p = make(g);
      out.push_back({family, text(p), {p}});
    }
  };
  each_style("env", [](const std::string& p) { return "DB_PASSWORD=" + p + "\nDB_HOST=db.internal"; });
  each_style("yaml",
             [](const std::string& p) { return "database:\n  host: db.internal\n  password: " + p + "\n"; });
  each_style("ini",
             [](const std::string& p) { return "[database]\nhost = db.internal\npassword = " + p + "\n"; });
  each_style("netrc",
             [](const std::string& p) { return "machine api.example.com login alice password " + p; });

  auto add = [&](const std::string& family, const std::string& text, const std::string& secret) {
    out.push_back({family, text, {secret}});
  };
  std::string p;
  p = pw(), add("export", "export DB_PASSWORD=" + p, p);
  p = pw(), add("env double-quoted", "DB_PASSWORD=\"" + p + "\"", p);
  p = pw(), add("env single-quoted", "POSTGRES_PASSWORD='" + p + "'", p);
  p = g.of(ALNUM, 20), add("env spaced", "REDIS_PASSWORD = " + p, p);
  p = g.pick(kWords) + "_" + g.pick(kWords) + "_" + g.pick(kWords),
  add(".env spaced", "SMTP_PASSWORD = " + p, p);
  p = "dp.st.prd." + g.of(ALNUM, 43), add("doppler service token", "Rotated " + p + " after the demo.", p);
  p = pw(), add("SSHPASS", "SSHPASS=" + p + " sshpass -e ssh deploy@build", p);
  p = pw(), add("db_pass", "db_pass=" + p, p);
  p = pw(), add("ansible_become_pass", "web1 ansible_host=10.0.0.5 ansible_become_pass=" + p, p);
  p = pw(), add("ansible_ssh_pass", "all:\n  vars:\n    ansible_ssh_pass: " + p + "\n", p);
  p = pw(), add("ansible_password", "[windows:vars]\nansible_user=Administrator\nansible_password=" + p, p);
  p = g.of(HEX, 128), add("SECRET_KEY_BASE", "SECRET_KEY_BASE=" + p, p);
  p = pw(), add("camelCase name", "dbPassword: " + p, p);
  p = pw(), add("mixed-case name", "DbPass=" + p, p);
  p = pw(), add("lowercase suffix", "smtp_pass: " + p, p);
  p = pw(), add("yaml list", "users:\n  - name: deploy\n    password: " + p + "\n", p);
  p = pw(), add("yaml quoted", "password: \"" + p + "\"", p);
  p = pw(), add("toml", "[database]\nuser = \"app\"\npassword = \"" + p + "\"\n", p);
  p = pw(), add("netrc lines", "machine git.example.com\n  login deploy\n  password " + p + "\n", p);
  p = pw(), add("pgpass", "db.example.com:5432:app:alice:" + p, p);
  p = pw(), add("pgpass wildcard", "*:*:*:postgres:" + p, p);
  {
    const std::string auth = base64_encode("ci-bot:" + g.of(ALNUM, 20));
    add("docker config.json auth", "{\"auths\": {\"registry.example.com\": {\"auth\": \"" + auth + "\"}}}",
        auth);
  }
  p = g.of(ALNUM, 24), add("json", "{\"api_key\": \"" + p + "\", \"region\": \"eu\"}", p);
  p = g.of(ALNUM, 24),
  add("json in a json string", "{\"body\": \"{\\\"api_key\\\": \\\"" + p + "\\\"}\"}", p);
  p = pw(), add("keyword argument", "client = Client(host=\"db\", password=\"" + p + "\")", p);
  p = pw(), add("keyword argument single quotes", "connect(user='app', passwd='" + p + "')", p);
  p = g.of(ALNUM, 12) + "_" + g.of(ALNUM, 12),
  add("last URL parameter", "GET https://api.example.com/v1/items?page=2&access_token=" + p, p);
  p = g.of(ALNUM, 24), add("URL parameter", "https://api.example.com/v1/items?api_key=" + p + "&page=2", p);
  p = pw(), add("jdbc URL", "jdbc:postgresql://db:5432/app?user=app&password=" + p, p);
  p = pw(), add("option", "vault-cli --password " + p + " --user ops", p);
  p = pw(), add("option with =", "deploy --db-password=" + p, p);
  p = g.of(ALNUM, 32), add("token option", "kubectl --token " + p + " get pods", p);
  p = pw(), add("mysql -p", "mysql -h db -u root -p" + p + " app", p);
  p = pw(), add("sshpass -p", "sshpass -p " + p + " ssh deploy@build", p);
  p = pw(), add("curl -u", "curl -u deploy:" + p + " https://ci.example.com/api", p);
  p = pw(), add("docker login -p", "docker login -u ci -p " + p + " registry.example.com", p);
  p = pw(), add("redis-cli -a", "redis-cli -h cache -a " + p + " ping", p);
  p = pw(), add("ldapsearch -w", "ldapsearch -x -D cn=admin -w " + p + " -b dc=example", p);
  p = pw(), add("connection string", "Server=db;Database=app;User Id=sa;Password=" + p + ";", p);
  p = pw(), add("libpq connection string", "host=db port=5432 user=app password=" + p + " dbname=app", p);
  p = pw(), add("postgres URL", "DATABASE_URL=postgres://app:" + p + "@db.internal:5432/app", p);
  p = g.of(ALNUM, 20), add("mongodb URL", "mongodb+srv://app:" + p + "@cluster0.example.net/app", p);
  p = g.of(ALNUM, 20), add("mysql URL", "mysql://app:" + p + "@db.internal:3306/app", p);
  p = g.of(HEX, 40);
  out.push_back(
      {"package.json git token",
       "{\"dependencies\": {\"tool\": \"git+https://" + p + ":x-oauth-basic@github.com/acme/tool.git\"}}",
       {p},
       "package.json"});
  p = g.of(B64, 40), add("aws secret by name", "AWS_SECRET_ACCESS_KEY=" + p, p);
  p = g.of(DIGITS, 12), add("aws account id", "aws_account_id = " + p, p);
  p = "npm_" + g.of(ALNUM, 36), add("npmrc authToken", "//registry.npmjs.org/:_authToken=" + p, p);
  p = g.of(HEX, 8) + "-" + g.of(HEX, 4) + "-" + g.of(HEX, 4) + "-" + g.of(HEX, 4) + "-" + g.of(HEX, 12);
  out.push_back({".npmrc legacy token", "//registry.npmjs.org/:_authToken=" + p, {p}, ".npmrc"});
  p = pw(), add("redis URL without user", "redis://:" + p + "@cache:6379/0", p);
  p = pw(), add("requirepass", "bind 127.0.0.1\nrequirepass " + p + "\n", p);
  p = pw(), add("masterauth", "replicaof 10.0.0.5 6379\nmasterauth " + p + "\n", p);
  p = pw(), add("Makefile :=", "DB_HOST := db.internal\nDB_PASSWORD := " + p + "\n", p);
  p = pw(), add("Makefile ?=", "API_TOKEN ?= " + p + "\n", p);
  p = "s." + g.of(ALNUM, 24), add("legacy vault token", "VAULT_TOKEN=" + p, p);
  p = "Acme" + g.of(DIGITS, 1) + "Key" + g.of(DIGITS, 4) + g.of(LETTERS, 2),
  add("api_key in prose", "the staging api_key=" + p + " expires Friday", p);
  p = g.of(ALNUM, 40), add("x-api-key header", "curl -H 'x-api-key: " + p + "' https://api.example.com", p);

  // A one-word value that reads like code's identifier is a value in a YAML document: the lines around say
  // it is one (a parent key, other entries, a list item), not an object literal of code.
  auto camel = [&] { return g.pick(kWords) + cap(g.pick(kWords)) + cap(g.pick(kWords)); };
  p = camel(), add("yaml camelCase value", "db:\n  host: db.internal\n  password: " + p + "\n", p);
  p = camel(), add("yaml camelCase value at the top", "host: db.internal\npassword: " + p + "\n", p);
  p = camel(), add("yaml camelCase value alone", "password: " + p, p);
  p = camel(), add("yaml camelCase value after a sentence", "Staging database settings:\npassword: " + p, p);
  p = camel(), add("yaml camelCase value in a list item", "users:\n  - name: deploy\n    password: " + p, p);
  p = camel(), add("docker compose environment",
                   "services:\n  db:\n    environment:\n      POSTGRES_PASSWORD: " + p + "\n", p);
  p = camel(), add("yaml camelCase value in a code fence",
                   "Staging settings:\n\n```yaml\nspring:\n  datasource:\n    password: " + p + "\n```", p);
  // A spaced "=" without a "[section]": a passphrase of joined words is a value, not Python's variable.
  p = g.pick(kWords) + "_" + g.pick(kWords) + "_" + g.pick(kWords),
  add("spaced lowercase .env passphrase", "host = db.internal\npassword = " + p, p);
  p = camel(), add("spaced lowercase .env camelCase", "password = " + p, p);
  p = g.pick(kWords) + "_" + g.of(DIGITS, 4), add("spaced lowercase .env with a digit", "secret = " + p, p);

  // A name and its value apart from an operator: declared by a command, set by a call, given by an entry.
  p = pw(), add("setx", "setx DB_PASSWORD " + p, p);
  p = pw(), add("csh setenv", "setenv API_TOKEN " + p, p);
  p = pw(), add("apache SetEnv", "SetEnv DB_PASS " + p, p);
  p = pw(), add("dockerfile ENV", "FROM node:20\nENV SECRET_KEY " + p + "\n", p);
  p = g.of(ALNUM, 36), add("fish set -x", "set -x GITHUB_PAT " + p, p);
  p = pw(), add("C #define", "#define WIFI_PASSWORD \"" + p + "\"", p);
  p = pw(), add("npm config set", "npm config set _authToken " + p, p);
  p = g.of(B64, 40), add("aws configure set", "aws configure set aws_secret_access_key " + p, p);
  p = pw(), add("git config", "git config --global sendemail.smtppass " + p, p);
  p = pw(), add("kubernetes env entry", "env:\n  - name: DB_PASSWORD\n    value: " + p + "\n", p);
  p = pw(), add("json name/value entry", "[{\"name\": \"API_TOKEN\", \"value\": \"" + p + "\"}]", p);
  p = pw(), add("json Key/Value entry", "{\"Key\": \"db_password\", \"Value\": \"" + p + "\"}", p);
  p = pw(), add("terraform variable default", "variable \"db_password\" {\n  default = \"" + p + "\"\n}", p);
  const auto cred = [&] { return g.of(ALNUM, 14) + g.of(DIGITS, 2); };
  p = cred(), add("php define", "define('DB_PASSWORD', '" + p + "');", p);
  p = cred(), add("go Setenv", "os.Setenv(\"API_KEY\", \"" + p + "\")", p);
  p = cred(), add("python tuple", "creds = (\"password\", \"" + p + "\")", p);
  p = cred(), add("sql WITH PASSWORD", "CREATE USER app WITH PASSWORD '" + p + "';", p);
  p = cred(), add("prose password is", "the staging password is " + p + ", rotate it Monday", p);
  p = cred(), add("prose password after a login", "user admin, password " + p + " on the staging box", p);
  p = cred(), add("two-word name, YAML", "api key: " + p, p);
  p = cred(), add("two-word name, INI", "Secret Key = " + p, p);
  p = cred(), add("two-word name in a label", "Login: admin / API Key: " + p, p);
  // Passwords on the command lines and in the statements of more clients.
  p = pw(), add("sql IDENTIFIED BY", "ALTER USER 'app'@'%' IDENTIFIED BY '" + p + "';", p);
  p = g.of(ALNUM, 20), add("redis AUTH", "127.0.0.1:6379> AUTH " + p, p);
  p = pw(), add("htpasswd -b", "htpasswd -b /etc/nginx/.htpasswd admin " + p, p);
  p = pw(), add("7z -p", "7z a -p" + p + " backup.7z data/", p);
  p = pw(), add("openssl -k", "openssl enc -aes-256-cbc -k " + p + " -in a -out b", p);
  p = pw(),
  add("openssl -pass pass:", "openssl pkcs12 -export -in c.pem -passout pass:" + p + " -out c.p12", p);
  p = pw(), add("mysqladmin password", "mysqladmin -u root password " + p, p);
  p = pw(), add("net user", "net user deploy " + p + " /add", p);
  p = pw(), add("chpasswd", "echo 'deploy:" + p + "' | sudo chpasswd", p);
  p = cred(), add("sqlplus user/password", "sqlplus scott/" + p + "@orcl", p);
  p = cred(), add("ssh-keygen -N", "ssh-keygen -t ed25519 -N '" + p + "' -f deploy_key", p);
  p = cred(), add("gh secret set --body", "gh secret set API_TOKEN --body \"" + p + "\"", p);
  p = cred(),
  add("PowerShell SecureString", "$pw = ConvertTo-SecureString \"" + p + "\" -AsPlainText -Force", p);
  p = cred(),
  add("docker login --password-stdin", "echo \"" + p + "\" | docker login -u ci --password-stdin", p);
  p = pw(), add("vault kv put", "vault kv put secret/db password=" + p, p);
  p = pw(), add("kubectl --from-literal", "kubectl create secret generic db --from-literal=password=" + p, p);
  p = pw(), add("helm --set", "helm upgrade app ./chart --set db.password=" + p, p);
  p = cred(), add("html password input", "<input type=\"password\" name=\"pw\" value=\"" + p + "\">", p);

  // XML and HTML settings: an element's text, the value beside a naming attribute, a plist's string.
  auto add_in = [&](const std::string& file, const std::string& family, const std::string& text,
                    const std::string& secret) {
    out.push_back({family, text, {secret}, file});
  };
  p = pw();
  add_in("settings.xml", "maven settings.xml",
         "<settings>\n  <servers>\n    <server>\n      <id>nexus</id>\n      <username>deploy</username>\n"
         "      <password>" +
             p + "</password>\n    </server>\n  </servers>\n</settings>\n",
         p);
  p = "{" + g.of(B64, 43) + "=}";
  add("maven encrypted password", "<server><id>nexus</id><password>" + p + "</password></server>", p);
  p = g.of(ALNUM, 32);
  add_in("web.config", ".NET appSettings",
         "<appSettings>\n  <add key=\"Environment\" value=\"prod\" />\n  <add key=\"ApiKey\" value=\"" + p +
             "\" />\n</appSettings>",
         p);
  p = pw(),
  add(".NET settings value",
      "<setting name=\"DbPassword\" serializeAs=\"String\">\n  <value>" + p + "</value>\n</setting>", p);
  p = pw(), add("java properties xml",
                "<properties>\n  <entry key=\"db.password\">" + p + "</entry>\n</properties>", p);
  p = pw(), add("spring bean property",
                "<bean id=\"ds\" class=\"org.apache.commons.dbcp2.BasicDataSource\">\n  <property "
                "name=\"password\" value=\"" +
                    p + "\"/>\n</bean>",
                p);
  p = camel() + g.of(DIGITS, 3),
  add("android string resource", "<string name=\"maps_api_key\">" + p + "</string>", p);
  p = pw(), add("plist", "<dict>\n  <key>Password</key>\n  <string>" + p + "</string>\n</dict>", p);
  p = pw(),
  add("xml attribute", "<user username=\"admin\" password=\"" + p + "\" roles=\"manager-gui\"/>", p);
  p = pw(), add("xml CDATA", "<jdbc><password><![CDATA[" + p + "]]></password></jdbc>", p);
  p = pw(), add("phpunit env", "<php>\n  <env name=\"DB_PASSWORD\" value=\"" + p + "\"/>\n</php>", p);
  p = camel(),
  add("xml element camelCase", "<datasource>\n  <password>" + p + "</password>\n</datasource>", p);

  // Authorization headers of any scheme, cookies, a DSN's key.
  p = "00" + g.of(URLSAFE, 40), add("Authorization SSWS", "Authorization: SSWS " + p, p);
  p = g.of(HEX, 40), add("Authorization Token", "Authorization: Token " + p, p);
  p = g.of(URLSAFE, 48),
  add("Authorization Bearer", "curl -H \"Authorization: Bearer " + p + "\" https://api", p);
  p = base64_encode("admin:" + g.of(ALNUM, 16)), add("Authorization Basic", "Authorization: Basic " + p, p);
  p = g.of(HEX, 32), add("Authorization Digest",
                         "Authorization: Digest username=\"ops\", realm=\"api\", nonce=\"" + g.of(HEX, 16) +
                             "\", uri=\"/\", response=\"" + p + "\"",
                         p);
  p = g.of(HEX, 64),
  add("Authorization AWS4",
      "Authorization: AWS4-HMAC-SHA256 Credential=AKIA" + g.of(UPPER, 16) +
          "/20250101/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-date, Signature=" + p,
      p);
  p = g.of(ALNUM, 32),
  add("Authorization in JSON", "{\"headers\": {\"Authorization\": \"ApiKey " + p + "\"}}", p);
  p = g.of(LOWER, 32), add("Cookie", "Cookie: sessionid=" + p + "; theme=dark", p);
  p = g.of(URLSAFE, 32), add("Set-Cookie", "Set-Cookie: connect.sid=s%3A" + p + "; Path=/; HttpOnly", p);
  p = g.of(HEX, 32),
  add("Sentry DSN",
      "SENTRY_DSN=https://" + p + "@o" + g.of(DIGITS, 6) + ".ingest.sentry.io/" + g.of(DIGITS, 7), p);
  p = g.of(HEX, 32), add("Sentry DSN in prose", "errors go to https://" + p + "@sentry.example.com/12", p);

  // Tokens and keys wrapped over lines.
  {
    const std::string k = "sk-proj-" + g.of(URLSAFE, 70);
    out.push_back({"wrapped api key",
                   "OPENAI_API_KEY=" + k.substr(0, 40) + "\n" + k.substr(40) + "\nnext line",
                   {k.substr(0, 40), k.substr(40)}});
  }
  {
    const std::string k = "ghp_" + g.of(ALNUM, 36);
    out.push_back({"wrapped github token",
                   "token " + k.substr(0, 16) + "\n" + k.substr(16) + "\ndone",
                   {k.substr(0, 16), k.substr(16)}});
  }
  {
    const std::string k = g.of(B64, 40);
    out.push_back({"wrapped aws secret",
                   "aws_secret_access_key = " + k.substr(0, 14) + "\n" + k.substr(14),
                   {k.substr(0, 14), k.substr(14)}});
  }
  {
    const std::string k = "eyJhbGciOiJSUzI1NiJ9.eyJ" + g.of(URLSAFE, 60) + "." + g.of(URLSAFE, 86);
    out.push_back({"wrapped jwt",
                   "Bearer\n" + k.substr(0, 60) + "\n" + k.substr(60, 60) + "\n" + k.substr(120) + "\n",
                   {k.substr(0, 60), k.substr(60, 60), k.substr(120)}});
  }
  {
    const std::string k = g.of(ALNUM, 64);
    out.push_back({"wrapped env value",
                   "STRIPE_SECRET=" + k.substr(0, 30) + "\n" + k.substr(30),
                   {k.substr(0, 30), k.substr(30)}});
  }
}

}  // namespace

std::vector<SecretForm> generated_secret_forms(uint32_t seed) {
  Gen g(seed);
  std::vector<SecretForm> out;
  tokens(g, out);
  private_keys(g, out);
  bound_values(g, out);
  return out;
}

std::vector<std::string> ordinary_secret_talk() {
  return {
      "export DB_PASSWORD=$DB_PASSWORD",
      "#define PASSWORD_MAX 64",
      "#define TOKEN_PREFIX \"tok_\"",
      "ENV NODE_ENV production",
      "setx PATH \"%PATH%;C:\\bin\"",
      "- name: DB_PASSWORD\n  valueFrom:\n    secretKeyRef:\n      name: db\n      key: password",
      "- name: DB_PASSWORD\n  value: \"{{ .Values.db.password }}\"",
      "{\"name\": \"token\", \"type\": \"string\", \"description\": \"The API token\"}",
      "define('DB_PASSWORD', getenv('DB_PASSWORD'));",
      "log.info('token', 'getting list')",
      "npm.config.delete('_token', 'user')",
      "the password is stored in the keychain.",
      "assert password is not None",
      "git pull learned to pass \"--quiet\" down to \"gc --auto\"",
      "The userdiff pattern learned the token \"record\".",
      "git config --global credential.helper store",
      "htpasswd -c /etc/nginx/.htpasswd admin",
      "net user admin /add",
      "AUTH failed: invalid password",
      "openssl enc -aes-256-cbc -k \"$PASS\" -in a -out b",
      "openssl enc -d -pass pass:$KEY -in a",
      "echo \"$USER:$PASS\" | chpasswd",
      "files identified by their hash",
      "passwords of sshpass, ldapsearch, 7z -p, openssl -k and the like",
      "<input type=\"password\" name=\"pw\" placeholder=\"Password\">",
      "vault kv get secret/db",
      "helm install app --set db.password=$DB_PASSWORD",
      "echo \"$TOKEN\" | docker login -u ci --password-stdin ghcr.io",
      "ssh-keygen -t ed25519 -N \"\" -f key",
      "sqlplus / as sysdba",
      "password hashing uses bcrypt",
      "set the password 2fa-enabled accounts use",
      "API key: see the vault entry",
      "api key: {{ api_key }}",
      "master key rotation happens nightly",
      "reset password v2.3.1",
      "TOKEN_FILE ?= $(HOME)/.token",
      "LS32_PAT = \"(?:{hex}:{hex}|{ipv4})\".format(hex=HEX_PAT, ipv4=IPV4_PAT)",
      "ZONE_ID_PAT = \"(?:%25|%)(?:[\" + UNRESERVED_PAT + \"]|%[a-fA-F0-9]{2})+\"",
      "API_TOKEN ?= $(shell cat token.txt)",
      "password := os.Getenv(\"DB_PASSWORD\")",
      "passwords of `sqlplus user/password@db`, `ssh-keygen -N`, and the like",
      "sqlplus scott/$PW@orcl",
      "$pw = ConvertTo-SecureString $plain -AsPlainText -Force",
      "DB_PASSWORD=${DB_PASSWORD:-}",
      "password: {{ vault_db_password }}",
      "password: \"{{ lookup('env', 'DB_PASSWORD') }}\"",
      "dsn = \"host=db password=%(password)s\"",
      "const apiKey = process.env.API_KEY;",
      "api_key = os.environ[\"API_KEY\"]",
      "token = get_token(session)",
      "password = getpass.getpass()",
      "token = self.token",
      "self.password = password",
      "client = Client(api_key=api_key, timeout=30)",
      "headers = {\"Authorization\": f\"Bearer {token}\"}",
      "password: <your-password>",
      "DB_PASSWORD=changeme",
      "api_key: your-api-key-here",
      "password: ********",
      "token: ***",
      "password: must be at least twelve characters long",
      "token: expires after an hour",
      "--password PASSWORD    the password to log in with",
      "--token string   Bearer token for authentication to the API server",
      "Authorization: Bearer <token>",
      "Authorization: Bearer $TOKEN",
      "Set-Cookie: <cookie-name>=<cookie-value>",
      "curl -u \"$USER:$PASS\" https://ci.example.com",
      "mysql -u root -p app",
      "machine api.example.com login alice password $NETRC_PASSWORD",
      "def login(password: str) -> bool:",
      "if password == stored_password:",
      "interface Credentials { password: string; token?: string }",
      "password_hash = bcrypt.hashpw(password, salt)",
      "max_tokens = 4096",
      "Set max_tokens=4096 for the summarizer.",
      "The API key lives in the vault, never in the repository.",
      "Rotate the deploy token every ninety days.",
      "redis://:password@cache:6379/0",
      "postgres://user:<password>@db/app",
      "https://api.example.com/v1/items?api_key=YOUR_API_KEY",
      "SECRET_KEY_BASE=`bin/rails secret`",
      "PGPASSFILE=/home/app/.pgpass",
      "ssh_key: ~/.ssh/id_ed25519",
      "token_type: bearer",
      "ansible_become_pass: \"{{ vault_become_pass }}\"",
      "export GITHUB_TOKEN=$(gh auth token)",
      "echo \"machine github.com login x password ${GITHUB_TOKEN}\" > ~/.netrc",
      "localhost:5432:*:postgres:*",
      // Code's object literals, whose last member reads like a YAML line; alone, a line tells nothing.
      "const creds = {\n  user: name,\n  password: userInput\n};",
      "    return {\n      token: currentSession\n    }",
      "connect(\n    host: host,\n    password: userInput\n)",
      "class Settings(BaseModel):\n    host: str\n    password: userInput",
      "  password: userInput",
      // Python's assignments of a variable named in a word or two.
      "password = record",
      "token = value_str",
      "conn = _Client(address, authkey=authkey)",
      // XML: references, stand-ins, numbers of an enumeration, tokens that mark a page, empty form fields.
      "<password>${env.NEXUS_PASSWORD}</password>",
      "<password>changeme</password>",
      "<param name=\"token\" value=\"${token}\"/>",
      "<input type=\"password\" name=\"password\" value=\"\">",
      "<meta name=\"csrf-token\" content=\"{{ csrf_token() }}\">",
      "<entry name=\"password\" value=\"8\" summary=\"input a password\"/>",
      "<NextToken>2YgYW55IGNhcm5hbCBwbGVhc3VyZS4=</NextToken>",
      "<SecretAccessKey>secretkey</SecretAccessKey>",
      "<secret>The secret stays in the vault, never in this file.</secret>",
      "&lt;password&gt; is the element that holds it",
  };
}

}  // namespace mnemix::testing
