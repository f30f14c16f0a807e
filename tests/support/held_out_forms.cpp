#include "support/held_out_forms.hpp"

#include <functional>

#include "common/base64.hpp"

namespace mnemix::testing {

std::string uuid(RandomValues& g) {
  return g.of(kHex, 8) + "-" + g.of(kHex, 4) + "-4" + g.of(kHex, 3) + "-a" + g.of(kHex, 3) + "-" +
         g.of(kHex, 12);
}

std::string mnemonic(RandomValues& g, size_t words) {
  static const std::vector<std::string> list = {
      "abandon", "ability", "absorb",  "abstract", "acoustic", "advance", "aerobic", "afford",  "agent",
      "alcohol", "alpha",   "amateur", "ancient",  "anxiety",  "arctic",  "armor",   "artwork", "aspect",
      "auction", "avocado", "bamboo",  "banner",   "barrel",   "battle",  "beyond",  "bicycle", "blossom",
      "bracket", "cabbage", "canyon",  "carbon",   "cereal",   "chimney", "citizen", "coconut", "crystal",
      "dolphin", "embrace", "fossil",  "glimpse",  "harvest",  "lizard",  "oxygen",  "pepper",  "quantum"};
  std::string out;
  for (size_t i = 0; i < words; ++i) out += (i ? " " : "") + g.pick(list);
  return out;
}

std::vector<HeldOutForm> held_out_forms(uint64_t seed) {
  RandomValues g(seed);
  std::vector<HeldOutForm> out;
  held_out_names(g, out);
  held_out_command_lines(g, out);
  held_out_token_shapes(g, out);
  held_out_layouts(g, out);
  return out;
}

// Names that say a value is secret, as the redactor may not read them: auth alone or after a prefix, PSKs,
// salts, secret ids, key data, a bare key, signatures and codes in URLs, seeds and mnemonics, the private
// members of a JWK, names in other languages and names written with escapes.
void held_out_names(RandomValues& g, std::vector<HeldOutForm>& out) {
  const std::string family = "secret name";
  auto add = [&](const std::string& form, const std::string& text, std::vector<std::string> secrets,
                 std::vector<std::string> keep = {}) {
    out.push_back({family, family + ": " + form, text, std::move(secrets), std::move(keep), ""});
  };
  auto pw = [&] { return g.password(); };
  auto rand = [&](size_t n) { return g.of(kAlnum, n); };

  // auth, bare or prefixed
  std::string s = base64_encode("ci-bot:" + pw());
  add("npmrc _auth", "_auth=" + s + "\nalways-auth=true", {s}, {"always-auth=true"});
  s = base64_encode("deploy:" + pw());
  add("REGISTRY_AUTH env", "REGISTRY_AUTH=" + s, {s});
  s = pw();
  add("PROXY_AUTH user:password", "PROXY_AUTH=squid:" + s, {s});
  s = base64_encode("admin:" + pw());
  add("YAML auth under a registry", "registry:\n  url: https://registry.example.com\n  auth: " + s, {s},
      {"url: https://registry.example.com"});
  s = pw();
  add("basic_auth user:password", "basic_auth: \"grafana:" + s + "\"", {s});
  s = rand(40);
  add("MATRIX_AUTH env", "MATRIX_AUTH=" + s, {s});
  s = pw();
  add("auth in a settings list", "proxy: host=10.0.0.8 port=3128 auth=operator:" + s, {s}, {"host=10.0.0.8"});
  // PSKs
  s = g.of(kHex, 64);
  add("hostapd wpa_psk", "interface=wlan0\nssid=Office\nwpa_psk=" + s, {s}, {"ssid=Office"});
  s = pw();
  add("wpa_supplicant psk", "network={\n    ssid=\"Office\"\n    psk=\"" + s + "\"\n}", {s},
      {"ssid=\"Office\""});
  s = pw();
  add("ipsec.secrets PSK", "10.0.0.1 10.0.0.2 : PSK \"" + s + "\"", {s}, {"10.0.0.1 10.0.0.2"});
  s = pw();
  add("PSK env", "VPN_PSK=" + s, {s});
  s = pw();
  add("pre_shared_key YAML", "tunnel:\n  peer: 203.0.113.7\n  pre_shared_key: " + s, {s},
      {"peer: 203.0.113.7"});
  s = base64_encode(g.of(kAlnum, 32));
  add("WireGuard PresharedKey",
      "[Peer]\nPublicKey = " + base64_encode(g.of(kAlnum, 32)) + "\nPresharedKey = " + s, {s});
  // salts
  for (const char* name : {"AUTH_SALT", "SECURE_AUTH_SALT", "NONCE_SALT"}) {
    s = g.of(kAlnum, 56) + "!@" + g.of(kAlnum, 6);
    add(std::string("WordPress ") + name, std::string("define( '") + name + "', '" + s + "' );", {s});
  }
  s = rand(32);
  add("HASH_SALT env", "HASH_SALT=" + s, {s});
  s = rand(24);
  add("SECURITY_PASSWORD_SALT python", "SECURITY_PASSWORD_SALT = '" + s + "'", {s});
  s = g.of(kHex, 40);
  add("salt in JSON", "{\"cookie\": {\"salt\": \"" + s + "\", \"secure\": true}}", {s}, {"\"secure\": true"});
  // secret ids
  s = uuid(g);
  add("AppRole secret_id", "vault write auth/approle/login role_id=" + uuid(g) + " secret_id=" + s, {s});
  s = uuid(g);
  add("VAULT_SECRET_ID env", "VAULT_SECRET_ID=" + s, {s});
  s = uuid(g);
  add("Consul SecretID", "{\n  \"AccessorID\": \"" + uuid(g) + "\",\n  \"SecretID\": \"" + s + "\"\n}", {s});
  s = rand(32);
  add("Tencent SecretKey beside SecretId", "SecretId: AKID" + rand(32) + "\nSecretKey: " + s, {s});
  // key data
  s = base64_encode("-----BEGIN RSA PRIVATE KEY-----\n" + g.of(kBase64, 64) +
                    "\n-----END RSA PRIVATE KEY-----\n");
  add("kubeconfig client-key-data", "users:\n- name: admin\n  user:\n    client-key-data: " + s, {s},
      {"- name: admin"});
  s = base64_encode("-----BEGIN EC PRIVATE KEY-----\n" + g.of(kBase64, 64) +
                    "\n-----END EC PRIVATE KEY-----\n");
  add("tls-key-data", "tls-key-data: " + s, {s});
  // a bare key
  s = rand(32);
  add("INI key under a section", "[geocoder]\nprovider = opencage\nkey = " + s, {s}, {"provider = opencage"});
  s = rand(40);
  add("JSON key", "{\"maps\": {\"key\": \"" + s + "\", \"region\": \"eu\"}}", {s}, {"\"region\": \"eu\""});
  s = rand(32);
  add("KEY env", "KEY=" + s, {s});
  s = uuid(g);
  add("URL key parameter", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=" + s, {s},
      {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send"});
  // signatures and codes
  s = g.of(kUrlSafe, 43);
  add("OAuth code in a callback URL", "GET /callback?code=" + s + "&state=af0ifjsldkj HTTP/1.1", {s},
      {"&state=af0ifjsldkj HTTP/1.1"});
  s = g.of(kHex, 64);
  add("signature parameter", "https://downloads.example.com/build.tgz?expires=1735689600&signature=" + s, {s},
      {"https://downloads.example.com/build.tgz?expires=1735689600"});
  s = g.of(kBase64, 43) + "=";
  add("Azure SAS sig", "https://acme.blob.core.windows.net/backups?sv=2022-11-02&sp=r&sig=" + s, {s},
      {"https://acme.blob.core.windows.net/backups"});
  s = g.of(kHex, 64);
  add("Shopify hmac", "https://app.example.com/install?hmac=" + s + "&shop=acme.myshopify.com", {s},
      {"&shop=acme.myshopify.com"});
  s = g.of(kBase64, 27) + "=";
  add("oauth_signature",
      "POST /request_token?oauth_nonce=kllo9940pd9333jh&oauth_signature=" + s + "&oauth_version=1.0", {s},
      {"&oauth_version=1.0"});
  s = g.of(kUrlSafe, 120);
  add("CloudFront Signature",
      "https://d1.cloudfront.net/v.mp4?Expires=1735689600&Signature=" + s + "&Key-Pair-Id=K2JCJMDEHXQW5F",
      {s}, {"&Key-Pair-Id=K2JCJMDEHXQW5F"});
  // seeds and mnemonics
  s = mnemonic(g, 12);
  add("MNEMONIC env", "MNEMONIC=\"" + s + "\"", {s});
  s = mnemonic(g, 24);
  add("mnemonic YAML", "wallet:\n  network: mainnet\n  mnemonic: " + s, {s}, {"network: mainnet"});
  s = mnemonic(g, 12);
  add("seed phrase in prose", "My recovery phrase is " + s + ", keep it safe.", {s});
  s = g.of(kHex, 64);
  add("seed hex", "seed: " + s, {s});
  s = mnemonic(g, 12);
  add("SEED_PHRASE JSON", "{\"SEED_PHRASE\": \"" + s + "\"}", {s});
  // JWK private members
  const std::string d = g.of(kUrlSafe, 43), x = g.of(kUrlSafe, 43), y = g.of(kUrlSafe, 43);
  add("EC JWK d",
      "{\"kty\":\"EC\",\"crv\":\"P-256\",\"x\":\"" + x + "\",\"y\":\"" + y + "\",\"d\":\"" + d + "\"}", {d});
  const std::string k = g.of(kUrlSafe, 43);
  add("oct JWK k", "{\"kty\":\"oct\",\"alg\":\"HS256\",\"k\":\"" + k + "\"}", {k});
  const std::string od = g.of(kUrlSafe, 43);
  add("OKP JWK d, pretty",
      "{\n  \"kty\": \"OKP\",\n  \"crv\": \"Ed25519\",\n  \"x\": \"" + g.of(kUrlSafe, 43) +
          "\",\n  \"d\": \"" + od + "\"\n}",
      {od});
  std::vector<std::string> rsa;
  std::string jwk = "{\"kty\":\"RSA\",\"e\":\"AQAB\",\"n\":\"" + g.of(kUrlSafe, 342) + "\"";
  for (const char* m : {"d", "p", "q", "dp", "dq", "qi"}) {
    rsa.push_back(g.of(kUrlSafe, m[1] ? 171 : 342));
    jwk += std::string(",\"") + m + "\":\"" + rsa.back() + "\"";
  }
  add("RSA JWK private members", jwk + "}", rsa);
  // names in other languages
  const std::vector<std::pair<std::string, std::string>> languages = {
      {"German", "Passwort"},     {"German Kennwort", "kennwort"},
      {"French", "mot_de_passe"}, {"Spanish", "contraseña"},
      {"Portuguese", "senha"},    {"Dutch", "wachtwoord"},
      {"Swedish", "lösenord"},    {"Polish", "hasło"},
      {"Czech", "heslo"},         {"Finnish", "salasana"},
      {"Turkish", "şifre"},       {"Russian", "пароль"},
      {"Chinese", "密码"},        {"Japanese", "パスワード"},
      {"Korean", "비밀번호"},     {"Spanish clave", "clave_api"}};
  for (const auto& [language, name] : languages) {
    s = pw();
    add("a name in " + language, name + ": " + s, {s});
  }
  s = pw();
  add("a name in another language in JSON", "{\"benutzer\": \"admin\", \"passwort\": \"" + s + "\"}", {s},
      {"\"benutzer\": \"admin\""});
  // names with escapes
  s = pw();
  add("\\u escape in a password's name", "{\"pa\\u0073sword\": \"" + s + "\"}", {s});
  s = rand(32);
  add("\\u escape in api_key", "{\"api\\u005fkey\": \"" + s + "\"}", {s});
  s = rand(40);
  add("\\u escape in token", "{\"t\\u006fken\": \"" + s + "\"}", {s});
  s = pw();
  add("\\u escape at the start", "{\"\\u0070assword\": \"" + s + "\"}", {s});
  // more names
  s = g.of(kHex, 32);
  add("PagerDuty routing_key", "{\"routing_key\": \"" + s + "\", \"event_action\": \"trigger\"}", {s},
      {"\"event_action\": \"trigger\""});
  s = g.of(kHex, 8) + ":" + g.of(kHex, 8);
  add("Sidekiq gems credentials", "export BUNDLE_ENTERPRISE__CONTRIBSYS__COM=" + s, {s});
  s = g.of(kHex, 40);
  add("DD_APP_KEY env", "DD_APP_KEY=" + s, {s});
  s = "0201036c6e6402f801030a10" + g.of(kHex, 200);
  add("LND macaroon hex", "lncli --macaroon-hex " + s + " getinfo", {s}, {" getinfo"});
  s = base64_encode(g.of(kAlnum, 32));
  add("ENCRYPTION_KEY env", "ENCRYPTION_KEY=base64:" + s, {s});
  s = g.of(kAlnum, 64);
  add("signing_key YAML", "jwt:\n  issuer: acme\n  signing_key: " + s, {s}, {"issuer: acme"});
  s = pw();
  add("npmAuthIdent", "npmRegistries:\n  \"https://npm.example.com\":\n    npmAuthIdent: \"ci:" + s + "\"",
      {s});
  s = rand(48);
  add("session_secret", "session_secret=" + s, {s});
  s = g.of(kHex, 32);
  add("Jenkins apiToken attribute", "<apiToken>" + s + "</apiToken>", {s});
}

}  // namespace mnemix::testing
