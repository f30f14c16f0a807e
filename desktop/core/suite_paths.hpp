#pragma once
// The suite root and what the desktop reads and publishes there: redirect files, the endpoint descriptor and
// the install record; plus the path texts and time stamps those files carry.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_text.hpp"
#include "desktop/core/platform.hpp"

namespace mnemix::desktop {

inline constexpr const char* kDescriptorFailure =
    "endpoint descriptor must contain only valid loopback URLs and string credentials";

// The path as text, undecodable bytes replaced; the display form also drops the extended-length prefixes.
std::string plain_path_text(const fs::path& path);
std::string display_path(const fs::path& path);

// The temporary name of a protected write: the target's extension replaced by "tmp-<pid>-<n>".
fs::path protected_temp_path(const fs::path& target, int64_t pid, uint64_t n);

// RFC 3339 in UTC: the fraction only when not zero (3, 6 or 9 digits), then "+00:00".
std::string rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> t);

// True for "http(s)://127.0.0.1:<port>" with an empty path, or the path "mcp" when allowed.
bool is_loopback_url(std::string_view text, bool mcp_path_allowed);

// The decimal port of an optional "+" and digits, 1 to 65535; nullopt for anything else.
std::optional<uint16_t> parse_port(std::string_view text);

struct NoRedirect {};
struct DataRootFailure {
  std::string message;
};
using DataRootResult = std::variant<NoRedirect, fs::path, DataRootFailure>;

// Reads one redirect file (none: no suite root).
DataRootResult resolve_data_root(const std::optional<fs::path>& file);

// The files of the suite root, published and read on behalf of the desktop process.
class SuiteFiles {
 public:
  explicit SuiteFiles(Platform& platform) : p_(platform) {}

  std::optional<fs::path> suite_root() const { return p_.folders.suite_root(); }

  // MNEMIX_DATA_DIR, the redirect files, else the default; the folder is not created here.
  std::variant<fs::path, DataRootFailure> resolve_data_directory(const fs::path& sidecars_dir) const;

  // Where the endpoint descriptor lies, nullopt without a suite root.
  std::optional<fs::path> endpoint_descriptor_file() const;
  // Checks the object, adds pid and startedAt and writes it; failures are printed. The file written, or
  // nullopt.
  std::optional<fs::path> publish_endpoint_descriptor(Json descriptor);
  // Writes installs/mnemix.json; failures are printed.
  void write_install_record(const fs::path& resource_dir, const std::optional<fs::path>& node);
  // Deletes the descriptor when this process published it.
  void remove_endpoint_descriptor();

 private:
  Platform& p_;
};

// The descriptor's schema check.
bool descriptor_is_valid(const Json& descriptor);

}  // namespace mnemix::desktop
