#include "services/backup/parallel_gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>

namespace mnemix::backup {
namespace {

// The bytes of one gzip stream as zlib inflates them, checksum and length checked; empty on an error.
std::optional<std::string> gunzip(const std::string& compressed) {
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) return std::nullopt;
  std::string out;
  char buf[1 << 15];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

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
      auto inflated = gunzip(compressed);
      ASSERT_TRUE(inflated.has_value());
      EXPECT_EQ(*inflated, input);
    }
  }
}

}  // namespace
}  // namespace mnemix::backup
