#pragma once
// The word lists of the redactor, one named array each: what a value is not, and what a name's words say.
// Compared without case unless a comment says otherwise.
#include <string_view>

namespace mnemix::redaction {

// Words that begin prose, not a value: "password: is required", "--token flag", "token: expires after".
inline constexpr std::string_view kProseWords[] = {
    "a",        "an",       "the",      "is",        "are",       "was",       "were",      "be",
    "been",     "to",       "of",       "for",       "and",       "or",        "in",        "on",
    "at",       "by",       "with",     "from",      "as",        "if",        "when",      "then",
    "than",     "that",     "this",     "these",     "those",     "it",        "its",       "you",
    "your",     "we",       "our",      "they",      "their",     "not",       "no",        "can",
    "could",    "will",     "would",    "should",    "must",      "may",       "might",     "has",
    "have",     "had",      "here",     "there",     "where",     "which",     "who",       "what",
    "how",      "why",      "all",      "any",       "each",      "every",     "some",      "only",
    "also",     "just",     "see",      "use",       "used",      "using",     "via",       "per",
    "same",     "flag",     "option",   "argument",  "parameter", "param",     "switch",    "setting",
    "field",    "variable", "property", "attribute", "header",    "instead",   "below",     "above",
    "expires",  "expired",  "missing",  "invalid",   "given",     "needed",    "ignored",   "omitted",
    "optional", "required", "unset",    "options",   "flags",     "arguments", "parameters"};

// Types and literals that stand where code declares or tests a secret: "password: string", "token = None".
inline constexpr std::string_view kTypesAndLiterals[] = {
    "string", "str", "number", "int", "integer", "float", "double", "bool", "boolean", "bytes", "byte",
    "char", "any", "object", "text", "void", "unknown", "never", "null", "none", "nil", "true", "false",
    "undefined", "yes", "no", "on", "off", "nan", "uuid", "self", "this", "value", "array", "list", "dict",
    "map", "buffer", "secretstr", "securestring", "~",
    // Perl's Config.sh: d_pwpasswd='define'
    "define", "undef",
    // fetch()'s credentials modes
    "include", "omit", "same-origin"};

// Stand-ins that examples and templates put where a secret goes.
inline constexpr std::string_view kStandInWords[] = {
    "change_me", "change-me", "changeit", "secret",   "password", "passwd",      "pass",
    "token",     "key",       "sample",   "redacted", "hidden",   "masked",      "foo",
    "bar",       "baz",       "foobar",   "empty",    "todo",     "tbd",         "fixme",
    "default",   "na",        "n/a",      "test",     "xxx",      "supersecret", "s3cr3t",
    "p@ssw0rd",  "val",       "read",     "write",    "read-all", "write-all",   "bearer",
    "basic",     "digest",    "oauth",    "mac",      "foobared", "arg",         "args"};

// Words before a secret's name in a stand-in: "MYTOKEN1", "fake_secret", "test-password".
inline constexpr std::string_view kStandInLeads[] = {"my",   "your",  "the",  "some",
                                                     "fake", "dummy", "test", "example"};

// The names of a secret that such a stand-in ends in.
inline constexpr std::string_view kStandInNames[] = {"secret", "token",   "password", "passwd", "key",
                                                     "apikey", "api_key", "api-key",  "auth",   "pass"};

// How a stand-in begins: "your-api-key-here", "<insert token>", "replace_me".
inline constexpr std::string_view kStandInStarts[] = {"your",  "insert", "replace", "enter",
                                                      "paste", "put-",   "put_"};

// How a stand-in ends.
inline constexpr std::string_view kStandInEnds[] = {"_here", "-here", "here>", "_goes_here"};

// Words that make any value a stand-in.
inline constexpr std::string_view kStandInParts[] = {"example", "placeholder", "changeme",
                                                     "dummy",   "deadbeef",    "blahblah"};

// Words after a secret's word that carry its secret: SECRET_KEY_BASE, password_confirmation.
inline constexpr std::string_view kCarrierWords[] = {"base", "value",        "b64",     "base64",
                                                     "hex",  "raw",          "plain",   "plaintext",
                                                     "str",  "confirmation", "confirm", "again"};

// Qualifiers after a secret's word: the environment, the generation or the role the secret is for
// (DB_PASSWORD_PROD, ADMIN_PASSWORD_OLD, STRIPE_SECRET_KEY_LIVE). Versions and numbers count too.
inline constexpr std::string_view kNameQualifierWords[] = {
    "prod", "production", "live",    "staging", "stage",   "dev",       "development", "test",
    "qa",   "uat",        "sandbox", "local",   "old",     "new",       "current",     "next",
    "prev", "previous",   "legacy",  "backup",  "primary", "secondary", "fallback",    "rotated"};

// Words before "token" that make a token mark a place, not an identity: a page of results, a resumed stream,
// an idempotent request.
inline constexpr std::string_view kPlaceWords[] = {
    "next",       "page",     "continuation", "resumption",  "sync",  "cursor",
    "pagination", "progress", "cancellation", "idempotency", "lock",  "request",
    "change",     "sequence", "input",        "dialog",      "client"};

// Words before a secret's word that make the name an action's or a feature's: "reset_password",
// "verify_token", "show-secret". (A new, a hashed or a refresh token is still one, and so is any key.)
inline constexpr std::string_view kActionWords[] = {
    "reset",    "forgot", "forgotten", "change", "update", "require", "required", "show",
    "hide",     "toggle", "validate",  "check",  "verify", "hash",    "expire",   "revoke",
    "generate", "is",     "has",       "with",   "no",     "allow",   "enable",   "disable"};

// Values that "passwd" names as the name of the user database, not of a password: nsswitch.conf's sources,
// the fields of its entries.
inline constexpr std::string_view kPasswdDatabaseWords[] = {
    "files", "compat", "systemd", "db",   "nis",   "nisplus", "ldap",  "sss",    "winbind",   "dir",
    "gecos", "gid",    "uid",     "name", "shell", "home",    "cache", "hesiod", "extrausers"};

// A name's last word that names a secret.
inline constexpr std::string_view kSecretNameWords[] = {
    "password", "passwd", "passphrase",  "passwort",   "passcode", "pwd",      "pw",
    "secret",   "token",  "credentials", "credential", "apikey",   "macaroon", "authtok"};

// A password's name in other languages, as a name's last word (and a secret's, a token's, credentials'):
// German, Dutch, the Nordic and Baltic languages, Polish, Czech, Slovak, Slovenian, the South Slavic ones,
// Hungarian, Finnish, Estonian, Turkish, Romanian, Spanish, Catalan, Galician, Portuguese, Russian,
// Ukrainian, Bulgarian, Serbian, Greek, Hebrew, Hindi and Thai (with capitals where the script has them: no
// case is folded outside ASCII).
inline constexpr std::string_view kForeignPasswordWords[] = {
    "kennwort", "wachtwoord", "lösenord", "losenord", "adgangskode", "passord", "lykilorð", "slaptažodis",
    "hasło", "haslo", "heslo", "geslo", "lozinka", "jelszó", "jelszo", "salasana", "salasõna", "parool",
    "şifre", "sifre", "parola", "parolă", "contraseña", "contrasena", "contrasenya", "contrasinal", "senha",
    "clave", "motdepasse", "пароль", "Пароль", "ПАРОЛЬ", "парола", "Парола", "лозинка", "Лозинка", "κωδικός",
    "Κωδικός", "סיסמה", "סיסמא", "पासवर्ड", "รหัสผ่าน",
    // a secret, a token, credentials
    "geheimnis", "geheim", "secreto", "segredo", "segreto", "sekret", "salaisuus", "hemlighet", "секрет",
    "Секрет", "токен", "Токен", "jeton", "zugangsdaten", "credenciales", "credenciais"};
// What such a name's last word ends in, for compounds ("Datenbankpasswort") and the scripts that write
// words without spaces ("数据库密码").
inline constexpr std::string_view kForeignPasswordEnds[] = {
    "passwort", "kennwort", "wachtwoord", "lösenord", "salasana", "adgangskode", "密码", "密碼", "口令",
    "パスワード", "暗証番号", "비밀번호", "암호",
    // a secret key, a token, a secret, an API key
    "密钥", "秘钥", "秘密鍵", "令牌", "トークン", "シークレット", "토큰", "비밀키", "apiキー", "api키"};
// Names of several words: a password, an API key, a secret key.
inline constexpr std::string_view kForeignSecretTails[] = {
    "mot_de_passe", "palavra_passe", "kata_sandi",  "kata_laluan",   "mat_khau",      "mật_khẩu",
    "clave_api",    "clave_secreta", "chave_api",   "chave_secreta", "chiave_api",    "chiave_segreta",
    "cle_api",      "clé_api",       "cle_secrete", "clé_secrète",   "api_schlüssel", "api_schluessel",
    "kulcs_api",    "كلمة_المرور",   "كلمة_السر",   "رمز_عبور"};
// Words for a word, before a key's word that then means a keyword ("palabra_clave", "parola_chiave").
inline constexpr std::string_view kForeignWordWords[] = {"palabra", "parola", "palavra", "mot"};
// A key's name in other languages, which like a bare "key" names keys of every kind.
inline constexpr std::string_view kForeignKeyWords[] = {
    "chave", "chiave", "clé", "schlüssel", "schluessel", "sleutel", "nyckel", "klucz", "ключ", "Ключ"};

// The last parts of hosts' names, as Bundler's settings of a host's credentials end in them
// (BUNDLE_GEMS__EXAMPLE__COM).
inline constexpr std::string_view kHostNameEnds[] = {"COM", "ORG",   "NET", "IO", "DEV", "CO",
                                                     "APP", "CLOUD", "AI",  "EU", "US",  "UK",
                                                     "DE",  "JP",    "FR",  "NL", "LAN", "INTERNAL"};

// Words before "key" that make it a key that holds a secret only when its value reads as a random string:
// PagerDuty's routing_key, which a message queue's routing key is too.
inline constexpr std::string_view kRandomKeyWords[] = {"routing"};

// Names of a wallet's seed or mnemonic, and the last words of such names after a word of kSeedWords:
// "seed_phrase", "recovery phrase", "mnemonic_words".
inline constexpr std::string_view kSeedNames[] = {"seed", "mnemonic", "mnemonics"};
inline constexpr std::string_view kSeedNameEnds[] = {"phrase", "words"};
inline constexpr std::string_view kSeedWords[] = {"seed",   "recovery", "mnemonic", "backup",
                                                  "wallet", "secret",   "restore"};

// The parameters of a signed URL that carry its signature or a grant: "&signature=", "?code=", "hmac=".
inline constexpr std::string_view kSignedUrlNames[] = {"signature", "sig", "hmac", "code"};

// Words before "pass" that make it a rendering pass or a test's counter, no password.
inline constexpr std::string_view kNotPasswordPass[] = {
    "first", "second", "third", "last",  "next",  "prev",    "render", "shader", "multi", "single", "one",
    "two",   "by",     "over",  "under", "depth", "stencil", "fail",   "z",      "test",  "tests",  "debug"};

// What a last word that names a secret ends in: "dbpassword", "apitoken".
// ("bindpw", "rootpw": no word of English ends in "pw".)
inline constexpr std::string_view kSecretNameEnds[] = {"password", "passwd", "passphrase", "secret",
                                                       "token",    "apikey", "pw"};

// One-word names of a password, as sshpass, requirepass and keystorepass.
inline constexpr std::string_view kPasswordCompounds[] = {
    "sshpass",      "pgpass",        "dbpass",       "mypass",         "rootpass",  "adminpass",
    "userpass",     "smtppass",      "mailpass",     "ftppass",        "ldappass",  "bindpass",
    "vncpass",      "wifipass",      "requirepass",  "masterpass",     "keypass",   "storepass",
    "srcstorepass", "deststorepass", "keystorepass", "truststorepass", "dbpwd",     "mysqlpwd",
    "rootpwd",      "adminpwd",      "userpwd",      "sqlpwd",         "masterauth"};

// Keywords of routers' configurations that name a key with a word after "key": a key chain's "key-string",
// OSPF's "message-digest-key". Compared with case.
inline constexpr std::string_view kConfigKeyNames[] = {"key-string", "message-digest-key"};

// One-word names of a key that is a secret: "secretkey", "accesskey".
inline constexpr std::string_view kKeyCompounds[] = {
    "secretkey",  "accesskey",  "privatekey", "accountkey",    "storagekey", "masterkey",   "authkey",
    "appkey",     "sharedkey",  "signingkey", "encryptionkey", "clientkey",  "licensekey",  "subscriptionkey",
    "servicekey", "webhookkey", "sessionkey", "hmackey",       "jwtkey",     "presharedkey"};

// Words before "key" that make it a secret: API_KEY, signing-key, aesKey.
inline constexpr std::string_view kSecretKeyWords[] = {
    "api",       "access",       "secret",         "private",  "account", "storage", "master",
    "auth",      "encryption",   "signing",        "client",   "app",     "service", "shared",
    "sas",       "subscription", "license",        "consumer", "webhook", "hmac",    "jwt",
    "session",   "cookie",       "admin",          "root",     "deploy",  "aes",     "crypt",
    "cipher",    "decryption",   "sign",           "security", "ingest",  "write",   "read",
    "preshared", "integration",  "authentication", "enc"};

// Shell and Dockerfile words that declare a name at a line's start: "export", "ENV", "setx".
inline constexpr std::string_view kDeclarationWords[] = {"export", "set",      "setx",  "setenv",  "ENV",
                                                         "ARG",    "readonly", "local", "declare", "typeset"};

// Words that open a statement of code declaring a variable, whose value is an expression: a literal is
// quoted there, and a bare value names or computes one ("const key = crypto.createPublicKey(k)",
// "let s:pw = s:hup[host].passwd"). Compared with case. A shell's "local" and "declare" give literals.
inline constexpr std::string_view kCodeDeclarationWords[] = {"const", "let", "var", "my",
                                                             "our",   "val", "auto"};

// One-word lines of Python and C++ that end in a colon and are no mapping's key.
inline constexpr std::string_view kCodeBlockWords[] = {"else",    "try",    "finally", "except",
                                                       "default", "public", "private", "protected"};

// The words of a secret's name that a stand-in value is written with: "secretkey", "my_api_token2".
inline constexpr std::string_view kSecretWordsOfValues[] = {"secret", "token", "password", "passwd",
                                                            "pass",   "key",   "auth"};

// The other words such a stand-in is written with.
inline constexpr std::string_view kOtherWordsOfValues[] = {
    "my", "your", "the", "some", "fake", "dummy", "test", "sample", "example", "access", "api", "private"};

// The words that make a value a secret's name rather than a secret: "provider-openai-key", "YOUR_API_KEY".
inline constexpr std::string_view kSecretWordsInNames[] = {
    "credentials", "credential", "passphrase", "password", "passwd",
    "apikey",      "secret",     "token",      "pwd",      "key"};

// Words before "key" that make a secret's name of two words: "API key: ...", "Secret Key = ...".
inline constexpr std::string_view kTwoWordKeyNames[] = {
    "api", "secret", "access", "private", "encryption", "signing", "master", "pre-shared", "preshared"};

// Names that servers' configuration files set with a space: redis's "requirepass ...".
inline constexpr std::string_view kDirectiveNames[] = {"requirepass", "masterauth", "masterpass"};

// Words between a configuration line's keyword and its value that say how the value is written: Cisco's
// "key 7 ...", "message-digest-key 1 md5 ...", "wpa-psk ascii 0 ...".
inline constexpr std::string_view kValueEncodings[] = {
    "md5", "sha", "sha1", "sha256", "sha384", "sha512", "ascii", "hex", "plain", "cleartext", "unencrypted",
    // Junos: "pre-shared-key ascii-text ...", "hexadecimal ..."
    "ascii-text", "hexadecimal"};

// The words prose writes right before a password: "user admin, password Tr0ub4dor9X".
inline constexpr std::string_view kPasswordWords[] = {"password", "passwd", "passphrase"};

// Options whose "name=value" argument sets a name: --from-literal=password=..., --set db.password=...
inline constexpr std::string_view kSettingOptionsWithEq[] = {
    "--from-literal", "--set", "--set-string", "--build-arg", "--env", "--secret", "--var"};
// The same given apart from their argument: --set db.password=..., -e API_TOKEN=...
inline constexpr std::string_view kSettingOptions[] = {"--set", "--set-string", "--build-arg",
                                                       "--env", "-e",           "--var"};
// Commands whose "name=value" arguments set secrets: vault kv put secret/db password=...
inline constexpr std::string_view kSettingCommands[] = {
    "vault",   "kubectl", "helm",   "heroku", "fly", "flyctl", "railway", "doppler", "consul",
    "etcdctl", "netlify", "vercel", "op",     "gh",  "az",     "gcloud",  "aws"};

// Commands that declare a name and its value with a space: "setx NAME value", Apache's "SetEnv", a
// Dockerfile's "ENV".
inline constexpr std::string_view kDeclaringCommands[] = {"setx", "setenv", "SetEnv", "ENV"};

// The keys of an entry that name a setting, and those that give its value.
inline constexpr std::string_view kNamingKeys[] = {"name", "key", "ParameterKey"};
inline constexpr std::string_view kGivingKeys[] = {"value", "default", "ParameterValue", "DefaultValue"};

// ---------------------------------------------------------------- command lines (command_*.cpp)

// The words of a command that say it reads a password or a token from what it is given: "passwd --stdin",
// "docker login --password-stdin", "vault login -", "wrangler secret put", "kinit", "openssl ... -pass
// stdin".
inline constexpr std::string_view kCredentialReaderWords[] = {
    "pass",  "passwd",     "password", "passphrase", "pwd",         "login",      "logon",
    "auth",  "authtoken",  "token",    "secret",     "credentials", "credential", "stdin",
    "kinit", "cryptsetup", "luks",     "signin",     "unlock",      "unseal"};
// How such a word of one piece ends: chpasswd, vncpasswd, smbpasswd.
inline constexpr std::string_view kCredentialReaderEnds[] = {"passwd", "password", "passphrase", "token"};

// Words that run the command after them: "sudo -u postgres psql", "env -i", a Dockerfile's "RUN", "npx".
inline constexpr std::string_view kCommandRunners[] = {
    "sudo", "doas", "env",   "time", "nohup", "exec", "command", "builtin",    "nice",   "ionice", "xargs",
    "npx",  "bunx", "watch", "run",  "try",   "RUN",  "CMD",     "ENTRYPOINT", "strace", "script", "call"};

// Lowercase words that begin a sentence about a command rather than the command: "note -p is ...".
inline constexpr std::string_view kNotProgramWords[] = {
    "note", "e.g.", "i.e.", "eg",     "ie",      "type",    "enter", "supply", "specify", "provide", "give",
    "like", "such", "both", "either", "neither", "because", "since", "while",  "unless",  "until",   "so"};

// The words of a subcommand or keyword argument after which a command takes a credential by position:
// "ngrok authtoken X", "cf auth USER X", "vault login X", "bw unlock X", "vault operator unseal X", "nmcli
// ... password X".
inline constexpr std::string_view kCredentialSubcommandWords[] = {
    "auth",   "authtoken", "login",  "logon",      "signin", "unlock",
    "unseal", "password",  "passwd", "passphrase", "token"};
// Actions that with "user" name a subcommand that makes a user and sets its password (add_user NAME ...).
inline constexpr std::string_view kUserMakingWords[] = {"add", "create", "new"};

}  // namespace mnemix::redaction
