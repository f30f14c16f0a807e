// Command lines of clients that take a password, a passphrase or a token: as options, piped in or in a
// here-document, in the argument arrays of exec forms, and as the argument of a login subcommand.
#include "support/held_out_forms.hpp"

namespace mnemix::testing {

void held_out_command_lines(RandomValues& g, std::vector<HeldOutForm>& out) {
  const std::string family = "client command line";
  auto add = [&](const std::string& form, const std::string& text, std::vector<std::string> secrets,
                 std::vector<std::string> keep = {}) {
    out.push_back({family, family + ": " + form, text, std::move(secrets), std::move(keep), ""});
  };
  // One form a client: `line` is the command with "PW" where the password goes; what follows it stays.
  struct Client {
    const char* name;
    const char* line;
    const char* keep;
  };
  const Client options[] = {
      {"mongosh --password",
       "mongosh \"mongodb://db.example.net/admin\" --username admin --password PW --quiet", " --quiet"},
      {"mongodump -p", "mongodump --host db01 -u backup -p PW --out /srv/dump", " --out /srv/dump"},
      {"smbclient -U user%password", "smbclient //fs01/share -U alice%PW -c 'ls'", " -c 'ls'"},
      {"xfreerdp /p:", "xfreerdp /v:10.0.0.5 /u:administrator /p:PW /cert:ignore", " /cert:ignore"},
      {"rdesktop -p", "rdesktop -u admin -p PW 10.0.0.5", " 10.0.0.5"},
      {"sqlcmd -P", "sqlcmd -S db01 -U sa -P PW -Q \"SELECT 1\"", " -Q \"SELECT 1\""},
      {"bcp -P", "bcp dbo.orders out orders.dat -S db01 -U sa -P PW -c", " -c"},
      {"wget --http-password", "wget --http-user=deploy --http-password=PW https://files.example.com/a.tgz",
       " https://files.example.com/a.tgz"},
      {"wget --ftp-password", "wget --ftp-user=mirror --ftp-password=PW ftp://ftp.example.com/pub/",
       " ftp://ftp.example.com/pub/"},
      {"lftp -u user,password", "lftp -u deploy,PW sftp://files.example.com", " sftp://files.example.com"},
      {"svn --password",
       "svn checkout https://svn.example.com/repo --username ci --password PW --non-interactive",
       " --non-interactive"},
      {"mysqldump -p", "mysqldump -h db01 -u root -pPW shop > shop.sql", " shop > shop.sql"},
      {"influx -password", "influx -host metrics -username admin -password PW -database telegraf",
       " -database telegraf"},
      {"cqlsh -p", "cqlsh -u cassandra -p PW 10.0.0.7", " 10.0.0.7"},
      {"rabbitmqctl add_user", "rabbitmqctl add_user deploy PW", ""},
      {"rabbitmqctl change_password", "rabbitmqctl change_password guest PW", ""},
      {"keytool -storepass",
       "keytool -genkeypair -alias release -keystore app.jks -storepass PW -validity 3650",
       " -validity 3650"},
      {"jarsigner -storepass", "jarsigner -keystore app.jks -storepass PW app.jar release",
       " app.jar release"},
      {"zip -P", "zip -r -P PW backup.zip data/", " backup.zip data/"},
      {"unzip -P", "unzip -P PW backup.zip -d restore/", " backup.zip -d restore/"},
      {"gpg --passphrase", "gpg --batch --pinentry-mode loopback --passphrase PW -d secrets.gpg",
       " -d secrets.gpg"},
      {"snmpwalk -A", "snmpwalk -v3 -l authPriv -u monitor -a SHA -A PW -x AES 10.0.0.1", " -x AES 10.0.0.1"},
      {"ipmitool -P", "ipmitool -I lanplus -H 10.0.0.9 -U ADMIN -P PW power status", " power status"},
      {"httpie -a user:password", "http -a alice:PW GET https://api.example.com/me",
       " GET https://api.example.com/me"},
      {"az login -p", "az login -u ci@example.com -p PW --allow-no-subscriptions",
       " --allow-no-subscriptions"},
      {"helm repo add --password",
       "helm repo add internal https://charts.example.com --username ci --password PW", ""},
      {"twine upload -p", "twine upload -u deploy -p PW dist/*", " dist/*"},
      {"mvn -D...password",
       "mvn deploy -DaltDeploymentRepository=r::https://repo.example.com -Drepo.password=PW", ""},
      {"java -D...keyStorePassword", "java -Djavax.net.ssl.keyStorePassword=PW -jar service.jar",
       " -jar service.jar"},
      {"argocd login --password", "argocd login cd.example.com --username admin --password PW --grpc-web",
       " --grpc-web"},
      {"oc login -p", "oc login https://api.example.com:6443 -u developer -p PW", ""},
      {"nmcli wifi password", "nmcli dev wifi connect Office password PW ifname wlan0", " ifname wlan0"},
      {"wpa_passphrase", "wpa_passphrase Office PW > /etc/wpa_supplicant.conf",
       " > /etc/wpa_supplicant.conf"},
      {"ldapmodify -w", "ldapmodify -x -D cn=admin,dc=example,dc=org -w PW -f change.ldif",
       " -f change.ldif"},
      {"net use", "net use Z: \\\\fs01\\share PW /user:CORP\\alice /persistent:no", " /user:CORP\\alice"},
      {"cmdkey /pass:", "cmdkey /add:server01 /user:admin /pass:PW", ""},
      {"schtasks /rp", "schtasks /create /tn backup /tr backup.cmd /sc daily /ru svc-backup /rp PW", ""},
      {"mosquitto_pub -P", "mosquitto_pub -h broker -u sensor -P PW -t home/temp -m 21",
       " -t home/temp -m 21"},
      {"nats --password",
       "nats pub --server nats://10.0.0.4:4222 --user app --password PW orders.created '{}'",
       " orders.created '{}'"},
      {"pscp -pw", "pscp -pw PW build.zip deploy@10.0.0.5:/srv/", " build.zip deploy@10.0.0.5:/srv/"},
      {"plink -pw", "plink -ssh -pw PW deploy@10.0.0.5 uptime", " deploy@10.0.0.5 uptime"},
      {"redis-cli --pass", "redis-cli -h cache --pass PW info", " info"},
      {"expo login -p", "expo login -u mobile-ci -p PW", ""},
      {"cf auth", "cf auth admin PW", ""},
      {"kafka sasl.jaas.config",
       "--producer-property sasl.jaas.config='org.apache.kafka.common.security.plain.PlainLoginModule "
       "required "
       "username=\"app\" password=\"PW\";'",
       ""},
  };
  for (const Client& c : options) {
    const std::string pw = g.password();
    std::string text = c.line;
    text.replace(text.find("PW"), 2, pw);
    std::vector<std::string> keep;
    if (*c.keep) keep.push_back(c.keep);
    add(c.name, text, {pw}, keep);
  }

  // Piped in or in a here-document.
  std::string s = g.password();
  add("echo | sudo -S", "echo '" + s + "' | sudo -S apt-get update", {s}, {"sudo -S apt-get update"});
  s = g.password();
  add("printf | passwd --stdin", "printf '%s\\n' '" + s + "' | passwd --stdin deploy", {s});
  s = g.password();
  add("echo | kinit", "echo \"" + s + "\" | kinit alice@EXAMPLE.ORG", {s}, {"kinit alice@EXAMPLE.ORG"});
  s = g.of(kAlnum, 40);
  add("echo | vault login -", "echo " + s + " | vault login -", {s});
  s = g.of(kAlnum, 40);
  add("echo | wrangler secret put", "echo " + s + " | npx wrangler secret put API_TOKEN", {s});
  s = g.password();
  add("here-doc into docker login",
      "docker login registry.example.com -u ci --password-stdin <<EOF\n" + s + "\nEOF", {s});
  s = g.password();
  add("here-string into vncpasswd", "vncpasswd -f <<< '" + s + "' > ~/.vnc/passwd", {s});
  s = g.password();
  add("here-doc ftp user line",
      "ftp -inv files.example.com <<EOF\nuser alice " + s + "\nput report.pdf\nbye\nEOF", {s},
      {"put report.pdf"});
  s = g.password();
  add("here-doc expect send",
      "expect <<'EOF'\nspawn ssh admin@10.0.0.5\nexpect \"assword:\"\nsend \"" + s + "\\r\"\ninteract\nEOF",
      {s}, {"spawn ssh admin@10.0.0.5"});
  s = g.password();
  add("here-doc mysql SET PASSWORD", "mysql -u root <<SQL\nSET PASSWORD FOR 'app'@'%' = '" + s + "';\nSQL",
      {s});
  s = g.password();
  add("openssl -pass stdin piped",
      "echo -n '" + s + "' | openssl enc -aes-256-cbc -pbkdf2 -pass stdin -in db.sql", {s}, {"-in db.sql"});

  // Exec forms: the arguments one array item each.
  s = g.password();
  add("Dockerfile CMD array",
      "CMD [\"redis-server\", \"--requirepass\", \"" + s + "\", \"--appendonly\", \"yes\"]", {s},
      {"\"--appendonly\", \"yes\"]"});
  s = g.password();
  add("Kubernetes args array", "args: [\"--db-user\", \"app\", \"--db-password\", \"" + s + "\"]", {s});
  s = g.password();
  add("Kubernetes args list",
      "args:\n  - --admin-user=root\n  - --admin-password\n  - " + s + "\n  - --verbose", {s},
      {"  - --verbose"});
  s = g.password();
  add("subprocess -p array", "subprocess.run([\"mysql\", \"-u\", \"root\", \"-p" + s + "\", \"shop\"])", {s});
  s = g.password();
  add("subprocess sshpass array",
      "subprocess.check_call([\"sshpass\", \"-p\", \"" + s + "\", \"ssh\", \"deploy@h\"])", {s});
  s = g.password();
  add("Go exec.Command curl -u",
      "exec.Command(\"curl\", \"-u\", \"ci:" + s + "\", \"https://ci.example.com\")", {s});
  s = g.password();
  add("Node spawn redis-cli -a", "spawn('redis-cli', ['-h', 'cache', '-a', '" + s + "', 'ping'])", {s});
  s = g.password();
  add("Java ProcessBuilder sqlcmd -P",
      "new ProcessBuilder(\"sqlcmd\", \"-S\", \"db01\", \"-U\", \"sa\", \"-P\", \"" + s + "\").start();",
      {s});
  s = g.of(kAlnum, 32);
  add("compose entrypoint vault login", "entrypoint: [\"vault\", \"login\", \"" + s + "\"]", {s});

  // Subcommands that take a token.
  s = g.of(kAlnum, 27) + "_" + g.of(kAlnum, 21);
  add("ngrok config add-authtoken", "ngrok config add-authtoken " + s, {s});
  s = g.of(kAlnum, 27) + "_" + g.of(kAlnum, 21);
  add("ngrok authtoken", "./ngrok authtoken " + s, {s});
  s = g.of(kHex, 64);
  add("sentry-cli --auth-token", "sentry-cli --auth-token " + s + " releases new 1.4.2", {s},
      {" releases new 1.4.2"});
  s = uuid(g);
  add("snyk auth", "snyk auth " + s, {s});
  s = g.of(kHex, 40);
  add("circleci setup --token", "circleci setup --no-prompt --host https://circleci.com --token " + s, {s});
  s = g.of(kAlnum, 43);
  add("netlify deploy --auth", "netlify deploy --prod --auth " + s + " --dir dist", {s}, {" --dir dist"});
  s = g.of(kAlnum, 24);
  add("vercel --token", "vercel deploy --prod --token " + s, {s});
  s = g.of(kAlnum, 40);
  add("kubectl set-credentials --token", "kubectl config set-credentials ci --token=" + s, {s});
  s = g.of(kAlnum, 64);
  add("doctl auth init --access-token", "doctl auth init --context ci --access-token " + s, {s});
  s = g.of(kAlnum, 40);
  add("glab auth login --token", "glab auth login --hostname gitlab.example.com --token " + s, {s});
  s = g.of(kAlnum, 44);
  add("flyctl --access-token", "flyctl deploy --app api --access-token " + s, {s});
  s = g.of(kBase64, 86) + "==";
  add("az storage --account-key",
      "az storage blob upload --account-name acme --account-key " + s + " -c backups -f db.gz", {s},
      {" -c backups -f db.gz"});
  s = g.of(kAlnum, 32);
  add("codecov -t", "bash <(curl -s https://codecov.io/bash) -t " + s, {s});
  s = g.of(kAlnum, 36);
  add("curl --oauth2-bearer", "curl --oauth2-bearer " + s + " https://api.example.com/v1/me", {s},
      {" https://api.example.com/v1/me"});
}

}  // namespace mnemix::testing
