// Names that say a value is secret though no common word of a password or a token is in them: auth after a
// prefix, pre-shared keys, salts, secret ids, a key's data, a bare key, a signed URL's signature or code,
// seeds and mnemonics, names in other languages or written with escapes, a JSON Web Key's private members.
// Each case's secret goes and nothing else of its text changes; the same names given what holds no secret (a
// count, a name, a word, an id that an API hands out) stay as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redact/redact.hpp"

namespace mnemix::secret_names {
namespace {

// Values as services and people make them, built here so that no line of this file holds one.
const std::string kPassword = std::string("Harbor") + "4417!" + "Meadow";
const std::string kToken = std::string("Zq8vN3kLp0RtY7uW") + "x2AbC4dE5fG6hI7j";
const std::string kUuid = std::string("3f2a9c1e-7b4d-") + "4e8a-a1b2-9c8d7e6f5a4b";
const std::string kHex = std::string("9f86d081884c7d659a2feaa0c55ad015") + "a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kBase64 = std::string("S2V5RGF0YUZvclRlc3RzT25seQ") + "pBbmRNb3JlQnl0ZXM0Mg==";
const std::string kWords = std::string("cabbage dolphin anxiety acoustic canyon ancient ") +
                           "armor quantum crystal embrace lizard oxygen";

// Replaces each slot ("{pw}", "{tok}", ...) in `form` with `with(slot)`.
template <typename With>
std::string fill(std::string form, With with) {
  for (const char* slot : {"{pw}", "{tok}", "{uuid}", "{hex}", "{b64}", "{words}"})
    for (size_t at; (at = form.find(slot)) != std::string::npos;)
      form.replace(at, std::string(slot).size(), with(std::string(slot)));
  return form;
}

std::string value_of(const std::string& slot) {
  if (slot == "{pw}") return kPassword;
  if (slot == "{tok}") return kToken;
  if (slot == "{uuid}") return kUuid;
  if (slot == "{hex}") return kHex;
  if (slot == "{b64}") return kBase64;
  return kWords;
}

TEST(RedactSecretNames, EachNamesSecretGoesAndNothingElse) {
  const std::vector<std::string> forms = {
      // auth after a prefix; of "user:password" the user stays.
      "DOCKER_AUTH={b64}",
      "SMTP_AUTH={tok}",
      "proxy_auth: \"ops:{pw}\"",
      "npmScopes:\n  acme:\n    npmAuthIdent: \"ci:{pw}\"",
      "upstream host=10.0.0.8 auth=operator:{pw} port=3128",
      // Pre-shared keys.
      "network={\n    psk=\"{pw}\"\n}",
      "TUNNEL_PSK: {pw}",
      "[Peer]\nPreSharedKey = {b64}",
      "203.0.113.5 198.51.100.7 : PSK \"{pw}\"",
      // Salts, secret ids, the data of a key.
      "COOKIE_SALT={tok}",
      "define('LOGGED_IN_SALT', '{tok}');",
      "{\"session\": {\"salt\": \"{hex}\", \"ttl\": 3600}}",
      "secret-id: {uuid}",
      "{\"AccessorID\": \"0c5f2a1e-1d2b-4c3d-8e9f-0a1b2c3d4e5f\", \"SecretID\": \"{uuid}\"}",
      "    client-key-data: {b64}",
      "\"ssh_key_data\": \"{b64}\"",
      // A bare key in configuration syntax, and a key's name that may name a queue's routing.
      "[maps]\nregion = eu\nkey = {tok}",
      "KEY={tok}",
      "{\"provider\": \"geo\", \"key\": \"{tok}\"}",
      "GET https://api.example.com/v2/geocode?key={uuid}&q=berlin",
      "{\"routing_key\": \"{hex}\", \"event_action\": \"trigger\"}",
      // A signed URL's signature, an OAuth grant's code.
      "https://cdn.example.com/a.pdf?Expires=1700000000&Signature={tok}&Key-Pair-Id=APKA2JXHY",
      "/oauth/callback?state=af0ifjsl&code={tok} HTTP/1.1",
      "grant_type=authorization_code&code={tok}&redirect_uri=https%3A%2F%2Fapp.example.com",
      "https://shop.example.com/auth?hmac={hex}&shop=acme",
      // Seeds and mnemonics, in configuration and in prose.
      "WALLET_MNEMONIC=\"{words}\"",
      "wallet:\n  seed_phrase: {words}\n  network: testnet",
      "{\"mnemonic\": \"{words}\"}",
      "The backup phrase is {words}, do not share it.",
      "\"seed\": \"{hex}\"",
      "LND_MACAROON={hex}",
      // Bundler's credentials for a host.
      "export BUNDLE_GEMS__ACME__IO={hex}",
      // The names of a password in other languages and scripts, and written with escapes.
      "Datenbankpasswort={pw}",
      "mot_de_passe: {pw}",
      "{\"usuario\": \"admin\", \"contraseña\": \"{pw}\"}",
      "senha = '{pw}'",
      "hasło: {pw}",
      "Пароль: {pw}",
      "数据库密码：{pw}",
      "パスワード: {pw}",
      "비밀번호={pw}",
      "clave_api: {tok}",
      "Geheimnis: {pw}",
      "APIキー: {pw}",
      "{\"pa\\u0073sword\": \"{pw}\"}",
      "{\"\\u5bc6\\u7801\": \"{pw}\"}",
      "{\"id\": 7, \"api\\u005fkey\": \"{tok}\"}",
      "creds = {'pa\\x73sword': '{pw}'}",
      // The operator written as an escape: JSON's and a shell's, a URL's, HTML's.
      "\"env\": \"password\\u003d{pw}\"",
      "$'PASSWORD\\x3d{pw}'",
      "/login%3Fnext%3D%2Fhome%26password%3D{pw}",
      "<a href=\"/login?password&#61;{pw}\">",
      // A secret's name with a qualifier after it: a version, a number, the environment or the generation.
      "DB_PASSWORD_PROD={pw}",
      "API_KEY_V2={tok}",
      "STRIPE_SECRET_KEY_LIVE={tok}",
      "export ADMIN_PASSWORD_OLD='{pw}'",
      "passwordV2: {pw}",
      "PASSWORD2={pw}",
      "{\"auth_token_staging\": \"{tok}\"}",
      // A passphrase's and a pepper's names of their own, a key named for its encryption.
      "PassPhrase = {pw}",
      "PEPPER={hex}",
      "enc_key: {pw}",
      // The private members of a JSON Web Key, in whatever order, in a set, escaped in a string.
      "{\"kty\":\"oct\",\"alg\":\"HS256\",\"k\":\"{tok}\"}",
      "{\"crv\":\"P-256\",\"d\":\"{tok}\",\"kty\":\"EC\",\"x\":\"AQAB\"}",
      "{\"keys\": [{\"kty\": \"RSA\", \"e\": \"AQAB\", \"d\": \"{tok}\", \"p\": \"{hex}\", \"qi\": "
      "\"{b64}\"}]}",
      "\"jwk\": \"{\\\"kty\\\":\\\"OKP\\\",\\\"d\\\":\\\"{tok}\\\"}\"",
  };
  for (const std::string& form : forms) {
    const std::string text = fill(form, value_of);
    const RedactionResult r = redact_sensitive_content(text);
    for (const char* slot : {"{pw}", "{tok}", "{uuid}", "{hex}", "{b64}", "{words}"})
      EXPECT_EQ(r.text.find(value_of(slot)), std::string::npos) << text << "\n  -> " << r.text;
    // With the markers in place of the values, the text is the form: the marker took the secret alone.
    std::string expected = without_redaction_tags(r.text);
    for (size_t at; (at = expected.find("[REDACTED:")) != std::string::npos;)
      expected.replace(at, expected.find(']', at) + 1 - at, "\x01");
    EXPECT_EQ(expected, fill(form, [](const std::string&) { return std::string("\x01"); }))
        << text << "\n  -> " << r.text;
  }
}

// A generator's string holds a secret's word now and then ("...FaKeyXg...", "...IoPWdGZ...") or reads like
// camelCase for a while ("...CwSnsx58"), where a name for a secret holds the word by design
// ("MyTestSecretKey2024", "provider-openai-key").
TEST(RedactSecretNames, AGeneratorsStringWithASecretsWordInItIsStillASecret) {
  const std::string with_key = std::string("eg0Sw5NoA1PqLkTX2Ql7Kdz5PAcm7") + "FaKeyXgI86L";
  const std::string with_pwd = std::string("tTXpNN4rBhxKEyMSS") + "IoPWdGZLxJ";
  const std::string camel_like = std::string("lmWtogiddhmn") + "CwSnsx58";
  for (const std::string& text :
       {"kubectl config set-credentials ci --token=" + with_key,
        "influx -username admin -password " + with_pwd,
        "https://cdn.example.com/v.mp4?Expires=1735689600&Signature=" + with_pwd + with_key,
        "new ProcessBuilder(\"sqlcmd\", \"-U\", \"sa\", \"-P\", \"" + camel_like + "\").start();"})
    for (const std::string& secret : {with_key, with_pwd, camel_like})
      EXPECT_EQ(redact_sensitive_content(text).text.find(secret), std::string::npos) << text;
  for (const std::string& line :
       {std::string("API_TOKEN=MyTestSecretKey2024"), std::string("token: provider-openai-key")})
    EXPECT_EQ(redact_sensitive_content(line).text, line);
}

TEST(RedactSecretNames, TheSameNamesGivenWhatHoldsNoSecretStay) {
  const std::vector<std::string> lines = {
      // A bare key names keys of every kind: of a map, a label, a keyboard's, a header's.
      "key: app",
      "- key: node-role.kubernetes.io/control-plane",
      "{\"key\": \"ctrl+shift+p\", \"command\": \"workbench.action.showCommands\"}",
      "key = value",
      "KEY=ENTER",
      "<key>ProductUserVisibleVersion</key>",
      "        key: 'Access-Control-Allow-Origin',",
      "{\"Key\": \"release-2024-notes\", \"Value\": \"draft\"}",
      "routing_key='logs.info'",
      "client-certificate-data: " + kBase64,
      // Salts and seeds that are counts, switches and sentences.
      "salt: 16",
      "SALT_ROUNDS=12",
      "salt = os.urandom(16)",
      "seed: 42",
      "random_seed = 1234567",
      "python train.py --seed 20240101",
      "mnemonic: the words you wrote down when you made the wallet",
      "recovery phrase: written on the card in the safe",
      // Signatures and codes that are no signed URL's: a package's signature, a status, a country.
      "\"sig\": \"MEYCIQDkfRLN3jgp6Y2J6EBrUvTj4YyeQ6eqU6lmTbqCkNeBkAIhAOp8\"",
      "\"signature\": \"" + kHex + "\"",
      "https://example.com/search?q=signature&code=US",
      "redirect?code=200&lang=en",
      // Secret ids that name a secret or are an API's access key id.
      "aws secretsmanager get-secret-value --secret-id prod/db/postgres",
      "aws secretsmanager get-secret-value --secret-id MyTestSecret2024",
      "SecretId: AKID" + kToken,
      // Pre-shared keys and auth named, not given.
      "#define SSL_TXT_PSK \"PSK\"",
      "key_mgmt=WPA-PSK",
      "auth_type: basic",
      "#define SN_pkInitClientAuth \"pkInitClientAuth\"",
      "REQUIRE_AUTH=true",
      "\"-auth=anonymous:$FROM_EMAIL\",",
      // Qualified names of settings about secrets, and a number that is no secret's.
      "reset_password_v2: true",
      "PASSWORD_MIN_LENGTH_2=8",
      "token_new = make_token()",
      "Setting up libsecret-1-0:amd64 (0.20.5-3) ...",
      "status installed gir1.2-secret-1:amd64 0.20.5-3",
      // Bundler's settings that are no host's credentials.
      "BUNDLE_JOBS=4",
      "BUNDLE_BUILD__NOKOGIRI=--use-system-libraries",
      // Other languages' names before prose, a keyword, a name that is none; escapes that make no secret's
      // name.
      "Passwort: muss mindestens acht Zeichen lang sein",
      "contraseña: debe tener ocho caracteres",
      "palabra_clave: seguridad",
      "secreto: el secreto de la vida",
      "パスワードを入力してください: " + kPassword,
      "{\"caf\\u00e9\": \"" + kPassword + "\"}",
      "{\"pa\\u0073sword\": \"\\u003cpassword\\u003e\"}",
      "printf(\"\\x1b[31m%s\\x1b[0m\", \"" + kPassword + "\");",
      // A pepper of the kitchen, escapes that give no value.
      "pepper: 2 tsp",
      "salt and pepper=black",
      "\"password\\u003d\"",
      // Members' paths, whose parts are words or constants.
      "secret: Settings.SecretKey2",
      "token = os.environ.API_TOKEN.strip",
      // A key's public members, and a "d" outside any key.
      "{\"kty\":\"RSA\",\"e\":\"AQAB\",\"n\":\"" + kToken + kToken + "\"}",
      "{\"d\": \"release-2024-notes-final\", \"type\": \"draft\"}",
  };
  for (const std::string& line : lines) EXPECT_EQ(redact_sensitive_content(line).text, line);
}

}  // namespace
}  // namespace mnemix::secret_names
