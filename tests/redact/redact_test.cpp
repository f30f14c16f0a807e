#include "redact/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mnemix {
namespace {

const char* const kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const char* const kHex = "0123456789abcdef";
const char* const kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A made-up value of `n` characters from `alphabet`, the same for the same seed.
std::string fake(const char* alphabet, size_t n, uint32_t seed) {
  const size_t size = std::char_traits<char>::length(alphabet);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out += alphabet[(seed >> 8) % size];
  }
  return out;
}

std::string pem_body(uint32_t seed) {
  return fake(kBase64, 64, seed) + "\n" + fake(kBase64, 64, seed + 1) + "\n" + fake(kBase64, 24, seed + 2) +
         "=";
}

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
      {"APP_KEY=base64:K7gNU3sdo+OL0wNhqoVWhr3g6s1xYv72ol/pe/Unols=", "APP_KEY=base64:[REDACTED:secret]"},
      // Beside what stays of their kind: a declaration's quoted literal, a cookie after an old header's
      // attribute or in quotes, a URL's password that holds a backslash, a netrc entry on one line.
      {"let s:netrw_passwd = 'Tr0ub4dor&3x'", "let s:netrw_passwd = '[REDACTED:secret]'"},
      {"my $pass = \"hunter2Xy9\";", "my $pass = \"[REDACTED:secret]\";"},
      {"Cookie: $Version=1; sid=\"q8Zr2vL0xTn4\"", "Cookie: $Version=1; sid=\"[REDACTED:cookie]\""},
      {"ftp://alice:pa\\ss9word@ftp.example.org/", "ftp://alice:[REDACTED:password]@ftp.example.org/"},
      {"default login anonymous password m4pq7Zt2", "default login anonymous password [REDACTED:password]"},
      {"machine db login app password \"Xk9mq2Lz\"", "machine db login app password \"[REDACTED:password]\""},
      // Beside typed code and sentences that stay: a bare value of a word and a number, a Makefile's
      // variable, a password with a sentence after it, a password that is a word and a number.
      {"connect(password=Hunter2024)", "connect(password=[REDACTED:secret])"},
      {"PASSWORD := hunter2", "PASSWORD := [REDACTED:secret]"},
      {"password: hunter2 is the staging one", "password: [REDACTED:secret]"},
      {"PASS: hunter2", "PASS: [REDACTED:secret]"},
      {"token: AbcDefGhiJkl7", "token: [REDACTED:secret]"},
      {"sudo /usr/bin/passwd Xk9mQ2pLr7", "sudo /usr/bin/passwd [REDACTED:password]"},
      {"f(password=Xk9mQ2pLr7)", "f(password=[REDACTED:secret])"},
      {"DB_PASSWORD=Xk9mQ2pLr7,", "DB_PASSWORD=[REDACTED:secret],"},
      {"radius.example.com Xk9mQ2pLr7 3", "radius.example.com [REDACTED:secret] 3"},
  };
  for (const auto& c : cases) {
    auto r = redact_sensitive_content(c.in);
    EXPECT_EQ(without_redaction_tags(r.text), c.out) << c.in;
    EXPECT_TRUE(r.removed) << c.in;
  }
}

// Prose and code that mention secrets, settings named like them, and values that stand for one.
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
           "Set max_tokens=4096 for the summarizer",
           "const token = getToken(req)",
           "token = self.token",
           "password: string;",
           "def connect(password: Optional[str] = None):",
           "for (const auto& secret : secrets) {",
           "api_key = os.environ[\"API_KEY\"]",
           "API_KEY = os.getenv(\"API_KEY\")",
           "login(password=password_input, token=access_token)",
           "token: expires after an hour",
           "the token count: 512 per chunk",
           "export OPENAI_API_KEY=$OPENAI_API_KEY",
           "DB_PASSWORD=${DB_PASSWORD:-}",
           "redis://:password@cache:6379/0",
           "postgres://user:<password>@db/app",
           "docker run -p 8080:80 -u 1000:1000 app",
           "docker login --password-stdin registry.local",
           "mysql -u root -p app",
           "qdrant-standin [--port N] [--api-key KEY]",
           "\"openai_api_key\": \"provider-openai-key\"",
           "case SecretLookup::Status::kFound:",
           "if token == \"\" { return nil }",
           "Token::Kind kind = Token::Kind::kWord;",
           "cd \"$PWD\" && PWD=/home/dev make",
           "basic_auth: true",
           "readonly STENCIL_PASS_DEPTH_PASS: 0x0B96;",
           "export const RELATED_TASK_META_KEY = \"io.example/related-task\";",
           "\"pbkdf2-password\": \"^1.2.1\",",
           "onresumptiontoken: options?.onresumptiontoken,",
           " * token         = 1*tchar",
           "",
       }) {
    auto r = redact_sensitive_content(text);
    EXPECT_EQ(r.text, text);
    EXPECT_FALSE(r.removed) << text;
  }
}

// Lines of third-party code, manuals and API references that name a secret's word and hold no secret, one
// group for each way a reading took them for one.
// A password written right after its word in a sentence goes whether the generator mixed cases or wrote one
// case with digits; a digest after "passwd" names a file's sum, and a word is a word.
TEST(Redact, APasswordInASentenceGoesInEveryMixOfCases) {
  for (const std::string& pw : {std::string("NR53LBR6") + "CU3X8286", std::string("3q8f7u1g") + "wbnugp56",
                                std::string("Hk3jd8Kd") + "9sLqA8dj"}) {
    const std::string text = "user admin, password " + pw + " on the staging box";
    const std::string out = redact_sensitive_content(text).text;
    EXPECT_EQ(out.find(pw), std::string::npos) << out;
    EXPECT_NE(out.find("on the staging box"), std::string::npos) << out;
  }
  for (const std::string& text : {std::string("user admin, password reset on the staging box"),
                                  std::string("/etc/pam.d/passwd eaf2ad85b5ccd06cceb19a3e75f40c63")})
    EXPECT_EQ(redact_sensitive_content(text).text, text);
}

TEST(Redact, ThirdPartyLinesThatOnlyNameSecretsStay) {
  for (const char* text : {
           // A word of prose or a usage line's placeholder after an option; an option named in a manual's
           // list.
           "--pass but used",
           "pass --token now instead of --auth-token",
           "gh auth login --with-token reads stdin",
           "openssl pkcs12 [-passin arg] [-passout arg] [-password arg]",
           "  • -storepasswd: Changes the store password of a keystore",
           "--kms-key=KMS_KEY : --kms-keyring=KMS_KEYRING",
           "--allow-interactive-authorization=no --augment-creds=no",
           // An action or a feature named after a secret, a token's mode or unit, a kind of credentials, the
           // user database.
           "reset_password: deprecated",
           "--token-validity-units AccessToken=minutes,IdToken=minutes,RefreshToken=days",
           "  credentials?: 'include' | 'omit' | 'same-origin'",
           "#jdk.security.krb5.default.initiate.credential=always-impersonate",
           "passwd:         files",
           "    \"passwd:dir\",",
           "       pw_name:pw_passwd:pw_uid:pw_gid:pw_gecos:pw_dir:pw_shell",
           // Tokens that mark a request, a lock or a place in a stream; ids and references that APIs hand
           // out.
           "    --client-request-token abc123 --lock-token 46851772-db6f-459d-9385-49428812e357",
           "    \"nextSequenceToken\": \"49542672486831074009579604567656788214806863282469607346\",",
           "    \"SubjectFromWebIdentityToken\": \"amzn1.account.AF6RHO7KZU5XRVQJGXK6HB56KR2A\",",
           "    \"encryptionKey\": \"arn:aws:kms:us-west-2:123456789012:alias/aws/s3\",",
           "\"arn:aws:secretsmanager:us-east-1:123456789012:secret:greengrass-factory1-auth-3QNDmM\"",
           "    \"AwsAccountId\": \"123456789012\",",
           // Names of code and documentation: scoped names, doc tags, macros, a library's reserved names.
           "    \"AWS::IAM::AccessKey\": \"3d104ea0be48564b\",",
           " * @GNUTLS_BAG_SECRET: PKCS-12 bag with secret PKCS-9 keys.",
           "#define CKA_TOKEN 0x00000001UL",
           "#define OBJ_pkcs9_challengePassword             OBJ_pkcs9,7L",
           "    random_device(const std::string& __token = \"mt19937\")",
           // Code: a call's next argument after a quoted name, a typed parameter's default, identifiers,
           // a mechanism's name, a theme's color, a one-letter access key.
           "print(\"pass\", file=f)",
           "        OKPKey.derive_key(\"secret\", kdf_name=\"HKDF\")",
           "            password: t.Any = None,",
           "    CheckPass := Err_WrongPass;",
           "  if sEntry <> nil then UserEncPass := sEntry^.sp_pwdp",
           "capabilities = 'LOGINDISABLED AUTH=CRAM-MD5'",
           "    Token:              '#ffffff',",
           "<A HREF=\"x34.html\" ACCESSKEY=\"P\">Prev</A>",
           "    authorization = (\"Authorization: Basic %s\\r\\n\" %",
           "__mvncomp \"username= message= passphrase= password=\"",
           // Prose, a quoted directive, a key's body that is a sentence, URLs whose password stands in for
           // one.
           "a problem identified by \"jamesh\"",
           "# If the master is password protected (using the \"requirepass\" configuration",
           "\"PrivateKey\": \"-----BEGIN RSA PRIVATE KEY-----\\nkey omitted for security reasons\\n-----END "
           "RSA "
           "PRIVATE KEY-----\\n\"",
           "cvs -d :pserver:anoncvs@sources.redhat.com:/cvs/src login; "
           "cvs://:pserver:anoncvs@sources.redhat.com",
           "// Prints https://abc:123@example.com/ and uri://foo:bar@example.com:1/path",
           "the URI format scheme://[[user][:pass]@]host[:port]/.",
           "machine command-option-gpg login username password password",
           "curl -u name:password --basic https://example.com",
           ">>> str(_encode_auth('username%3Apassword'))",
           "authenticate(\"admin%3Apassword\")",
           // Code that hands a secret on rather than giving one: an object's member, the variable of the
           // name's own name, a declaration's expression, a number, a constant given a function, a branch of
           // a conditional, the code between two literals.
           "authkey=self._authkey, exposed=exposed",
           "_nl=_nl, _punct=_punct, _stoken=_stoken,",
           "  exports.Http2ProxyAuth = Http2ProxyAuth = {};",
           "$this->_get_titled_section('AUTHOR' , max_token => 10_000, @_) ||",
           "PASS = ignore",
           "my $out = $as->{pass} ? \"PASS\" : \"FAIL\";",
           "const label = strict ? \"Token\" : \"Tok3nLabel99\";",
           "let s:netrw_passwd = s:netrw_hup[host].passwd",
           "let g:netrw_passwd=a:2",
           "let l:token = a:000",
           "let pwd = a:dict.istemp ? a:dict.tmpdir : ''",
           "const UNEXPECTED_TOKEN = /^Unexpected token '?(.)'?(,)? /i",
           "const key = crypto_1.default.createPublicKey(keyInfo.keyVal);",
           "'Unknown TAP token: \"' . $unk->raw . '\"' );",
           "msg = \"bad token: '\" + tok.value + \"'\";",
           R"("expected token: \"" .. tok.kind .. "\"")",
           // Typed code: constants and identifiers that a statement or a condition gives, a declaration's
           // type, a pointer's type, the name's own variable in an expression.
           "optoken:=_OP_NOT;",
           "  if (optoken=NOTOKEN) then",
           "    isgeneric:=not (m_delphi in current_settings.modeswitches) and (idtoken=_GENERIC);",
           "  If (Ftoken=AValue) then exit;",
           "  PW:=FirstEditorWindow;",
           "function AuthenticateUserUsingSQl(IO: TRestIO; const UN, PW: UTF8String): Boolean; virtual;",
           "  Procedure RPNCalc(Token : String15);",
           "    newpasswd       : PBerval",
           "  PTOKEN_VALUE = ^TOKEN_VALUE;",
           "  Token:=Token+Expr[I];",
           "PWRMGR_REG_KEY           = 'SYSTEM\\CurrentControlSet\\Control\\Power';",
           // A test's result; a sentence that describes a parameter; a constant's key that is a word; a token
           // of capitalised words; a template's blanks.
           "# CHECK: PASS: shtest-env :: env-u.txt ({{[^)]*}})",
           "PASS: tests/t-basic.sh",
           ":param token: Short-lived token sent to and endpoint during",
           "    oauth2_client_secret: OAuth2 client secret to use.",
           "      privateKey: Hardware-backed private key text in SSH format.",
           "_OS_VERSION_KEY = 'Version'",
           "        \"output_token\": \"NextMarker\",",
           "NAME_FORMAT_KEY = '__name__'",
           "_FLOW_KEY = 'google_oauth2_flow_{0}'",
           "  Global secret - projects/<project>/secrets/<secret>",
           "  [--certificate-password=CERTIFI\xE2\x80\x90",
           "\"id_token\": \"HEADER.PAYLOAD.SIGNATURE\",",
           "--secret='secret_version=projects/PROJECT/secrets/SECRET/versions/VERSION'",
           "  Secret Service.</doc>",
           // A call's arguments on lines of their own; a package's file and its digest; an instruction of
           // assembly and its operands.
           "    encryption_key=TEST_ENCRYPTION_KEY1)",
           "    trace_token=mock.ANY,",
           "/etc/pam.d/passwd eaf2ad85b5ccd06cceb19a3e75f40c63",
           "  move.l 8(a6),a0",
           // Patterns of a secret's line or of a URL's credentials, after a name or quoted.
           R"(syn match asteriskAuth "^\zsauth\s*=\ze\s*\<\(md5\|rsa\|plaintext\)\>$")",
           R"(syn match   myToken "^[[:alnum:]-]\+\s*:" contained)",
           R"(syn match   myPassword "\<pass\(word\)\=\s*=\s*\S\+")",
           R"(  password: "^\d{4}\s+\w+$")",
           R"(  secret: "^[A-Za-z0-9+/]\{40}$")",
           R"(syn match rebolURL "ftp://\(\k\+:\k\+@\)\=\k\+\(\.\k\+\)*")",
           R"(PATTERN = r"ftp://(\w+):(\w+)@")",
           R"(m = re.match(r'https://(.*?):(.*?)@', url))",
           // Prose about a netrc's entry; a key's algorithm named with words; cookies' attributes and a
           // quoted value that is text.
           "\" for an ftp server use a default login and password to avoid a prompt",
           "machine and login and password as in netrc",
           R"(syn match sshconfigHostKeyAlgo "\<sk-ecdsa-sha2-nistp256-cert-v01@openssh\.com\>")",
           "ciphers sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
           "Cookie: rocky=road; Path=/cookie",
           "Cookie: $Version=1; lang=en-US; $Path=/account_settings",
           R"(Set-Cookie: keebler="E=everybody; L=\"Loves\"; fudge=\012;")",
           // Stand-ins: a name for a secret after "my", a template's blank, a netrc entry's in quotes; Perl's
           // Config.sh values; a type's union of literals.
           "await team.add('zkat', '@npm:cli', {token: 'myregistrytoken'})",
           "// token: 'Bearer xxxx'",
           "machine HOSTNAME login USERID password \"PASSWORD\"",
           "default login {user-id} password \"{password}\"",
           "d_pwpasswd='define'",
           "i_pwd='undef'",
           "root_key: 'HKLM' | 'HKEY_LOCAL_MACHINE' | 'HKCU' |",
           // A page's text: entities of HTML in prose, a highlighter's markup in a member's path.
           "other secret binary&nbsp;value.</p>",
           "password or&nbsp;secret.</p>",
           "&ldquo;secret:1&rdquo;, &ldquo;secret:2&rdquo;, <small class=\"enddots\">...</small>",
           "<span class=\"hljs-keyword\">const</span> bobSecret = bob.<span class=\"hljs-title "
           "function_\">computeSecret</span>(aliceKey);",
       }) {
    const RedactionResult r = redact_sensitive_content(text);
    EXPECT_EQ(r.text, text);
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
      {"post to https://api.acme.io/webhooks/incoming/4L3rOSpqeT2GupPYNJoqX6kO0idDwi35NptVcBCF when done",
       "post to https://api.acme.io/webhooks/incoming/[REDACTED:webhook_key] when done",
       "see .git/hooks/pre-commit.sample, /repos/o/r/hooks/123456789/deliveries, "
       "/webhooks/ExampleHandlerForGitHub2024Events.py and /webhooks/3f2a9c1e-7b4d-4e8a-a1b2-9c8d7e6f5a4b"},
      {"<tr><th>Password</th><td>KJSc9-SE6.n</td></tr>",
       "<tr><th>Password</th><td>[REDACTED:password]</td></tr>",
       "<tr><th>Password</th><td>none</td></tr><tr><td>password</td><td>string2</td></tr>"},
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
      // A 1Password service account's token, whatever its base64 begins with.
      {"Sign in with ops_" + fake(kAlnum, 300, 31) + " today",
       "Sign in with [REDACTED:onepassword_token] today",
       "ops_total and ops_failed_total count the requests"},
  };
  for (const auto& c : cases) {
    auto r = redact_sensitive_content(c.in);
    EXPECT_EQ(without_redaction_tags(r.text), c.out) << c.in;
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
  EXPECT_EQ(without_redaction_tags(r.text), lines + "[REDACTED:private_key]\nafter");

  // An unmatched BEGIN of the same kind leaves its line; the block after it still goes.
  auto same = redact_sensitive_content(
      "-----BEGIN EC PRIVATE KEY-----\ncut off here\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n"
      "Proc-Type: 4,ENCRYPTED\n-----END EC PRIVATE KEY-----");
  EXPECT_EQ(without_redaction_tags(same.text),
            "-----BEGIN EC PRIVATE KEY-----\ncut off here\n[REDACTED:private_key]");
}

// Each form beside the ordinary text that resembles it. `secret` is what must not survive; `out` is the text
// as stored, tags left out.
TEST(Redact, FormsOfSecretsAgentsPaste) {
  const std::string b64 = fake(kBase64, 88, 1);
  const std::string pw = "Qz7!" + fake(kAlnum, 12, 2);
  struct Case {
    std::string in;
    std::string out;
    std::string secret;
  } cases[] = {
      // A key written in two appends, each part stored on its own; labels that differ; PuTTY key files.
      {"-----BEGIN RSA PRIVATE KEY-----\n" + pem_body(3) + "\n", "[REDACTED:private_key]\n",
       fake(kBase64, 64, 3)},
      {fake(kBase64, 64, 4) + "\n" + fake(kBase64, 20, 5) + "\n-----END RSA PRIVATE KEY-----\ndone",
       "[REDACTED:private_key]\ndone", fake(kBase64, 64, 4)},
      {"\"private_key\": \"-----BEGIN PRIVATE KEY-----\\n" + fake(kBase64, 64, 29) + "\\n" +
           fake(kBase64, 64, 30),
       "\"private_key\": \"[REDACTED:private_key]", fake(kBase64, 64, 30)},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + pem_body(6) + "\n-----END RSA PRIVATE KEY-----",
       "[REDACTED:private_key]", fake(kBase64, 64, 6)},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0A1B\n\n" +
           pem_body(7),
       "[REDACTED:private_key]", fake(kBase64, 64, 7)},
      {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: deploy\nPublic-Lines: 2\n" +
           fake(kBase64, 64, 8) + "\nPrivate-Lines: 1\n" + fake(kBase64, 44, 9) +
           "\nPrivate-MAC: " + fake(kHex, 64, 10) + "\nthe key ends here",
       "[REDACTED:private_key]\nthe key ends here", fake(kBase64, 44, 9)},
      // URL credentials, an empty user name and odd characters included.
      {"cache at redis://:" + pw + "@cache:6379/0", "cache at redis://:[REDACTED:password]@cache:6379/0", pw},
      {"amqp://svc:p@ss#w0rd!@mq:5672/", "amqp://svc:[REDACTED:password]@mq:5672/", "p@ss#w0rd!"},
      // Two statements on one line, each with its own password.
      {"CREATE USER a IDENTIFIED BY 'Tr0ub4dor9X'; CREATE USER b IDENTIFIED BY '" + pw + "';",
       "CREATE USER a IDENTIFIED BY '[REDACTED:password]'; CREATE USER b IDENTIFIED BY "
       "'[REDACTED:password]';",
       pw},
      // A token as a URL's user or password: the marker takes the token alone, of its own kind, and the URL
      // keeps its host and path; a stand-in beside it ("x-oauth-basic") is no password.
      {"git clone https://ghp_" + fake(kAlnum, 36, 31) + "@github.com/acme/app.git",
       "git clone https://[REDACTED:github_token]@github.com/acme/app.git", fake(kAlnum, 36, 31)},
      {"https://x-access-token:ghs_" + fake(kAlnum, 36, 32) + "@github.com/acme/app.git",
       "https://x-access-token:[REDACTED:github_token]@github.com/acme/app.git", fake(kAlnum, 36, 32)},
      {"git+https://" + fake(kHex, 40, 33) + ":x-oauth-basic@github.com/acme/tool.git",
       "git+https://[REDACTED:url_token]:x-oauth-basic@github.com/acme/tool.git", fake(kHex, 40, 33)},
      // Storage keys in their near forms, environment-style names.
      {"az storage blob list --account-name devstore1 --account-key " + b64,
       "az storage blob list --account-name devstore1 --account-key [REDACTED:secret]", b64},
      {"AZURE_STORAGE_KEY=" + b64, "AZURE_STORAGE_KEY=[REDACTED:secret]", b64},
      {"{\"AccountName\": \"devstore1\", \"AccountKey\": \"" + b64 + "\"}",
       "{\"AccountName\": \"devstore1\", \"AccountKey\": \"[REDACTED:azure_storage_key]\"}", b64},
      {"OPENAI_KEY=" + fake(kAlnum, 40, 11), "OPENAI_KEY=[REDACTED:secret]", fake(kAlnum, 40, 11)},
      {"export SMTP_PASS=" + pw, "export SMTP_PASS=[REDACTED:secret]", pw},
      {"PGPASSWORD=" + pw + " psql -h db", "PGPASSWORD=[REDACTED:secret] psql -h db", pw},
      {"CLIENT_SECRET: \"" + pw + "\"", "CLIENT_SECRET: \"[REDACTED:secret]\"", pw},
      {"password: " + pw, "password: [REDACTED:secret]", pw},
      {"Driver={ODBC Driver 18};Server=db;UID=sa;PWD=" + pw + ";",
       "Driver={ODBC Driver 18};Server=db;UID=sa;PWD=[REDACTED:secret];", pw},
      {"//registry.local/:_auth=" + b64, "//registry.local/:_auth=[REDACTED:secret]", b64},
      {"Server=db;Database=app;User Id=sa;Password=" + pw + ";",
       "Server=db;Database=app;User Id=sa;Password=[REDACTED:secret];", pw},
      // Well-known token prefixes.
      {"hf_" + fake(kAlnum, 34, 12), "[REDACTED:huggingface_token]", fake(kAlnum, 34, 12)},
      {"pypi-AgEIcHlwaS5vcmc" + fake(kAlnum, 60, 13), "[REDACTED:pypi_token]", fake(kAlnum, 60, 13)},
      {"dop_v1_" + fake(kHex, 64, 14), "[REDACTED:digitalocean_token]", fake(kHex, 64, 14)},
      {"shpat_" + fake(kHex, 32, 15), "[REDACTED:shopify_token]", fake(kHex, 32, 15)},
      {"GOCSPX-" + fake(kAlnum, 28, 16), "[REDACTED:google_oauth_secret]", fake(kAlnum, 28, 16)},
      {"VAULT_ADDR=http://vault:8200 hvs." + fake(kAlnum, 24, 17),
       "VAULT_ADDR=http://vault:8200 [REDACTED:vault_token]", fake(kAlnum, 24, 17)},
      {"bot 7123456789:AA" + fake(kAlnum, 33, 18), "bot [REDACTED:telegram_bot_token]", fake(kAlnum, 33, 18)},
      {"MTA" + fake(kAlnum, 21, 19) + "." + fake(kAlnum, 6, 20) + "." + fake(kAlnum, 38, 21),
       "[REDACTED:discord_bot_token]", fake(kAlnum, 38, 21)},
      {"xapp-1-A0" + fake(kAlnum, 30, 22), "[REDACTED:slack_token]", fake(kAlnum, 30, 22)},
      {"dckr_pat_" + fake(kAlnum, 27, 23), "[REDACTED:docker_token]", fake(kAlnum, 27, 23)},
      // Headers, signatures, command lines.
      {"Authorization: token " + fake(kHex, 40, 24), "Authorization: token [REDACTED:authorization]",
       fake(kHex, 40, 24)},
      {"https://acct.blob.core.windows.net/c/f.txt?sv=2022-11-02&sp=r&sig=" + fake(kAlnum, 43, 25) + "%3D",
       "https://acct.blob.core.windows.net/c/f.txt?sv=2022-11-02&sp=r&sig=[REDACTED:signature]",
       fake(kAlnum, 43, 25)},
      {"curl -sS -u deploy:" + pw + " https://ci/api",
       "curl -sS -u deploy:[REDACTED:password] https://ci/api", pw},
      {"docker login -u ci -p " + pw + " registry.local",
       "docker login -u ci -p [REDACTED:password] registry.local", pw},
      {"mysql -h db -u root -p" + pw + " app", "mysql -h db -u root -p[REDACTED:password] app", pw},
      {"redis-cli -h cache -a " + pw + " ping", "redis-cli -h cache -a [REDACTED:password] ping", pw},
      {"kubectl --token=" + fake(kAlnum, 30, 26) + " get pods", "kubectl --token=[REDACTED:secret] get pods",
       fake(kAlnum, 30, 26)},
      {"openssl enc -aes-256-cbc -pass pass:" + pw + " -in a",
       "openssl enc -aes-256-cbc -pass [REDACTED:password] -in a", pw},
      // XML settings: only the secret's text goes, the tags and the other settings stay.
      {"<appSettings>\n  <add key=\"Environment\" value=\"prod\" />\n  <add key=\"ApiKey\" value=\"" + pw +
           "\" />\n</appSettings>",
       "<appSettings>\n  <add key=\"Environment\" value=\"prod\" />\n  <add key=\"ApiKey\" "
       "value=\"[REDACTED:secret]\" />\n</appSettings>",
       pw},
      {"<server>\n  <id>nexus</id>\n  <password>" + pw + "</password>\n</server>",
       "<server>\n  <id>nexus</id>\n  <password>[REDACTED:secret]</password>\n</server>", pw},
      {"<key>Password</key>\n<string>" + pw + "</string>",
       "<key>Password</key>\n<string>[REDACTED:secret]</string>", pw},
      // A code-like word in a YAML document, and a passphrase on a spaced line without a section.
      {"db:\n  host: db.internal\n  password: purpleMonkeyDishwasher\n",
       "db:\n  host: db.internal\n  password: [REDACTED:secret]\n", "purpleMonkeyDishwasher"},
      {"password = correct_horse_battery", "password = [REDACTED:secret]", "correct_horse_battery"},
  };
  for (const auto& c : cases) {
    auto r = redact_sensitive_content(c.in);
    EXPECT_EQ(without_redaction_tags(r.text), c.out) << c.in;
    EXPECT_EQ(r.text.find(c.secret), std::string::npos) << c.in;
    EXPECT_TRUE(r.removed) << c.in;
  }
}

// Where the regular-expression engine gives up, the text from that line to the end of its paragraph goes
// whole: no secret is kept because its search was too costly.
TEST(Redact, NeverFailsOpen) {
  std::string words, names, short_names;
  while (words.size() < 8 * 1024) words += "alpha beta gamma delta ";
  // Runs of secret words made the old forms' searches reach the engine's match limit.
  while (names.size() < 8 * 1024) names += "passwordpassword";
  while (short_names.size() < 8 * 1024) short_names += "pwd";
  const std::string blob = fake(kBase64, 1 << 20, 27);
  struct Case {
    std::string in;
    std::string secret;
    uint32_t match_limit;
  } cases[] = {
      {"password: Hunter22x\n" + words, "Hunter22x", 0},
      {"password: Hunter22x " + names, "Hunter22x", 0},
      {"password=Hunter22x " + short_names, "Hunter22x", 0},
      {"password=" + blob, blob.substr(0, 64), 0},
      {"note\n\npassword: Hunter22x " + words + "\nAKIAIOSFODNN7EXAMPLE\n", "Hunter22x", 20},
      {words + "\n\n" + "-----BEGIN RSA PRIVATE KEY-----\n" + pem_body(28), fake(kBase64, 64, 28), 20},
      {"postgres://app:" + blob.substr(0, 50) + "@db/app " + words, blob.substr(0, 50), 20},
  };
  for (const auto& c : cases) {
    auto r = redact_sensitive_content(c.in, {.match_limit = c.match_limit});
    EXPECT_EQ(r.text.find(c.secret), std::string::npos) << c.in.substr(0, 80);
    EXPECT_TRUE(r.removed);
    // At the engine's own limit every search of these completes: nothing is replaced whole.
    if (c.match_limit == 0) EXPECT_EQ(r.text.find("[REDACTED:unscanned"), std::string::npos);
  }
  // Lines the engine could scan are kept as they were.
  auto r = redact_sensitive_content("plain line\n\npassword: Hunter22x " + words, {.match_limit = 20});
  EXPECT_EQ(r.text.rfind("plain line\n\n", 0), 0u) << r.text.substr(0, 80);
}

// The tag tells values apart: the same secret gives the same text, another secret another text, and only the
// tags tell the two apart.
TEST(Redact, MarkersKeepDifferentSecretsApart) {
  auto a = redact_sensitive_content("Set password=Sunrise-4096 for the summarizer");
  auto a2 = redact_sensitive_content("Set password=Sunrise-4096 for the summarizer");
  auto b = redact_sensitive_content("Set password=Sunrise-8192 for the summarizer");
  EXPECT_EQ(a.text, a2.text);
  EXPECT_NE(a.text, b.text);
  EXPECT_TRUE(same_apart_from_redactions(a.text, b.text));
  EXPECT_TRUE(same_apart_from_redactions(a.text, "Set password=[REDACTED:secret] for the summarizer"));
  EXPECT_FALSE(same_apart_from_redactions(a.text, "Set password=[REDACTED:secret] for the indexer"));
  EXPECT_FALSE(same_apart_from_redactions(a.text, "Set password=[REDACTED:api_key] for the summarizer"));
  EXPECT_EQ(a.text.find("Sunrise"), std::string::npos);

  // Under another key the tags differ: they say nothing about the value without the key.
  set_redaction_key(std::string(32, 'k'));
  auto keyed = redact_sensitive_content("Set password=Sunrise-4096 for the summarizer");
  set_redaction_key(std::string(32, 'j'));
  EXPECT_NE(keyed.text, redact_sensitive_content("Set password=Sunrise-4096 for the summarizer").text);
}

TEST(Redact, RedactingTwiceChangesNothingMore) {
  auto once = redact_sensitive_content(
      "password=hunter22 and AKIAIOSFODNN7EXAMPLE at redis://:s3cr3t-pw@cache/0 "
      "with aws_access_key: hunter99x");
  auto twice = redact_sensitive_content(once.text);
  EXPECT_EQ(twice.text, once.text);
  EXPECT_FALSE(twice.removed);
}

}  // namespace
}  // namespace mnemix
