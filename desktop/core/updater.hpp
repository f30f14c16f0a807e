#pragma once
// The desktop's self-update: the per-user update settings, the signed manifest and its checks, version
// numbers, the check result, and the verified download of an installer. Everything here blocks; the update
// commands run it on the router's workers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_text.hpp"
#include "common/url.hpp"
#include "desktop/core/platform.hpp"

namespace mnemix::desktop {

inline constexpr const char* kUpdateNamespace = "kitefold";
inline constexpr const char* kUpdateProductId = "mnemix";
inline constexpr const char* kUpdateSettingsFile = "update.json";
inline constexpr const char* kUpdateProgressEvent = "update-progress";
inline constexpr uint32_t kSupportedManifestSchema = 1;
inline constexpr uint64_t kMaxManifestBytes = 10 * 1024 * 1024;
inline constexpr uint64_t kProgressStep = 256 * 1024;
inline constexpr size_t kDownloadPiece = 64 * 1024;
inline constexpr int kMaxUpdateRedirects = 5;

// The fixed values of the updater. The program compiles its own in; only the test harness reads them from a
// file.
struct UpdaterConfig {
  std::string base_url;       // an origin; trailing "/" characters are removed before use
  std::string key_id;         // the trusted key identifier (14 characters)
  std::string public_key;     // standard base64 of the 44-byte SubjectPublicKeyInfo of the Ed25519 key
  std::string signing_label;  // 34 printable ASCII characters and a line feed
  std::string platform_key = "linux";
  std::string ca_file;  // https only: a CA bundle trusted instead of the system store (tests only)
  // The program started again after an install; empty: this program's own executable.
  std::string restart_program;
};

// The program's compiled-in configuration.
UpdaterConfig compiled_updater_config();
// Reads a test configuration file: {"baseUrl", "keyId", "publicKey", "signingLabel", "caFile"?,
// "restartProgram"?}. Throws std::runtime_error naming what is wrong.
UpdaterConfig read_updater_config_file(const fs::path& path);

// Every failure of the update commands: the message the web UI shows.
class UpdateFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- settings (update.json) ---
struct UpdateSettings {
  std::optional<std::string> channel;
  std::map<std::string, uint64_t> last_sequence;
};

// The path of update.json in the application data folder; throws UpdateFailure.
fs::path update_settings_path(const KnownFolders& folders);
// Never fails: a missing, unreadable or invalid file reads as the defaults.
UpdateSettings load_update_settings(const fs::path& path);
// The written form: two-space indentation, "channel" first, no final line break.
std::string update_settings_text(const UpdateSettings& settings);
// Throws UpdateFailure("Could not save the update settings: ...").
void save_update_settings(ProtectedFiles& files, const fs::path& path, const UpdateSettings& settings);
// "release" or "beta": the stored channel when it is one of them, else "release".
std::string stored_channel(const UpdateSettings& settings);
// The argument when given (it must be "release" or "beta"), else the stored channel. Throws UpdateFailure.
std::string resolve_update_channel(const KnownFolders& folders, const std::optional<std::string>& argument);

// --- version numbers ---
struct AppVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::variant<uint64_t, std::string>> pre;
};
std::optional<AppVersion> parse_app_version(std::string_view text);
// Negative, zero or positive as `a` ranks below, equal to or above `b`.
int compare_versions(const AppVersion& a, const AppVersion& b);
// Digits with one optional leading "+", within 64 bits.
std::optional<uint64_t> parse_u64_decimal(std::string_view text);

// --- the manifest ---
struct UpdateArtifact {
  std::string file;
  std::string sha256;
  uint64_t size = 0;
};

struct UpdateManifest {
  uint32_t schema_version = 0;
  uint64_t sequence = 0;
  std::string app;
  std::string channel;
  std::string version;
  std::optional<std::string> release_notes;
  bool is_critical = false;
  std::optional<std::string> min_supported;
  std::map<std::string, UpdateArtifact> artifacts;
};

struct SignedUpdateManifest {
  std::string payload;
  std::string signature;
  std::optional<std::string> key_id;
};

std::optional<SignedUpdateManifest> parse_signed_manifest(std::string_view text);
std::optional<UpdateManifest> parse_update_manifest(std::string_view text);
// A plain file name, a 64-digit hexadecimal digest and a size above 0.
bool artifact_is_trustworthy(const UpdateArtifact& artifact);

struct VerifiedManifest {
  UpdateManifest manifest;
  fs::path settings_path;
  UpdateSettings settings;  // as read at the start of the fetch
};

// The manifest of `channel`, fetched, signature-checked and checked against the rules, in that order.
// Throws UpdateFailure with the first rule's message.
VerifiedManifest fetch_verified_manifest(const UpdaterConfig& config, const KnownFolders& folders,
                                         const std::string& channel);
// Checks the envelope text and its payload (everything after the fetch). Throws UpdateFailure.
UpdateManifest verify_manifest_text(const UpdaterConfig& config, std::string_view body,
                                    const UpdateSettings& settings, const std::string& channel);

// The answer of update_check. Throws UpdateFailure.
Json build_check_result(const UpdaterConfig& config, const std::string& current_version,
                        const UpdateManifest& manifest, const std::string& channel);

// --- download and verification ---
// The name of the file being downloaded: the extension replaced by "part", or ".part" appended.
fs::path part_path(const fs::path& installer);
// <user cache folder>/kitefold-updates/mnemix; throws UpdateFailure when there is no cache folder.
fs::path update_download_dir(const KnownFolders& folders);
std::string download_url(const UpdaterConfig& config, const std::string& file);

struct DownloadProgress {
  uint64_t downloaded = 0;
  uint64_t total = 0;
};
using ProgressFn = std::function<void(const DownloadProgress&)>;

// Downloads `url` into the ".part" file next to `installer`, stopping at the first byte beyond `max_size`,
// then moves it to `installer`. Throws UpdateFailure.
void download_installer(const UpdaterConfig& config, const std::string& url, const fs::path& installer,
                        uint64_t max_size, ProtectedFiles& files, const ProgressFn& progress);
// Checks size and SHA-256 against the artifact. Throws UpdateFailure (the caller deletes the file).
void verify_installer(const fs::path& installer, const UpdateArtifact& artifact);

}  // namespace mnemix::desktop
