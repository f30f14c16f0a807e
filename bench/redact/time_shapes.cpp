/*
 * Builds the timing texts: four single-line shapes that each repeat a small piece carrying a
 * secret, and prose made by repeating source lines. A pool of 64 secrets is drawn once from the
 * seeded generator and shared through a shared pointer by all four closures. The returned
 * TimeShape objects therefore stay usable after one_line_shapes returns, and every size of a shape
 * reuses the same secrets. `repeated` appends whole pieces until the size is reached, so a text
 * overshoots `bytes` by less than one piece plus its separator and newline.
 */
#include "time_shapes.hpp"

#include <memory>

#include "support/random_values.hpp"

namespace mnemix::bench {

using testing::RandomValues;

namespace {

// `piece(i)` for i = 0, 1, ... joined by `between` until the text holds about `bytes`.
std::string repeated(const std::string& head, size_t bytes, const std::string& between,
                     const std::function<std::string(size_t)>& piece) {
  std::string text = head;
  // The separator goes before every piece but the first; head "Cookie: " with pieces a and b gives
  // "Cookie: a; b".
  for (size_t i = 0; text.size() < bytes; ++i) text += (i ? between : "") + piece(i);
  return text + "\n";
}

}  // namespace

std::vector<TimeShape> one_line_shapes(unsigned seed) {
  auto g = std::make_shared<RandomValues>(seed);
  // A few secrets, used over and over: drawing a fresh one for each piece would time the generator.
  auto secrets = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < 64; ++i) secrets->push_back(g->of(testing::kAlnum, 32));
  // The index wraps modulo 64, so piece 64 reuses secret 0.
  auto secret = [secrets](size_t i) { return (*secrets)[i % secrets->size()]; };
  return {
      {"Cookie pairs on one line",
       [=](size_t bytes) {
         return repeated("Cookie: ", bytes, "; ",
                         [&](size_t i) { return "session_" + std::to_string(i) + "=" + secret(i); });
       }},
      {"minified JSON, a token in each object",
       [=](size_t bytes) {
         return repeated("[", bytes, ",",
                         [&](size_t i) {
                           // The token is ghp_ followed by 36 characters: one whole 32-character
                           // secret and the first four characters of the next.
                           return "{\"id\":" + std::to_string(i) + ",\"name\":\"job" + std::to_string(i) +
                                  "\",\"token\":\"ghp_" + secret(i) + secret(i + 1).substr(0, 4) +
                                  "\",\"active\":true}";
                         }) +
                "]";
       }},
      {"XML attributes without a tag",
       [=](size_t bytes) {
         const std::string name = "password";
         return repeated("", bytes, " ", [&](size_t i) {
           return "user=\"svc" + std::to_string(i) + "\" " + name + "=\"" + secret(i) + "\" timeout=\"30\"";
         });
       }},
      {"log line of key=value pairs",
       [=](size_t bytes) {
         return repeated("ts=2025-01-02T03:04:05Z level=info ", bytes, " ", [&](size_t i) {
           return "req=" + std::to_string(i) + " user=u" + std::to_string(i % 97) + " api_key=" + secret(i) +
                  " status=200";
         });
       }},
  };
}

std::string prose_of(const std::string& source, size_t bytes) {
  std::string text;
  while (text.size() < bytes && !source.empty()) text += source;
  text.resize(std::min(text.size(), bytes));
  // Cuts back to the last whole line. If no newline falls within `bytes`, rfind gives npos, and
  // npos + 1 wraps to 0, so the result is empty.
  return text.substr(0, text.rfind('\n') + 1);
}

}  // namespace mnemix::bench
