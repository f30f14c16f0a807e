#include "support/secret_forms.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>

#include "common/base64.hpp"
#include "redact/rules.hpp"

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
// The bech32 alphabet in capitals (age keys) and in small letters (Nostr keys).
constexpr const char* BECH32 = "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L";
constexpr const char* BECH32_LOWER = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// Bitcoin's base58: letters and digits without 0, O, I and l.
constexpr const char* BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Base32 in small letters (Azure DevOps tokens).
constexpr const char* BASE32_LOWER = "abcdefghijklmnopqrstuvwxyz234567";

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

// The characters a sample's class letter stands for (redact/rules.hpp).
const char* sample_alphabet(char c) {
  switch (c) {
    case 'a':
      return ALNUM;
    case 'A':
      return UPPER;
    case 'l':
      return LOWER;
    case 'L':
      return LETTERS;
    case 'h':
      return HEX;
    case 'd':
      return DIGITS;
    case 'b':
      return B64;
    case 'u':
      return URLSAFE;
    case 'x':
      return BASE32;
    case 'o':
      return ONEPASSWORD;
    case 'g':
      return BECH32;
    case 'n':
      return BECH32_LOWER;
    case 'm':
      return BASE58;
    case 'z':
      return BASE32_LOWER;
    default:
      return nullptr;
  }
}

// Appends `sample` drawn afresh to `out`; "<<" and ">>" set where its secret begins and ends.
void expand(std::string_view sample, Gen& g, DrawnSample& out) {
  for (size_t i = 0; i < sample.size();) {
    if (sample.substr(i, 2) == "<<" || sample.substr(i, 2) == ">>") {
      (sample[i] == '<' ? out.secret_begin : out.secret_end) = out.text.size();
      i += 2;
      continue;
    }
    // "\{" and "\}": a brace of the text.
    if (sample[i] == '\\' && i + 1 < sample.size() && (sample[i + 1] == '{' || sample[i + 1] == '}')) {
      out.text += sample[i + 1];
      i += 2;
      continue;
    }
    if (sample[i] != '{') {
      out.text += sample[i++];
      continue;
    }
    size_t close = i, depth = 0;
    for (; close < sample.size(); ++close) {
      if (sample[close] == '\\' && close + 1 < sample.size()) {
        ++close;
        continue;
      }
      if (sample[close] == '{') ++depth;
      if (sample[close] == '}' && --depth == 0) break;
    }
    const std::string_view group = sample.substr(i + 1, close - i - 1);
    i = close + 1;
    const char* alphabet = group.empty() ? nullptr : sample_alphabet(group[0]);
    if (alphabet && group.size() > 1 && group.find_first_not_of(DIGITS, 1) == std::string_view::npos) {
      std::string run = g.of(alphabet, std::stoul(std::string(group.substr(1))));
      // A run ends in a letter or a digit: a token's last character is no separator.
      while (!std::isalnum(static_cast<unsigned char>(run.back()))) run.back() = ALNUM[g.next() % 62];
      out.text += run;
      continue;
    }
    std::vector<std::string_view> choices;
    size_t from = 0;
    depth = 0;
    for (size_t k = 0; k <= group.size(); ++k) {
      if (k == group.size() || (group[k] == '|' && depth == 0)) {
        choices.push_back(group.substr(from, k - from));
        from = k + 1;
      } else if (group[k] == '{') {
        ++depth;
      } else if (group[k] == '}') {
        --depth;
      }
    }
    expand(choices[g.next() % choices.size()], g, out);
  }
}

DrawnSample draw(std::string_view sample, Gen& g) {
  DrawnSample out;
  out.secret_end = std::string::npos;
  expand(sample, g, out);
  if (out.secret_end == std::string::npos) out.secret_end = out.text.size();
  return out;
}

// Every rule's sample: a token on no line of its own stands in a sentence, as agents paste it.
void rule_samples(Gen& g, std::vector<SecretForm>& out) {
  for (const redaction::Rule* rule : redaction::all_rules()) {
    DrawnSample d = draw(rule->sample, g);
    const std::string secret = d.text.substr(d.secret_begin, d.secret_end - d.secret_begin);
    if (d.secret_begin == 0 && d.secret_end == d.text.size() && d.text.find('\n') == std::string::npos)
      d.text = "Rotated " + d.text + " after the demo.";
    SecretForm form{std::string(rule->kind) + ": " + rule->sample, d.text, {}, "notes.txt", rule->kind};
    // Each line of a secret over lines must go.
    for (size_t at = 0; at < secret.size();) {
      const size_t end = std::min(secret.find('\n', at), secret.size());
      if (end - at >= 8) form.secrets.push_back(secret.substr(at, end - at));
      at = end + 1;
    }
    if (form.secrets.empty()) form.secrets.push_back(secret);
    out.push_back(std::move(form));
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
                   {b.substr(0, 64), b.substr(65 * 3, 64)},
                   "notes.txt",
                   "private_key"});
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
                   "service-account.json",
                   "private_key"});
  }
  {
    const std::string pub = g.of(B64, 64), priv = g.of(B64, 44);
    out.push_back(
        {"putty_key",
         "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: deploy\nPublic-Lines: 1\n" + pub +
             "\nPrivate-Lines: 1\n" + priv + "\nPrivate-MAC: " + g.of(HEX, 64) + "\n",
         {priv},
         "notes.txt",
         "private_key"});
  }
}

void bound_values(Gen& g, std::vector<SecretForm>& out) {
  const auto styles = password_styles();
  size_t style = g.next() % styles.size();
  auto pw = [&] { return styles[style++ % styles.size()](g); };
  // Passwords of every style, in the syntaxes where a one-word value after a secret's name is a value.
  auto each_style = [&](const std::string& family, const std::function<std::string(const std::string&)>& text,
                        const std::string& kind = "secret") {
    for (const auto& make : styles) {
      const std::string p = make(g);
      out.push_back({family, text(p), {p}, "notes.txt", kind});
    }
  };
  each_style("env", [](const std::string& p) { return "DB_PASSWORD=" + p + "\nDB_HOST=db.internal"; });
  each_style("yaml",
             [](const std::string& p) { return "database:\n  host: db.internal\n  password: " + p + "\n"; });
  each_style("ini",
             [](const std::string& p) { return "[database]\nhost = db.internal\npassword = " + p + "\n"; });
  each_style(
      "netrc", [](const std::string& p) { return "machine api.example.com login alice password " + p; },
      "password");

  auto add = [&](const std::string& family, const std::string& text, const std::string& secret,
                 const std::string& kind = "secret") {
    out.push_back({family, text, {secret}, "notes.txt", kind});
  };
  std::string p;
  p = pw(), add("export", "export DB_PASSWORD=" + p, p);
  p = pw(), add("env double-quoted", "DB_PASSWORD=\"" + p + "\"", p);
  p = pw(), add("env single-quoted", "POSTGRES_PASSWORD='" + p + "'", p);
  p = g.of(ALNUM, 20), add("env spaced", "REDIS_PASSWORD = " + p, p);
  p = g.pick(kWords) + "_" + g.pick(kWords) + "_" + g.pick(kWords),
  add(".env spaced", "SMTP_PASSWORD = " + p, p);
  p = "dp.st.prd." + g.of(ALNUM, 43),
  add("doppler service token", "Rotated " + p + " after the demo.", p, "doppler_token");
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
  p = pw(),
  add("netrc lines", "machine git.example.com\n  login deploy\n  password " + p + "\n", p, "password");
  p = pw(), add("pgpass", "db.example.com:5432:app:alice:" + p, p, "password");
  p = pw(), add("pgpass wildcard", "*:*:*:postgres:" + p, p, "password");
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
  p = pw(), add("mysql -p", "mysql -h db -u root -p" + p + " app", p, "password");
  p = pw(), add("sshpass -p", "sshpass -p " + p + " ssh deploy@build", p, "password");
  p = pw(), add("curl -u", "curl -u deploy:" + p + " https://ci.example.com/api", p, "password");
  p = pw(), add("docker login -p", "docker login -u ci -p " + p + " registry.example.com", p, "password");
  p = pw(), add("redis-cli -a", "redis-cli -h cache -a " + p + " ping", p, "password");
  p = pw(), add("ldapsearch -w", "ldapsearch -x -D cn=admin -w " + p + " -b dc=example", p, "password");
  p = pw(), add("connection string", "Server=db;Database=app;User Id=sa;Password=" + p + ";", p);
  p = pw(), add("libpq connection string", "host=db port=5432 user=app password=" + p + " dbname=app", p);
  p = pw(), add("postgres URL", "DATABASE_URL=postgres://app:" + p + "@db.internal:5432/app", p, "password");
  p = g.of(ALNUM, 20),
  add("mongodb URL", "mongodb+srv://app:" + p + "@cluster0.example.net/app", p, "password");
  p = g.of(ALNUM, 20), add("mysql URL", "mysql://app:" + p + "@db.internal:3306/app", p, "password");
  p = g.of(HEX, 40);
  out.push_back(
      {"package.json git token",
       "{\"dependencies\": {\"tool\": \"git+https://" + p + ":x-oauth-basic@github.com/acme/tool.git\"}}",
       {p},
       "package.json",
       "url_token"});
  p = g.of(B64, 40), add("aws secret by name", "AWS_SECRET_ACCESS_KEY=" + p, p, "aws_secret_key");
  p = "npm_" + g.of(ALNUM, 36),
  add("npmrc authToken", "//registry.npmjs.org/:_authToken=" + p, p, "npm_token");
  p = g.of(HEX, 8) + "-" + g.of(HEX, 4) + "-" + g.of(HEX, 4) + "-" + g.of(HEX, 4) + "-" + g.of(HEX, 12);
  out.push_back({".npmrc legacy token", "//registry.npmjs.org/:_authToken=" + p, {p}, ".npmrc"});
  p = pw(), add("redis URL without user", "redis://:" + p + "@cache:6379/0", p, "password");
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
  p = g.of(B64, 40),
  add("aws configure set", "aws configure set aws_secret_access_key " + p, p, "aws_secret_key");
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
  p = pw(), add("sql IDENTIFIED BY", "ALTER USER 'app'@'%' IDENTIFIED BY '" + p + "';", p, "password");
  p = g.of(ALNUM, 20), add("redis AUTH", "127.0.0.1:6379> AUTH " + p, p, "password");
  p = pw(), add("htpasswd -b", "htpasswd -b /etc/nginx/.htpasswd admin " + p, p, "password");
  p = pw(), add("7z -p", "7z a -p" + p + " backup.7z data/", p, "password");
  p = pw(), add("openssl -k", "openssl enc -aes-256-cbc -k " + p + " -in a -out b", p, "password");
  p = pw(), add("openssl -pass pass:", "openssl pkcs12 -export -in c.pem -passout pass:" + p + " -out c.p12",
                p, "password");
  p = pw(), add("mysqladmin password", "mysqladmin -u root password " + p, p, "password");
  p = pw(), add("net user", "net user deploy " + p + " /add", p, "password");
  p = pw(), add("chpasswd", "echo 'deploy:" + p + "' | sudo chpasswd", p, "password");
  p = cred(), add("sqlplus user/password", "sqlplus scott/" + p + "@orcl", p, "password");
  p = cred(), add("ssh-keygen -N", "ssh-keygen -t ed25519 -N '" + p + "' -f deploy_key", p, "password");
  p = cred(), add("gh secret set --body", "gh secret set API_TOKEN --body \"" + p + "\"", p);
  p = cred(), add("PowerShell SecureString", "$pw = ConvertTo-SecureString \"" + p + "\" -AsPlainText -Force",
                  p, "password");
  p = cred(), add("docker login --password-stdin", "echo \"" + p + "\" | docker login -u ci --password-stdin",
                  p, "password");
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
  p = "00" + g.of(URLSAFE, 40), add("Authorization SSWS", "Authorization: SSWS " + p, p, "okta_token");
  p = g.of(HEX, 40), add("Authorization Token", "Authorization: Token " + p, p, "authorization");
  p = g.of(URLSAFE, 48),
  add("Authorization Bearer", "curl -H \"Authorization: Bearer " + p + "\" https://api", p, "bearer_token");
  p = base64_encode("admin:" + g.of(ALNUM, 16)),
  add("Authorization Basic", "Authorization: Basic " + p, p, "basic_auth");
  p = g.of(HEX, 32), add("Authorization Digest",
                         "Authorization: Digest username=\"ops\", realm=\"api\", nonce=\"" + g.of(HEX, 16) +
                             "\", uri=\"/\", response=\"" + p + "\"",
                         p, "authorization");
  p = g.of(HEX, 64),
  add("Authorization AWS4",
      "Authorization: AWS4-HMAC-SHA256 Credential=AKIA" + g.of(UPPER, 16) +
          "/20250101/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-date, Signature=" + p,
      p, "authorization");
  p = g.of(ALNUM, 32), add("Authorization in JSON",
                           "{\"headers\": {\"Authorization\": \"ApiKey " + p + "\"}}", p, "authorization");
  p = g.of(LOWER, 32), add("Cookie", "Cookie: sessionid=" + p + "; theme=dark", p, "cookie");
  p = g.of(URLSAFE, 32),
  add("Set-Cookie", "Set-Cookie: connect.sid=s%3A" + p + "; Path=/; HttpOnly", p, "cookie");
  p = g.of(HEX, 32),
  add("Sentry DSN",
      "SENTRY_DSN=https://" + p + "@o" + g.of(DIGITS, 6) + ".ingest.sentry.io/" + g.of(DIGITS, 7), p,
      "sentry_dsn");
  p = g.of(HEX, 32),
  add("Sentry DSN in prose", "errors go to https://" + p + "@sentry.example.com/12", p, "sentry_dsn");

  // Tokens and keys wrapped over lines.
  {
    const std::string k = "sk-proj-" + g.of(URLSAFE, 70);
    out.push_back({"wrapped api key",
                   "OPENAI_API_KEY=" + k.substr(0, 40) + "\n" + k.substr(40) + "\nnext line",
                   {k.substr(0, 40), k.substr(40)},
                   "notes.txt",
                   "api_key"});
  }
  {
    const std::string k = "ghp_" + g.of(ALNUM, 36);
    out.push_back({"wrapped github token",
                   "token " + k.substr(0, 16) + "\n" + k.substr(16) + "\ndone",
                   {k.substr(0, 16), k.substr(16)},
                   "notes.txt",
                   "github_token"});
  }
  {
    const std::string k = g.of(B64, 40);
    out.push_back({"wrapped aws secret",
                   "aws_secret_access_key = " + k.substr(0, 14) + "\n" + k.substr(14),
                   {k.substr(0, 14), k.substr(14)},
                   "notes.txt",
                   "aws_secret_key"});
  }
  {
    const std::string k = "eyJhbGciOiJSUzI1NiJ9.eyJ" + g.of(URLSAFE, 60) + "." + g.of(URLSAFE, 86);
    out.push_back({"wrapped jwt",
                   "Bearer\n" + k.substr(0, 60) + "\n" + k.substr(60, 60) + "\n" + k.substr(120) + "\n",
                   {k.substr(0, 60), k.substr(60, 60), k.substr(120)},
                   "notes.txt",
                   "jwt"});
  }
  {
    const std::string k = g.of(ALNUM, 64);
    out.push_back({"wrapped env value",
                   "STRIPE_SECRET=" + k.substr(0, 30) + "\n" + k.substr(30),
                   {k.substr(0, 30), k.substr(30)}});
  }
}

}  // namespace

DrawnSample draw_sample(std::string_view sample, uint32_t seed) {
  Gen g(seed);
  return draw(sample, g);
}

std::vector<SecretForm> generated_secret_forms(uint32_t seed) {
  Gen g(seed);
  std::vector<SecretForm> out;
  rule_samples(g, out);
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
