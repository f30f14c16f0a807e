#pragma once
// The keyring entry of the Hearthkin host secret on Linux: the Secret Service on the session bus (libsecret),
// or, where no Secret Service answers, an owner-only file keyring in the suite folder. Every process that
// reads the entry (the desktop, the Hearthkin engine) makes the same choice through open_host_secret_store.
#include <memory>

#include "desktop/core/hearthkin.hpp"

namespace mnemix::desktop {

// True when a session bus is reachable and the Secret Service on it answers a ping (starting it if the bus
// can). Never starts a bus of its own.
bool secret_service_answers();

// An item of the default collection with the attributes service, username and target; the secret is its
// text. Lookups match service and username, so an entry stored with those two alone is found as well.
class SecretServiceStore : public HostSecretStore {
 public:
  std::optional<std::string> open() override;
  SecretLookup read() override;
  std::optional<std::string> store(const std::string& secret) override;
};

// <dir>/hearthkin-host-secret@com.quorvane.suite holding exactly the secret, in a 0700 folder. A file that is
// a link, is not owned by this user or can be read or written by group or others is refused.
class FileKeyringStore : public HostSecretStore {
 public:
  FileKeyringStore(fs::path dir, ProtectedFiles& files) : dir_(std::move(dir)), files_(files) {}
  std::optional<std::string> open() override;
  SecretLookup read() override;
  std::optional<std::string> store(const std::string& secret) override;
  fs::path file() const { return dir_ / kHostSecretTarget; }

 private:
  fs::path dir_;
  ProtectedFiles& files_;
};

// The entry as this machine keeps it, chosen at each open: the Secret Service when it answers, else the file
// keyring in <suite root>/keyring.
class SystemHostSecretStore : public HostSecretStore {
 public:
  SystemHostSecretStore(const KnownFolders& folders, ProtectedFiles& files)
      : folders_(folders), files_(files) {}
  std::optional<std::string> open() override;
  SecretLookup read() override;
  std::optional<std::string> store(const std::string& secret) override;

 private:
  const KnownFolders& folders_;
  ProtectedFiles& files_;
  std::unique_ptr<HostSecretStore> chosen_;
};

}  // namespace mnemix::desktop
