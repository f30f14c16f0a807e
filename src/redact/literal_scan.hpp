#pragma once
// Finds every occurrence of a set of literals in one pass over a text, ASCII letters compared without case.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mnemix {

// An Aho-Corasick automaton over ASCII-folded bytes, with every transition precomputed: one table lookup per
// byte of text whatever the number of literals. Built once; scanning is safe from several threads.
class LiteralScanner {
 public:
  // Adds a literal (ASCII letters in any case match either case). `id` is handed back with each hit.
  void add(std::string_view literal, uint32_t id);
  // Freezes the set; call once, after the last add and before the first scan.
  void build();

  // Calls on_hit(begin, id) for every occurrence, in order of the end of the occurrence (begin is the offset
  // of its first byte); overlapping occurrences are all reported.
  template <typename OnHit>
  void scan(std::string_view text, OnHit&& on_hit) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const uint32_t* delta = delta_.data();
    const uint32_t width = width_;
    uint32_t state = 0;
    for (size_t i = 0, n = text.size(); i < n; ++i) {
      state = delta[state * width + column_[bytes[i]]];
      if (first_out_[state] != first_out_[state + 1]) [[unlikely]] {
        for (uint32_t o = first_out_[state]; o < first_out_[state + 1]; ++o)
          on_hit(i + 1 - outputs_[o].length, outputs_[o].id);
      }
    }
  }

 private:
  struct Output {
    uint32_t id;
    uint32_t length;
  };
  std::vector<std::string> literals_;
  std::vector<uint32_t> ids_;
  uint8_t column_[256] = {};
  uint32_t width_ = 1;
  std::vector<uint32_t> delta_;      // state * width_ + column -> next state
  std::vector<uint32_t> first_out_;  // outputs of state s: outputs_[first_out_[s] .. first_out_[s + 1])
  std::vector<Output> outputs_;
};

}  // namespace mnemix
