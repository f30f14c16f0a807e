#pragma once
// Helpers shared by the importer tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "contracts/importer.hpp"

namespace mnemix::testing {

inline void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Every draft of the file; a failure is recorded in `error` after the drafts handed out before it.
struct Drawn {
  std::vector<MemoryDraft> drafts;
  std::string error;
};
inline Drawn draw_all(const Importer& importer, const std::filesystem::path& path) {
  Drawn out;
  auto reader = importer.parse(path);
  try {
    while (auto d = reader->next()) out.drafts.push_back(std::move(*d));
  } catch (const ImportError& e) {
    out.error = e.what();
  }
  return out;
}

inline std::vector<std::string> contents(const std::vector<MemoryDraft>& drafts) {
  std::vector<std::string> out;
  for (const auto& d : drafts) out.push_back(d.content);
  return out;
}

}  // namespace mnemix::testing
