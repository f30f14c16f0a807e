/*
 * Buffers ostream output in a 64 KiB array and writes it to the descriptor with write, retrying
 * interrupted and partial writes. A negative descriptor marks the stream bad and means closed.
 */
#include "common/fd_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mnemix {

FdOutputStream::Buffer::Buffer(int fd_) : fd(fd_) {
  setp(data_.data(), data_.data() + data_.size());
}

bool FdOutputStream::Buffer::write_all(const char* s, size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, s, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

bool FdOutputStream::Buffer::drain() {
  const size_t held = static_cast<size_t>(pptr() - pbase());
  // The put area is reset before writing, so a failed write drops the buffered bytes rather than
  // keeping them for a retry.
  setp(data_.data(), data_.data() + data_.size());
  return write_all(data_.data(), held);
}

FdOutputStream::Buffer::int_type FdOutputStream::Buffer::overflow(int_type c) {
  if (fd < 0 || !drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize FdOutputStream::Buffer::xsputn(const char* s, std::streamsize n) {
  if (fd < 0) return 0;
  const auto room = epptr() - pptr();
  if (n <= room) {
    std::memcpy(pptr(), s, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  // A piece that does not fit is written straight after the buffered bytes, bypassing the array.
  if (!drain() || !write_all(s, static_cast<size_t>(n))) return 0;
  return n;
}

int FdOutputStream::Buffer::sync() {
  return fd >= 0 && drain() ? 0 : -1;
}

FdOutputStream::FdOutputStream(int fd) : std::ostream(nullptr), buffer_(fd) {
  rdbuf(&buffer_);
  if (fd < 0) setstate(std::ios::badbit);
}

FdOutputStream::~FdOutputStream() {
  // The destructor ignores flush and close errors; close() is the way to learn of them.
  if (buffer_.fd >= 0) {
    buffer_.pubsync();
    ::close(buffer_.fd);
  }
}

void FdOutputStream::close() {
  if (buffer_.fd < 0) return;
  if (buffer_.pubsync() != 0) setstate(std::ios::badbit);
  if (::close(buffer_.fd) != 0) setstate(std::ios::badbit);
  buffer_.fd = -1;
}

}  // namespace mnemix
