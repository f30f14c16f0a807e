#pragma once
// Raw TCP exchanges with a local HTTP server, for requests no HTTP client library would send.
#include <chrono>
#include <string>

namespace mnemix::testing {

// A connection to 127.0.0.1:port that sends bytes as the test chooses.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  // False when the peer has closed or the write fails.
  bool send(const std::string& bytes);
  // Reads until the peer closes or `timeout` passes; returns what arrived.
  std::string read_all(std::chrono::milliseconds timeout);
  // Reads one whole answer (headers and a Content-Length body), or what arrived before `timeout`.
  std::string read_response(std::chrono::milliseconds timeout);
  // True when the peer has closed the connection (waits up to `timeout`).
  bool closed_by_peer(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string pending_;
};

// Sends `request` on a fresh connection and returns the first answer.
std::string raw_exchange(int port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
// The status code of an answer ("HTTP/1.1 413 ..." gives 413), or 0.
int raw_status(const std::string& response);
// The body of an answer (after the blank line).
std::string raw_body(const std::string& response);

}  // namespace mnemix::testing
