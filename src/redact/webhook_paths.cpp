// The key in an incoming webhook's address that no vendor's row knows: ".../webhooks/incoming/<key>",
// ".../hooks/<key>". Only a random string goes; names of files and handlers stay, and so do the UUIDs
// that APIs give a webhook as its id.
#include "redact/readers.hpp"

namespace mnemix::redaction {

void webhook_path(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  size_t p = hit + 1;
  while (p < t.size() && t[p] != '/') ++p;  // past "webhooks", "webhook" or "hooks"
  // Up to three words of the path before the key ("incoming", "v1", a service's name).
  for (int words = 0; words <= 3 && p < t.size() && t[p] == '/'; ++words) {
    const size_t b = ++p;
    while (p < t.size() && p - b < 256 && (is_alnum(t[p]) || t[p] == '_' || t[p] == '-')) ++p;
    const std::string_view segment = t.substr(b, p - b);
    const bool ends = p == t.size() || !(t[p] == '.' && p + 1 < t.size() && is_alpha(t[p + 1]));
    if (segment.size() >= 24 && ends && !is_uuid(segment) && random_shaped(segment) &&
        any_of(segment, is_digit)) {
      add(s, b, p, "webhook_key");
      return;
    }
    if (segment.empty() || segment.size() > 32 || !is_alpha(segment[0])) return;
  }
}

}  // namespace mnemix::redaction
