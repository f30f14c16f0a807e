#pragma once
// Where the redactor's measuring data lives in the source tree.
#include <filesystem>
#include <string_view>

namespace mnemix::testing {

inline std::filesystem::path corpora_path(std::string_view relative) {
  return std::filesystem::path(MNEMIX_SOURCE_ROOT) / "tests/redact_corpora" / relative;
}

}  // namespace mnemix::testing
