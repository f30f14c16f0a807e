#pragma once
// The keyring entry of the Hearthkin host secret on Linux: the Secret Service on the session bus (libsecret),
// or, where no Secret Service answers, an owner-only file keyring in the suite folder. Every process that
// reads the entry (the desktop, the Hearthkin engine) makes the same choice through SystemHostSecretStore.
#include <functional>
#include <memory>
#include <mutex>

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

// The entry as this machine keeps it: the Secret Service when one answers at the first open, else the file
// keyring in <suite root>/keyring. The choice is made once and holds for the life of the process, so a
// Secret Service that comes or goes later never makes the process read another secret; `log` gets one line
// naming it.
class SystemHostSecretStore : public HostSecretStore {
 public:
  SystemHostSecretStore(const KnownFolders& folders, ProtectedFiles& files,
                        std::function<void(const std::string&)> log = nullptr,
                        std::function<bool()> secret_service = secret_service_answers)
      : folders_(folders), files_(files), log_(std::move(log)), secret_service_(std::move(secret_service)) {}
  std::optional<std::string> open() override;
  SecretLookup read() override;
  std::optional<std::string> store(const std::string& secret) override;

 private:
  HostSecretStore* choose();

  const KnownFolders& folders_;
  ProtectedFiles& files_;
  std::function<void(const std::string&)> log_;
  std::function<bool()> secret_service_;
  std::once_flag chosen_once_;
  std::unique_ptr<HostSecretStore> chosen_;
  std::string unavailable_;  // why there is no keyring at all
  bool opened_ = false;
};

}  // namespace mnemix::desktop
