#pragma once
// An output stream into an open file descriptor: std::ostream's writing into a file opened once (as
// open_own_file opens it) rather than by its name again, which could by then lead elsewhere.
#include <array>
#include <ostream>
#include <streambuf>

namespace mnemix {

class FdOutputStream : public std::ostream {
 public:
  // Writes into `fd` and closes it at the end.
  explicit FdOutputStream(int fd);
  ~FdOutputStream() override;
  FdOutputStream(const FdOutputStream&) = delete;
  FdOutputStream& operator=(const FdOutputStream&) = delete;
  // Writes what is buffered and closes the file; the stream has failed when a write or the close did.
  void close();

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int fd);
    int fd;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    bool drain();
    bool write_all(const char* s, size_t n);
    std::array<char, 1 << 16> data_{};
  };
  Buffer buffer_;
};

}  // namespace mnemix
