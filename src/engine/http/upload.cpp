/*
 * Splits a multipart body already stored in a file into its parts: a part with a filename is
 * streamed into a new private file in the given directory, any other part is kept in memory up to
 * MAX_TEXT_PART_BYTES. multipart_boundary gives the delimiter, Window reads the body forward in 64
 * KiB chunks holding only unconsumed bytes, and read_part_headers takes the name, filename and
 * content type of each part. On any failure every file made so far is removed before the exception
 * goes on.
 */
#include "engine/http/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/env.hpp"
#include "common/fd_stream.hpp"
#include "common/fs.hpp"

namespace mnemix::engine::http {
namespace fs = std::filesystem;

std::string multipart_boundary(const std::string& content_type) {
  std::string boundary;
  // The loop goes on after a match, so the last boundary parameter wins; `multipart/form-data;
  // boundary="ab"` yields ab once the quotes are stripped.
  for (size_t pos = content_type.find(';'); pos != std::string::npos; pos = content_type.find(';', pos + 1)) {
    std::string_view param = std::string_view(content_type).substr(pos + 1);
    param = param.substr(0, param.find(';'));
    while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
    if (to_lower_ascii(param.substr(0, 9)) == "boundary=") {
      boundary = std::string(param.substr(9));
      if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    }
  }
  // A quoted empty boundary also ends up here.
  if (boundary.empty()) throw BadRequestError("multipart body without a boundary");
  return boundary;
}

void read_part_headers(std::string_view block, std::string& name, std::string& filename,
                       std::string& content_type) {
  size_t line_start = 0;
  while (line_start < block.size()) {
    size_t line_end = block.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = block.size();
    std::string_view line = block.substr(line_start, line_end - line_start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string key = to_lower_ascii(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (key == "content-type") content_type = std::string(value);
      if (key == "content-disposition") {
        // A key counts only at the start of the value or after a space or semicolon; in
        // `form-data; filename="a"; name="b"` the name=" inside filename=" follows an e and is
        // skipped, giving b. The value runs to the next quote, and a missing key or closing quote
        // gives an empty string.
        auto field = [&](std::string_view k) -> std::string {
          std::string needle = std::string(k) + "=\"";
          size_t at = value.find(needle);
          while (at != std::string_view::npos && at > 0 && value[at - 1] != ' ' && value[at - 1] != ';')
            at = value.find(needle, at + 1);
          if (at == std::string_view::npos) return {};
          size_t begin = at + needle.size();
          size_t end = value.find('"', begin);
          if (end == std::string_view::npos) return {};
          return std::string(value.substr(begin, end - begin));
        };
        name = field("name");
        filename = field("filename");
      }
    }
    // The last line has no CRLF, so line_end is the block size and this steps past the end, ending
    // the loop.
    line_start = line_end + 2;
  }
}

PrivateFile create_private_file(const fs::path& dir, std::string_view label) {
  ensure_own_dir(dir);
  // O_EXCL makes an existing name fail with EEXIST, and then a new random name is tried; any other
  // error stops at once and is reported through errno.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path path = dir / (std::string(label) + "-" + random_token_hex(8) + ".tmp");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      return {std::move(path), fd};
    }
    if (errno != EEXIST) break;
  }
  throw std::runtime_error("cannot create a file in " + dir.string() + ": " + std::strerror(errno));
}

namespace {

// The body read forward through a window that keeps what is not yet consumed.
class Window {
 public:
  explicit Window(const fs::path& path) : in_(path, std::ios::binary) {
    if (!in_) throw std::runtime_error("cannot read the request body");
  }
  // Makes at least `n` bytes available after `pos`; false at the end of the body.
  bool need(size_t n) {
    // Consumed bytes are dropped before each read. False comes only from a read that yields
    // nothing, and the fewer than n bytes left stay visible in rest().
    while (buf_.size() - pos_ < n) {
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      char chunk[1 << 16];
      in_.read(chunk, sizeof chunk);
      auto got = static_cast<size_t>(in_.gcount());
      if (got == 0) return false;
      buf_.append(chunk, got);
    }
    return true;
  }
  std::string_view rest() const { return std::string_view(buf_).substr(pos_); }
  void consume(size_t n) { pos_ += n; }

 private:
  std::ifstream in_;
  std::string buf_;
  size_t pos_ = 0;
};

[[noreturn]] void malformed() {
  throw BadRequestError("multipart body is malformed");
}

}  // namespace

std::vector<UploadedPart> split_multipart_file(const fs::path& body_file, const std::string& content_type,
                                               const fs::path& dir) {
  const std::string delimiter = "--" + multipart_boundary(content_type);
  // The CRLF before a delimiter belongs to the delimiter, so content is cut before it.
  const std::string separator = "\r\n" + delimiter;
  std::vector<UploadedPart> parts;
  try {
    Window w(body_file);
    // The preamble before the first delimiter is small in every client.
    while (true) {
      // The window grows a chunk at a time until the first delimiter shows, and the preamble may
      // not exceed MAX_TEXT_PART_BYTES.
      if (!w.need(delimiter.size())) malformed();
      size_t at = w.rest().find(delimiter);
      if (at != std::string_view::npos) {
        w.consume(at + delimiter.size());
        break;
      }
      if (w.rest().size() > MAX_TEXT_PART_BYTES) malformed();
      if (!w.need(w.rest().size() + 1)) malformed();
    }
    while (true) {
      if (!w.need(2)) malformed();
      // After a delimiter, two dashes mark the closing one and CRLF starts a part; anything else
      // is malformed.
      if (w.rest().substr(0, 2) == "--") break;
      if (w.rest().substr(0, 2) != "\r\n") malformed();
      w.consume(2);
      size_t header_end;
      while ((header_end = w.rest().find("\r\n\r\n")) == std::string_view::npos) {
        if (w.rest().size() > MAX_TEXT_PART_BYTES || !w.need(w.rest().size() + 1)) malformed();
      }
      UploadedPart part;
      read_part_headers(w.rest().substr(0, header_end), part.name, part.filename, part.content_type);
      w.consume(header_end + 4);
      std::optional<FdOutputStream> out;
      if (!part.filename.empty()) {
        PrivateFile made = create_private_file(dir, "upload");
        part.file = std::move(made.path);
        out.emplace(made.fd);
      }
      // The part goes into the vector before its content is read, so the catch below can find and
      // remove its file; text content is then appended to the copy through parts.back().
      parts.push_back(part);
      auto emit = [&](std::string_view bytes) {
        if (out) {
          out->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
          if (!*out) throw std::runtime_error("cannot store the uploaded part");
        } else {
          if (parts.back().content.size() + bytes.size() > MAX_TEXT_PART_BYTES)
            throw BadRequestError("form part '" + parts.back().name + "' is larger than " +
                                  std::to_string(MAX_TEXT_PART_BYTES) + " bytes");
          parts.back().content.append(bytes);
        }
      };
      while (true) {
        // The result is not checked here; the end of the body is caught by the size tests below.
        w.need(separator.size());
        std::string_view rest = w.rest();
        size_t at = rest.find(separator);
        if (at != std::string_view::npos) {
          emit(rest.substr(0, at));
          w.consume(at + separator.size());
          break;
        }
        if (rest.size() < separator.size()) malformed();  // the body ended inside a part
        // Everything but a tail that may begin the separator can go.
        size_t safe = rest.size() - (separator.size() - 1);
        emit(rest.substr(0, safe));
        w.consume(safe);
        if (!w.need(separator.size() + 1) && w.rest().find(separator) == std::string_view::npos) malformed();
      }
      if (out) {
        // Closing flushes the stream, so a write failure may only show here.
        out->close();
        if (!*out) throw std::runtime_error("cannot store the uploaded part");
      }
    }
  } catch (...) {
    // Removal takes an error_code so that a failed removal cannot replace the exception being
    // rethrown.
    std::error_code ec;
    for (const auto& p : parts)
      if (!p.file.empty()) fs::remove(p.file, ec);
    throw;
  }
  return parts;
}

}  // namespace mnemix::engine::http
