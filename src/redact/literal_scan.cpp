/*
 * Builds the automaton that LiteralScanner::scan walks. add stores each literal with its ASCII
 * capitals folded, and build must run once after every add. build gives each byte used by some
 * literal a column, builds a trie over those columns, and fills a dense transition table breadth
 * first using failure links. It then flattens each state's list of hits into one array.
 */
#include "redact/literal_scan.hpp"

#include <deque>
#include <map>
#include <stdexcept>

namespace mnemix {
namespace {

unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

void LiteralScanner::add(std::string_view literal, uint32_t id) {
  if (literal.empty()) throw std::logic_error("LiteralScanner: empty literal");
  std::string folded;
  for (char c : literal) folded += static_cast<char>(fold(static_cast<unsigned char>(c)));
  literals_.push_back(std::move(folded));
  ids_.push_back(id);
}

void LiteralScanner::build() {
  // Columns: one per byte that stands in some literal, column 0 for every other byte.
  for (const auto& l : literals_)
    for (unsigned char c : l)
      if (!column_[c]) column_[c] = static_cast<uint8_t>(width_++);
  if (width_ > 255) throw std::logic_error("LiteralScanner: too many distinct bytes");
  // Literals are stored folded, so capitals never got a column of their own; they take their small
  // letter's column.
  for (int c = 'A'; c <= 'Z'; ++c) column_[c] = column_[fold(static_cast<unsigned char>(c))];

  // The trie.
  std::vector<std::map<uint32_t, uint32_t>> next(1);
  std::vector<std::vector<Output>> out(1);
  for (size_t i = 0; i < literals_.size(); ++i) {
    uint32_t s = 0;
    for (unsigned char c : literals_[i]) {
      const uint32_t col = column_[c];
      auto it = next[s].find(col);
      if (it == next[s].end()) {
        next.emplace_back();
        out.emplace_back();
        it = next[s].emplace(col, static_cast<uint32_t>(next.size() - 1)).first;
      }
      s = it->second;
    }
    // Storing the length lets scan derive a hit's begin as end minus length.
    out[s].push_back({ids_[i], static_cast<uint32_t>(literals_[i].size())});
  }

  // Breadth first: each state's failure state is complete before its children need it.
  const size_t states = next.size();
  delta_.assign(states * width_, 0);
  std::vector<uint32_t> failure(states, 0);
  std::deque<uint32_t> queue;
  for (uint32_t col = 0; col < width_; ++col) {
    auto it = next[0].find(col);
    if (it != next[0].end()) {
      delta_[col] = it->second;
      queue.push_back(it->second);
    }
  }
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    // The failure state is shallower and already dequeued, so its outputs are complete; inheriting
    // them reports a literal ending inside a longer one, as "he" inside "she".
    for (const auto& o : out[failure[s]]) out[s].push_back(o);
    for (uint32_t col = 0; col < width_; ++col) {
      auto it = next[s].find(col);
      if (it == next[s].end()) {
        // A missing edge takes the failure state's transition, which is already filled because
        // that state is shallower.
        delta_[s * width_ + col] = delta_[failure[s] * width_ + col];
      } else {
        failure[it->second] = delta_[failure[s] * width_ + col];
        delta_[s * width_ + col] = it->second;
        queue.push_back(it->second);
      }
    }
  }
  // There are states + 1 entries, so first_out_[s + 1] bounds the last state's outputs too.
  first_out_.assign(states + 1, 0);
  for (size_t s = 0; s < states; ++s) {
    first_out_[s] = static_cast<uint32_t>(outputs_.size());
    outputs_.insert(outputs_.end(), out[s].begin(), out[s].end());
  }
  first_out_[states] = static_cast<uint32_t>(outputs_.size());
}

}  // namespace mnemix
