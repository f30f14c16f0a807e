/*
 * Implements the two keyrings for the host secret and the once-per-process choice between them.
 * secret_service_answers probes the session bus, and SystemHostSecretStore::choose calls it (or
 * the probe passed to the constructor) through call_once. It then builds either a
 * SecretServiceStore or a FileKeyringStore under the suite root. Callers must open before they
 * read or store: the wrapper refuses both until the chosen store's open has succeeded. GLib and
 * libsecret errors come back as plain text through take_error, which also frees the GError.
 */
#include "desktop/suite/host_secret_store.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mnemix::desktop {
namespace {

// The generic-password convention of the Secret Service: any program that knows the attributes finds the
// item, whatever schema name it was stored under.
const SecretSchema* host_secret_schema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME keeps libsecret from matching on the schema name, so items
  // stored under another schema name with the same attributes are found. The entry with a null
  // name ends the attribute list.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

// Turns a GError into its message and frees it. A null error, as when a call fails without setting
// one, yields "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

constexpr int kBusTimeoutMs = 5000;
// 64u << 10 is 65536 bytes, the most content FileKeyringStore::read accepts.
constexpr size_t kMaxSecretBytes = 64u << 10;

}  // namespace

bool secret_service_answers() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    // Without an address GLib would use $XDG_RUNTIME_DIR/bus, else launch a bus of its own: only the first
    // counts as a session bus that is there.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A bus socket that is absent or is not a socket makes this return false before g_bus_get_sync
    // could fall back to launching a bus.
    struct stat st {};
    if (!runtime || !*runtime || ::stat((std::string(runtime) + "/bus").c_str(), &st) != 0 ||
        !S_ISSOCK(st.st_mode))
      return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    take_error(error);
    return false;
  }
  // Pinging the service's well-known name lets the bus start the Secret Service by activation if
  // it can. Any reply within kBusTimeoutMs (5 s) counts as an answer, and the empty reply itself
  // is dropped.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  // The connection is released before the reply is examined, so neither return path below holds a
  // reference to it.
  g_object_unref(bus);
  if (!reply) {
    take_error(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::optional<std::string> SecretServiceStore::open() {
  GError* error = nullptr;
  // Opening a session proves the service is reachable. The service object is released at once;
  // only success or the error text matters.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return take_error(error);
  g_object_unref(service);
  return std::nullopt;
}

SecretLookup SecretServiceStore::read() {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(host_secret_schema(), nullptr, &error, "service",
                                              kHostSecretService, "username", kHostSecretUser, nullptr);
  SecretLookup lookup;
  // An error wins even if a secret came back: the secret is freed and the lookup carries only the
  // error text.
  if (error) {
    if (secret) secret_password_free(secret);
    lookup.error = take_error(error);
    return lookup;
  }
  // No error and no secret means no matching item, reported as kMissing rather than as a failure.
  if (!secret) {
    lookup.status = SecretLookup::Status::kMissing;
    return lookup;
  }
  lookup.status = SecretLookup::Status::kFound;
  // The text is copied into the lookup before libsecret's buffer is freed.
  lookup.secret = secret;
  secret_password_free(secret);
  return lookup;
}

std::optional<std::string> SecretServiceStore::store(const std::string& secret) {
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(
      host_secret_schema(), SECRET_COLLECTION_DEFAULT, kHostSecretTarget, secret.c_str(), nullptr, &error,
      "service", kHostSecretService, "username", kHostSecretUser, "target", kHostSecretTarget, nullptr);
  // A false result without a GError is still a failure, reported as "unknown error".
  if (!stored || error) return take_error(error);
  return std::nullopt;
}

// Creates the folder if needed, then checks it with lstat, so a link in its place is refused
// rather than followed. The mode test allows no group or other bits: 0700 passes, 0750 fails.
// create_dirs sets 0700 only on folders it makes, so an existing looser folder is refused here,
// not changed.
std::optional<std::string> FileKeyringStore::open() {
  if (dir_.empty()) return std::string("the keyring folder cannot be determined");
  if (std::error_code ec = files_.create_dirs(dir_)) return dir_.string() + ": " + ec.message();
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0) return dir_.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir_.string() + " is not a folder";
  if (st.st_uid != ::geteuid()) return dir_.string() + " is not owned by this user";
  if ((st.st_mode & 077) != 0) return dir_.string() + " is open to group or others";
  return std::nullopt;
}

SecretLookup FileKeyringStore::read() {
  SecretLookup lookup;
  fs::path path = file();
  // O_NOFOLLOW makes a link fail with ELOOP, which is reported below. O_NONBLOCK keeps the open
  // from waiting on a FIFO, which fstat then refuses as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      lookup.status = SecretLookup::Status::kMissing;
    } else if (errno == ELOOP) {
      lookup.error = path.string() + " is a link";
    } else {
      lookup.error = path.string() + ": " + std::strerror(errno);
    }
    return lookup;
  }
  struct stat st {};
  std::string why;
  // The checks run on the open descriptor, so they describe the very file that is read. The first
  // failure sets why and skips the read.
  if (::fstat(fd, &st) != 0)
    why = path.string() + ": " + std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = path.string() + " is not a regular file";
  else if (st.st_uid != ::geteuid())
    why = path.string() + " is not owned by this user";
  else if ((st.st_mode & 077) != 0)
    why = path.string() + " is readable or writable by group or others";
  else if (static_cast<uint64_t>(st.st_size) > kMaxSecretBytes)
    why = path.string() + " is too large";
  std::string content;
  if (why.empty()) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = path.string() + ": " + std::strerror(errno);
        break;
      }
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
      // The size is checked again while reading, because the file can grow after fstat. Reading
      // stops as soon as content passes 65536 bytes.
      if (content.size() > kMaxSecretBytes) {
        why = path.string() + " is too large";
        break;
      }
    }
  }
  ::close(fd);
  if (!why.empty()) {
    lookup.error = why;
    return lookup;
  }
  lookup.status = SecretLookup::Status::kFound;
  lookup.secret = std::move(content);
  return lookup;
}

std::optional<std::string> FileKeyringStore::store(const std::string& secret) {
  if (std::error_code ec = files_.write_file_protected(file(), secret)) return ec.message();
  return std::nullopt;
}

// call_once makes the probe, the choice and the log line happen once, even when several threads
// open at the same time. Later calls return the same pointer, or null when neither keyring could
// be chosen.
HostSecretStore* SystemHostSecretStore::choose() {
  std::call_once(chosen_once_, [this] {
    std::string line;
    if (secret_service_()) {
      chosen_ = std::make_unique<SecretServiceStore>();
      line = "host secret keyring: the Secret Service on the session bus";
    } else if (std::optional<fs::path> suite = folders_.suite_root()) {
      // The keyring folder need not exist yet; FileKeyringStore::open creates it.
      chosen_ = std::make_unique<FileKeyringStore>(*suite / "keyring", files_);
      line = "host secret keyring: the file keyring in " + (*suite / "keyring").string() +
             " (no Secret Service answers on the session bus)";
    } else {
      unavailable_ = "no Secret Service answers and the suite folder cannot be determined";
      line = "host secret keyring: none (" + unavailable_ + ")";
    }
    if (log_) log_(line);
  });
  return chosen_.get();
}

std::optional<std::string> SystemHostSecretStore::open() {
  HostSecretStore* chosen = choose();
  // With no keyring chosen, every open returns the same reason, kept from the choice.
  if (!chosen) return unavailable_;
  std::optional<std::string> why = chosen->open();
  // opened_ follows the latest open, so a failed reopen makes read and store refuse again.
  opened_ = !why;
  return why;
}

SecretLookup SystemHostSecretStore::read() {
  if (!opened_) return SecretLookup{SecretLookup::Status::kFailed, {}, "the keyring is not open"};
  // opened_ is true only after choose returned a store, so chosen_ is set here.
  return chosen_->read();
}

std::optional<std::string> SystemHostSecretStore::store(const std::string& secret) {
  if (!opened_) return std::string("the keyring is not open");
  return chosen_->store(secret);
}

}  // namespace mnemix::desktop
