/*
 * Reads an import file through the shared regular-file reader, turning each refusal into an
 * ImportError that names the path.
 */
#include "contracts/importer.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"

namespace mnemix {

std::string read_import_text(const std::filesystem::path& path, size_t max_bytes,
                             const std::filesystem::path* inside) {
  FileRead read = read_regular_file(path, max_bytes, inside);
  if (read.status != FileReadStatus::ok)
    throw ImportError("Cannot import " + path.string() + ": " + describe(read));
  // Validity is checked on the bytes as read, before CR and CRLF become LF.
  if (!is_valid_utf8(read.content)) throw ImportError("Cannot import " + path.string() + ": not valid UTF-8");
  return normalize_newlines(read.content);
}

}  // namespace mnemix
