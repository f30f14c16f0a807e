// Secrets that their layout, not their name, gives away: a value with no operator before it (tables, aligned
// output, space-separated configuration), a credential passed by position in code, a value on a line of its
// own after the command or label that printed it, a literal default inside a reference, a label of several
// words, and a value under an enclosing key or a host name.
#include "common/base64.hpp"
#include "support/held_out_forms.hpp"

namespace mnemix::testing {
namespace {

struct Adder {
  std::vector<HeldOutForm>& out;
  std::string family;
  void operator()(const std::string& form, const std::string& text, std::vector<std::string> secrets,
                  std::vector<std::string> keep = {}) const {
    out.push_back({family, family + ": " + form, text, std::move(secrets), std::move(keep), ""});
  }
};

void no_operator(RandomValues& g, const Adder& add) {
  std::string s = g.password();
  add("Markdown table row",
      "| variable | value |\n|---|---|\n| DB_PASSWORD | " + s + " |\n| DB_HOST | db.internal |", {s},
      {"| DB_HOST | db.internal |"});
  s = g.password();
  add("Markdown table under a password column",
      "| env | user | password |\n|-----|------|----------|\n| staging | admin | " + s + " |", {s},
      {"| staging | admin |"});
  s = g.password();
  const std::string t = g.of(kAlnum, 40);
  add("vault kv get output",
      "====== Data ======\nKey         Value\n---         -----\napi_key     " + t + "\npassword    " + s,
      {s, t});
  s = g.password();
  add("aligned table of accounts", "NAME      USER     PASSWORD\nbilling   svc_pay  " + s + "\n", {s},
      {"billing   svc_pay"});
  s = g.password();
  add("fetchmailrc", "poll mail.example.com protocol imap user \"alice\" password \"" + s + "\" ssl", {s},
      {"poll mail.example.com", " ssl"});
  s = g.password();
  add("msmtprc password",
      "account work\nhost smtp.example.com\nuser alice\npassword " + s + "\nfrom alice@example.com", {s},
      {"from alice@example.com"});
  s = g.password();
  add("chap-secrets", "# client server secret IP addresses\nalice * " + s + " *", {s});
  s = g.of(kAlnum, 20);
  const std::string sha = g.of(kHex, 40);
  add("ntp keys", "1 MD5 " + s + "\n2 SHA1 " + sha, {s, sha});
  s = g.password();
  add("nslcd bindpw", "uri ldap://ldap.example.org/\nbinddn cn=nslcd,dc=example,dc=org\nbindpw " + s, {s},
      {"binddn cn=nslcd,dc=example,dc=org"});
  s = g.password();
  add("Cisco username password", "username admin privilege 15 password 0 " + s, {s});
  s = g.password();
  add("Cisco SNMP community", "snmp-server community " + s + " RO", {s}, {" RO"});
  s = g.password();
  add("Cisco TACACS key", "tacacs-server host 10.0.0.20 key " + s, {s});
  s = g.password();
  add("Apache AuthLDAPBindPassword", "AuthLDAPBindDN cn=apache,dc=example,dc=org\nAuthLDAPBindPassword " + s,
      {s});
  s = g.password();
  add("HAProxy insecure-password", "userlist admins\n  user admin insecure-password " + s, {s});
  s = g.password();
  add("Valkey ACL user", "user worker on >" + s + " ~jobs:* +@list", {s}, {" ~jobs:* +@list"});
  s = g.password();
  add("pgbouncer userlist", "\"app\" \"" + s + "\"", {s});
  s = base64_encode(g.of(kAlnum, 32));
  add("BIND key secret", "key \"rndc-key\" {\n  algorithm hmac-sha256;\n  secret \"" + s + "\";\n};", {s},
      {"algorithm hmac-sha256;"});
  s = g.password();
  add("keepalived auth_pass", "authentication {\n    auth_type PASS\n    auth_pass " + s + "\n}", {s});
  s = g.password();
  add("Postfix sasl_passwd", "[smtp.example.com]:587 alerts@example.com:" + s, {s},
      {"[smtp.example.com]:587"});
  s = g.password();
  add("OpenVPN auth file", "$ cat /etc/openvpn/auth.txt\nvpnuser\n" + s, {s}, {"vpnuser"});
}

void positional(RandomValues& g, const Adder& add) {
  struct Call {
    const char* name;
    const char* code;  // "PW" where the credential goes
  };
  const Call calls[] = {
      {"pymysql.connect", "conn = pymysql.connect(\"db.internal\", \"app\", \"PW\", \"shop\")"},
      {"smtplib login", "server.login(\"alerts@example.com\", \"PW\")"},
      {"ftplib login", "ftp.login(\"deploy\", \"PW\")"},
      {"HTTPBasicAuth", "auth = HTTPBasicAuth(\"ci\", \"PW\")"},
      {"JDBC getConnection", "Connection c = DriverManager.getConnection(url, \"sa\", \"PW\");"},
      {".NET NetworkCredential", "var cred = new NetworkCredential(\"svc\", \"PW\", \"CORP\");"},
      {"redis-py positional", "r = redis.Redis(\"cache\", 6379, 0, \"PW\")"},
      {"paramiko connect", "client.connect(\"10.0.0.5\", 22, \"deploy\", \"PW\")"},
      {"ldap simple_bind_s", "l.simple_bind_s(\"cn=admin,dc=example,dc=org\", \"PW\")"},
      {"PHP mysqli", "$db = new mysqli(\"localhost\", \"app\", \"PW\", \"shop\");"},
      {"Perl DBI connect", "my $dbh = DBI->connect(\"dbi:Pg:dbname=app\", \"app\", \"PW\");"},
      {"imaplib login", "imaplib.IMAP4_SSL(\"imap.example.com\").login(\"alice\", \"PW\")"},
      {"PHP CURLOPT_USERPWD", "curl_setopt($ch, CURLOPT_USERPWD, \"ci:PW\");"},
      {"libcurl CURLOPT_PASSWORD", "curl_easy_setopt(curl, CURLOPT_PASSWORD, \"PW\");"},
      {"libpq PQsetdbLogin", "conn = PQsetdbLogin(\"db\", \"5432\", NULL, NULL, \"app\", \"app\", \"PW\");"},
      {"mysql_real_connect", "mysql_real_connect(conn, \"db\", \"app\", \"PW\", \"shop\", 0, NULL, 0);"},
      {"Go sql.Open DSN", "db, err := sql.Open(\"mysql\", \"app:PW@tcp(db:3306)/shop\")"},
  };
  for (const Call& c : calls) {
    const std::string pw = g.password();
    std::string text = c.code;
    text.replace(text.rfind("PW"), 2, pw);  // the last: a name such as CURLOPT_USERPWD may hold "PW"
    add(c.name, text, {pw});
  }
  std::string s = g.of(kAlnum, 32);
  add("jwt.encode key", "token = jwt.encode(payload, \"" + s + "\", algorithm=\"HS256\")", {s});
  s = g.of(kAlnum, 32);
  add("jwt.sign key", "const token = jwt.sign({ sub: user.id }, '" + s + "', { expiresIn: '1h' });", {s});
  s = g.of(kAlnum, 32);
  add("hmac.new key", "mac = hmac.new(b\"" + s + "\", body, hashlib.sha256).hexdigest()", {s});
  s = g.of(kAlnum, 24);
  add("createHmac key", "crypto.createHmac('sha256', '" + s + "').update(body).digest('hex')", {s});
  s = base64_encode(g.of(kAlnum, 32));
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  add("Fernet key", "f = Fernet(b\"" + s + "\")", {s});
  s = g.of(kHex, 32);
  add("Twilio Client auth token", "client = Client(\"AC" + g.of(kHex, 32) + "\", \"" + s + "\")", {s});
  s = g.of(kAlnum, 40);
  add("PyGithub token", "gh = Github(\"" + s + "\")", {s});
}

void own_line(RandomValues& g, const Adder& add) {
  struct Printed {
    const char* name;
    const char* command;
  };
  const Printed commands[] = {
      {"kubectl secret decoded", "$ kubectl get secret db -o jsonpath='{.data.password}' | base64 -d"},
      {"printenv", "$ printenv DB_PASSWORD"},
      {"echo of a variable", "$ echo $STRIPE_KEY"},
      {"pass show", "$ pass show prod/db"},
      {"op read", "$ op read \"op://Prod/db/password\""},
      {"security find-generic-password", "$ security find-generic-password -s deploy -w"},
      {"secret-tool lookup", "$ secret-tool lookup service smtp user alerts"},
      {"terraform output -raw", "$ terraform output -raw db_password"},
      {"vault kv get -field", "$ vault kv get -field=password secret/db"},
      {"aws secretsmanager",
       "$ aws secretsmanager get-secret-value --secret-id prod/db --query SecretString "
       "--output text"},
      {"argocd initial password", "$ argocd admin initial-password -n argocd"},
      {"label line Password:", "Password:"},
      {"label line Your new API key", "Your new API key (it will not be shown again):"},
      {"label line admin password below", "The admin password is printed below:"},
  };
  for (const Printed& c : commands) {
    const std::string value =
        std::string(c.name).find("API key") != std::string::npos ? g.of(kAlnum, 40) : g.password();
    add(c.name, std::string(c.command) + "\n" + value + "\n", {value}, {c.command});
  }
  std::string s = g.of(kHex, 32);
  add("Jenkins initialAdminPassword", "$ cat /var/lib/jenkins/secrets/initialAdminPassword\n" + s, {s});
  s = g.of(kBase64, 43) + "=";
  add("openssl rand output", "$ openssl rand -base64 32\n" + s, {s});
  s = base64_encode(g.of(kAlnum, 32));
  add("wg genkey output", "$ wg genkey\n" + s, {s});
  s = g.of(kHex, 128);
  add("rails secret output", "$ bin/rails secret\n" + s, {s});
  s = g.of(kUrlSafe, 43);
  add("token_urlsafe output", "$ python3 -c 'import secrets; print(secrets.token_urlsafe(32))'\n" + s, {s});
  std::vector<std::string> codes;
  std::string text = "Recovery codes (each works once):\n";
  for (int i = 0; i < 4; ++i) {
    codes.push_back(g.of(kLowerAlnum, 5) + "-" + g.of(kLowerAlnum, 5));
    text += "  " + codes.back() + "\n";
  }
  add("recovery codes", text, codes);
}

void references(RandomValues& g, const Adder& add) {
  std::string s = g.password();
  add("shell ${VAR:-literal}", "DB_PASSWORD=${DB_PASSWORD:-" + s + "}", {s});
  s = g.password();
  add("compose ${VAR:-literal}", "environment:\n  POSTGRES_PASSWORD: \"${POSTGRES_PASSWORD:-" + s + "}\"",
      {s});
  s = g.of(kAlnum, 32);
  add("shell ${VAR:=literal}", "export API_TOKEN=\"${API_TOKEN:=" + s + "}\"", {s});
  s = g.password();
  add("default inside a command", "redis-server --requirepass \"${REDIS_PASSWORD:-" + s + "}\"", {s});
  s = g.password();
  add("default inside a URL", "url: postgres://app:${DB_PASS:-" + s + "}@db:5432/app", {s}, {"@db:5432/app"});
  s = g.password();
  add("Spring ${VAR:default}", "spring.datasource.password=${DB_PASSWORD:" + s + "}", {s});
  s = g.of(kAlnum, 50);
  add("os.getenv default", "SECRET_KEY = os.getenv(\"SECRET_KEY\", \"" + s + "\")", {s});
  s = g.of(kAlnum, 40);
  add("process.env ?? literal", "const apiKey = process.env.API_KEY ?? \"" + s + "\";", {s});
  s = g.of(kAlnum, 40);
  add("ENV.fetch default", "token = ENV.fetch(\"GITHUB_TOKEN\", \"" + s + "\")", {s});
  s = g.password();
  add("Helm default", "password: {{ .Values.db.password | default \"" + s + "\" }}", {s});
}

void labels(RandomValues& g, const Adder& add) {
  const char* const kinds[] = {
      "The API key for staging: ",
      "Database password for prod: ",
      "Root password of the new box: ",
      "New personal access token (expires in 90 days): ",
      "Admin console login password = ",
      "Wi-Fi password for the office: ",
      "Shared secret used by the webhook: ",
      "Token you generated for CI - ",
      "The access key for the backup bucket is ",
      "Signing secret (from the app's settings page): ",
      "Encryption passphrase used for the backups: ",
      "Client secret of the OAuth app: ",
      "MySQL root pw (temporary): ",
      "Unseal Key 1: ",
      "A temporary password is generated for root@localhost: ",
  };
  for (const char* label : kinds) {
    const std::string l = label;
    const std::string value = l.find("Key 1") != std::string::npos ? base64_encode(g.of(kAlnum, 33))
                              : l.find("passw") != std::string::npos || l.find("pw") != std::string::npos
                                  ? g.password()
                                  : g.of(kAlnum, 40);
    add("label \"" + l.substr(0, l.find_last_not_of(" :=-") + 1) + "\"", l + value, {value}, {l});
  }
}

void enclosing(RandomValues& g, const Adder& add) {
  std::string a = g.password(), b = g.password();
  add("YAML passwords: by user", "passwords:\n  admin: " + a + "\n  deploy: " + b, {a, b});
  a = g.of(kAlnum, 40);
  b = g.of(kAlnum, 36);
  add("YAML credentials: by service", "credentials:\n  github: " + a + "\n  npm: " + b, {a, b});
  a = g.of(kAlnum, 48);
  add("YAML api_keys: by provider", "api_keys:\n  mistral: " + a + "\n  region: eu", {a}, {"region: eu"});
  a = g.of(kAlnum, 40);
  b = g.of(kAlnum, 40);
  add("JSON tokens by host", "{\"tokens\": {\"github\": \"" + a + "\", \"gitlab\": \"" + b + "\"}}", {a, b});
  a = g.of(kAlnum, 36);
  add("TOML [tokens] table", "[tokens]\nnpm = \"" + a + "\"\n\n[network]\ntimeout = 30", {a},
      {"timeout = 30"});
  a = g.of(kAlnum, 40);
  add("composer github-oauth", "{\"github-oauth\": {\"github.com\": \"" + a + "\"}}", {a});
  a = g.of(kAlnum, 20);
  add("composer gitlab-token", "{\"gitlab-token\": {\"gitlab.example.com\": \"" + a + "\"}}", {a});
  a = g.of(kAlnum, 40);
  add("composer bearer", "{\"bearer\": {\"repo.example.org\": \"" + a + "\"}}", {a});
  a = g.password();
  b = g.password();
  add("YAML hosts: password by host", "hosts:\n  db.internal: " + a + "\n  cache.internal: " + b, {a, b});
  a = g.password();
  add("JSON accounts by e-mail", "{\"accounts\": {\"alice@example.com\": \"" + a + "\"}}", {a});
  a = g.password();
  b = g.password();
  add("Kubernetes stringData",
      "apiVersion: v1\nkind: Secret\nstringData:\n  primary: " + a + "\n  replica: " + b, {a, b},
      {"kind: Secret"});
  a = base64_encode("{\"apiKey\":\"" + g.of(kAlnum, 40) + "\"}");
  add("Kubernetes data config.json", "kind: Secret\ntype: Opaque\ndata:\n  config.json: " + a, {a});
  a = base64_encode("ci:" + g.password());
  add("npmrc host-scoped _auth", "//registry.example.com/:_auth=" + a, {a});
  a = g.password();
  add("rclone pass", "[backup]\ntype = sftp\nhost = files.example.com\nuser = backup\npass = " + a, {a},
      {"host = files.example.com"});
  a = g.of(kAlnum, 32);
  add("secrets: map in JSON", "{\"secrets\": {\"stripe\": \"" + a + "\"}}", {a});
  a = g.password();
  add("users: by name with a password", "auth:\n  users:\n    admin: " + a, {a});
}

}  // namespace

void held_out_layouts(RandomValues& g, std::vector<HeldOutForm>& out) {
  no_operator(g, Adder{out, "no operator"});
  positional(g, Adder{out, "positional in code"});
  own_line(g, Adder{out, "value on its own line"});
  references(g, Adder{out, "literal in a reference"});
  labels(g, Adder{out, "label of several words"});
  enclosing(g, Adder{out, "under an enclosing key"});
}

}  // namespace mnemix::testing
