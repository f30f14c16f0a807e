/*
 * Checks for, downloads and verifies application updates from a configured server.
 * fetch_verified_manifest loads the per-channel settings, fetches the signed manifest with
 * update_get and passes it to verify_manifest_text. That function checks the key id, the Ed25519
 * signature, the schema, the sequence against the last accepted one, the version and every
 * artifact entry; build_check_result then compares versions for the caller. download_installer
 * streams an artifact into a ".part" file bounded by its signed size and renames it into place;
 * verify_installer checks its size and SHA-256 afterwards. Each HTTP request gets a fresh client,
 * and redirects are followed by hand, limited to the base URL's scheme.
 */
#include "desktop/core/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/http_deadline.hpp"
#include "common/text.hpp"

#ifndef MNEMIX_UPDATE_BASE_URL
// These build-time defaults apply only when the build leaves them undefined;
// compiled_updater_config copies them.
#define MNEMIX_UPDATE_BASE_URL "https://updates.kitefold.invalid"
#endif
#ifndef MNEMIX_UPDATE_KEY_ID
#define MNEMIX_UPDATE_KEY_ID "kitefold-ed-01"
#endif
#ifndef MNEMIX_UPDATE_PUBLIC_KEY
#define MNEMIX_UPDATE_PUBLIC_KEY "MCowBQYDK2VwAyEALDfxaO8XIKqq5UUq3UWyWkB9EGm9z8AhFgCK2pPfnAU="
#endif
#ifndef MNEMIX_UPDATE_SIGNING_LABEL
#define MNEMIX_UPDATE_SIGNING_LABEL "kitefold-update-manifest-v1:mnemix"
#endif

namespace mnemix::desktop {
namespace {

std::string errno_text(int e) {
  // strerror's text is copied into a std::string at once.
  return std::strerror(e);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string base_origin(const UpdaterConfig& config) {
  std::string base = config.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The scheme of a URL in lower case; empty when it has none.
std::string scheme_of(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return to_lower_ascii(url.substr(0, colon));
}

// A Location header resolved against the URL it answered.
std::string resolve_location(const std::string& current, std::string location) {
  if (auto hash = location.find('#'); hash != std::string::npos) location.erase(hash);
  if (!scheme_of(location).empty()) return location;
  const std::string scheme = scheme_of(current);
  if (location.rfind("//", 0) == 0) return scheme + ":" + location;
  size_t authority = current.find("://");
  size_t path_start = authority == std::string::npos ? current.size() : current.find('/', authority + 3);
  if (path_start == std::string::npos) path_start = current.size();
  const std::string origin = current.substr(0, path_start);
  std::string path = current.substr(path_start);
  if (auto q = path.find('?'); q != std::string::npos) path.erase(q);
  if (path.empty()) path = "/";
  // An empty Location resolves to the current URL without its query.
  if (location.empty()) return origin + path;
  if (location[0] == '/') return origin + location;
  if (location[0] == '?') return origin + path + location;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool is_redirect(int status) {
  // Any other code, 300 and 304 included, is handled as a final answer.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string client_error_text(httplib::Error error, const std::string& where) {
  switch (error) {
    case httplib::Error::Connection:
      return "cannot connect to " + where;
    case httplib::Error::ConnectionTimeout:
      return "connecting to " + where + " timed out";
    default:
      return httplib::to_string(error) + " with " + where;
  }
}

// One fresh client per request: 10 s to connect, 60 s per read, no overall limit, certificates checked.
std::unique_ptr<httplib::ClientImpl> new_update_client(const UpdaterConfig& config,
                                                       const http::HttpTarget& t) {
  std::unique_ptr<httplib::ClientImpl> client;
  // ca_file, when set, is passed to the TLS client as the CA certificate path; certificate
  // checking is on either way.
  if (t.https) {
    auto ssl = std::make_unique<httplib::SSLClient>(t.host, t.port);
    ssl->enable_server_certificate_verification(true);
    if (!config.ca_file.empty()) ssl->set_ca_cert_path(config.ca_file.c_str());
    client = std::move(ssl);
  } else {
    client = std::make_unique<httplib::ClientImpl>(t.host, t.port);
  }
  client->set_connection_timeout(10, 0);
  client->set_read_timeout(60, 0);
  client->set_write_timeout(60, 0);
  // update_get follows redirects itself so each hop can be checked. Each client serves a single
  // request, so keep-alive is off. With url_encode off the path is sent exactly as built, which is
  // why download_url percent-encodes the file name.
  client->set_follow_location(false);
  client->set_keep_alive(false);
  client->set_url_encode(false);
  return client;
}

// status is the last answer's code. complete is false both when the client failed and when a
// callback stopped the body, so callers check their own flags first.
struct GetOutcome {
  int status = 0;
  bool complete = false;  // the body was read to its end
  std::string error;      // why it was not, when the client failed
};

// GET with redirects followed here: at most kMaxUpdateRedirects, never to another scheme than the base URL's.
// A failure before an answer arrives throws UpdateFailure(prefix + reason). `on_answer` sees a final answer
// below 400 before its body; returning false from it or from `on_body` stops the request.
GetOutcome update_get(const UpdaterConfig& config, std::string url, const std::string& prefix,
                      const std::function<bool(const httplib::Response&)>& on_answer,
                      const std::function<bool(const char*, size_t)>& on_body) {
  // The base URL's scheme is fixed once, and every redirect target must share it, so an https base
  // never continues over http.
  const std::string base_scheme = scheme_of(base_origin(config));
  for (int redirects = 0;;) {
    auto target = http::parse_http_url(url);
    if (!target) throw UpdateFailure(prefix + "the address " + url + " is not an http or https URL");
    const std::string where = target->host + ":" + std::to_string(target->port);
    // A new client for each hop, since a redirect may change the host or port.
    auto client = new_update_client(config, *target);
    httplib::Request req;
    req.method = "GET";
    req.path = target->path;
    bool answered = false;
    int status = 0;
    std::optional<std::string> location;
    // Runs once per answer, before its body. A redirect that carries a Location, or any status of
    // 400 or more, returns false so no body is read. A redirect code without a Location falls
    // through to on_answer as a final answer.
    req.response_handler = [&](const httplib::Response& r) {
      answered = true;
      status = r.status;
      if (is_redirect(status) && r.has_header("Location")) {
        location = r.get_header_value("Location");
        return false;
      }
      if (status >= 400) return false;
      return on_answer(r);
    };
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
      return on_body(data, len);
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    bool ok = client->send(req, res, error);
    // No answer at all (connect, TLS or timeout failure) is thrown. Any answer, even one cancelled
    // by a callback, is returned for the caller to judge.
    if (!answered) throw UpdateFailure(prefix + client_error_text(error, where));
    if (location) {
      // redirects counts the hops already taken, so the redirect after kMaxUpdateRedirects hops is
      // refused.
      if (redirects == kMaxUpdateRedirects)
        throw UpdateFailure(prefix + "more than " + std::to_string(kMaxUpdateRedirects) + " redirects");
      std::string next = resolve_location(url, *location);
      std::string scheme = scheme_of(next);
      if (scheme != base_scheme)
        throw UpdateFailure(prefix + "a redirect from " + base_scheme + " to " +
                            (scheme.empty() ? std::string("an address without a scheme") : scheme) +
                            " was refused");
      url = std::move(next);
      ++redirects;
      continue;
    }
    GetOutcome out;
    out.status = status;
    out.complete = ok;
    if (!ok) out.error = client_error_text(error, where);
    return out;
  }
}

bool read_u64(const Json& j, uint64_t& out) {
  // Only JSON unsigned integers pass; negative numbers, fractions and strings fail.
  if (!j.is_number_unsigned()) return false;
  out = j.get<uint64_t>();
  return true;
}

bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  // An absent or null key succeeds and leaves out untouched; any non-string fails.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_text(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::error_code write_whole(int fd, const char* data, size_t len) {
  size_t done = 0;
  // Loops because write may accept fewer bytes than asked; EINTR is retried.
  while (done < len) {
    ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

UpdaterConfig compiled_updater_config() {
  UpdaterConfig c;
  c.base_url = MNEMIX_UPDATE_BASE_URL;
  c.key_id = MNEMIX_UPDATE_KEY_ID;
  c.public_key = MNEMIX_UPDATE_PUBLIC_KEY;
  // The compiled label gets a trailing newline here, while a label from the configuration file is
  // used exactly as written.
  c.signing_label = std::string(MNEMIX_UPDATE_SIGNING_LABEL) + "\n";
  return c;
}

UpdaterConfig read_updater_config_file(const fs::path& path) {
  // Read up to 1 MiB (1 << 20 bytes). Required keys must be present non-null strings; caFile and
  // restartProgram may be absent or null, which leaves their defaults.
  FileRead read = read_regular_file(path, 1 << 20);
  if (read.status != FileReadStatus::ok)
    throw std::runtime_error("cannot read the update configuration " + path.string() + ": " + describe(read));
  auto j = parse_json_strict(read.content);
  if (!j || !j->is_object())
    throw std::runtime_error("the update configuration " + path.string() + " is not a JSON object");
  UpdaterConfig c;
  // Fixed here: the file has no key that changes it.
  c.platform_key = "linux";
  auto text = [&](const char* key, std::string& out, bool required) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) {
      if (required) throw std::runtime_error("the update configuration lacks \"" + std::string(key) + "\"");
      return;
    }
    if (!it->is_string())
      throw std::runtime_error("\"" + std::string(key) + "\" of the update configuration must be a string");
    out = it->get<std::string>();
  };
  text("baseUrl", c.base_url, true);
  text("keyId", c.key_id, true);
  text("publicKey", c.public_key, true);
  text("signingLabel", c.signing_label, true);
  text("caFile", c.ca_file, false);
  text("restartProgram", c.restart_program, false);
  return c;
}

// --- settings ---

fs::path update_settings_path(const KnownFolders& folders) {
  // Throws when no app data folder can be found; there is no fallback.
  auto dir = folders.app_data_dir();
  if (!dir)
    throw UpdateFailure(
        "Could not find the app data folder: neither XDG_DATA_HOME nor HOME holds an absolute path");
  return *dir / kUpdateSettingsFile;
}

UpdateSettings load_update_settings(const fs::path& path) {
  UpdateSettings defaults;
  FileRead read = read_regular_file(path, 1 << 20);
  // Any problem (a missing file, more than 1 MiB, invalid JSON, a non-string channel, or any
  // lastSequence value that is not an unsigned integer) returns all defaults and drops even the
  // valid parts.
  if (read.status != FileReadStatus::ok) return defaults;
  auto j = parse_json_strict(read.content);
  if (!j || !j->is_object()) return defaults;
  UpdateSettings s;
  if (!read_optional_text(*j, "channel", s.channel)) return defaults;
  if (auto it = j->find("lastSequence"); it != j->end()) {
    if (!it->is_object()) return defaults;
    for (const auto& [channel, value] : it->items()) {
      uint64_t n = 0;
      if (!read_u64(value, n)) return defaults;
      s.last_sequence[channel] = n;
    }
  }
  return s;
}

std::string update_settings_text(const UpdateSettings& settings) {
  Json j = Json::object();
  // channel is always written, as null when unset; lastSequence is an object mapping each channel
  // to its number, indented by 2.
  j["channel"] = settings.channel ? Json(*settings.channel) : Json(nullptr);
  Json seq = Json::object();
  for (const auto& [channel, n] : settings.last_sequence) seq[channel] = n;
  j["lastSequence"] = seq;
  return j.dump(2);
}

void save_update_settings(ProtectedFiles& files, const fs::path& path, const UpdateSettings& settings) {
  // The folder is created first; either failure is thrown with the system's message.
  if (auto ec = files.create_dirs(path.parent_path()))
    throw UpdateFailure("Could not save the update settings: " + ec.message());
  if (auto ec = files.write_in_place(path, update_settings_text(settings)))
    throw UpdateFailure("Could not save the update settings: " + ec.message());
}

std::string stored_channel(const UpdateSettings& settings) {
  // An unknown stored channel such as "nightly" falls back to "release" without a message, while
  // resolve_update_channel refuses the same text as an argument.
  if (settings.channel && (*settings.channel == "release" || *settings.channel == "beta"))
    return *settings.channel;
  return "release";
}

std::string resolve_update_channel(const KnownFolders& folders, const std::optional<std::string>& argument) {
  // An explicit argument must be exactly "release" or "beta" (case matters) and never reads the
  // settings file. Otherwise the settings path must resolve, which throws without an app data
  // folder.
  if (argument) {
    if (*argument != "release" && *argument != "beta")
      throw UpdateFailure("The update channel must be release or beta");
    return *argument;
  }
  return stored_channel(load_update_settings(update_settings_path(folders)));
}

// --- versions ---

std::optional<uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The digit check rejects spaces, a "-" and any sign after the first character before from_chars
  // runs; from_chars then reports values past 2^64 - 1 as out of range. Example: "+007" gives 7
  // and "18446744073709551616" gives nullopt.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<AppVersion> parse_app_version(std::string_view text) {
  // Any leading "v"s, three dot-separated decimal numbers, then an optional "-" and dot-separated
  // pre-release identifiers. Example: " v1.2.3-beta.4 " gives 1, 2, 3 with pre ["beta", 4]; "1.2",
  // "1.2.3-" and "1.2.3+b" give nullopt.
  text = strip_whitespace(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::string_view core = text, pre;
  bool has_pre = false;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    has_pre = true;
  }
  AppVersion v;
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    std::string_view part = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    auto n = parse_u64_decimal(part);
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) core.remove_prefix(dot + 1);
  }
  if (has_pre) {
    if (pre.empty()) return std::nullopt;
    while (true) {
      size_t dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      // An identifier that parses as a decimal number is stored as a number and compared
      // numerically; any other identifier is stored as text.
      if (auto n = parse_u64_decimal(id))
        v.pre.emplace_back(*n);
      else
        v.pre.emplace_back(std::string(id));
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  return v;
}

int compare_versions(const AppVersion& a, const AppVersion& b) {
  // Returns -1, 0 or 1. Example order: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0-beta.2 <
  // 1.0.0-beta.11 < 1.0.0.
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal core numbers, a version without a pre-release ranks above one with it; two without
  // are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    if (x.index() != y.index()) return x.index() == 0 ? -1 : 1;  // a number ranks below a text
    if (x.index() == 0) {
      if (int c = cmp(std::get<0>(x), std::get<0>(y))) return c;
    } else if (int c = std::get<1>(x).compare(std::get<1>(y))) {
      return c < 0 ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher.
  return cmp(a.pre.size(), b.pre.size());
}

// --- manifest ---

std::optional<SignedUpdateManifest> parse_signed_manifest(std::string_view text) {
  // payload and signature are required strings; keyId may be absent or null. The payload stays as
  // text because the signature covers its exact characters.
  auto j = parse_json_strict(text);
  if (!j || !j->is_object()) return std::nullopt;
  SignedUpdateManifest m;
  if (!read_text(*j, "payload", m.payload) || !read_text(*j, "signature", m.signature)) return std::nullopt;
  if (!read_optional_text(*j, "keyId", m.key_id)) return std::nullopt;
  return m;
}

std::optional<UpdateManifest> parse_update_manifest(std::string_view text) {
  // schemaVersion must fit in 32 bits; sequence, app, channel and version are required; isCritical
  // must be a boolean when present. artifacts, when present, must map each platform to an object
  // with string file and sha256 and an unsigned size. Unknown keys are ignored, and any deviation
  // rejects the whole manifest.
  auto j = parse_json_strict(text);
  if (!j || !j->is_object()) return std::nullopt;
  UpdateManifest m;
  auto schema = j->find("schemaVersion");
  uint64_t schema_value = 0;
  if (schema == j->end() || !read_u64(*schema, schema_value) || schema_value > UINT32_MAX)
    return std::nullopt;
  m.schema_version = static_cast<uint32_t>(schema_value);
  auto sequence = j->find("sequence");
  if (sequence == j->end() || !read_u64(*sequence, m.sequence)) return std::nullopt;
  if (!read_text(*j, "app", m.app) || !read_text(*j, "channel", m.channel) ||
      !read_text(*j, "version", m.version))
    return std::nullopt;
  if (!read_optional_text(*j, "releaseNotes", m.release_notes)) return std::nullopt;
  if (!read_optional_text(*j, "minSupported", m.min_supported)) return std::nullopt;
  if (auto it = j->find("isCritical"); it != j->end()) {
    if (!it->is_boolean()) return std::nullopt;
    m.is_critical = it->get<bool>();
  }
  if (auto it = j->find("artifacts"); it != j->end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [platform, value] : it->items()) {
      if (!value.is_object()) return std::nullopt;
      UpdateArtifact a;
      auto size = value.find("size");
      if (!read_text(value, "file", a.file) || !read_text(value, "sha256", a.sha256) || size == value.end() ||
          !read_u64(*size, a.size))
        return std::nullopt;
      m.artifacts[platform] = std::move(a);
    }
  }
  return m;
}

bool artifact_is_trustworthy(const UpdateArtifact& a) {
  // file must be a bare name: no separator, no colon and no ".." anywhere, so "a..b" is refused
  // too. sha256 must be 64 hexadecimal digits in either case, and size must not be zero.
  if (a.file.empty() || a.file.find_first_of("/\\:") != std::string::npos ||
      a.file.find("..") != std::string::npos)
    return false;
  if (a.sha256.size() != 64) return false;
  for (char c : a.sha256)
    if (!is_hex_digit(c)) return false;
  return a.size != 0;
}

UpdateManifest verify_manifest_text(const UpdaterConfig& config, std::string_view body,
                                    const UpdateSettings& settings, const std::string& channel) {
  auto envelope = parse_signed_manifest(body);
  if (!envelope) throw UpdateFailure("The update manifest is not in the expected format");
  // keyId is optional; when present it must equal the configured one.
  if (envelope->key_id && *envelope->key_id != config.key_id)
    throw UpdateFailure("The update manifest was signed by an untrusted key \"" + *envelope->key_id + "\"");
  auto signature = base64_decode_strict(envelope->signature);
  if (!signature) throw UpdateFailure("The update manifest signature is not valid base64");
  if (signature->size() != 64) throw UpdateFailure("The update manifest signature is malformed");
  // The signed message is the label followed directly by the payload text; the compiled label
  // already ends in a newline.
  const std::string message = config.signing_label + envelope->payload;
  auto key = base64_decode_strict(config.public_key);
  // The configured key must decode to 44 bytes, and the 32 bytes after the first 12 go to
  // ed25519_verify as the raw public key. A key of any other length also fails as an invalid
  // signature.
  if (!key || key->size() != 44 || !ed25519_verify(std::string_view(*key).substr(12), message, *signature))
    throw UpdateFailure("The update manifest signature is invalid");
  auto manifest = parse_update_manifest(envelope->payload);
  if (!manifest) throw UpdateFailure("The update manifest payload is not valid");
  // Only the exact supported schema is accepted, so an older schema is refused as well as a newer
  // one.
  if (manifest->schema_version != kSupportedManifestSchema)
    throw UpdateFailure("This update manifest needs a newer version of the app");
  if (auto it = settings.last_sequence.find(channel); it != settings.last_sequence.end()) {
    const uint64_t stored = it->second;
    // With stored sequence 7 the floor is 6: the same manifest fetched again (sequence 7) passes,
    // and 6 or below is refused. The zero test keeps stored - 1 from wrapping around. A channel
    // with no stored entry accepts any sequence.
    const uint64_t floor = stored == 0 ? 0 : stored - 1;
    if (manifest->sequence <= floor)
      throw UpdateFailure("The update manifest (sequence " + std::to_string(manifest->sequence) +
                          ") is not newer than the one already accepted (" + std::to_string(stored) + ")");
  }
  if (!parse_app_version(manifest->version))
    throw UpdateFailure("The update manifest has an unreadable version");
  // Every artifact is checked, not only this platform's, so one bad entry rejects the whole
  // manifest.
  for (const auto& [platform, artifact] : manifest->artifacts)
    if (!artifact_is_trustworthy(artifact))
      throw UpdateFailure("The update manifest lists an installer it cannot trust");
  return std::move(*manifest);
}

VerifiedManifest fetch_verified_manifest(const UpdaterConfig& config, const KnownFolders& folders,
                                         const std::string& channel) {
  VerifiedManifest out;
  out.settings_path = update_settings_path(folders);
  out.settings = load_update_settings(out.settings_path);
  // The channel is appended to the query as it is, without encoding.
  const std::string url = base_origin(config) + "/update-manifest/" + kUpdateNamespace + "/" +
                          kUpdateProductId + "?channel=" + channel;
  std::string body;
  bool too_large = false;
  // Every final answer below 400 is accepted; the body callback stops reading once the total would
  // pass kMaxManifestBytes.
  GetOutcome got = update_get(
      config, url, "Could not reach the update server: ", [](const httplib::Response&) { return true; },
      [&](const char* data, size_t len) {
        if (body.size() + len > kMaxManifestBytes) {
          too_large = true;
          return false;
        }
        body.append(data, len);
        return true;
      });
  // A 400-or-higher answer was cancelled before its body and so is never complete; testing the
  // status first reports the server's code instead of a read error.
  if (got.status == 404) throw UpdateFailure("No update has been published for this channel yet");
  if (got.status >= 400) throw UpdateFailure("The update server answered HTTP " + std::to_string(got.status));
  // Checked before complete, since stopping the body also leaves complete false.
  if (too_large)
    throw UpdateFailure("Could not read the update manifest: the manifest is larger than " +
                        std::to_string(kMaxManifestBytes) + " bytes");
  if (!got.complete) throw UpdateFailure("Could not read the update manifest: " + got.error);
  // Invalid UTF-8 in the body is replaced before verification and parsing.
  out.manifest = verify_manifest_text(config, to_valid_utf8(body), out.settings, channel);
  return out;
}

Json build_check_result(const UpdaterConfig& config, const std::string& current_version,
                        const UpdateManifest& manifest, const std::string& channel) {
  // The manifest must name this product and the requested channel. The status is "up-to-date" when
  // the versions are equal, "ahead" when the running one is newer, and "available" otherwise.
  if (manifest.app != kUpdateProductId)
    throw UpdateFailure("The update manifest is for " + manifest.app + ", not " + kUpdateProductId);
  if (manifest.channel != channel)
    throw UpdateFailure("The update manifest is for the " + manifest.channel + " channel, not " + channel);
  auto current = parse_app_version(current_version);
  if (!current) throw UpdateFailure("This app's version \"" + current_version + "\" is unreadable");
  auto offered = parse_app_version(manifest.version);
  if (!offered) throw UpdateFailure("The update manifest has an unreadable version");
  int order = compare_versions(*current, *offered);
  const char* status = order == 0 ? "up-to-date" : (order > 0 ? "ahead" : "available");
  bool unsupported = false;
  // An unreadable minSupported is ignored, leaving unsupported false. Example: current 1.4.0,
  // offered 1.5.0 and minimum 1.4.1 give "available" with unsupported true.
  if (manifest.min_supported)
    if (auto min = parse_app_version(*manifest.min_supported))
      unsupported = compare_versions(*min, *current) > 0;
  const bool installer = manifest.artifacts.count(config.platform_key) != 0;
  Json r = Json::object();
  r["currentVersion"] = current_version;
  r["channel"] = channel;
  r["status"] = status;
  r["latestVersion"] = manifest.version;
  r["releaseNotes"] = manifest.release_notes ? Json(*manifest.release_notes) : Json(nullptr);
  r["isCritical"] = manifest.is_critical;
  r["unsupported"] = unsupported;
  r["installerAvailable"] = installer;
  // manualNote is text only when an update is available and no artifact is listed under
  // platform_key; otherwise it is null.
  if (order < 0 && !installer)
    r["manualNote"] = "No installer is published for this platform (" + config.platform_key +
                      ") yet; download it from the website.";
  else
    r["manualNote"] = nullptr;
  r["sequence"] = manifest.sequence;
  return r;
}

// --- download ---

fs::path part_path(const fs::path& installer) {
  fs::path p = installer;
  // The extension is replaced, not appended: "/c/app-1.5.AppImage" gives "/c/app-1.5.part".
  p.replace_extension("part");
  return p;
}

fs::path update_download_dir(const KnownFolders& folders) {
  auto cache = folders.user_cache_dir();
  if (!cache)
    throw UpdateFailure(
        "Could not prepare the download folder: neither XDG_CACHE_HOME nor HOME holds an absolute path");
  // Throws when no cache folder can be found; nothing is created here.
  return *cache / "kitefold-updates" / kUpdateProductId;
}

std::string download_url(const UpdaterConfig& config, const std::string& file) {
  // The file name is percent-encoded here because the client sends paths without encoding them.
  return base_origin(config) + "/download/" + kUpdateNamespace + "/" + kUpdateProductId + "/" +
         percent_encode(file);
}

void download_installer(const UpdaterConfig& config, const std::string& url, const fs::path& installer,
                        uint64_t max_size, ProtectedFiles& files, const ProgressFn& progress) {
  const fs::path part = part_path(installer);
  DownloadProgress state;
  uint64_t reported = 0;
  uint64_t over_by_count = 0;  // bytes received when the body went past max_size
  int fd = -1;
  std::optional<std::string> folder_error, save_error;
  // Runs when the final answer's headers arrive: it records Content-Length for progress (0 when
  // absent or unreadable), creates the folder and opens the .part file. A request that fails or is
  // refused before this point creates no file.
  auto on_answer = [&](const httplib::Response& r) {
    state.total = 0;
    if (r.has_header("Content-Length"))
      state.total = parse_u64_decimal(r.get_header_value("Content-Length")).value_or(0);
    if (auto ec = files.create_dirs(installer.parent_path())) {
      folder_error = ec.message();
      return false;
    }
    // O_TRUNC discards any earlier partial download, O_NOFOLLOW refuses a symbolic link at the
    // .part path, and a new file gets mode 0600.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      save_error = errno_text(errno);
      return false;
    }
    return true;
  };
  auto on_body = [&](const char* data, size_t len) {
    // Never more than the signed size: a server cannot fill the disk before the file is checked.
    if (state.downloaded + len > max_size) {
      over_by_count = state.downloaded + len;
      return false;
    }
    // Each chunk is written in kDownloadPiece slices, so progress can be reported in the middle of
    // a large chunk.
    for (size_t done = 0; done < len; done += kDownloadPiece) {
      size_t piece = std::min(kDownloadPiece, len - done);
      if (auto ec = write_whole(fd, data + done, piece)) {
        save_error = ec.message();
        return false;
      }
      state.downloaded += piece;
      // Progress fires when the announced total is reached, or after at least kProgressStep bytes
      // since the last report; with total 0 only the step applies.
      if (state.downloaded == state.total || state.downloaded - reported >= kProgressStep) {
        reported = state.downloaded;
        if (progress) progress(state);
      }
    }
    return true;
  };
  GetOutcome got;
  try {
    // The descriptor is closed on every path: here when update_get throws, below otherwise.
    got = update_get(config, url, "Could not download the update: ", on_answer, on_body);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    throw;
  }
  // A close error is reported only when nothing else failed and the body was complete.
  if (fd >= 0 && ::close(fd) != 0 && !save_error && got.complete) save_error = errno_text(errno);
  if (got.status >= 400)
    throw UpdateFailure("The download server answered HTTP " + std::to_string(got.status));
  if (folder_error) throw UpdateFailure("Could not prepare the download folder: " + *folder_error);
  // Only the oversized .part file is deleted; after other failures it stays where it is.
  if (over_by_count != 0) {
    ::unlink(part.c_str());
    throw UpdateFailure("The downloaded installer is " + std::to_string(over_by_count) +
                        " bytes; the signed manifest says " + std::to_string(max_size));
  }
  if (save_error) throw UpdateFailure("Could not save the download: " + *save_error);
  if (!got.complete) throw UpdateFailure("The download was interrupted: " + got.error);
  // The rename happens only after a complete body, so the installer name never holds a partial
  // file; its content is checked only by verify_installer.
  if (::rename(part.c_str(), installer.c_str()) != 0)
    throw UpdateFailure("Could not finish the download: " + errno_text(errno));
}

void verify_installer(const fs::path& installer, const UpdateArtifact& artifact) {
  std::error_code ec;
  // The size is checked before hashing, so a file of the wrong length is refused without being
  // read.
  uint64_t size = fs::file_size(installer, ec);
  if (ec) throw UpdateFailure("Could not read the downloaded installer: " + ec.message());
  if (size != artifact.size)
    throw UpdateFailure("The downloaded installer is " + std::to_string(size) +
                        " bytes; the signed manifest says " + std::to_string(artifact.size));
  int fd = ::open(installer.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw UpdateFailure("Could not read the downloaded installer: " + errno_text(errno));
  Sha256Stream hash;
  std::string buffer(kDownloadPiece, '\0');
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw UpdateFailure("Could not read the downloaded installer: " + errno_text(e));
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  // The manifest's digest is lowered first, so either case of hexadecimal digits matches.
  if (hash.hex_digest() != to_lower_ascii(artifact.sha256))
    throw UpdateFailure("The downloaded installer does not match its signed checksum; it was not run");
}

}  // namespace mnemix::desktop
