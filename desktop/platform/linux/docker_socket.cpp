/*
 * Implements the Linux Docker connector. connect resolves the socket path, checks that it is a
 * socket, and returns a client built on libcurl that owns one easy handle. Each get resets that
 * handle, points it at the Unix socket, streams the body to the caller's callback piece by piece,
 * and returns the HTTP status. Transport failures are thrown as DockerTransportError, and connect
 * failures come back as error text. The content type is captured once per request: at the first
 * body piece, or after the transfer when there is no body.
 */
#include "desktop/platform/linux/docker_socket.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace mnemix::desktop {
namespace {

// curl_global_init is not thread-safe; it runs once, before the first client.
void init_curl_once() {
  // C++ runs a function-local static's initializer once even with concurrent first callers, so
  // parallel connects do not race inside curl_global_init.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

class CurlDockerClient : public DockerClient {
 public:
  CurlDockerClient(CURL* handle, fs::path socket_path, std::chrono::milliseconds timeout)
      : handle_(handle), socket_path_(std::move(socket_path)), timeout_(timeout) {}
  // The client owns the handle from curl_easy_init and frees it when destroyed.
  ~CurlDockerClient() override { curl_easy_cleanup(handle_); }

  int get(const std::string& target, const std::function<void(std::string_view)>& on_body) override {
    // Resetting drops every option of the previous request, so each get must set all of them again
    // below.
    curl_easy_reset(handle_);
    content_type_.clear();
    first_piece_ = true;
    char error[CURL_ERROR_SIZE] = {0};
    // The host name only fills the Host header; the socket decides where the request goes.
    std::string url = "http://localhost" + target;
    std::string socket = socket_path_.string();
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    // Sends the target unchanged, without libcurl squashing "/../" or "/./" sequences.
    curl_easy_setopt(handle_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    // Keeps libcurl from using signals for timeouts, which matters when requests run off the main
    // thread.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error);
    // An empty proxy turns off proxies taken from environment variables, which could otherwise
    // reroute the request.
    curl_easy_setopt(handle_, CURLOPT_PROXY, "");
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlDockerClient::write_piece);
    // Points at the caller's callback only for the duration of this perform; write_piece reaches
    // it through the WRITEDATA pointer.
    on_body_ = &on_body;
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    CURLcode code = curl_easy_perform(handle_);
    // Needed for responses without a body, where write_piece never ran; if write_piece already
    // ran, first_piece_ makes this a no-op.
    note_content_type();
    if (code != CURLE_OK) {
      // Prefers libcurl's detailed message from the error buffer and falls back to the generic
      // text for the code.
      std::string why = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
      throw DockerTransportError(why);
    }
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
  }

  std::string content_type() const override { return content_type_; }

 private:
  // The headers are all in when the body starts.
  void note_content_type() {
    // Runs once per request, because get sets first_piece_ back to true.
    if (!first_piece_) return;
    first_piece_ = false;
    char* type = nullptr;
    if (curl_easy_getinfo(handle_, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) content_type_ = type;
  }

  static size_t write_piece(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlDockerClient*>(user);
    self->note_content_type();
    (*self->on_body_)(std::string_view(data, size * count));
    // Returning the full size tells libcurl the piece was consumed; any other value would abort
    // the transfer with a write error.
    return size * count;
  }

  const std::function<void(std::string_view)>* on_body_ = nullptr;
  std::string content_type_;
  bool first_piece_ = true;
  CURL* handle_;
  fs::path socket_path_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::variant<std::unique_ptr<DockerClient>, std::string> UnixSocketDockerConnector::connect() {
  // The fixed path is used only when the connector was built without an environment.
  fs::path socket_path = socket_path_;
  if (env_) {
    // docker_socket_path counts a candidate only when stat succeeds and the file is a socket; the
    // environment is read again on every connect.
    auto found = docker_socket_path(*env_, [](const fs::path& p) {
      struct stat st {};
      return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    });
    if (auto* why = std::get_if<std::string>(&found)) return *why;
    socket_path = std::get<fs::path>(found);
  }
  struct stat st {};
  // The chosen path is checked again here, with errors in the form "<path>: <reason>" or "<path>
  // is not a socket".
  if (::stat(socket_path.c_str(), &st) != 0) return socket_path.string() + ": " + std::strerror(errno);
  if (!S_ISSOCK(st.st_mode)) return socket_path.string() + " is not a socket";
  init_curl_once();
  CURL* handle = curl_easy_init();
  if (!handle) return std::string("the HTTP client could not be created");
  return std::make_unique<CurlDockerClient>(handle, socket_path, timeout_);
}

}  // namespace mnemix::desktop
