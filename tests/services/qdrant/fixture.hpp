#pragma once
// A Qdrant store over the in-memory stand-in on a free loopback port, or over the real server named by
// MNEMIX_TEST_QDRANT_URL (then the stand-in's switches and request log are not available).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "services/qdrant/qdrant_store.hpp"
#include "support/numbered_records.hpp"
#include "tools/qdrant/standin.hpp"

namespace mnemix::qdrant_test {

using qdrant_standin::InjectedFailure;
using qdrant_standin::QdrantStandin;

inline std::string uid(int n) {
  return mnemix::testing::id(n);
}

// A vector of `width` components pointing mostly along axis `axis`, tilted towards axis `axis + 1` by `tilt`.
inline Embedding axis_vector(int64_t width, int64_t axis, double tilt = 0.0) {
  Embedding v(static_cast<size_t>(width), 0.0);
  v[static_cast<size_t>(axis % width)] = 1.0;
  v[static_cast<size_t>((axis + 1) % width)] = tilt;
  return v;
}

class QdrantFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    standin.start();
    settings = std::make_shared<MnemixEngineSettings>();
    settings->qdrant_url = standin.base_url();
  }
  QdrantMemoryStore& store() {
    if (!store_) store_ = std::make_unique<QdrantMemoryStore>(settings);
    return *store_;
  }
  void reopen() { store_.reset(); }

  std::vector<qdrant_standin::LoggedRequest> requests_since(size_t from) {
    auto all = standin.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  QdrantStandin standin;
  SettingsPtr settings;
  std::unique_ptr<QdrantMemoryStore> store_;
};

}  // namespace mnemix::qdrant_test
