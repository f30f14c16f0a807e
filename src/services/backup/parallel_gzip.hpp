#pragma once
// Compresses a byte stream into one gzip member on several threads. The input is cut into blocks, each
// deflated on its own, primed with the 32 KiB before it (so the output is about as small as one stream's) and
// ended on a byte boundary by a sync flush; the last block ends the deflate stream. The blocks go to the sink
// in order, on the caller's thread, so what comes out is one ordinary gzip stream that any reader inflates to
// the same bytes. At most `window` blocks are in hand at once, so memory stays flat; their buffers and the
// compressors' state are used again block after block.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "services/backup/envelope.hpp"
#include "services/backup/work_pool.hpp"

namespace mnemix::backup {

class ParallelGzip {
 public:
  static constexpr size_t BLOCK = size_t{512} << 10;
  static constexpr size_t DICTIONARY = size_t{32} << 10;

  ParallelGzip(ByteSink sink, int level, WorkPool& pool);
  ~ParallelGzip();
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;

  // The next bytes of the stream; each full block goes to the pool.
  void write(std::string_view bytes);
  // Ends the stream: the last block, then the trailer (the CRC-32 and the length).
  void finish();

 private:
  // One raw deflate stream's state and an output buffer, set up once and reset for each block.
  struct Deflater;
  // A block's input, the 32 KiB before it, and the deflater that made its output.
  struct Block;

  void write_header_once();
  void start_block(bool last);
  void drain_one();

  ByteSink sink_;
  const int level_;
  const size_t window_;
  WorkPool& pool_;
  bool header_written_ = false;
  uLong crc_ = crc32_z(0L, Z_NULL, 0);
  uint64_t size_ = 0;
  std::string block_;
  std::string next_dictionary_;
  // Blocks under way, oldest first.
  std::deque<std::future<std::unique_ptr<Block>>> pending_;
  Spares<Block> spare_blocks_;
  Spares<Deflater> spare_deflaters_;
};

}  // namespace mnemix::backup
