/*
 * Speaks HTTP over a plain loopback socket. Every read goes through receive_before, which polls
 * against an absolute deadline, so one timeout bounds all the reads of a call. read_response cuts
 * off exactly one answer and keeps any extra bytes in pending_. The next read_response or read_all
 * starts from pending_, so answers sent back to back are not lost.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace mnemix::testing {

using Clock = std::chrono::steady_clock;

namespace {

// One read of what arrives before `deadline`: the number of bytes, 0 when the peer has closed or the read
// failed, -1 when the deadline passed first.
ssize_t receive_before(int fd, char* buf, size_t size, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The wait is at least 1 ms, so a remainder under a millisecond does not spin with a zero
    // timeout. A poll timeout or error loops back to check the deadline again.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    ssize_t n = ::recv(fd, buf, size, 0);
    // A recv error is reported as 0, the same as a close.
    return n <= 0 ? 0 : n;
  }
  return -1;
}

}  // namespace

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket or connect leaves fd_ at -1, which connected() reports as false.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string RawConnection::read_all(std::chrono::milliseconds timeout) {
  std::string out = std::move(pending_);
  // Clearing after the move leaves pending_ in a known empty state.
  pending_.clear();
  auto deadline = Clock::now() + timeout;
  char buf[65536];
  ssize_t n;
  while ((n = receive_before(fd_, buf, sizeof buf, deadline)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string RawConnection::read_response(std::chrono::milliseconds timeout) {
  std::string out = std::move(pending_);
  pending_.clear();
  auto deadline = Clock::now() + timeout;
  char buf[65536];
  while (Clock::now() < deadline) {
    size_t head_end = out.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length = 0;
      std::string head = out.substr(0, head_end);
      // Header names are lowercased so that Content-Length matches in any case.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t at = head.find("content-length:");
      // 15 is the length of "content-length:", and strtoul skips the space after it. With no such
      // header the length stays 0, and the answer ends at the blank line.
      if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
      // With head_end 100 and length 20, the answer is 124 bytes: 100, plus 4 for the blank line,
      // plus 20. Any bytes beyond that go to pending_.
      if (out.size() >= head_end + 4 + length) {
        pending_ = out.substr(head_end + 4 + length);
        out.resize(head_end + 4 + length);
        return out;
      }
    }
    ssize_t n = receive_before(fd_, buf, sizeof buf, deadline);
    // On a close or the deadline, the partial answer is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    ssize_t n = receive_before(fd_, buf, sizeof buf, deadline);
    // Data that still arrives is read and discarded. Only a close gives true, and only the
    // deadline gives false.
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

std::string raw_exchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  RawConnection c(port);
  if (!c.connected() || !c.send(request)) return {};
  return c.read_response(timeout);
}

int raw_status(const std::string& response) {
  // The code starts at index 9, after "HTTP/1.x ". The 12-byte minimum ensures three characters
  // are there: "HTTP/1.1 413" gives 413.
  if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
  return std::atoi(response.c_str() + 9);
}

std::string raw_body(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  // Gives "" when the blank line has not arrived.
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

}  // namespace mnemix::testing
