// Tokens known by their shape alone, in prose with no name beside them: more vendor families (prefixes and
// lengths as the public rule lists of secret scanners give them), webhook URLs whose key is in the path,
// wallet keys, and base64 of a credentials file or of JSON that holds a key.
#include "common/base64.hpp"
#include "support/held_out_forms.hpp"

namespace mnemix::testing {

void held_out_token_shapes(RandomValues& g, std::vector<HeldOutForm>& out) {
  const std::string family = "token shape";
  const std::vector<std::pair<std::string, std::string>> carriers = {
      {"Revoked ", " this morning; the new one is in the vault."},
      {"the deploy job failed with ", " in its log, so I rotated it"},
      {"- ", " (old, do not use)"},
  };
  size_t n = 0;
  auto token = [&](const std::string& form, const std::string& t, const std::string& kind = "") {
    const auto& [before, after] = carriers[n++ % carriers.size()];
    out.push_back({family, family + ": " + form, before + t + after, {t}, {after}, kind});
  };
  token("Tencent SecretId", "AKID" + g.of(kAlnum, 32));
  token("HubSpot private app token", "pat-na1-" + uuid(g));
  token("HubSpot EU token", "pat-eu1-" + uuid(g));
  token("GoCardless live token", "live_" + g.of(kUrlSafe, 40));
  token("Okta API token", "00" + g.of(kUrlSafe, 40));
  token("LaunchDarkly API key", "api-" + uuid(g));
  token("LaunchDarkly SDK key", "sdk-" + uuid(g));
  token("Asana personal access token",
        "2/" + g.of(kDigits, 16) + "/" + g.of(kDigits, 16) + ":" + g.of(kHex, 32));
  token("GitLab pipeline trigger token", "glptt-" + g.of(kHex, 40), "gitlab_token");
  token("GitLab deploy token", "gldt-" + g.of(kUrlSafe, 20), "gitlab_token");
  token("GitLab runner token", "glrt-" + g.of(kUrlSafe, 20), "gitlab_token");
  token("GitLab feed token", "glft-" + g.of(kUrlSafe, 20), "gitlab_token");
  token("GitLab incoming mail token", "glimt-" + g.of(kLowerAlnum, 25), "gitlab_token");
  token("GitLab OAuth app secret", "gloas-" + g.of(kHex, 64), "gitlab_token");
  token("GitLab SCIM token", "glsoat-" + g.of(kUrlSafe, 20), "gitlab_token");
  token("GitHub OAuth token", "gho_" + g.of(kAlnum, 36), "github_token");
  token("GitHub refresh token", "ghr_" + g.of(kAlnum, 76), "github_token");
  token("Slack config refresh token", "xoxe-1-" + g.of(kUpperAlnum, 12) + "-" + g.of(kDigits, 13) + "-" +
                                          g.of(kDigits, 13) + "-" + g.of(kHex, 64));
  token("Shopify custom app token", "shpca_" + g.of(kHex, 32));
  token("Shopify private app password", "shppa_" + g.of(kHex, 32));
  token("Doppler CLI token", "dp.ct." + g.of(kAlnum, 40));
  token("Doppler service account token", "dp.sa." + g.of(kAlnum, 40));
  token("Doppler SCIM token", "dp.scim." + g.of(kAlnum, 40));
  token("Doppler audit token", "dp.audit." + g.of(kAlnum, 40));
  token("PlanetScale password", "pscale_pw_" + g.of(kUrlSafe, 43));
  token("PlanetScale OAuth token", "pscale_oauth_" + g.of(kUrlSafe, 43));
  token("Bitbucket app password", "ATBB" + g.of(kAlnum, 32));
  token("Linear OAuth token", "lin_oauth_" + g.of(kHex, 64));
  token("New Relic insert key", "NRII-" + g.of(kUrlSafe, 32));
  token("Adafruit IO key", "aio_" + g.of(kAlnum, 28));
  token("Yandex OAuth token", "y0_" + g.of(kUrlSafe, 55));
  token("Instagram token", "IGQVJ" + g.of(kUrlSafe, 150));
  token("JFrog identity token", "cmVmdGtuOjAxOj" + g.of(kAlnum, 50));
  token("SonarQube analysis token", "sqa_" + g.of(kHex, 40));
  token("Honeycomb ingest key", "hcaik_01" + g.of(kLowerAlnum, 58));
  token("Mailersend token", "mlsn." + g.of(kHex, 64));
  token("Paystack secret key", "sk_live_" + g.of(kHex, 40));
  token("Clerk secret key", "sk_test_" + g.of(kAlnum, 46));
  token("Intercom access token", "dG9rOm" + g.of(kBase64, 52) + "=");
  token("Docker swarm join token", "SWMTKN-1-" + g.of(kLowerAlnum, 50) + "-" + g.of(kLowerAlnum, 25));
  token("kubeadm bootstrap token", g.of(kLowerAlnum, 6) + "." + g.of(kLowerAlnum, 16));
  token("k3s node token", "K10" + g.of(kHex, 64) + "::server:" + g.of(kHex, 32));
  token("Fly.io token", "fo1_" + g.of(kUrlSafe, 43));
  token("Nostr private key", "nsec1" + g.of("023456789acdefghjklmnpqrstuvwxyz", 58));
  token("Atlassian Confluence token", "ATCTT3xFfGN0" + g.of(kUrlSafe, 180));
  token("Azure DevOps PAT", g.of("abcdefghijklmnopqrstuvwxyz234567", 52));
  token("Databricks OAuth secret", "dose" + g.of(kHex, 32));

  // Webhook URLs with the key in the path.
  auto hook = [&](const std::string& form, const std::string& prefix, const std::string& key,
                  const std::string& rest = "") {
    out.push_back({"token shape",
                   "token shape: " + form,
                   "Posting the alerts to " + prefix + key + rest + " now",
                   {key},
                   {"Posting the alerts to " + prefix, rest + " now"},
                   ""});
  };
  hook("Feishu bot hook", "https://open.feishu.cn/open-apis/bot/v2/hook/", uuid(g));
  hook("Mattermost incoming hook", "https://chat.example.com/hooks/", g.of(kLowerAlnum, 26));
  hook("Rocket.Chat hook", "https://rocket.example.com/hooks/", g.of(kAlnum, 17) + "/" + g.of(kAlnum, 48));
  hook("IFTTT maker key", "https://maker.ifttt.com/trigger/deploy_done/with/key/", g.of(kUrlSafe, 22));
  hook("Netlify build hook", "https://api.netlify.com/build_hooks/", g.of(kHex, 24));
  hook("Vercel deploy hook", "https://api.vercel.com/v1/integrations/deploy/prj_" + g.of(kAlnum, 28) + "/",
       g.of(kAlnum, 10));
  hook("Google Chat webhook token",
       "https://chat.googleapis.com/v1/spaces/AAAA" + g.of(kAlnum, 7) + "/messages?token=",
       g.of(kUrlSafe, 43));
  hook("Pipedream endpoint", "https://eo", g.of(kLowerAlnum, 15), ".m.pipedream.net");
  hook("Telegram bot URL", "https://api.telegram.org/bot", g.of(kDigits, 10) + ":AA" + g.of(kUrlSafe, 33),
       "/sendMessage");

  // A token as a URL's user or password: the marker stands for the token alone, the host and path stay.
  auto in_url = [&](const std::string& form, const std::string& user, const std::string& t,
                    const char* kind) {
    const std::string rest = "@github.com/acme/app.git";
    out.push_back({"token shape",
                   "token shape: " + form,
                   "git remote set-url origin https://" + user + t + rest,
                   {t},
                   {"https://" + user, rest},
                   kind});
  };
  in_url("GitHub token as a URL's user", "", "ghp_" + g.of(kAlnum, 36), "github_token");
  in_url("GitHub app token after x-access-token", "x-access-token:", "ghs_" + g.of(kAlnum, 36),
         "github_token");
  in_url("GitHub OAuth token after oauth2", "oauth2:", "gho_" + g.of(kAlnum, 36), "github_token");

  // Wallet keys.
  auto wallet = [&](const std::string& form, const std::string& text, const std::string& key) {
    out.push_back({"token shape", "token shape: " + form, text, {key}, {}, ""});
  };
  std::string k = "0x" + g.of(kHex, 64);
  wallet("Ethereum private key in prose", "deployer key " + k + " funds the faucet", k);
  k = g.of(kHex, 64);
  wallet("Ethereum key in a keystore export",
         "{\"address\": \"0x" + g.of(kHex, 40) + "\", \"privateKey\": \"" + k + "\"}", k);
  k = "L" + g.of(kBase58, 51);
  wallet("Bitcoin WIF key", "importprivkey " + k + " \"cold\" false", k);
  k = "xprv9s21ZrQH143K" + g.of(kBase58, 95);
  wallet("BIP32 extended private key", "the signer's master key is " + k, k);
  k = "tprv8ZgxMBicQKsP" + g.of(kBase58, 95);
  wallet("BIP32 testnet private key", "descriptor: wpkh(" + k + "/84h/1h/0h/0/*)", k);
  std::string array = "[";
  for (int i = 0; i < 64; ++i) array += (i ? "," : "") + std::to_string(g.below(256));
  array += "]";
  wallet("Solana keypair file", "$ cat ~/.config/solana/id.json\n" + array, array);

  // base64 of a credentials file or of JSON that holds a key.
  auto blob = [&](const std::string& form, const std::string& before, const std::string& plain,
                  const std::string& after) {
    const std::string b = base64_encode(plain);
    out.push_back({"token shape", "token shape: " + form, before + b + after, {b}, {}, ""});
  };
  blob("base64 of a service account JSON", "GOOGLE_CREDENTIALS_B64=",
       "{\"type\":\"service_account\",\"project_id\":\"acme-prod\",\"private_key_id\":\"" + g.of(kHex, 40) +
           "\",\"private_key\":\"-----BEGIN PRIVATE KEY-----\\n" + g.of(kBase64, 120) +
           "\\n-----END PRIVATE KEY-----\\n\",\"client_email\":\"ci@acme-prod.iam.gserviceaccount.com\"}",
       "");
  blob("base64 of an AWS credentials file", "echo ",
       "[default]\naws_access_key_id = AKIA" + g.of(kUpperAlnum, 16) +
           "\naws_secret_access_key = " + g.of(kBase64, 40) + "\n",
       " | base64 -d > ~/.aws/credentials");
  blob("base64 of a kubeconfig", "KUBECONFIG_DATA: ",
       "apiVersion: v1\nkind: Config\nusers:\n- name: ci\n  user:\n    token: " + g.of(kAlnum, 48) + "\n",
       "");
  blob("base64 of a docker config", "DOCKER_AUTH_CONFIG=",
       "{\"auths\":{\"registry.example.com\":{\"auth\":\"" + base64_encode("ci:" + g.password()) + "\"}}}",
       "");
  blob("base64 of an .npmrc", "NPMRC_B64=", "//registry.npmjs.org/:_authToken=npm_" + g.of(kAlnum, 36) + "\n",
       "");
  blob("base64 of a .env file", "ENV_FILE=",
       "DATABASE_URL=postgres://app:" + g.password() + "@db:5432/app\nSECRET_KEY=" + g.of(kAlnum, 50) + "\n",
       "");
  blob("base64 of JSON with a key",
       "config: ", "{\"api_key\":\"" + g.of(kAlnum, 40) + "\",\"region\":\"eu-west-1\"}", "");
}

}  // namespace mnemix::testing
