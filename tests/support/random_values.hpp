#pragma once
// Values for secrets drawn from a seeded generator: the same seed draws the same values, a new seed new ones.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace mnemix::testing {

inline constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kLowerAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kUpperAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr std::string_view kHex = "0123456789abcdef";
inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : engine_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(engine_); }

  // `n` characters of `alphabet`. A run of eight or more drawn from an alphabet of letters and digits holds
  // a digit, a lower-case and an upper-case letter wherever the alphabet has them, as a generated key does.
  std::string of(std::string_view alphabet, size_t n) {
    for (;;) {
      std::string out;
      for (size_t i = 0; i < n; ++i) out += alphabet[below(alphabet.size())];
      if (n < 8 || mixed_as(out, alphabet)) return out;
    }
  }

  template <typename T>
  const T& pick(const std::vector<T>& list) {
    return list[below(list.size())];
  }

  // A password a person would choose: words, digits and a sign, in one of a few styles.
  std::string password() {
    static const std::vector<std::string> words = {"harbor", "lantern", "quartz", "meadow",  "falcon",
                                                   "cobalt", "saffron", "tundra", "juniper", "ember"};
    switch (below(4)) {
      case 0:
        return capitalised(pick(words)) + of(kDigits, 4) + "!" + capitalised(pick(words));
      case 1:
        return of(kAlnum, 20);
      case 2:
        return pick(words) + "-" + pick(words) + "-" + of(kDigits, 3) + "-" + pick(words);
      default:
        return capitalised(pick(words)) + "#" + of(kAlnum, 10);
    }
  }

 private:
  static std::string capitalised(std::string w) {
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  }

  static bool mixed_as(const std::string& s, std::string_view alphabet) {
    auto has = [](std::string_view t, char lo, char hi) {
      for (char c : t)
        if (c >= lo && c <= hi) return true;
      return false;
    };
    for (auto [lo, hi] : {std::pair{'0', '9'}, std::pair{'a', 'z'}, std::pair{'A', 'Z'}})
      if (has(alphabet, lo, hi) && !has(s, lo, hi)) return false;
    return true;
  }

  std::mt19937_64 engine_;
};

}  // namespace mnemix::testing
