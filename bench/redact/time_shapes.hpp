#pragma once
// Texts on which a redactor that looks back over a line for each match takes time that grows with the square
// of the line: one line with a secret every few dozen bytes, in four shapes agents paste (a Cookie header, a
// minified JSON list, XML attributes without their tag, a log line of key=value pairs); and prose of the same
// size, which such a redactor reads in step with its length.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace mnemix::bench {

struct TimeShape {
  std::string name;
  std::function<std::string(size_t bytes)> make;  // a text of about `bytes` bytes
};

// The four one-line shapes, their secrets drawn from `seed`.
std::vector<TimeShape> one_line_shapes(unsigned seed);

// Prose: the lines of `source` over and over, up to about `bytes`.
std::string prose_of(const std::string& source, size_t bytes);

}  // namespace mnemix::bench
