#pragma once
// A local stand-in for the suite's update server: the manifest route and the download route, served on
// 127.0.0.1 over HTTP or HTTPS from a thread of its own, with switches for every fault a client must survive.
//
//   GET /update-manifest/kitefold/mnemix?channel=C   {"payload": text, "signature": base64, "keyId": text}
//   GET /download/kitefold/mnemix/<percent-encoded file name>   the file's bytes
//
// Each channel's payload is signed with Ed25519 when it is served: the signing label followed by the
// payload's bytes. Redirect chains pass through /hop/<n>/<original target>. All members are safe to call from
// any thread while it serves.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.hpp"

namespace httplib {
class Server;
}

namespace mnemix::updateserver {

inline constexpr const char* MANIFEST_PATH = "/update-manifest/kitefold/mnemix";
inline constexpr const char* DOWNLOAD_PREFIX = "/download/kitefold/mnemix/";

// An Ed25519 key pair made with OpenSSL.
struct SigningKey {
  std::string private_key;  // the raw 32-byte private key
  std::string public_spki;  // the 44-byte DER SubjectPublicKeyInfo
  std::string public_key_base64() const;
};
SigningKey generate_signing_key();
// The 64-byte Ed25519 signature of `message`.
std::string sign_ed25519(const std::string& private_key, std::string_view message);

// A certificate authority and a server certificate for 127.0.0.1 and localhost that it signed, as PEM files.
struct TlsFiles {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
// Writes ca.pem, cert.pem and key.pem into `dir` (which must exist). Throws std::runtime_error.
TlsFiles make_test_tls(const std::filesystem::path& dir, const std::string& ca_name = "Mnemix test CA");

struct StandinOptions {
  std::string private_key;    // raw 32 bytes
  std::string key_id;         // sent as "keyId" unless a switch says otherwise
  std::string signing_label;  // with its line feed
  std::string cert_file;      // with key_file: serve HTTPS
  std::string key_file;
};

enum class Route { Manifest, Download };

struct RecordedRequest {
  Route route = Route::Manifest;
  std::string target;  // as sent: path and query, still percent-encoded
  std::map<std::string, std::string> headers;
};

// `count` redirects before the answer; the last one goes to `target_base` (scheme, host and port, such as
// "http://127.0.0.1:4000") followed by the original target when it is set, else to this server.
struct RedirectPlan {
  int count = 0;
  std::string target_base;
};

struct DownloadFault {
  std::optional<std::string> content;  // served instead of the file's bytes
  std::string extra;                   // appended to what is served
  uint64_t cut_short = 0;              // Content-Length this much larger than what is sent, then the close
  bool no_content_length = false;      // chunked, without Content-Length
  bool endless = false;                // chunked, never ending (until the client stops reading)
};

class UpdateServerStandin {
 public:
  explicit UpdateServerStandin(StandinOptions options);
  ~UpdateServerStandin();
  UpdateServerStandin(const UpdateServerStandin&) = delete;
  UpdateServerStandin& operator=(const UpdateServerStandin&) = delete;

  // Binds 127.0.0.1:`port` (0: a free port) and serves until stop(). Throws when it cannot.
  void start(int port = 0);
  void stop();
  int port() const { return port_; }
  bool https() const;
  std::string base_url() const;

  // --- content ---
  // The payload served for `channel`, exactly as given (a JSON text, or anything else).
  void publish(const std::string& channel, std::string payload_text);
  void publish(const std::string& channel, const Json& payload);
  void unpublish(const std::string& channel);
  void add_file(const std::string& name, std::string bytes);

  // --- manifest faults ---
  // Sign with another raw private key; none: the configured one.
  void sign_with(std::optional<std::string> private_key);
  // Change one byte of the payload after it was signed.
  void tamper_payload(bool on);
  // Sign the payload alone, without the label.
  void sign_without_label(bool on);
  // "keyId" sent as this value (a text or null); none restores the configured identifier.
  void set_key_id(std::optional<Json> value);
  // Leave "keyId" out of the envelope.
  void omit_key_id(bool on);
  // "signature" sent as this text instead of the real one.
  void set_signature_text(std::optional<std::string> text);
  // The whole manifest answer body, as given.
  void set_raw_manifest(std::optional<std::string> body);
  // A manifest answer body one byte longer than 10 MiB.
  void set_oversize_manifest(bool on);

  // --- both routes ---
  // Answer every request of the route with this status (0: none).
  void set_status(Route route, int status);
  void set_redirects(Route route, RedirectPlan plan);

  // --- download faults ---
  void set_download_fault(DownloadFault fault);
  // While on, download answers wait (after their request is recorded) until it is turned off or stop().
  void hold_downloads(bool on);

  // --- observations ---
  std::vector<RecordedRequest> requests() const;
  size_t request_count(Route route) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace mnemix::updateserver
