/*
 * Reads and writes the small JSON files kept in the suite root for the desktop process: redirect
 * files that move the data folder, the endpoint descriptor that announces loopback addresses and
 * credentials, and the install record. resolve_data_directory asks MNEMIX_DATA_DIR, then the
 * program's own redirect file, then the shared one, then folder defaults. A redirect file that
 * exists but cannot be read, or that points at no folder, ends the chain with a DataRootFailure
 * instead of falling through. The descriptor is checked by descriptor_is_valid, stamped with this
 * process's id and start time, and on removal deleted only while the stored id still matches.
 * Write failures are printed to the platform's error stream, not thrown.
 */
#include "desktop/core/suite_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"

#ifndef MNEMIX_VERSION
// Used only when the build leaves the version undefined; it ends up as the install record's
// "version".
#define MNEMIX_VERSION "0.0.0"
#endif

namespace mnemix::desktop {
namespace {

// The endpoint descriptor's name in the suite folder.
constexpr const char* DESCRIPTOR_NAME = "mnemix-endpoint.json";

// substr with position 0 clamps to the text's length, so a text shorter than the prefix compares
// unequal instead of throwing.
bool has_prefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Every diagnostic of this file goes to the platform's error stream with the same tag in front.
void print(Platform& p, const std::string& text) {
  p.errors.line("[mnemix] " + text);
}

// Reads a whole file; errno-style code on failure.
std::error_code read_whole(const fs::path& path, std::string& out) {
  // O_CLOEXEC keeps the descriptor out of children started later. Bytes are appended to out, so
  // callers pass an empty string; after a read error out may hold part of the file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried, not reported.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return {err, std::generic_category()};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::string plain_path_text(const fs::path& path) {
  // Undecodable bytes of the native name are replaced, so the result can always be stored as JSON
  // text.
  return to_valid_utf8(path.native());
}

std::string display_path(const fs::path& path) {
  std::string text = plain_path_text(path);
  // Example: the 8-character prefix of "\\?\UNC\server\share" is swapped for "\\", giving
  // "\\server\share"; "\\?\C:\x" loses 4 characters and becomes "C:\x". The UNC test must come
  // first, because the shorter prefix matches it too.
  if (has_prefix(text, "\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (has_prefix(text, "\\\\?\\")) return text.substr(4);
  return text;
}

fs::path protected_temp_path(const fs::path& target, int64_t pid, uint64_t n) {
  fs::path tmp = target;
  // Example: target "/a/x.json", pid 42 and n 3 give "/a/x.tmp-42-3", a sibling of the target;
  // names differ whenever the pid or n differs.
  tmp.replace_extension("tmp-" + std::to_string(pid) + "-" + std::to_string(n));
  return tmp;
}

std::string rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  // Flooring to days, instead of truncating, puts a time before 1970 on its correct calendar day
  // with a non-negative time of day.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  char head[32];
  std::snprintf(head, sizeof head, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out = head;
  // The fraction is shortened to the coarsest of milli-, micro- or nanoseconds that loses nothing.
  // Example: 250000000 ns gives ".250" and 1500000 ns gives ".001500".
  long long ns = hms.subseconds().count();
  if (ns != 0) {
    char frac[16];
    if (ns % 1000000 == 0)
      std::snprintf(frac, sizeof frac, ".%03lld", ns / 1000000);
    else if (ns % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06lld", ns / 1000);
    else
      std::snprintf(frac, sizeof frac, ".%09lld", ns);
    out += frac;
  }
  // The offset is always written as "+00:00", never "Z".
  return out + "+00:00";
}

std::optional<uint16_t> parse_port(std::string_view text) {
  // Example: "+8080" gives 8080, while "0", "", "-1", "65536" and "80a" give nullopt. The range
  // test after each digit stops value before it can overflow: at most 65535 * 10 + 9 is ever
  // computed.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool is_loopback_url(std::string_view text, bool mcp_path_allowed) {
  // The whole text is scanned by code point first: any Unicode whitespace, or one of ? # @ \,
  // rejects it. Queries, fragments, user info and backslash paths therefore never reach the split
  // below.
  for (size_t i = 0; i < text.size();) {
    DecodedCodePoint cp = decode_code_point(text, i);
    if (is_unicode_whitespace(cp.value)) return false;
    if (cp.value == '?' || cp.value == '#' || cp.value == '@' || cp.value == '\\') return false;
    i += cp.length;
  }
  std::string_view rest;
  if (has_prefix(text, "http://"))
    rest = text.substr(7);
  else if (has_prefix(text, "https://"))
    rest = text.substr(8);
  else
    return false;
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return false;
  if (authority.substr(0, colon) != "127.0.0.1") return false;
  if (!parse_port(authority.substr(colon + 1))) return false;
  return path.empty() || (mcp_path_allowed && path == "mcp");
}

DataRootResult resolve_data_root(const std::optional<fs::path>& file) {
  // No suite root, or a file that does not exist (ENOENT, or ENOTDIR when a parent is a file),
  // means no redirect. Any other read error is a failure, so a redirect that exists but cannot be
  // read is never skipped without a message.
  if (!file) return NoRedirect{};
  std::string text;
  if (std::error_code ec = read_whole(*file, text)) {
    if (ec.value() == ENOENT || ec.value() == ENOTDIR) return NoRedirect{};
    return DataRootFailure{"cannot read " + display_path(*file) + ": " + ec.message()};
  }
  DataRootFailure invalid{display_path(*file) + " has no valid \"root\""};
  Json doc;
  // Unparsable JSON, a non-object, a missing or non-string "root", and a root of only whitespace
  // all give the same message.
  try {
    doc = parse_json(text);
  } catch (const std::exception&) {
    return invalid;
  }
  if (!doc.is_object() || !doc.contains("root") || !doc["root"].is_string()) return invalid;
  std::string_view root = strip_whitespace(doc["root"].get_ref<const std::string&>());
  if (root.empty()) return invalid;
  // The root is used as written after trimming; stat resolves a relative one against the current
  // folder.
  fs::path folder{std::string(root)};
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted. A missing folder or a
  // non-folder gets the reconnect advice.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return DataRootFailure{"data location " + std::string(root) +
                           " is not available (is the drive connected?). Reconnect it, or remove " +
                           display_path(*file) + " to use the default location."};
  return folder;
}

std::variant<fs::path, DataRootFailure> SuiteFiles::resolve_data_directory(
    const fs::path& sidecars_dir) const {
  // MNEMIX_DATA_DIR wins when it is valid UTF-8 and not blank. It is used untrimmed and is not
  // checked for existence.
  if (auto dir = p_.env.get("MNEMIX_DATA_DIR"); dir && is_valid_utf8(*dir) && !strip_whitespace(*dir).empty())
    return fs::path(*dir);
  std::optional<fs::path> root = suite_root();
  // The program's own redirect is read first and its folder is used as it is. The shared redirect
  // counts only when the own one is absent, and its folder gets a "mnemix" subfolder: shared root
  // "/mnt/d" gives "/mnt/d/mnemix".
  auto own = resolve_data_root(root ? std::optional(*root / "mnemix-data-root.json") : std::nullopt);
  if (auto* f = std::get_if<DataRootFailure>(&own)) return *f;
  if (auto* dir = std::get_if<fs::path>(&own)) return *dir;
  auto shared = resolve_data_root(root ? std::optional(*root / "data-root.json") : std::nullopt);
  if (auto* f = std::get_if<DataRootFailure>(&shared)) return *f;
  if (auto* dir = std::get_if<fs::path>(&shared)) return *dir / "mnemix";
  // With no redirect: "data" in the app data folder, else "data" beside the sidecars.
  if (auto app = p_.folders.app_data_dir()) return *app / "data";
  return sidecars_dir / "data";
}

bool descriptor_is_valid(const Json& d) {
  // baseUrl is required; controllerUrl and mcpUrl are optional, and only mcpUrl may have the path
  // "mcp". The credential keys may be absent but never a non-string. Keys not named here are not
  // checked.
  if (!d.is_object()) return false;
  auto url_ok = [&](const char* key, bool required, bool mcp) {
    // An absent key passes unless it is required; a present one must be a string that
    // is_loopback_url accepts.
    if (!d.contains(key)) return !required;
    const Json& v = d[key];
    return v.is_string() && is_loopback_url(v.get_ref<const std::string&>(), mcp);
  };
  if (!url_ok("baseUrl", true, false) || !url_ok("controllerUrl", false, false) ||
      !url_ok("mcpUrl", false, true))
    return false;
  for (const char* key : {"token", "controllerToken", "shellwickToken", "mcpToken"})
    if (d.contains(key) && !d[key].is_string()) return false;
  return true;
}

std::optional<fs::path> SuiteFiles::endpoint_descriptor_file() const {
  std::optional<fs::path> root = suite_root();
  if (!root) return std::nullopt;
  return *root / DESCRIPTOR_NAME;
}

std::optional<fs::path> SuiteFiles::publish_endpoint_descriptor(Json descriptor) {
  std::optional<fs::path> root = suite_root();
  // A missing suite root returns nullopt without printing anything.
  if (!root) return std::nullopt;
  auto fail = [&](const std::string& why) -> std::optional<fs::path> {
    print(p_, "could not publish endpoint in " + display_path(*root) + ": " + why);
    return std::nullopt;
  };
  // The check runs before pid and startedAt are added, and any values the caller put under those
  // keys are overwritten.
  if (!descriptor_is_valid(descriptor)) return fail(kDescriptorFailure);
  if (std::error_code ec = p_.files.create_dirs(*root)) return fail(ec.message());
  descriptor["pid"] = p_.env.process_id();
  descriptor["startedAt"] = rfc3339_utc(p_.clock.now());
  // Compact text with sorted keys; non-ASCII characters stay UTF-8 instead of being escaped.
  std::string text = dump_json(descriptor, {.compact = true, .ensure_ascii = false, .sort_keys = true});
  fs::path file = *root / DESCRIPTOR_NAME;
  if (std::error_code ec = p_.files.write_file_protected(file, text)) return fail(ec.message());
  return file;
}

void SuiteFiles::write_install_record(const fs::path& resource_dir, const std::optional<fs::path>& node) {
  std::optional<fs::path> root = suite_root();
  if (!root) return;
  auto fail = [&](const std::error_code& ec) {
    print(p_, "could not record install in " + display_path(*root) + ": " + ec.message());
  };
  fs::path installs = *root / "installs";
  if (std::error_code ec = p_.files.create_dirs(installs)) return fail(ec);
  std::optional<fs::path> exe = p_.self.executable_path();
  Json record = Json::object();
  record["app"] = "mnemix";
  // A missing executable path or node becomes JSON null; the key is still written.
  record["exe"] = exe ? Json(display_path(*exe)) : Json(nullptr);
  // node keeps the plain path text, extended-length prefix included, while exe and resourceDir use
  // the display form.
  record["node"] = node ? Json(plain_path_text(*node)) : Json(nullptr);
  record["resourceDir"] = display_path(resource_dir);
  record["updatedAt"] = rfc3339_utc(p_.clock.now());
  record["version"] = MNEMIX_VERSION;
  // Indented by 2; the replace handler substitutes invalid UTF-8 instead of throwing.
  std::string text = record.dump(2, ' ', false, Json::error_handler_t::replace);
  if (std::error_code ec = p_.files.write_file_protected(installs / "mnemix.json", text)) return fail(ec);
}

void SuiteFiles::remove_endpoint_descriptor() {
  std::optional<fs::path> file = endpoint_descriptor_file();
  if (!file) return;
  std::string text;
  // A missing or unreadable descriptor ends the removal here; the error_code converts to true on
  // failure.
  if (read_whole(*file, text)) return;
  try {
    Json doc = parse_json(text);
    if (!doc.is_object() || !doc.contains("pid")) return;
    const Json& pid = doc["pid"];
    // The stored pid counts as this process's whether JSON holds it as unsigned or as signed; a
    // negative value never matches. A descriptor written by another process is left alone, and a
    // parse or type error leaves the file in place.
    bool ours =
        (pid.is_number_unsigned() && pid.get<uint64_t>() == static_cast<uint64_t>(p_.env.process_id())) ||
        (pid.is_number_integer() && pid.get<int64_t>() >= 0 && pid.get<int64_t>() == p_.env.process_id());
    if (ours) ::unlink(file->c_str());
  } catch (const std::exception&) {
  }
}

}  // namespace mnemix::desktop
