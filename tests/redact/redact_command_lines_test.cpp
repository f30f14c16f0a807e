// Credentials on the command lines of any client, whatever the client: options that say or by convention
// take one, exec forms' argument arrays, subcommands that take one by position, and what is piped or fed into
// a command that reads one. Each case's secret goes and nothing else of its text changes; ordinary command
// lines and prose about options stay as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redact/redact.hpp"

namespace mnemix {
namespace {

// A password and a token as people and services make them, built here so that no line of this file holds
// one.
const std::string kPassword = std::string("Harbor") + "4417!" + "Meadow";
const std::string kToken = std::string("Zq8vN3kLp0RtY7uW") + "x2AbC4dE5fG6hI7j";
const std::string kUuid = std::string("3f2a9c1e-7b4d-") + "4e8a-a1b2-9c8d7e6f5a4b";

// Replaces every "{pw}", "{tok}" and "{uuid}" in `form` with `pw`, `tok` and `uuid`.
std::string fill(std::string form, const std::string& pw, const std::string& tok, const std::string& uuid) {
  for (const auto& [slot, value] :
       {std::pair<std::string, std::string>{"{pw}", pw}, {"{tok}", tok}, {"{uuid}", uuid}})
    for (size_t at; (at = form.find(slot)) != std::string::npos;) form.replace(at, slot.size(), value);
  return form;
}

// A password joined to its option may end in letters that spell a secret's word ("...cYpw", "...APW"): it is
// the option's value, not an option whose name asks for the next argument, which stays.
TEST(RedactCommandLines, AJoinedPasswordEndingInASecretsWordLeavesTheNextArgument) {
  for (const std::string& pw :
       {std::string("Q8Fwme0jDuUvTk") + "r9cYpw", std::string("rYwN5lQWnLJc") + "wH5dsAPW"})
    for (const std::string& text :
         {"mysqldump -h db01 -u root -p" + pw + " shop > shop.sql",
          "subprocess.run([\"mysql\", \"-u\", \"root\", \"-p" + pw + "\", \"shop\"])"}) {
      const std::string out = redact_sensitive_content(text).text;
      EXPECT_EQ(out.find(pw), std::string::npos) << text << "\n  -> " << out;
      EXPECT_NE(out.find("shop"), std::string::npos) << text << "\n  -> " << out;
    }
}

TEST(RedactCommandLines, EachClientsCredentialGoesAndNothingElse) {
  const std::vector<std::string> forms = {
      // Short options that by convention take a password or a token, spaced, joined or quoted.
      "psexec \\\\srv01 -u CORP\\admin -p {pw} cmd.exe",
      "upsmon -u monitor -p '{pw}' -H ups01",
      "mysqlsh root@db:3306 -p'{pw}' --sql",
      "$ mariadb -uroot -p{pw} shop",
      "snmpget -v3 -u mon -l authPriv -a SHA -A {pw} -x AES -X {pw} 10.0.0.1 sysName.0",
      "influx auth create --org acme -t {tok} --read-buckets",
      "http -a deploy:{pw} PUT https://api.example.com/v1/items",
      "skopeo copy --src-creds ci:{pw} docker://a docker://b",
      "wmic /node:srv01 /user:admin /password:{pw} process list",
      "schtasks /create /tn sync /tr sync.cmd /ru CORP\\svc /rp {pw} /sc hourly",
      "sudo -u postgres env PGSSLMODE=require psql-wrapper -p {pw} -d app",
      "mysql \\\n  -u root \\\n  -p{pw} shop",
      // Argument arrays of exec forms: the same options, and any option whose name says credential.
      "execFile('sqlcmd', ['-S', 'db01', '-U', 'sa', '-P', '{pw}'])",
      "Command::new(\"curl\").args([\"-u\", \"ci:{pw}\", \"https://ci.example.com\"])",
      "ProcessBuilder pb = new ProcessBuilder(\"keytool\", \"-storepass\", \"{pw}\", \"-list\");",
      "ENTRYPOINT [\"redis-server\", \"--masterauth\", \"{pw}\"]",
      "args: [\"--token\", \"{tok}\",\n       \"--verbose\"]",
      "args:\n  - \"--db-password\"\n  - \"{pw}\"\n  - --verbose",
      "command: [\"consul\", \"login\", \"{tok}\"]",
      // Subcommands and keyword arguments that take a credential by position.
      "infisical-cli authtoken {tok}",
      "tunneld config add-authtoken {tok}",
      "snyk auth {uuid}",
      "cf auth deploy {pw}",
      "rabbitmqctl add_user deploy {pw}",
      "nmcli dev wifi connect Office password {pw} ifname wlan0",
      "bw unlock {pw}",
      "vault operator unseal {tok}",
      // Piped, in a here-string or a here-document, to a command that reads a credential.
      "printf '{pw}\\n' | sudo -S systemctl restart nginx",
      "echo -n \"{tok}\" | gh auth login --with-token",
      "printf '%s' '{pw}' | docker secret create db_password -",
      "cryptsetup luksOpen /dev/sdb1 data <<< '{pw}'",
      "op signin --raw <<< '{pw}'",
      "smbpasswd -a -s deploy <<EOF\n{pw}\n{pw}\nEOF\necho done",
      "cat <<'EOF' | podman login quay.io -u ci --password-stdin\n{pw}\nEOF",
      "lftp sftp://files.example.com <<EOF\nlogin deploy {pw}\nmirror -R dist /srv/www\nEOF",
      "spawn ssh admin@10.0.0.5\nexpect \"*password*\" { send \"{pw}\\r\" }",
      "mysql -u root <<SQL\nSET PASSWORD FOR 'app'@'%' = '{pw}';\nSQL",
      "PS C:\\> net use \\\\fs01\\share {pw} /user:CORP\\bob",
  };
  for (const std::string& form : forms) {
    const std::string text = fill(form, kPassword, kToken, kUuid);
    const RedactionResult r = redact_sensitive_content(text);
    for (const std::string& secret : {kPassword, kToken, kUuid})
      EXPECT_EQ(r.text.find(secret), std::string::npos) << text << "\n  -> " << r.text;
    // The marker stands where the secret stood and nothing else changed: with the markers' kinds as the
    // values, the text is the form.
    std::string expected = without_redaction_tags(r.text);
    for (const char* kind : {"[REDACTED:password]", "[REDACTED:secret]"})
      for (size_t at; (at = expected.find(kind)) != std::string::npos;)
        expected.replace(at, std::string(kind).size(), "\x01");
    EXPECT_EQ(expected, fill(form, "\x01", "\x01", "\x01")) << text << "\n  -> " << r.text;
  }
}

TEST(RedactCommandLines, OrdinaryCommandLinesAndProseAboutOptionsStay) {
  const std::vector<std::string> lines = {
      // Options that take no credential, or a value of another shape.
      "docker run -p 127.0.0.1:5432:5432 -t myapp:1.2.3 postgres:16",
      "mkdir -p release-2024-notes-archive build2024/release",
      "ssh -p 2222 -A deploy@bastion01.example.com",
      "kubectl logs -t ingress-nginx-controller-7d9f8b6c5-x2k4z -n ingress",
      "ffmpeg -i in.mp4 -preset slow -pix_fmt yuv420p out.mp4",
      "bash -c 'exec -a customArgv0 ./node'",
      "sort -t: -k3,3n /etc/passwd",
      "docker run --user 1000:1000 -v $PWD:/src alpine",
      "mysql -u root -p mydb",
      "dbclient -u root -pPASSWORD -P PORT2",
      "curl -u \"$USER:$PASS\" https://api.example.com",
      "xfreerdp /v:10.0.0.5 /u:administrator /p:$RDP_PASSWORD",
      "subprocess.run([\"mysql\", \"-u\", \"root\", \"-p\" + password, \"shop\"])",
      // Subcommands with words after them that are no credentials.
      "gh auth login --hostname github.com",
      "docker login registry.example.com:5000",
      "gcloud auth login admin@example.com",
      "kubectl create token my-service-account --duration=24h",
      "vault login -method=oidc role=admin",
      "bw unlock --check",
      "git-crypt unlock ../keyfile",
      "loginctl unlock-session 3",
      "git commit -m \"fix login page for user2024Test\"",
      "auth required pam_unix.so",
      "password requisite pam_pwquality.so retry=3",
      "password = PasswordField()",
      "creds = (\"password\", password)",
      // Input that is no credential, or goes to a command that reads none.
      "echo \"Hello World\" | base64",
      "echo Qm9va2luZzIwMjRY | base64 -d",
      "echo \"$TOKEN\" | docker login -u ci --password-stdin ghcr.io",
      "base64 -d <<< 'SGVsbG8gV29ybGQ='",
      "cat <<EOF > config.yml\nname: Release2024Build\nEOF",
      "std::cout <<value << \"Abc123XYZq\";",
      // The usage of clients whose credential stands by position, and secrets files that read one.
      "usage: wpa_passphrase <ssid> [passphrase]",
      "#createUser username (MD5|SHA|SHA-256) authpassphrase [DES|AES] [privpassphrase]",
      ": RSA moonKey.pem\n: EAP %prompt",
      // Prose that names an option or a subcommand.
      "use -p to give the password and -t for the token, or pass them as -p, -t.",
      "pass --token now instead of --auth-token",
      "gh auth login --with-token reads stdin",
      "--password is read from stdin",
  };
  for (const std::string& line : lines) EXPECT_EQ(redact_sensitive_content(line).text, line);
}

}  // namespace
}  // namespace mnemix
