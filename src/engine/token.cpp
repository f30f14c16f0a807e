#include "engine/token.hpp"

#include <stdexcept>

#include "common/crypto.hpp"
#include "common/disk_full.hpp"
#include "common/fs.hpp"
#include "common/logging.hpp"

namespace mnemix::engine {
namespace {

std::filesystem::path spare_of(const std::filesystem::path& file) {
  return file.string() + ".spare";
}

// Takes a token file of `size` bytes away: blanked in place (no new block needed), then kept aside as the
// spare for a start that finds the disk full. Failures are logged.
void set_aside(const std::filesystem::path& file, size_t size) {
  std::error_code ec;
  try {
    overwrite_file_in_place(file, std::string(size > 0 ? size - 1 : 0, ' ') + "\n");
    std::filesystem::rename(file, spare_of(file));
  } catch (const std::exception& e) {
    if (!std::filesystem::remove(file, ec) && ec)
      module_logger("engine")->warn("could not remove the engine token file {}: {}", file.string(), e.what());
  }
}

}  // namespace

EngineToken establish_engine_token(const MnemixEngineSettings& settings) {
  if (!settings.api_key.empty()) {
    // A file that an engine killed before its clean stop left here holds a token nothing accepts; this engine
    // holds the directory's lock, so the file is no other running engine's.
    const std::filesystem::path left = settings.data_dir / "engine-token";
    if (FileRead old = read_regular_file(left, 4096); old.status == FileReadStatus::ok)
      set_aside(left, old.content.size());
    return {settings.api_key, {}};
  }
  EngineToken token{random_token_hex(32), settings.data_dir / "engine-token"};
  ensure_private_dir(settings.data_dir);
  const std::string content = token.value + "\n";
  try {
    write_file_private(token.file, content);
  } catch (const std::exception& e) {
    if (!is_disk_full(e)) throw;
    // A full disk has no room for the new file that would replace the old one, but the old one's bytes can
    // take the new token (every launch's token is as long as the last one's).
    try {
      // After a clean stop the old file's bytes wait under the spare's name; a rename needs no new block.
      std::error_code ec;
      if (!std::filesystem::exists(token.file, ec))
        std::filesystem::rename(spare_of(token.file), token.file, ec);
      overwrite_file_in_place(token.file, content);
    } catch (const std::exception&) {
      throw std::runtime_error("cannot write the engine token file " + token.file.string() + ": " +
                               DISK_FULL_ANSWER);
    }
  }
  return token;
}

namespace {

std::string kind_of_file(std::filesystem::file_type type) {
  switch (type) {
    case std::filesystem::file_type::directory:
      return "a folder";
    case std::filesystem::file_type::symlink:
      return "a symbolic link";
    case std::filesystem::file_type::fifo:
      return "a FIFO";
    case std::filesystem::file_type::socket:
      return "a socket";
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character:
      return "a device";
    default:
      return "not a regular file";
  }
}

// What a lost key costs, said where the engine stops for it and where it makes a new one.
constexpr const char* KEY_COST =
    "texts holding secrets that were stored under the old key are stored again, as second "
    "memories, when they are written again";

}  // namespace

std::string establish_redaction_key(const MnemixEngineSettings& settings) {
  const std::filesystem::path file = settings.data_dir / "redaction-key";
  auto refuse = [&](const std::string& why) {
    throw std::runtime_error(
        "redaction key file " + file.string() + " " + why +
        "; the engine does not start and leaves it as it is. Put the key back, or remove the "
        "file to have a new one made (" +
        KEY_COST + ")");
  };
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(file, ec);
  if (ec && status.type() != std::filesystem::file_type::not_found)
    refuse("cannot be looked at (" + ec.message() + ")");
  if (status.type() != std::filesystem::file_type::not_found) {
    // A key that is there but cannot be read is never replaced: the one it holds may come back, and every
    // marker written under it with it.
    if (status.type() != std::filesystem::file_type::regular) refuse("is " + kind_of_file(status.type()));
    FileRead read = read_regular_file(file, 4096);
    if (read.status != FileReadStatus::ok)
      refuse("cannot be read (" + (read.error ? read.error.message() : describe(read)) + ")");
    std::string text = std::move(read.content);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
      refuse("does not hold a key (64 hexadecimal characters)");
    return text;
  }
  std::error_code db_ec;
  if (std::filesystem::file_size(settings.sqlite_db_path, db_ec) > 0 && !db_ec)
    module_logger("engine")->warn("redaction key file {} is missing: a new key is made, and {}",
                                  file.string(), KEY_COST);
  const std::string key = random_token_hex(32);
  try {
    ensure_private_dir(settings.data_dir);
    write_file_private(file, key + "\n");
  } catch (const std::exception& e) {
    module_logger("engine")->warn(
        "redaction key file {} cannot be written ({}): secrets written in this launch get markers of its own",
        file.string(), e.what());
  }
  return key;
}

void withdraw_engine_token(const EngineToken& token) {
  if (token.file.empty()) return;
  std::string held;
  try {
    held = read_file(token.file);
  } catch (const std::exception&) {
    return;  // gone already
  }
  if (held != token.value + "\n") return;  // not the file this engine wrote
  set_aside(token.file, held.size());
}

bool authorization_matches(const std::string& header, const std::string& token) {
  // The scheme is case-insensitive in HTTP; the token is compared exactly.
  static const std::string_view kScheme = "bearer ";
  if (token.empty() || header.size() != kScheme.size() + token.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return constant_time_equals(std::string_view(header).substr(kScheme.size()), token);
}

}  // namespace mnemix::engine
