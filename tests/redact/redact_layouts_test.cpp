// Secrets that their layout gives away rather than an operator after their name: a literal that a reference
// falls back on, the value after a label of several words, and values printed on lines of their own under a
// label or a command. Each table holds the secrets that go and, beside them, the look-alikes of ordinary text
// that stay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redact/redact.hpp"

namespace mnemix {
namespace {

struct Case {
  std::string in;
  std::string out;  // the text with its markers' tags left out; the input itself where nothing goes
};

void expect_redacted(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const RedactionResult r = redact_sensitive_content(c.in);
    EXPECT_EQ(without_redaction_tags(r.text), c.out) << c.in;
    EXPECT_EQ(r.removed, c.in != c.out) << c.in;
  }
}

const std::string kPw = "Harbor1234!Ember";
const std::string kTok = "aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3zA5bC7d";
const std::string kGone = "[REDACTED:secret]";

TEST(RedactLayouts, LiteralsAReferenceFallsBackOn) {
  expect_redacted({
      {"DB_PASSWORD=${DB_PASSWORD:-" + kPw + "}", "DB_PASSWORD=${DB_PASSWORD:-" + kGone + "}"},
      {"  POSTGRES_PASSWORD: \"${POSTGRES_PASSWORD:-" + kPw + "}\"",
       "  POSTGRES_PASSWORD: \"${POSTGRES_PASSWORD:-" + kGone + "}\""},
      {"export API_TOKEN=\"${API_TOKEN:=" + kTok + "}\"", "export API_TOKEN=\"${API_TOKEN:=" + kGone + "}\""},
      {"url: postgres://app:${DB_PASS:=" + kPw + "}@db:5432/app",
       "url: postgres://app:${DB_PASS:=" + kGone + "}@db:5432/app"},
      {"spring.datasource.password=${DB_PASSWORD:" + kPw + "}",
       "spring.datasource.password=${DB_PASSWORD:" + kGone + "}"},
      {"const apiKey = process.env.API_KEY ?? \"" + kTok + "\";",
       "const apiKey = process.env.API_KEY ?? \"" + kGone + "\";"},
      {"key = os.environ.get(\"API_KEY\") or '" + kTok + "'",
       "key = os.environ.get(\"API_KEY\") or '" + kGone + "'"},
      {"password: {{ .Values.db.password | default \"" + kPw + "\" }}",
       "password: {{ .Values.db.password | default \"" + kGone + "\" }}"},
      {"$k = getenv('API_KEY') ?: '" + kTok + "';", "$k = getenv('API_KEY') ?: '" + kGone + "';"},
      {"key = ENV[\"API_KEY\"] || \"" + kTok + "\"", "key = ENV[\"API_KEY\"] || \"" + kGone + "\""},
      {"{{ db_password | default('" + kPw + "') }}", "{{ db_password | default('" + kGone + "') }}"},
      // No literal, an error's message, a command, a stand-in, a name that holds no secret, a word.
      {"API_KEY=${API_KEY:-}", "API_KEY=${API_KEY:-}"},
      {"DB_PASSWORD=${DB_PASSWORD:?DB_PASSWORD must be set}",
       "DB_PASSWORD=${DB_PASSWORD:?DB_PASSWORD must be set}"},
      {"TOKEN=${TOKEN:-$(cat /run/secrets/token)}", "TOKEN=${TOKEN:-$(cat /run/secrets/token)}"},
      {"PASSWORD=${PASSWORD:-changeme}", "PASSWORD=${PASSWORD:-changeme}"},
      {"PORT=${PORT:-5432} HOST=${DB_HOST:-db.internal}", "PORT=${PORT:-5432} HOST=${DB_HOST:-db.internal}"},
      {"${jwt.secret:defaultSigningSecret}", "${jwt.secret:defaultSigningSecret}"},
      {"const t = opts.token || \"\";", "const t = opts.token || \"\";"},
      {"const mode = opts.token ?? \"anonymous\";", "const mode = opts.token ?? \"anonymous\";"},
  });
}

TEST(RedactLayouts, ValuesAfterALabelOfSeveralWords) {
  expect_redacted({
      {"The API key for staging: " + kTok, "The API key for staging: " + kGone},
      {"- Database password for prod: " + kPw, "- Database password for prod: " + kGone},
      {"New personal access token (expires in 90 days): " + kTok,
       "New personal access token (expires in 90 days): " + kGone},
      {"Token you generated for CI - " + kTok, "Token you generated for CI - " + kGone},
      {"The access key for the backup bucket is " + kTok, "The access key for the backup bucket is " + kGone},
      {"Signing secret (from the app's settings page): `" + kTok + "`",
       "Signing secret (from the app's settings page): `" + kGone + "`"},
      {"A temporary password is generated for root@localhost: " + kPw,
       "A temporary password is generated for root@localhost: " + kGone},
      {"Unseal Key 1: " + kTok + "=", "Unseal Key 1: " + kGone},
      {"Secret key: " + kPw + "\nPre-shared key: " + kPw,
       "Secret key: " + kGone + "\nPre-shared key: " + kGone},
      {"Seed phrase:\nabandon ability able about above absent absorb abstract absurd abuse access accident",
       "Seed phrase:\n" + kGone},
      {"service account password -> " + kPw, "service account password -> " + kGone},
      {"Mot de passe : " + kPw + "\nMot de passe oublié ?",
       "Mot de passe : " + kGone + "\nMot de passe oublié ?"},
      {"Secret key: see below\nSeed phrase:\nWrite it down on paper.",
       "Secret key: see below\nSeed phrase:\nWrite it down on paper."},
      // A sentence, nothing given, something about the secret rather than the secret, a date, a record.
      {"API key for staging: see the settings page", "API key for staging: see the settings page"},
      {"Password for the box: (none)", "Password for the box: (none)"},
      {"The password is read from stdin", "The password is read from stdin"},
      {"API key ID for staging: AKID12345678", "API key ID for staging: AKID12345678"},
      {"Token for CI expires at: 2026-01-01T00:00:00Z", "Token for CI expires at: 2026-01-01T00:00:00Z"},
      {"Password length of the box: 24characters", "Password length of the box: 24characters"},
      {"Secret for the webhook is https://hooks.example.com/in",
       "Secret for the webhook is https://hooks.example.com/in"},
      {"Key for the release: HMAC-SHA256", "Key for the release: HMAC-SHA256"},
      {"Primary key of the table: user_id_2024x", "Primary key of the table: user_id_2024x"},
      {"Signing key fingerprint: 3F9A1C2B7D8E9F0A1B2C3D4E5F607182",
       "Signing key fingerprint: 3F9A1C2B7D8E9F0A1B2C3D4E5F607182"},
  });
}

TEST(RedactLayouts, ValuesOnLinesOfTheirOwnUnderALabelOrACommand) {
  expect_redacted({
      {"$ pwgen -s 24 1\n" + kPw, "$ pwgen -s 24 1\n" + kGone},
      {"Your new API key (it will not be shown again):\n" + kTok + "\n",
       "Your new API key (it will not be shown again):\n" + kGone + "\n"},
      {"Password:\n" + kPw, "Password:\n" + kGone},
      {"$ printenv DB_PASSWORD\n" + kPw + "\n$ ls\nsrc2024 build99x",
       "$ printenv DB_PASSWORD\n" + kGone + "\n$ ls\nsrc2024 build99x"},
      {"alice@box:~$ cat /etc/openvpn/auth.txt\nvpnuser\n" + kPw,
       "alice@box:~$ cat /etc/openvpn/auth.txt\nvpnuser\n" + kGone},
      {"$ openssl rand -base64 32\n" + kTok + "=", "$ openssl rand -base64 32\n" + kGone},
      {"root@box:~# cat /root/.db_pass\n" + kPw, "root@box:~# cat /root/.db_pass\n" + kGone},
      {"PS C:\\Users\\me> Get-Secret -Name db -AsPlainText\n" + kPw,
       "PS C:\\Users\\me> Get-Secret -Name db -AsPlainText\n" + kGone},
      // The prompt's own line and a line that is no lone value are read as any line is.
      {"$ export DB_PASSWORD=" + kPw + "\n$ printenv | grep PASS\nDB_PASSWORD=" + kPw,
       "$ export DB_PASSWORD=" + kGone + "\n$ printenv | grep PASS\nDB_PASSWORD=" + kGone},
      {"Recovery codes (each works once):\n  k3v9q-x2m4p\n  abcde-fghij\n\nkeep these-lines-2",
       "Recovery codes (each works once):\n  " + kGone + "\n  " + kGone + "\n\nkeep these-lines-2"},
      // Output of several words, a record, a command that names no secret, a label with nothing under it.
      {"$ kubectl get secrets\nNAME   TYPE   DATA\ndb     Opaque 2",
       "$ kubectl get secrets\nNAME   TYPE   DATA\ndb     Opaque 2"},
      {"$ getent passwd deploy\ndeploy:x:1001:1001::/home/deploy:/bin/sh",
       "$ getent passwd deploy\ndeploy:x:1001:1001::/home/deploy:/bin/sh"},
      {"$ git rev-parse HEAD\n3f9a1c2b7d8e9f0a1b2c3d4e5f60718293a4b5c6",
       "$ git rev-parse HEAD\n3f9a1c2b7d8e9f0a1b2c3d4e5f60718293a4b5c6"},
      {"Password:\n\nThe password is read from stdin.", "Password:\n\nThe password is read from stdin."},
      {"# print the token\nabc123def456ghi", "# print the token\nabc123def456ghi"},
      {"Token settings:\n  ttl: 3600", "Token settings:\n  ttl: 3600"},
  });
}

TEST(RedactLayouts, ValuesWithNoOperatorAfterTheName) {
  expect_redacted({
      {"| DB_PASSWORD | " + kPw + " |\n| DB_HOST | db.internal |",
       "| DB_PASSWORD | " + kGone + " |\n| DB_HOST | db.internal |"},
      {"| env | user | password |\n|-----|------|:--------:|\n| staging | admin | " + kPw +
           " |\n| prod | ops | `" + kTok + "` |\n\n| a | b |",
       "| env | user | password |\n|-----|------|:--------:|\n| staging | admin | " + kGone +
           " |\n| prod | ops | `" + kGone + "` |\n\n| a | b |"},
      {" username | password\n----------+----------\n admin    | " + kPw + "\n(1 row)",
       " username | password\n----------+----------\n admin    | " + kGone + "\n(1 row)"},
      {"+------+----------+\n| user | password |\n+------+----------+\n| ci   | " + kPw +
           " |\n+------+----------+",
       "+------+----------+\n| user | password |\n+------+----------+\n| ci   | " + kGone +
           " |\n+------+----------+"},
      {"NAME      USER     PASSWORD\nbilling   svc_pay  " + kPw +
           "\nsearch    svc_es   (none)\n\nDONE 2024x1",
       "NAME      USER     PASSWORD\nbilling   svc_pay  " + kGone +
           "\nsearch    svc_es   (none)\n\nDONE 2024x1"},
      {"Key         Value\n---         -----\napi_key     " + kTok + "\npassword    " + kPw,
       "Key         Value\n---         -----\napi_key     " + kGone + "\npassword    " + kGone},
      {"account work\nhost smtp.example.com\npassword " + kPw + "\nfrom alice@example.com",
       "account work\nhost smtp.example.com\npassword " + kGone + "\nfrom alice@example.com"},
      {"vrrp_instance VI_1 {\n    auth_pass " + kPw + "\n}",
       "vrrp_instance VI_1 {\n    auth_pass " + kGone + "\n}"},
      {"AuthLDAPBindPassword " + kPw, "AuthLDAPBindPassword " + kGone},
      {"tacacs-server host 10.0.0.20 secret 0 " + kPw, "tacacs-server host 10.0.0.20 secret 0 " + kGone},
      // Keywords and flags after the value, a bare key after a configuration's words or an encoding, an SNMP
      // community, names ending in "pw".
      {"snmp-server community " + kPw + " RW 99\nrocommunity " + kPw + " 10.0.0.0/24",
       "snmp-server community " + kGone + " RW 99\nrocommunity " + kGone + " 10.0.0.0/24"},
      {"radius-server host 10.0.0.5 auth-port 1812 key " + kPw,
       "radius-server host 10.0.0.5 auth-port 1812 key " + kGone},
      {"crypto isakmp key " + kPw + " address 203.0.113.5",
       "crypto isakmp key " + kGone + " address 203.0.113.5"},
      {" wpa-psk ascii 0 " + kPw, " wpa-psk ascii 0 " + kGone},
      {"binddn cn=nslcd,dc=example,dc=org\nbindpw " + kPw,
       "binddn cn=nslcd,dc=example,dc=org\nbindpw " + kGone},
      {"MySQL root pw (temporary): " + kPw, "MySQL root pw (temporary): " + kGone},
      // Files whose layout fixes the secret's field: a header naming the fields, a relay's host and its
      // user:password, users and passwords in quotes, NTP's and chrony's keys, an ACL's users.
      {"# client\tserver\tsecret\t\tIP addresses\n\"bob\"\t*\t\"" + kPw + "\"\t*\n# ppp0\ncarol pppd " +
           kTok + " 10.0.0.0/24\n\nnext 2024x1234 line",
       "# client\tserver\tsecret\t\tIP addresses\n\"bob\"\t*\t\"" + kGone + "\"\t*\n# ppp0\ncarol pppd " +
           kGone + " 10.0.0.0/24\n\nnext 2024x1234 line"},
      {"# user password\nalice " + kPw, "# user password\nalice " + kGone},
      {"# server[:port] shared_secret [timeout]\n10.0.0.1:1812 " + kPw + " 3",
       "# server[:port] shared_secret [timeout]\n10.0.0.1:1812 " + kGone + " 3"},
      {"[smtp.example.com]:587 alerts@example.com:" + kPw + "\nsmtp.gmail.com ci@gmail.com:" + kPw,
       "[smtp.example.com]:587 alerts@example.com:[REDACTED:password]\nsmtp.gmail.com "
       "ci@gmail.com:[REDACTED:password]"},
      {"\"app\"   \"" + kPw + "\"\n\"postgres\" \"md5a3556571e93b0d20722ba62be61e8c2d\"",
       "\"app\"   \"[REDACTED:password]\"\n\"postgres\" \"[REDACTED:password]\""},
      {"1 M " + kPw + " # old\n10 SHA1 HEX:3b9f2c1d7e8a4b6c0d1e2f3a4b5c6d7e8f9a0b1c",
       "1 M " + kGone + " # old\n10 SHA1 HEX:" + kGone},
      {"user ci on >" + kPw + " <" + kTok + " ~ci:* +@read\nACL SETUSER deploy on >" + kPw + " &* +@all",
       "user ci on >[REDACTED:password] <[REDACTED:password] ~ci:* +@read\nACL SETUSER deploy on "
       ">[REDACTED:password] &* +@all"},
      {"redis-cli ACL SETUSER bob on '>" + kPw + "' '~*' '+@all'",
       "redis-cli ACL SETUSER bob on '>[REDACTED:password]' '~*' '+@all'"},
      // Password files with no name before the secret: "user:password" lines (rsyncd.secrets, a plain
      // scheme's passwd-file), the field a comment of colon-joined names heads, a RADIUS client's servers.
      {"backup:" + kPw + "\nmirror:" + kTok, "backup:[REDACTED:password]\nmirror:[REDACTED:password]"},
      {"alice:{PLAIN}" + kPw + "::::::", "alice:{PLAIN}[REDACTED:password]::::::"},
      {"# login:password\nalice:" + kPw + "\n# host:login:password\nfiles.example.com:deploy:" + kPw,
       "# login:password\nalice:[REDACTED:password]\n# host:login:password\nfiles.example.com:deploy:"
       "[REDACTED:password]"},
      {"10.0.0.1 " + kPw + " 3\nradius.example.com:1812 " + kPw + "\n10.0.0.9 Build2Server 5",
       "10.0.0.1 " + kGone + " 3\nradius.example.com:1812 " + kGone + "\n10.0.0.9 " + kGone + " 5"},
      // Routers' keys: a key chain's key-string, OSPF's message-digest-key, Junos' "$9$" secrets.
      {"key chain OSPF\n key 1\n  key-string " + kPw + "\n  key-string 7 0822455D0A16",
       "key chain OSPF\n key 1\n  key-string " + kGone + "\n  key-string 7 " + kGone},
      {" ip ospf message-digest-key 1 md5 " + kPw, " ip ospf message-digest-key 1 md5 " + kGone},
      {"authentication-key \"$9$01Z1Av/wlzCcAD4u8D6k\"; ## SECRET-DATA\npre-shared-key ascii-text "
       "\"$9$UvoE86u9oi8nT11PSeUQ5euu\";\ncommunity " +
           kPw + " {",
       "authentication-key \"" + kGone + "\"; ## SECRET-DATA\npre-shared-key ascii-text \"" + kGone +
           "\";\ncommunity " + kGone + " {"},
      {"*.example.com:relay:" + kPw, "*.example.com:relay:[REDACTED:password]"},
      {"[2001:db8::1]:1812 " + kPw + " 5\n[fe80::1]:80 Hello",
       "[2001:db8::1]:1812 " + kGone + " 5\n[fe80::1]:80 Hello"},
      {"\"alice\" pptpd \"06w=Om+El0VQ\" *\nbob * \"" + kPw + "\" 10.0.0.0/24\n\"a\" \"b\" \"c\" *",
       "\"alice\" pptpd \"" + kGone + "\" *\nbob * \"" + kGone +
           "\" 10.0.0.0/24\n\"a\" \"b\" "
           "\"c\" *"},
      {"network={\n    psk=\"vQX1W.GIPQ0jh\"\n}", "network={\n    psk=\"" + kGone + "\"\n}"},
      // A header of comma-separated values over its rows, a field in quotes holding a comma.
      {"USERNAME,PASSWORD,ROLE\nadmin," + kPw +
           ",superuser\n\nname,url,username,password\nGitHub,https://github.com,"
           "bob,\"Ab3," +
           kPw + "\"",
       "USERNAME,PASSWORD,ROLE\nadmin," + kGone +
           ",superuser\n\nname,url,username,password\nGitHub,https://github.com,"
           "bob,\"" +
           kGone + "\""},
      {"user,password\nalice,secret\nCSV columns: name,password,url",
       "user,password\nalice,secret\nCSV columns: name,password,url"},
      // Hosts files, symbols' names, settings and images joined by colons, a shadow line's hash.
      {"127.0.0.1 localhost\n10.0.0.5 WebServer2 ws2\n192.168.1.10 build-2024.example.com",
       "127.0.0.1 localhost\n10.0.0.5 WebServer2 ws2\n192.168.1.10 build-2024.example.com"},
      {"fun:_ZN4node5StartEiPPc\nfun:call_init.part.0\ni-ci:ver30-iCursor-blinkwait300-blinkon200",
       "fun:_ZN4node5StartEiPPc\nfun:call_init.part.0\ni-ci:ver30-iCursor-blinkwait300-blinkon200"},
      {"nginx:1.25.3-alpine\nsha256:3b9f2c1d7e8a4b6c0d1e2f3a4b5c6d7e\nbob:x:1000:1000::/home/bob:/bin/sh",
       "nginx:1.25.3-alpine\nsha256:3b9f2c1d7e8a4b6c0d1e2f3a4b5c6d7e\nbob:x:1000:1000::/home/bob:/bin/sh"},
      {"deploy:$apr1$tjkVS87S$l61hXzLePCYcY/3M4BXIls", "deploy:$apr1$tjkVS87S$l61hXzLePCYcY/3M4BXIls"},
      // What a cell, a column or a line says about a secret, and prose that goes on after the secret's word.
      {"| password | set it on the settings page |", "| password | set it on the settings page |"},
      {"| Name | Type |\n|---|---|\n| password | string |\n| token_ttl | 3600 |",
       "| Name | Type |\n|---|---|\n| password | string |\n| token_ttl | 3600 |"},
      {"NAME   TOKEN   AGE\nci     <none>  3d12h", "NAME   TOKEN   AGE\nci     <none>  3d12h"},
      {"  * Fix uninitialized read of xsl:number token (CVE-2019-13117)",
       "  * Fix uninitialized read of xsl:number token (CVE-2019-13117)"},
      {"the build reads the token v2.4.1", "the build reads the token v2.4.1"},
      {"password reset for user 12345678", "password reset for user 12345678"},
      {"snmp-server community public RO\nrocommunity public default -V systemonly",
       "snmp-server community public RO\nrocommunity public default -V systemonly"},
      {"The community forum2024 has answers", "The community forum2024 has answers"},
      {"key " + kPw + "\nkey C-a send-prefix\nkey /etc/openvpn/client-2024.key",
       "key " + kPw + "\nkey C-a send-prefix\nkey /etc/openvpn/client-2024.key"},
      {"bindpw secret\npw = getpwnam(user2)", "bindpw secret\npw = getpwnam(user2)"},
      {"# name type value description\nport int 8080 the port",
       "# name type value description\nport int 8080 the port"},
      {"  \"lib\" \"lib/${ARCH2}\"\nprintf(\"%s\" \"%d\\n\", a, b);\n2 SHA1 and SHA256",
       "  \"lib\" \"lib/${ARCH2}\"\nprintf(\"%s\" \"%d\\n\", a, b);\n2 SHA1 and SHA256"},
      {"localhost user:group\nwww.example.com http://www.example.com/2024x1234",
       "localhost user:group\nwww.example.com http://www.example.com/2024x1234"},
      {"user default on nopass ~* &* +@all\nuser alice >pw123456 is how the docs say\necho hi > out2024x.txt",
       "user default on nopass ~* &* +@all\nuser alice >pw123456 is how the docs say\necho hi > "
       "out2024x.txt"},
  });
}

TEST(RedactLayouts, CredentialsPassedByPositionInCode) {
  const std::string pw = "[REDACTED:password]";
  const std::string sid = "AC0123456789abcdef0123456789abcdef";
  expect_redacted({
      {"conn = pymysql.connect(\"db.internal\", \"app\", \"" + kPw + "\", \"shop\")",
       "conn = pymysql.connect(\"db.internal\", \"app\", \"" + pw + "\", \"shop\")"},
      {"var cred = new NetworkCredential(\"svc\", \"" + kPw + "\", \"CORP\");",
       "var cred = new NetworkCredential(\"svc\", \"" + pw + "\", \"CORP\");"},
      {"db, err := sql.Open(\"mysql\", \"app:" + kPw + "@tcp(db:3306)/shop\")",
       "db, err := sql.Open(\"mysql\", \"app:" + kGone + "@tcp(db:3306)/shop\")"},
      {"curl_easy_setopt(curl, CURLOPT_PASSWORD, \"" + kPw + "\");",
       "curl_easy_setopt(curl, CURLOPT_PASSWORD, \"" + pw + "\");"},
      // A client's id stays before its secret; a key in an object or a call beside it is read at its place.
      {"client = Client(\"" + sid + "\", \"" + kTok + "\")",
       "client = Client(\"" + sid + "\", \"" + kGone + "\")"},
      {"client = Client(\"AC9f3b2e71c04d8a65b1e7f09c3d2a4b58\", \"" + kTok + "\")",
       "client = Client(\"AC9f3b2e71c04d8a65b1e7f09c3d2a4b58\", \"" + kGone + "\")"},
      {"gh = Github(\"" + kTok + "\")", "gh = Github(\"" + kGone + "\")"},
      {"new SecretKeySpec(\"" + kTok + "\".getBytes(), \"HmacSHA256\")",
       "new SecretKeySpec(\"" + kGone + "\".getBytes(), \"HmacSHA256\")"},
      {"const t = jwt.sign({ sub: user.id }, '" + kTok + "', { expiresIn: '1h' });",
       "const t = jwt.sign({ sub: user.id }, '" + kGone + "', { expiresIn: '1h' });"},
      {"mac = hmac.new(b\"" + kTok + "\", body, hashlib.sha256)",
       "mac = hmac.new(b\"" + kGone + "\", body, hashlib.sha256)"},
      {"r = requests.get(url, auth=(\"ci\", \"" + kPw + "\"))",
       "r = requests.get(url, auth=(\"ci\", \"" + pw + "\"))"},
      {"ftp = ftplib.FTP(\"files.internal\", \"deploy\", \"" + kPw + "\")",
       "ftp = ftplib.FTP(\"files.internal\", \"deploy\", \"" + pw + "\")"},
      {"$pdo = new PDO($dsn, \"app\", \"" + kPw + "\");", "$pdo = new PDO($dsn, \"app\", \"" + pw + "\");"},
      {"val c = Credentials.basic(\"ci\", \"" + kPw + "\")",
       "val c = Credentials.basic(\"ci\", \"" + pw + "\")"},
      {"const wallet = new "
       "ethers.Wallet(\"0x9731a954da9070af16c3ecf6e3658802c06a86f4e1ccc119b76eff163a9d7588\", p);",
       "const wallet = new ethers.Wallet(\"" + kGone + "\", p);"},
      {"s = URLSafeTimedSerializer(\"" + kTok + "\")", "s = URLSafeTimedSerializer(\"" + kGone + "\")"},
      // Files, hosts, addresses, a slug, a URL, a DN, variables: no credential.
      {"w = new ethers.Wallet(process.env.DEPLOYER_KEY, p)\nbal = "
       "getBalance(\"0x52908400098527886E0F7030069857D2E4169EE7\")",
       "w = new ethers.Wallet(process.env.DEPLOYER_KEY, p)\nbal = "
       "getBalance(\"0x52908400098527886E0F7030069857D2E4169EE7\")"},
      {"r = requests.get(url, auth=(user, password), timeout=5)",
       "r = requests.get(url, auth=(user, password), timeout=5)"},
      {"ftp = ftplib.FTP(\"ftp.debian.org\")", "ftp = ftplib.FTP(\"ftp.debian.org\")"},
      {"conn = sqlite3.connect(\"app_2024.db\")", "conn = sqlite3.connect(\"app_2024.db\")"},
      {"s.connect((\"10.0.0.5\", 8080))", "s.connect((\"10.0.0.5\", 8080))"},
      {"client = HttpClient(\"api-v2.example.com\")", "client = HttpClient(\"api-v2.example.com\")"},
      {"c = Client(\"my-app-2024\")", "c = Client(\"my-app-2024\")"},
      {"ftp.login(\"anonymous\", \"guest2@example.com\")",
       "ftp.login(\"anonymous\", \"guest2@example.com\")"},
      {"db.connect(\"postgres://db:5432/app\")", "db.connect(\"postgres://db:5432/app\")"},
      {"l.simple_bind_s(\"cn=admin2,dc=example,dc=org\", password)",
       "l.simple_bind_s(\"cn=admin2,dc=example,dc=org\", password)"},
      {"jwt.sign(payload, process.env.JWT_SECRET, { algorithm: 'HS256' })",
       "jwt.sign(payload, process.env.JWT_SECRET, { algorithm: 'HS256' })"},
  });
}

TEST(RedactLayouts, SecretsUnderAKeyThatEnclosesThem) {
  expect_redacted({
      {"passwords:\n  admin: " + kPw + "\n  deploy: " + kTok + "\n  region: eu2-central-1\nport: 5432",
       "passwords:\n  admin: " + kGone + "\n  deploy: " + kGone + "\n  region: eu2-central-1\nport: 5432"},
      {"password:\n  value: " + kPw + "\n  description: db2024 password",
       "password:\n  value: " + kGone + "\n  description: db2024 password"},
      {"auth:\n  users:\n    admin: \"" + kPw + "\"\n  type: ldap2x12345\ntokens:\n  npm: " + kTok,
       "auth:\n  users:\n    admin: \"" + kGone + "\"\n  type: ldap2x12345\ntokens:\n  npm: " + kGone},
      {"[credentials]\nacme.example.com = " + kPw + "\n\n[network]\ntimeout = 30s2x45678",
       "[credentials]\nacme.example.com = " + kGone + "\n\n[network]\ntimeout = 30s2x45678"},
      {"{\"credentials\": {\"tokens\": {\"github\": \"" + kTok + "\"}, \"user\": \"admin2024x\"}}",
       "{\"credentials\": {\"tokens\": {\"github\": \"" + kGone + "\"}, \"user\": \"admin2024x\"}}"},
      {"{\"github-oauth\": {\"github.com\": \"" + kTok + "\"}}",
       "{\"github-oauth\": {\"github.com\": \"" + kGone + "\"}}"},
      // A map of hosts or accounts to credentials; a host's address, region or image stays.
      {"hosts:\n  db.internal: " + kPw + "\n  cache.internal: " + kTok +
           "\n  web.example.com: 10.0.0.5\n"
           "  api.example.com: us-east-1\n  ci.example.com: Ubuntu-22.04-LTS",
       "hosts:\n  db.internal: " + kGone + "\n  cache.internal: " + kGone +
           "\n  web.example.com: 10.0.0.5\n"
           "  api.example.com: us-east-1\n  ci.example.com: Ubuntu-22.04-LTS"},
      {"{\"accounts\": {\"alice@example.com\": \"" + kPw + "\", \"bob@example.com\": \"admin\"}}",
       "{\"accounts\": {\"alice@example.com\": \"" + kGone + "\", \"bob@example.com\": \"admin\"}}"},
      {"servers:\n  db.internal: tundra-falcon-482-ember\n  web.example.com: web-server-01\n"
       "  api.example.com: eu-central-1",
       "servers:\n  db.internal: " + kGone +
           "\n  web.example.com: web-server-01\n  api.example.com: eu-central-1"},
      // A Secret's data are secrets whatever their keys; a ConfigMap's in the document before are not.
      {"kind: ConfigMap\ndata:\n  build: v2024abcdef12\n---\nkind: Secret\ndata:\n  config.json: " + kTok,
       "kind: ConfigMap\ndata:\n  build: v2024abcdef12\n---\nkind: Secret\ndata:\n  config.json: " + kGone},
      // What a block says about its secrets, and keys of keys.
      {"token:\n  ttl: 3600\n  audience: api-2024-prod", "token:\n  ttl: 3600\n  audience: api-2024-prod"},
      {"keys:\n  deploy: ed25519-2024-ci", "keys:\n  deploy: ed25519-2024-ci"},
      {"credentials:\n  type: service_account\n  project_id: my-proj-12345\n  client_email: "
       "svc2@proj.iam.gserviceaccount.com",
       "credentials:\n  type: service_account\n  project_id: my-proj-12345\n  client_email: "
       "svc2@proj.iam.gserviceaccount.com"},
  });
}

}  // namespace
}  // namespace mnemix
