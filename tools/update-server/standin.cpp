#include "tools/update-server/standin.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <stdexcept>

#include "common/base64.hpp"
#include "tools/common/loopback_server.hpp"

namespace mnemix::updateserver {
namespace {

// Turns any failed OpenSSL step into std::runtime_error naming that step; every helper below
// reports failure only this way.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

// The P-256 key is used only for the TLS certificates; manifest signing uses the separate Ed25519
// key.
EVP_PKEY* new_ec_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "EC key generation");
  return key;
}

// Passing both issuer and subject lets computed values such as "hash" and "keyid:always" read the
// right certificates; with no config database, only inline values work. X509_add_ext stores a
// copy, so the local extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version 2 is X.509 v3 (zero-based). The certificate is valid from one hour ago for 30 days. The
// caller sets the issuer and signs.
X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  check(cert != nullptr, "X509_new");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

// Writes the certificate when `cert` is non-null, else the unencrypted private key. The file is
// closed before the result is checked, so a failed write does not leave it open.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "opening a PEM file");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "writing a PEM file");
}

}  // namespace

std::string SigningKey::public_key_base64() const {
  return base64_encode(public_spki);
}

// `len` is in/out: it offers 32 bytes, the raw Ed25519 private key size. i2d_PUBKEY allocates
// `der` because the pointer starts null. An Ed25519 SubjectPublicKeyInfo is a 12-byte header plus
// the 32-byte key, 44 bytes, which the check enforces.
SigningKey generate_signing_key() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  check(ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1, "Ed25519 key generation");
  EVP_PKEY_CTX_free(ctx);
  SigningKey out;
  size_t len = 32;
  out.private_key.resize(32);
  check(
      EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(out.private_key.data()), &len) == 1,
      "reading the private key");
  unsigned char* der = nullptr;
  int der_len = i2d_PUBKEY(key, &der);
  check(der_len == 44, "encoding the public key");
  out.public_spki.assign(reinterpret_cast<char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// Ed25519 signs in one pass with no separate digest, hence the null digest in EVP_DigestSignInit
// and a single EVP_DigestSign. A key that is not 32 bytes fails to load and throws "loading the
// private key".
std::string sign_ed25519(const std::string& private_key, std::string_view message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(private_key.data()),
                                               private_key.size());
  check(key != nullptr, "loading the private key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t sig_len = sig.size();
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  check(ok && sig_len == 64, "signing");
  return sig;
}

// The CA is self-signed: its issuer is its own subject, and its extensions are computed against
// itself. Its subject key identifier is what "keyid:always" on the server certificate reads.
TlsFiles make_test_tls(const std::filesystem::path& dir, const std::string& ca_name) {
  EVP_PKEY* ca_key = new_ec_key();
  X509* ca = new_cert(ca_key, ca_name, 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, ca_key, EVP_sha256()) > 0, "signing the CA");

  EVP_PKEY* key = new_ec_key();
  X509* cert = new_cert(key, "127.0.0.1", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  // The subject alternative name covers both the IP and the DNS form, so clients connecting by
  // either name match.
  add_ext(cert, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  add_ext(cert, ca, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert, ca_key, EVP_sha256()) > 0, "signing the server certificate");

  TlsFiles files{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
  write_pem(files.ca_file, ca, nullptr);
  write_pem(files.cert_file, cert, nullptr);
  write_pem(files.key_file, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return files;
}

// The mutex guards every field. `stopping` is also atomic because the endless download provider
// reads it without the lock. `released` and `hold` together park download handlers.
struct UpdateServerStandin::Impl {
  mutable std::mutex mutex;
  std::atomic<bool> stopping{false};
  std::condition_variable released;
  bool hold = false;
  StandinOptions options;
  std::map<std::string, std::string> payloads;  // by channel
  std::map<std::string, std::shared_ptr<const std::string>> files;
  std::optional<std::string> other_key;
  bool tamper = false, without_label = false, omit_key_id = false, oversize = false;
  // Optional Json, so "keyId" can be sent as null or as a non-text value.
  std::optional<Json> key_id;
  std::optional<std::string> signature_text, raw_manifest;
  // A status of 0, or no entry, means no forced status.
  std::map<Route, int> status;
  std::map<Route, RedirectPlan> redirects;
  DownloadFault download;
  std::vector<RecordedRequest> requests;

  void handle(const httplib::Request& req, httplib::Response& res);
  void serve_manifest(const httplib::Request& req, httplib::Response& res);
  void serve_download(const std::string& name, httplib::Response& res);
};

// Example: "/hop/3/update-manifest/kitefold/mnemix?channel=x" gives hop 3 and target
// "/update-manifest/kitefold/mnemix?channel=x". A non-numeric hop reads as 0 through atoi. With no
// slash after the number, the target becomes empty and ends in the 404.
void UpdateServerStandin::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  std::string target = req.target;
  int hop = 0;
  if (target.rfind("/hop/", 0) == 0) {
    size_t end = target.find('/', 5);
    if (end == std::string::npos) end = target.size();
    hop = std::atoi(target.substr(5, end - 5).c_str());
    target = target.substr(end);
  }
  // The query is dropped for routing only. The recorded target keeps it, and the redirects reuse
  // `target` with it.
  const std::string path = target.substr(0, target.find('?'));
  Route route;
  if (path == MANIFEST_PATH)
    route = Route::Manifest;
  else if (path.rfind(DOWNLOAD_PREFIX, 0) == 0)
    route = Route::Download;
  else {
    res.status = 404;
    res.set_content("no such route", "text/plain");
    return;
  }
  // Only known routes are recorded. The lock covers recording and every fault decision.
  std::unique_lock lock(mutex);
  RecordedRequest record{route, req.target, {}};
  for (const auto& [k, v] : req.headers) record.headers.emplace(k, v);
  requests.push_back(std::move(record));
  // operator[] runs only after count() finds the entry, so lookups insert no plans.
  const RedirectPlan plan = redirects.count(route) ? redirects[route] : RedirectPlan{};
  // With count 3: hop 0 redirects to the path "/hop/1/…", hop 1 to an absolute URL for "/hop/2/…",
  // and hop 2 to target_base plus the bare target if target_base is set, else to "/hop/3/…". Hop 3
  // is then answered normally.
  if (hop < plan.count) {
    std::string location;
    if (hop + 1 == plan.count && !plan.target_base.empty()) {
      location = plan.target_base + target;
    } else {
      // Alternate between absolute URLs and absolute paths, so both forms get resolved.
      std::string next = "/hop/" + std::to_string(hop + 1) + target;
      // The scheme follows cert_file, as in https(), and the port is the one this request arrived
      // on.
      location = hop % 2 == 0 ? next
                              : std::string(options.cert_file.empty() ? "http" : "https") +
                                    "://127.0.0.1:" + std::to_string(req.local_port) + next;
    }
    res.status = 302;
    res.set_header("Location", location);
    return;
  }
  // Forced statuses apply only after the redirect chain is done.
  if (int s = status.count(route) ? status[route] : 0; s != 0) {
    res.status = s;
    res.set_content("status " + std::to_string(s), "text/plain");
    return;
  }
  // The wait drops the mutex while blocked. It resumes when hold is cleared or stop() runs. The
  // request is already recorded, so callers can see a held download.
  if (route == Route::Download) released.wait(lock, [&] { return !hold || stopping; });
  // Unlocked here because both serve functions take the same non-recursive mutex.
  lock.unlock();
  // decode_url with false leaves '+' as is rather than turning it into a space, so file names keep
  // their plus signs.
  if (route == Route::Manifest)
    serve_manifest(req, res);
  else
    serve_download(httplib::detail::decode_url(path.substr(std::string(DOWNLOAD_PREFIX).size()), false), res);
}

// Precedence: a raw manifest wins, then the oversize body, then the signed envelope.
void UpdateServerStandin::Impl::serve_manifest(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex);
  if (raw_manifest) {
    res.set_content(*raw_manifest, "application/json");
    return;
  }
  if (oversize) {
    // 10 MiB plus one byte of spaces.
    res.set_content(std::string(10 * 1024 * 1024 + 1, ' '), "application/json");
    return;
  }
  // A request without a channel parameter looks up "", which matches only a channel published
  // under the empty name.
  auto it = payloads.find(req.get_param_value("channel"));
  if (it == payloads.end()) {
    res.status = 404;
    res.set_content("nothing published", "text/plain");
    return;
  }
  std::string payload = it->second;
  // The signature covers the label plus the untouched payload. Tampering afterwards flips the low
  // bit of the middle byte: for "abcd", index 2 'c' becomes 'b'. An empty payload is left
  // unchanged.
  const std::string key = other_key ? *other_key : options.private_key;
  const std::string signature = sign_ed25519(key, (without_label ? "" : options.signing_label) + payload);
  if (tamper && !payload.empty()) payload[payload.size() / 2] ^= 0x01;
  Json envelope = Json::object();
  envelope["payload"] = payload;
  envelope["signature"] = signature_text ? *signature_text : base64_encode(signature);
  if (!omit_key_id) envelope["keyId"] = key_id ? *key_id : Json(options.key_id);
  res.set_content(dump_json(envelope, {.ensure_ascii = false}), "application/json");
}

// The body is copied into a shared_ptr because content providers run after this function returns
// and the lock is released. A fault's `content` replaces the bytes, but the file name must still
// be registered or the answer is 404.
void UpdateServerStandin::Impl::serve_download(const std::string& name, httplib::Response& res) {
  std::lock_guard lock(mutex);
  auto it = files.find(name);
  if (it == files.end()) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
    return;
  }
  auto body = std::make_shared<std::string>(download.content ? *download.content : *it->second);
  *body += download.extra;
  const char* type = "application/octet-stream";
  if (download.endless) {
    // Sends 64 KiB blocks of 'x' until stop() or the client stops reading. Returning false ends
    // the response.
    res.set_chunked_content_provider(type, [this, body](size_t, httplib::DataSink& sink) {
      const std::string block(64 * 1024, 'x');
      while (!stopping && sink.is_writable())
        if (!sink.write(block.data(), block.size())) return false;
      return false;
    });
  } else if (download.no_content_length) {
    // `offset` counts the bytes already sent. sink.done() ends the chunked body once all of it has
    // gone out.
    res.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      size_t n = std::min<size_t>(64 * 1024, body->size() - offset);
      return sink.write(body->data() + offset, n);
    });
  } else if (download.cut_short != 0) {
    // Example: a 100-byte body with cut_short 10 declares Content-Length 110, sends 100 bytes, and
    // then the provider returns false.
    res.set_content_provider(body->size() + download.cut_short, type,
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= body->size()) return false;  // closes the connection
                               size_t n = std::min<size_t>(64 * 1024, body->size() - offset);
                               return sink.write(body->data() + offset, n);
                             });
  } else {
    res.set_content(*body, type);
  }
}

UpdateServerStandin::UpdateServerStandin(StandinOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

// Stops first, so the listening thread is joined before Impl and the server are destroyed.
UpdateServerStandin::~UpdateServerStandin() {
  stop();
}

bool UpdateServerStandin::https() const {
  return !impl_->options.cert_file.empty();
}

// Reports port 0 until start() has bound a port.
std::string UpdateServerStandin::base_url() const {
  return std::string(https() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// SSLServer loads the PEM paths itself. is_valid() is false when they cannot be loaded.
void UpdateServerStandin::start(int port) {
  if (https()) {
    auto ssl = std::make_unique<httplib::SSLServer>(impl_->options.cert_file.c_str(),
                                                    impl_->options.key_file.c_str());
    if (!ssl->is_valid()) throw std::runtime_error("the update server stand-in cannot load its certificate");
    server_ = std::move(ssl);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // A single catch-all GET handler; all routing happens in Impl::handle.
  server_->Get(".*",
               [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
  port_ = standin::bind_loopback(*server_, port);
  if (port_ <= 0) throw std::runtime_error("the update server stand-in cannot bind 127.0.0.1");
  // start() spins until the server is running, so requests made right after it returns get
  // answers.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

// Setting `stopping` under the mutex means a handler between its predicate check and its wait
// cannot miss the notify that follows.
void UpdateServerStandin::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Replaces any payload already published for the channel. The signature is made at serve time.
void UpdateServerStandin::publish(const std::string& channel, std::string payload_text) {
  std::lock_guard lock(impl_->mutex);
  impl_->payloads[channel] = std::move(payload_text);
}

// The Json is serialized now, so later changes to the caller's value are not seen.
void UpdateServerStandin::publish(const std::string& channel, const Json& payload) {
  publish(channel, dump_json(payload, {.ensure_ascii = false}));
}

void UpdateServerStandin::unpublish(const std::string& channel) {
  std::lock_guard lock(impl_->mutex);
  impl_->payloads.erase(channel);
}

// Stored as shared const bytes. serve_download copies them for each answer.
void UpdateServerStandin::add_file(const std::string& name, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[name] = std::make_shared<const std::string>(std::move(bytes));
}

// std::nullopt goes back to the configured private key.
void UpdateServerStandin::sign_with(std::optional<std::string> private_key) {
  std::lock_guard lock(impl_->mutex);
  impl_->other_key = std::move(private_key);
}

void UpdateServerStandin::tamper_payload(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->tamper = on;
}

void UpdateServerStandin::sign_without_label(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->without_label = on;
}

void UpdateServerStandin::set_key_id(std::optional<Json> value) {
  std::lock_guard lock(impl_->mutex);
  impl_->key_id = std::move(value);
}

void UpdateServerStandin::omit_key_id(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->omit_key_id = on;
}

void UpdateServerStandin::set_signature_text(std::optional<std::string> text) {
  std::lock_guard lock(impl_->mutex);
  impl_->signature_text = std::move(text);
}

void UpdateServerStandin::set_raw_manifest(std::optional<std::string> body) {
  std::lock_guard lock(impl_->mutex);
  impl_->raw_manifest = std::move(body);
}

void UpdateServerStandin::set_oversize_manifest(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->oversize = on;
}

void UpdateServerStandin::set_status(Route route, int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->status[route] = status;
}

void UpdateServerStandin::set_redirects(Route route, RedirectPlan plan) {
  std::lock_guard lock(impl_->mutex);
  impl_->redirects[route] = std::move(plan);
}

// The notify after unlocking makes held handlers recheck `hold`.
void UpdateServerStandin::hold_downloads(bool on) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->hold = on;
  }
  impl_->released.notify_all();
}

void UpdateServerStandin::set_download_fault(DownloadFault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->download = std::move(fault);
}

// Returns a copy taken under the lock, in arrival order.
std::vector<RecordedRequest> UpdateServerStandin::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

size_t UpdateServerStandin::request_count(Route route) const {
  std::lock_guard lock(impl_->mutex);
  size_t n = 0;
  // The comparison adds 1 for each request on the route and 0 otherwise.
  for (const auto& r : impl_->requests) n += r.route == route;
  return n;
}

void UpdateServerStandin::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace mnemix::updateserver
