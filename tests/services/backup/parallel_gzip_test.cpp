#include "services/backup/parallel_gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "fixture.hpp"

namespace mnemix::backup_test {
namespace {

// Text that compresses somewhat, as the archive's JSON lines do, with bytes that repeat across blocks.
std::string json_like_text(size_t size) {
  std::mt19937 random(7);
  std::string s;
  while (s.size() < size) s += "{\"vector\": [" + std::to_string(random() % 100000) + "e-05]}\n";
  s.resize(size);
  return s;
}

// Whatever the sizes, the pieces it is given in and the threads to be had, the output is one gzip stream that
// inflates to the input.
TEST(ParallelGzip, OneStreamThatInflatesToTheInput) {
  constexpr size_t BLOCK = ParallelGzip::BLOCK;
  for (size_t threads : {size_t{0}, size_t{1}, size_t{4}}) {
    WorkPool pool(threads);
    for (size_t size : {size_t{0}, size_t{1}, BLOCK - 1, BLOCK, 3 * BLOCK + 17}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(size) + " bytes");
      const std::string input = json_like_text(size);
      std::string compressed;
      {
        ParallelGzip gzip([&](std::string_view bytes) { compressed.append(bytes); }, 1, pool);
        for (size_t at = 0; at < input.size(); at += 100'003)
          gzip.write(std::string_view(input).substr(at, 100'003));
        gzip.finish();
      }
      ASSERT_GE(compressed.size(), 18u);
      EXPECT_EQ(compressed.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
      EXPECT_EQ(compressed[8], '\x04');  // the fastest level
      EXPECT_EQ(gunzip(compressed), input);
      // The trailer: the input's CRC-32 and its length modulo 2^32, little-endian.
      const uLong crc = crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(input.data()), size);
      std::string trailer;
      for (uint64_t v : {uint64_t{crc}, uint64_t{size}})
        for (int i = 0; i < 4; ++i) trailer += static_cast<char>((v >> (8 * i)) & 0xff);
      EXPECT_EQ(compressed.substr(compressed.size() - 8), trailer);
    }
  }
}

}  // namespace
}  // namespace mnemix::backup_test
