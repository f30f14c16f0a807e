// Times the JSON reader on one object of 25,000 to 400,000 keys (as a request body of many keys is) and on
// the same keys as metadata texts nested one level down. Prints the median of five reads and the time per
// key: a reader that is linear in the keys keeps the time per key flat as the object grows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace {

std::string object_of(int keys, bool nested) {
  std::string text = nested ? R"({"source": "s", "content": "c", "metadata": {"project": "wide")"
                            : R"({"content": "A body of many keys", "memory_type": "fact")";
  for (int i = 0; i < keys; ++i)
    text += ", \"key" + std::to_string(i) + "\": \"text " + std::to_string(i) + "\"";
  return text + (nested ? "}}" : "}");
}

double median_ms(const std::string& text) {
  std::vector<double> ms;
  for (int run = 0; run < 5; ++run) {
    const auto started = std::chrono::steady_clock::now();
    mnemix::Json parsed = mnemix::parse_json(text);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    if (parsed.empty()) std::printf("(empty answer)\n");
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  std::printf("%-22s %10s %12s %14s\n", "shape", "keys", "read ms", "us per key");
  for (bool nested : {false, true})
    for (int keys : {25000, 50000, 100000, 200000, 400000}) {
      const double ms = median_ms(object_of(keys, nested));
      std::printf("%-22s %10d %12.1f %14.3f\n", nested ? "event metadata texts" : "one object's keys", keys,
                  ms, ms * 1000 / keys);
    }
}
