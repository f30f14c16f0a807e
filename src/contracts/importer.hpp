#pragma once
// Importers of agent files: each recognises its files by name alone and reads one into memory drafts, one at
// a time, so that the host can hold a list of importers and ask each in turn. Importers hold no state.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/records.hpp"

namespace mnemix {

// A file that cannot be imported; the message names the file.
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The drafts of one file, produced as they are drawn: the work happens in next(), so a failure surfaces
// there, after the drafts already handed out.
class DraftReader {
 public:
  virtual ~DraftReader() = default;
  // The next draft in file order, or none at the end. Throws ImportError.
  virtual std::optional<MemoryDraft> next() = 0;
};

class Importer {
 public:
  virtual ~Importer() = default;
  // The name of the file format; it is also a tag of every draft.
  virtual std::string source_format() const = 0;
  // True when this importer reads the file, judged from its name; the file is not opened.
  virtual bool detect(const std::filesystem::path& path) const = 0;
  // Opens nothing yet; the first next() reads the file.
  virtual std::unique_ptr<DraftReader> parse(const std::filesystem::path& path) const = 0;
};

// The text of an import file: a regular file of at most `max_bytes` bytes, strict UTF-8, with CR and CRLF
// read as LF. With `inside`, the opened file must lie in that real folder. Throws ImportError naming the
// file.
std::string read_import_text(const std::filesystem::path& path, size_t max_bytes,
                             const std::filesystem::path* inside = nullptr);

}  // namespace mnemix
