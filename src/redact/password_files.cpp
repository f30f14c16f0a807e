// A line of a PostgreSQL password file: host:port:database:user:password.
#include "redact/readers.hpp"

namespace mnemix::redaction {

void pgpass_line(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  if (hit < s.pgpass_done) return;
  const Line line = line_of(s, hit);
  s.pgpass_done = line.end + 1;
  size_t b = line.begin, e = line.end;
  while (b < e && is_space(t[b])) ++b;
  while (e > b && is_space(t[e - 1])) --e;
  if (e - b > 512 || e - b < 9 || t[b] == '#') return;
  size_t field[5], field_end[5], k = 0, i = b;
  field[0] = b;
  for (; i < e && k < 4; ++i) {
    if (t[i] == '\\') {
      ++i;
      continue;
    }
    if (t[i] == ':') {
      field_end[k++] = i;
      field[k] = i + 1;
    }
  }
  if (k != 4) return;
  field_end[4] = e;
  auto text = [&](int f) { return t.substr(field[f], field_end[f] - field[f]); };
  auto plain = [](std::string_view v, const char* extra) {
    return all_of(v, [](char c) { return is_word(c) || c == '.' || c == '-' || c == '*'; }) ||
           (extra &&
            all_of(v, [](char c) { return is_word(c) || c == '.' || c == '-' || c == '*' || c == '@'; }));
  };
  const std::string_view host = text(0), port = text(1);
  if (!plain(host, nullptr) || !(host == "*" || host == "localhost" || host.find('.') != npos)) return;
  if (!(port == "*" || (port.size() <= 5 && all_of(port, is_digit)))) return;
  if (!plain(text(2), nullptr) || !plain(text(3), "@")) return;
  const std::string_view password = text(4);
  if (password.empty() || password.find_first_of(" \t") != npos || never_a_value(password)) return;
  add(s, field[4], field_end[4], "password");
}

}  // namespace mnemix::redaction
