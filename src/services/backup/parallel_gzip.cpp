/*
 * Implements the block-parallel gzip writer. write() fills a BLOCK-sized buffer and keeps the
 * running CRC-32 and length of the uncompressed input. start_block() hands each full buffer, with
 * the 32 KiB before it as a dictionary, to the pool. drain_one() passes the oldest finished
 * block's output to the sink. The header goes out once, before any data, and the trailer after the
 * last block. Blocks and deflaters return to spare pools so that their buffers are reused.
 */
#include "services/backup/parallel_gzip.hpp"

#include <algorithm>
#include <stdexcept>

namespace mnemix::backup {

struct ParallelGzip::Deflater {
  z_stream z{};
  std::string out;
  explicit Deflater(int level) {
    // Window bits of -15 ask zlib for raw deflate with no zlib header or checksum, since this
    // class writes the gzip framing itself; 8 is zlib's default memory level.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("cannot set up gzip compression");
    // The bound holds for one call that finishes the stream; the sync flush adds at most a few bytes.
    out.resize(deflateBound(&z, BLOCK) + 64);
  }
  ~Deflater() { deflateEnd(&z); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Each block starts from a reset stream primed with the dictionary. Blocks thus compress
  // independently, yet back-references can still reach into the previous block's last 32 KiB.
  std::string_view deflate_block(std::string_view input, std::string_view dictionary, bool last) {
    if (deflateReset(&z) != Z_OK) throw std::runtime_error("cannot set up gzip compression");
    if (!dictionary.empty() && deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                                    static_cast<uInt>(dictionary.size())) != Z_OK)
      throw std::runtime_error("cannot set up gzip compression");
    // zlib's next_in is not const, but deflate only reads the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // The output buffer is sized so that one call consumes all the input. Input left over, or a
    // full output buffer, is treated as failure rather than looped over.
    if (z.avail_in != 0 || z.avail_out == 0 || (last ? rc != Z_STREAM_END : rc != Z_OK))
      throw std::runtime_error("gzip compression failed");
    return std::string_view(out.data(), out.size() - z.avail_out);
  }
};

struct ParallelGzip::Block {
  std::string input;
  std::string dictionary;
  std::unique_ptr<Deflater> deflater;
  std::string_view output;
};

// With 4 pool threads, window_ is 6, so up to 6 blocks (3 MiB of input) are in hand before the
// caller waits on the oldest.
ParallelGzip::ParallelGzip(ByteSink sink, int level, WorkPool& pool)
    : sink_(std::move(sink)), level_(level), window_(pool.threads() + 2), pool_(pool) {
  block_.reserve(BLOCK);
}

ParallelGzip::~ParallelGzip() {
  // Blocks still under way use this object's buffers.
  for (auto& block : pending_)
    if (block.valid()) block.wait();
}

void ParallelGzip::write(std::string_view bytes) {
  write_header_once();
  if (bytes.empty()) return;  // a null buffer would restart the checksum
  // The CRC and length cover the uncompressed bytes, as the gzip trailer requires.
  crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  size_ += bytes.size();
  while (!bytes.empty()) {
    const size_t take = std::min(bytes.size(), BLOCK - block_.size());
    block_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (block_.size() == BLOCK) start_block(false);
  }
}

void ParallelGzip::finish() {
  write_header_once();  // when nothing was written
  start_block(true);
  while (!pending_.empty()) drain_one();
  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(size_ >> (8 * i));  // the length modulo 2^32
  }
  sink_(std::string_view(reinterpret_cast<const char*>(trailer), sizeof trailer));
}

void ParallelGzip::write_header_once() {
  if (header_written_) return;
  // No name, no time, "fastest" for the lower levels, made on Unix.
  const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, level_ <= 1 ? '\x04' : '\x00', 3};
  sink_(std::string_view(header, sizeof header));
  header_written_ = true;
}

void ParallelGzip::start_block(bool last) {
  // Waiting for the oldest block here keeps pending_ at no more than window_ entries.
  if (pending_.size() >= window_) drain_one();
  std::unique_ptr<Block> block = spare_blocks_.take();
  block->input.swap(block_);
  block_.clear();
  block_.reserve(BLOCK);
  block->dictionary.swap(next_dictionary_);
  // The last block needs no dictionary for a successor. A block shorter than DICTIONARY is kept
  // whole: a 10 KiB final-but-one block gives a 10 KiB dictionary.
  if (!last)
    next_dictionary_.assign(block->input, block->input.size() - std::min(block->input.size(), DICTIONARY));
  // The task takes ownership back in its first line and returns the block through its future, so
  // drain_one can recycle it.
  Block* b = block.release();
  // Without a thread to be had, the block is deflated on this thread.
  pending_.push_back(pool_.submit([this, b, last] {
    std::unique_ptr<Block> owned(b);
    owned->deflater = spare_deflaters_.take(level_);
    owned->output = owned->deflater->deflate_block(owned->input, owned->dictionary, last);
    return owned;
  }));
}

void ParallelGzip::drain_one() {
  // get() waits for the oldest block, so the sink receives blocks in input order. A deflate
  // exception from the pool surfaces here, on the caller's thread.
  std::unique_ptr<Block> block = pending_.front().get();
  pending_.pop_front();
  sink_(block->output);
  // output points into the deflater's buffer, so the sink must take it before the deflater is
  // given back.
  spare_deflaters_.give(std::move(block->deflater));
  spare_blocks_.give(std::move(block));
}

}  // namespace mnemix::backup
