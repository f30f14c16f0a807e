// Credentials found by their labels: URLs, headers, the command lines of common clients, password files and
// the values bound to secret names. One row each, as the token shapes are (rules_tokens.cpp).
#include "redact/command_lines.hpp"
#include "redact/rules.hpp"

namespace mnemix::redaction {
namespace {

// clang-format off
// Not a secret but a stand-in for one, a reference to one, or a marker left by an earlier pass.
#define NOT_PLACEHOLDER R"((?![<$%{*]|\[REDACTED|\.\.\.|xxx|XXX))"
// A password's own name standing for it, as a manual's example gives one: "curl -u name:password".
#define NOT_STAND_IN R"((?!(?i:password|passwd|pass|pwd|pw|secret|token)(?:["'`\s),;]|$)))"
// What prose writes after an option's name where a command line would give its value: punctuation, a
// function word ("use 7z -p, openssl -k and ...").
#define FUNCTION_WORD R"((?:and|or|the|a|an|to|is|in|of|with|for|then|as|if|it)(?![A-Za-z0-9_\-]))"
#define NOT_PROSE R"((?![,.;:!?)`]|)" FUNCTION_WORD R"())"
// A value of a command-line option: quoted, or a bare word that is not the next option nor prose.
#define ARGUMENT                                                                                   \
  R"((?:(["']))" NOT_PLACEHOLDER R"((?<s>[^"'\r\n]++)\g{-2}|)" NOT_PLACEHOLDER NOT_PROSE \
  R"((?!-)(?<s>[^\s"'()\[\]{}<>]++)))"
// The rest of a command line after the command's name, up to the option that carries the password.
#define SAME_COMMAND R"(\b[^\r\n|;&]{0,256}?[ \t])"

const Rule kLabelledRules[] = {
    // Credentials of connection strings and URLs (a user name may be empty: "redis://:<password>@host"); a
    // key as a URL's user (a Sentry DSN, a token in a clone URL).
    {"azure_storage_key", "accountkey|sharedaccesskey",
     R"((?i)\b(?:Account|SharedAccess)Key["']?[ \t]*[:=][ \t]*["']?(?<s>[A-Za-z0-9+/]{20,}+={0,2}))",
     "AccountName=devstore1;AccountKey=<<{b86}==>>;EndpointSuffix=core.windows.net"},
    {"password", "://",
     R"(\b[A-Za-z][A-Za-z0-9+.\-]{0,31}+://[^\s:/@"'<>\[\]]*+:(?![<${*%\[\]]|)"
     // A pattern that describes a URL's credentials: "ftp://\(\k\+:\k\+@\)", "https?://([^:]+):([^@]+)@".
     R"([^\s/@"'<>]{0,64}?(?:\\[()]|\\[kwWsSdD.]\\?[+*?{]|\(\[\^|\.\*)|(?i:password|passwd|pass|pw|)"
     R"(secret|token|x-oauth-basic|foo|bar|baz|qux|xyz)@|[^\s/@"'<>]{1,3}@(?![^\s@"'<>]{0,256}+@)|)"
     R"((?<=//:)[^\s:/@"'<>]*+:)(?<s>(?:[^\s/@"'<>]|[/@](?=[^\s@"'<>]{0,256}+@))++)@)",
     "postgres://app:<<{a16}>>@db.internal:5432/app", false, 0, Start::kScheme},
    {"sentry_dsn", "://",
     R"(\b[A-Za-z][A-Za-z0-9+.\-]{0,31}+://(?<s>[0-9a-f]{32})(?::[0-9a-f]{32})?@)",
     "https://<<{h32}>>@o{d6}.ingest.sentry.io/{d7}", false, 0, Start::kScheme},
    {"url_token", "://",
     R"(\b[A-Za-z][A-Za-z0-9+.\-]{0,31}+://(?=[A-Za-z0-9_\-]{0,200}?[0-9]))"
     R"((?=[A-Za-z0-9_\-]{0,200}?[A-Za-z])(?<s>[A-Za-z0-9_\-]{32,}+|(?=[A-Za-z0-9_\-]{0,200}?[A-Z]))"
     R"((?=[A-Za-z0-9_\-]{0,200}?[a-z])[A-Za-z0-9_\-]{24,}+)(?:@|:[^\s/@"'<>]{0,256}+@))",
     "https://<<{a40}>>@git.example.com/acme/app.git", false, 0, Start::kScheme},
    {"signature", "sig=|x-amz-signature=|x-amz-security-token=|x-goog-signature=|x-amz-credential=",
     "(?i)[?&](?:sig|x-amz-signature|x-amz-security-token|x-goog-signature|x-amz-credential)"
     R"(=(?<s>[A-Za-z0-9%+/=_.\-]{16,}+))",
     "https://acct.blob.core.windows.net/c/f.txt?sv=2022-11-02&sp=r&sig=<<{a43}%3D>>", false, 1},
    {"aws_secret_key", "aws_secret|aws-secret|aws secret|awssecret",
     R"((?i)\baws[_ \-]?secret(?:[_ \-]?access)?[_ \-]?key["']?(?:[ \t]*[:=][ \t]*|[ \t]+))"
     "[\"']?(?<s>[A-Za-z0-9/+]{40})(?![A-Za-z0-9/+=])",
     "aws_secret_access_key = <<{b40}>>"},
    // Headers and bearer credentials.
    {"authorization", "authorization", nullptr, "Authorization: {Token|SSWS|ApiKey} <<{h40}>>", true, 0,
     Start::kHit, authorization_header, "basic_auth|bearer_token"},
    {"cookie", "cookie", nullptr, "Cookie: sessionid=<<{l32}>>; theme=dark", true, 0, Start::kHit, cookie_header},
    {"bearer_token", "bearer",
     R"((?i)\bbearer[ \t]+)" NOT_PLACEHOLDER R"((?<s>[A-Za-z0-9._~+/\-]{16,}+=*+))",
     "the CI job sends Bearer <<{a40}>> to the API", false},
    // Passwords given on the command lines of common clients.
    {"password", "sshpass",
     R"(\bsshpass)" SAME_COMMAND R"(-p[ \t]*+)" ARGUMENT,
     "sshpass -p <<{a16}>> ssh deploy@build", false},
    {"password", "curl",
     R"(\bcurl)" SAME_COMMAND R"((?:-u|--user|--proxy-user|-U)(?:=|[ \t]++)["']?[^\s:"']++:)" NOT_PLACEHOLDER
     NOT_STAND_IN R"((?<s>[^\s"'`]++))",
     "curl -u deploy:<<{a16}>> https://ci.example.com/api", false},
    {"password", "docker|podman|nerdctl|buildah|skopeo|helm|oras|crane|az ",
     R"(\b(?:docker|podman|nerdctl|buildah|skopeo|helm|oras|crane|az)\b[^\r\n|;&]{0,128}?\blogin)" SAME_COMMAND
     R"(-p(?:=|[ \t]++))" ARGUMENT,
     "{docker|podman|helm registry} login -u ci -p <<{a16}>> registry.example.com", false},
    {"password", "mysql|mariadb",
     R"(\b(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlcheck|mariadb|mariadb-dump))" SAME_COMMAND "-p" ARGUMENT,
     "mysql -h db -u root -p<<{a16}>> app", false},
    {"password", "mongo",
     R"(\bmongo(?:sh|dump|restore|export|import)?\b)" SAME_COMMAND R"(-p[ \t]++)" ARGUMENT,
     "mongosh --host db -u admin -p <<{a16}>>", false},
    {"password", "redis-cli",
     R"(\bredis-cli)" SAME_COMMAND R"(-a[ \t]++)" ARGUMENT,
     "redis-cli -h cache -a <<{a16}>> ping", false},
    {"password", "sqlcmd|bcp|zip|unzip",
     R"(\b(?:sqlcmd|bcp|zip|unzip))" SAME_COMMAND R"(-P[ \t]*+)" ARGUMENT,
     "sqlcmd -S db -U sa -P <<{a16}>>", false},
    {"password", "ldap",
     R"(\bldap(?:search|add|modify|delete|whoami|passwd|compare)\b)" SAME_COMMAND R"(-w[ \t]*+)" ARGUMENT,
     "ldapsearch -x -D cn=admin -w <<{a16}>> -b dc=example", false},
    {"password", "mysqladmin",
     R"(\bmysqladmin)" SAME_COMMAND R"(password[ \t]++)" ARGUMENT,
     "mysqladmin -u root password <<{a16}>>", false},
    // htpasswd -b FILE USER PASSWORD, htpasswd -nb USER PASSWORD: the password is the last argument.
    {"password", "htpasswd",
     R"(\bhtpasswd(?=[^\r\n|;&]{0,64}?[ \t]-[A-Za-z]{0,3}b)(?:[ \t]++-[A-Za-z]++))"
     R"(*+[ \t]++(?:[^\s"'\-][^\s"']*+[ \t]++){1,2})" ARGUMENT R"((?=[ \t]*+(?:$|[\r\n|;&])))",
     "htpasswd -b /etc/nginx/.htpasswd admin <<{a16}>>", false},
    {"password", "7z|rar",
     R"(\b(?:7z[ar]?|rar|unrar)\b)" SAME_COMMAND "-p" ARGUMENT,
     "7z a -p<<{a16}>> backup.7z data/", false},
    {"password", "openssl",
     R"(\bopenssl\b)" SAME_COMMAND R"((?:-k[ \t]++|-(?:pass|passin|passout)[ \t]++pass:))" ARGUMENT,
     "openssl enc -aes-256-cbc -k <<{a16}>> -in a -out b", false},
    // net user NAME PASSWORD [/options]
    {"password", "net user",
     R"(\bnet[ \t]++user[ \t]++(?:"[^"\r\n]++"|[^\s/"]++)[ \t]++(?![/*]))" ARGUMENT
     R"((?=[ \t]*+(?:$|[\r\n]|/)))",
     "net user deploy <<{a16}>> /add", false},
    // Oracle's clients: sqlplus user/password@db
    {"password", "sqlplus|sqlldr|expdp|impdp|rman",
     R"(\b(?:sqlplus|sqlldr|expdp|impdp|rman)\b(?:[ \t]++-[A-Za-z]++)*+[ \t]++(?:target[ \t]*+=?[ \t]*+))"
     "?[\"']?[A-Za-z][A-Za-z0-9_$#]*+/" NOT_PLACEHOLDER
     R"((?!(?i:password|passwd|pass|pwd|secret)@)(?<s>[^\s@/"']++)(?=@|["']|[ \t]|$|[\r\n]))",
     "sqlplus scott/<<{a16}>>@orcl", false},
    // ssh-keygen -N NEW_PASSPHRASE, -P OLD_PASSPHRASE
    {"password", "ssh-keygen",
     R"(\bssh-keygen\b)" SAME_COMMAND R"(-[NP][ \t]*+)" ARGUMENT,
     "ssh-keygen -t ed25519 -N '<<{a16}>>' -f deploy_key", false},
    // gh secret set NAME --body VALUE
    {"secret", "gh secret set",
     R"(\bgh[ \t]++secret[ \t]++set\b)" SAME_COMMAND R"((?:--body|-b)(?:=|[ \t]++))" ARGUMENT,
     "gh secret set API_TOKEN --body \"<<{a16}>>\"", false},
    // PowerShell: ConvertTo-SecureString "..." -AsPlainText
    {"password", "convertto-securestring",
     R"((?i)\bConvertTo-SecureString[ \t]++(?:-String[ \t]++)?(["']))" NOT_PLACEHOLDER
     R"((?<s>[^"'\r\n]++)\g{-2}(?=[^\r\n]{0,64}?-AsPlainText))",
     "$pw = ConvertTo-SecureString \"<<{a16}>>\" -AsPlainText -Force", false},
    // echo PASSWORD | docker login ... --password-stdin
    {"password", "echo",
     R"(\becho[ \t]++(?:-n[ \t]++)?)" ARGUMENT
     R"([ \t]*+\|[ \t]*+(?:sudo[ \t]++)?(?:docker|podman|nerdctl|buildah|skopeo|helm|oras|crane))"
     R"(\b[^\r\n|;&]{0,128}?--password-stdin\b)",
     "echo \"<<{a16}>>\" | docker login -u ci --password-stdin", false},
    // echo 'user:password' | chpasswd
    {"password", "echo",
     R"(\becho[ \t]++(?:-e[ \t]++)?(["']?)[A-Za-z0-9._\-]++:)" NOT_PLACEHOLDER
     R"((?<s>[^\s"':|]++)\g{-2}[ \t]*+\|[ \t]*+(?:sudo[ \t]++)?chpasswd\b)",
     "echo 'deploy:<<{a16}>>' | sudo chpasswd", false},
    // SQL: CREATE/ALTER USER ... IDENTIFIED [WITH plugin] BY 'password'
    {"password", "identified",
     R"((?i)(?>[^\r\n;]{0,256}?\b(?:user|role|login|grant)\b)[^\r\n;]{0,160}?\bidentified(?:[ \t]++with[ \t]++[A-Za-z0-9_]++)?[ \t]++by[ \t]++(?:password[ \t]++)?(["']))"
     NOT_PLACEHOLDER R"((?<s>[^"'\r\n]++)\g{-2})",
     "ALTER USER 'app'@'%' IDENTIFIED BY '<<{a16}>>';", false, 0, Start::kStatement},
    // redis: AUTH [USER] PASSWORD at the start of a line or after redis-cli's prompt
    {"password", "=AUTH ",
     R"((?:(?<![^\r\n])|(?<=> ))AUTH[ \t]++(?:[^\s"']++[ \t]++)?)" ARGUMENT R"([ \t]*+(?=$|[\r\n]))",
     "127.0.0.1:6379> AUTH <<{a20}>>", false},
    {"password", "smbclient",
     R"(\bsmbclient)" SAME_COMMAND R"(-U[ \t]*+[^\s%"']++%(?<s>[^\s"']++))",
     "smbclient //files/share -U deploy%<<{a16}>>", false},
    // wpa_passphrase SSID PASSPHRASE
    {"password", "wpa_passphrase",
     R"(\bwpa_passphrase[ \t]++(?:"[^"\r\n]*+"|'[^'\r\n]*+'|[^\s"']++)[ \t]++)" ARGUMENT,
     "wpa_passphrase Office <<{a16}>>", false},
    // strongSwan's ipsec.secrets: ": EAP "...", "carol : XAUTH "...", ": RSA key.pem "<passphrase>"".
    {"password", "=: EAP |=: XAUTH |=: NTLM |=: RSA |=: ECDSA |=: P12 |=: PKCS12 |=: PKCS8 ",
     R"(: (?:(?:EAP|XAUTH|NTLM)|(?:RSA|ECDSA|P12|PKCS12|PKCS8)[ \t]++[^\s"']++)[ \t]++(["']))" NOT_PLACEHOLDER
     R"((?<s>[^"'\r\n]++)\g{-2})",
     "{carol |10.0.0.1 10.0.0.2 |}: {EAP|XAUTH|RSA moon.key|P12 carol.p12} \"<<{a16}>>\"", false},
    // net-snmp's createUser NAME AUTH-PROTOCOL AUTH-PASSPHRASE [PRIV-PROTOCOL [PRIV-PASSPHRASE]]
    {"password", "=createUser ",
     R"(\bcreateUser[ \t]++(?:-e[ \t]++[^\s]++[ \t]++)?[^\s]++[ \t]++(?:MD5|SHA(?:-?(?:224|256|384|512))?)[ \t]++)"
     ARGUMENT,
     "createUser monitor {SHA|MD5|SHA-256} \"<<{a16}>>\"", false},
    {"password", "=createUser ",
     R"(\bcreateUser[ \t]++(?:-e[ \t]++[^\s]++[ \t]++)?[^\s]++[ \t]++(?:MD5|SHA(?:-?(?:224|256|384|512))?)[ \t]++)"
     R"((?:"[^"\r\n]*+"|'[^'\r\n]*+'|[^\s"']++)[ \t]++(?:DES|AES(?:-?(?:128|192|256))?C?)[ \t]++)" ARGUMENT,
     "createUser monitor SHA \"$AUTH_PASS\" {AES|DES} \"<<{a16}>>\"", false},
    // MinIO's client: mc alias set ALIAS URL ACCESS_KEY SECRET_KEY
    {"secret", "mc alias set",
     R"(\bmc[ \t]++alias[ \t]++set[ \t]++[^\s]++[ \t]++[^\s]++[ \t]++(?:"[^"\r\n]*+"|'[^'\r\n]*+'|[^\s"']++)[ \t]++)"
     ARGUMENT,
     "mc alias set local http://minio:9000 minioadmin <<{a24}>>", false},
    // chpasswd <<< "user:password"
    {"password", "chpasswd",
     R"(\bchpasswd\b[^\r\n<|;&]{0,64}+<<<[ \t]*+(["']?+)[A-Za-z0-9._\-]++:)" NOT_PLACEHOLDER
     R"((?<s>[^\s"':]++)\g{-2}(?![^\s]))",
     "chpasswd {<}{<}{<} \"deploy:<<{a16}>>\"", false},
    // An HTML table's or a definition list's row headed by the name: <th>Password</th><td>...</td>, a digit
    // in the value.
    {"password", "<th|<dt",
     R"((?i)<(th|dt)\b[^>]{0,64}+>[ \t]*+(?:password|passwd|passphrase|secret|token|api[ _\-]?key)[ \t]*+:?[ \t]*+)"
     R"(</\g{-1}>[ \t]*+<(?:td|dd)\b[^>]{0,64}+>[ \t]*+)" NOT_PLACEHOLDER
     R"((?=[^<\s]*?[0-9])(?<s>[^<\s]{6,}+)[ \t]*+</(?:td|dd)>)",
     "<tr><th>Password</th><td><<{a16}>></td></tr>", false},
    // net use [DEVICE] \\server\share PASSWORD [/user:...]
    {"password", "net use",
     R"(\bnet[ \t]++use\b(?:[ \t]++(?:[A-Za-z]:|\*))?[ \t]++\\\\[^\s]++[ \t]++(?![/*]))" ARGUMENT
     R"((?=[ \t]*+(?:$|[\r\n]|/)))",
     "net use Z: \\\\fs01\\share <<{a16}>> /user:CORP\\alice", false},
    // SQL: SET PASSWORD [FOR user] = 'password', or = PASSWORD('password')
    {"password", "set password",
     R"((?i)\bSET[ \t]++PASSWORD\b(?:[ \t]++FOR[ \t]++[^=\r\n;]{1,128}+)?[ \t]*+=[ \t]*+(?:PASSWORD[ \t]*+\([ \t]*+)?(["']))"
     NOT_PLACEHOLDER R"((?<s>[^"'\r\n]++)\g{-2})",
     "SET PASSWORD FOR 'app'@'%' = '<<{a16}>>';", false},
    // Password files: .netrc (machine HOST login USER password SECRET), .pgpass.
    {"password", "machine |machine\t|default ",
     R"(\b(?:machine[ \t\r\n]++[^\s]++|default)(?:[ \t\r\n]++(?:account|port|protocol))"
     R"([ \t\r\n]++[^\s]++){0,3}+[ \t\r\n]++login[ \t\r\n]++(?!)" FUNCTION_WORD R"()[^\s]++(?:[ \t\r\n]++)"
     R"((?:account|port|protocol)[ \t\r\n]++[^\s]++){0,3}+[ \t\r\n]++password[ \t\r\n]++(?!)" FUNCTION_WORD
     R"())" R"((?:(["']))" NOT_PLACEHOLDER NOT_STAND_IN R"((?<s>[^"'\s]++)\g{-2}|(?!["']))"
     NOT_PLACEHOLDER NOT_STAND_IN R"((?<s>[^\s]++)))",
     "machine api.example.com login alice password <<{a16}>>", false},
    {"password", ":",
     nullptr,
     "{db.example.com:5432:app:alice:|[smtp.example.com]:587 alerts@example.com:|backup:|# host:login:password\n"
     "files.example.com:deploy:}<<{a16}>>", true, 0, Start::kHit, pgpass_line},
    // A RADIUS client's servers: "server[:port] secret [timeout]".
    {"secret", ".", nullptr, "{10.0.0.1|radius.example.com|10.0.0.1:1812|radius.example.com:1812} <<{a16}>>{ 3|}",
     false, 0, Start::kHit, radius_line},
    {"password", "\" \"|\"  |\"\t", nullptr, "\"app\" \"<<{a16}>>\"", false, 0, Start::kHit, quoted_pair_line},
    // PPP's chap-secrets and pap-secrets with the secret quoted: client server "secret" addresses.
    {"secret", "\" *|\"\t*|\" -|\"\t-|\" 1|\"\t1", nullptr,
     "{\"alice\"|bob} {pptpd|*} \"<<{a16}>>\" {*|10.0.0.0/24}", false, 0, Start::kHit, ppp_secrets_line},
    {"secret", "md5|sha|rmd160|aes1|aes2|cmac|sm3|=M |=M\t", nullptr, "{1|42} {MD5|SHA1|M} <<{a20}>>", false, 0,
     Start::kHit, key_file_line},
    {"password", " >| <| '>| \">", nullptr, "{user worker|ACL SETUSER worker} on ><<{a16}>> ~jobs:* +@list", false, 0,
     Start::kHit, acl_user},
    // A secret's name written with escapes: {"pa\u0073sword": "..."}.
    {"secret", "=\\u|=\\x", nullptr, "\\{\"pa\\u0073sword\": \"<<{a16}>>\"\\}", false, 0, Start::kHit, escaped_name},
    // A JSON Web Key's private members.
    {"private_key", "=kty", nullptr, "\\{\"kty\":\"oct\",\"alg\":\"HS256\",\"k\":\"<<{u43}>>\"\\}", false, 0,
     Start::kHit, jwk_members},
    // Any client's command line: an option that says or by convention takes a credential, in a command line
    // or an argument array; a subcommand's credential by position; a credential fed to a command that reads
    // one; expect's answer to a password's prompt.
    {"password", " -|\t-|\n-|\"-|'-| /|\t/", nullptr, "cqlsh -u cassandra -p <<{a16}>> 10.0.0.7", false, 0,
     Start::kHit, command_option, "secret"},
    {"secret", "auth|login|logon|signin|unlock|unseal|token|pass|user", nullptr, "ngrok config add-authtoken <<{a40}>>", false, 0,
     Start::kHit, credential_subcommand, "password"},
    {"password", "echo |printf ", nullptr, "echo '<<{a20}>>' | kinit deploy@EXAMPLE.ORG", false, 0, Start::kHit,
     piped_credential},
    // ("{<}" is a "<" of the sample's text, where "<<" would mark its secret.)
    {"password", "<<", nullptr,
     "{vncpasswd -f {<}{<}{<} '<<{a16}>>' > ~/.vnc/passwd|docker login -u ci --password-stdin {<}{<}EOF\n"
     "<<{a16}>>\nEOF}", false, 0, Start::kHit, fed_credential},
    {"password", "send ", nullptr, "expect \"assword:\"\nsend \"<<{a16}>>\\r\"", false, 0, Start::kHit,
     expect_send},
    // What a command that names a secret or makes one printed on the lines under its prompt.
    {"secret", "$ |# |> ", nullptr, "{$|root@box:~#|PS C:\\>} pass show prod/db\n<<{a24}>>\n", true, 0,
     Start::kHit, printed_value},
    {"secret", "key", nullptr, "Unseal Key 1: <<{a40}>>", true, 0, Start::kHit, key_label},
    {"secret", "recovery code|backup code", nullptr, "Backup codes:\n<<{l5}-{l5}>>\n", true, 0, Start::kHit,
     codes_label},
    // A credential passed by position to a call named for it, or a key to the client it makes.
    {"password",
     "login(|logon(|log_in(|signin(|sign_in(|authenticate(|authentication(|auth(|bind(|bind_s(|connect(|"
     "connection(|credential(|credentials(|password(|redis(|mysqli(|basic(|ftp(|ftp_tls(|pdo(|auth=(|auth = (|"
     "client(|github(|gitlab(|fernet(|hmac(|"
     "hmac.new(|jwt.sign(|jwt.encode(|jwt.decode(|jwt.verify(|sql.open(|secretkeyspec(|aes.new(|"
     "createcipheriv(|createdecipheriv(|wallet(|privatekeytoaccount(|serializer(|timestampsigner(",
     nullptr, "ftp.login(\"deploy\", \"<<{a20}>>\")", true, 0, Start::kHit, credential_call, "secret"},
    // Secrets under a key that encloses them, and the data of a Kubernetes Secret.
    {"secret", "pass|pwd|secret|token|key|auth|credential|bearer|kind|stringdata|data|=---|=hosts|=accounts|"
     "=servers|=machines|=registries|=logins", nullptr,
     "passwords:\n  admin: <<{a20}>>\n  region: eu", true, 0, Start::kHit, enclosing_key},
    // The same in other languages: "contraseña: ...", "пароль=...", "密码：...".
    {"secret",
     "kennwort|wachtwoord|lösenord|losenord|adgangskode|lykilorð|slaptažodis|hasło|haslo|heslo|geslo|lozinka|"
     "jelszó|jelszo|salasana|salasõna|parool|şifre|sifre|parola|parolă|contraseña|contrasena|contrasenya|"
     "contrasinal|senha|clave|chave|chiave|clé|motdepasse|sandi|laluan|khau|khẩu|schlüssel|schluessel|"
     "sleutel|nyckel|klucz|ключ|Ключ|пароль|Пароль|ПАРОЛЬ|парола|Парола|лозинка|Лозинка|κωδικός|Κωδικός|"
     "סיסמה|סיסמא|पासवर्ड|รหัสผ่าน|密码|密碼|口令|パスワード|暗証番号|비밀번호|암호|كلمة|رمز|geheim|secreto|"
     "segredo|segreto|sekret|salaisuus|hemlighet|секрет|Секрет|токен|Токен|jeton|zugangsdaten|credenciales|"
     "credenciais|密钥|秘钥|秘密鍵|令牌|トークン|シークレット|토큰|비밀키|キー|키",
     nullptr, "contraseña: <<{a16}>>", true, 0, Start::kHit, bound_value},
    // Values given to names that say they hold a secret, in every syntax: DB_PASSWORD=..., api_key: ...,
    // "auth": "...", --client-secret ..., ?access_token=..., Password=...;
    {"secret", "pass|pw|secret|token|key|auth|credential|=_PAT|salt|pepper|psk|seed|mnemonic|phrase|macaroon|"
     "community|signature=|sig=|hmac=|code=|=BUNDLE_", nullptr, "DB_PASSWORD=<<{a16}>>", true, 0,
     Start::kHit, bound_value},
};
// clang-format on
#undef NOT_PLACEHOLDER
#undef NOT_STAND_IN
#undef NOT_PROSE
#undef ARGUMENT
#undef SAME_COMMAND

}  // namespace

std::span<const Rule> labelled_rules() {
  return kLabelledRules;
}

}  // namespace mnemix::redaction
