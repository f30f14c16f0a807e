#include "engine/token.hpp"

#include <stdexcept>

#include "common/crypto.hpp"
#include "common/disk_full.hpp"
#include "common/fs.hpp"
#include "common/logging.hpp"

namespace mnemix::engine {

EngineToken establish_engine_token(const MnemixEngineSettings& settings) {
  if (!settings.api_key.empty()) return {settings.api_key, {}};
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
      overwrite_file_in_place(token.file, content);
    } catch (const std::exception&) {
      throw std::runtime_error("cannot write the engine token file " + token.file.string() + ": " +
                               DISK_FULL_ANSWER);
    }
  }
  return token;
}

std::string establish_redaction_key(const MnemixEngineSettings& settings) {
  const std::filesystem::path file = settings.data_dir / "redaction-key";
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    try {
      std::string text = read_file(file);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos) return text;
      module_logger("engine")->warn("redaction key file {} is not a key; writing a new one", file.string());
    } catch (const std::exception& e) {
      module_logger("engine")->warn("redaction key file {} cannot be read ({}); writing a new one", file.string(),
                                    e.what());
    }
  }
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
