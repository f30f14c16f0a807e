#pragma once
// Request bodies that go to disk instead of memory: multipart/form-data read from a file, its file parts
// copied into files of their own, and the helpers the in-memory multipart reading shares.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http/http.hpp"

namespace mnemix::engine::http {

// A part without a file name is kept in memory up to this size.
inline constexpr size_t MAX_TEXT_PART_BYTES = 64 * 1024;

// The boundary parameter of a multipart content type; BadRequestError when there is none.
std::string multipart_boundary(const std::string& content_type);
// Reads the header block of one part (lines separated by CRLF) into its name, file name and content type.
void read_part_headers(std::string_view block, std::string& name, std::string& filename,
                       std::string& content_type);

// A new empty file, owner-only, in `dir` (a folder of the engine's own, created 0700 when missing; see
// ensure_own_dir); its name begins with `label`. It is written through `fd`, which the caller closes, and
// never opened by its name again, which could by then lead elsewhere.
struct PrivateFile {
  std::filesystem::path path;
  int fd = -1;
};
PrivateFile create_private_file(const std::filesystem::path& dir, std::string_view label);

// Splits the multipart body in `body_file`: each part with a file name is copied into a new file in `dir`,
// each other part held in memory. BadRequestError for a malformed body or a text part over the limit; the
// files made are removed again when it fails.
std::vector<UploadedPart> split_multipart_file(const std::filesystem::path& body_file,
                                               const std::string& content_type,
                                               const std::filesystem::path& dir);

}  // namespace mnemix::engine::http
