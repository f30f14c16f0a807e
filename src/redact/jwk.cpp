// The private members of a JSON Web Key: in an object that names its key type ("kty"), the members "d", "p",
// "q", "dp", "dq", "qi" (an RSA, EC or OKP key's private parts, and those of "oth") and "k" (a symmetric key)
// hold the key itself; "n", "e", "x", "y" and "crv" are public and stay.
#include <algorithm>

#include "redact/readers.hpp"

namespace mnemix::redaction {
namespace {

constexpr size_t kBackToObject = 4096;  // how far before "kty" the object's "{" may stand
constexpr size_t kObjectLength = 65536;

constexpr std::string_view kPrivateMembers[] = {"d", "p", "q", "dp", "dq", "qi", "k"};

bool is_base64url(char c) {
  return is_alnum(c) || c == '-' || c == '_' || c == '=';
}

// A quote at `i`, written bare or escaped as in JSON inside a string ("\""); its length, or 0.
size_t quote_at(std::string_view t, size_t i) {
  if (i < t.size() && t[i] == '"') return 1;
  if (i + 1 < t.size() && t[i] == '\\' && t[i + 1] == '"') return 2;
  return 0;
}

// At `i`, a member "<name>": "<value>" of a private member's name: [vb, ve) is its value; the member's end,
// or npos.
size_t private_member(std::string_view t, size_t i, size_t end, size_t& vb, size_t& ve) {
  const size_t q = quote_at(t, i);
  if (q == 0) return npos;
  size_t p = i + q, name = p;
  while (p < end && is_lower(t[p]) && p - name < 3) ++p;
  if (!one_of(t.substr(name, p - name), kPrivateMembers)) return npos;
  const size_t q2 = quote_at(t, p);
  if (q2 == 0 || (q2 == 1 && q == 2) || (q2 == 2 && q == 1)) return npos;
  p += q2;
  while (p < end && is_space(t[p])) ++p;
  if (p >= end || t[p] != ':') return npos;
  ++p;
  while (p < end && is_space(t[p])) ++p;
  if (quote_at(t, p) != q) return npos;
  vb = p + q;
  ve = vb;
  while (ve < end && is_base64url(t[ve])) ++ve;
  if (quote_at(t, ve) != q || ve - vb < 16) return npos;
  return ve + q;
}

}  // namespace

void jwk_members(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  if (hit < s.jwk_done || hit == 0 || t.substr(hit, 3) != "kty" || quote_at(t, hit + 3) == 0) return;
  // The object "kty" stands in: the nearest "{" before it (read back only as far as the search before this
  // one began, whose answer holds beyond it) and its "}" after, read over nested objects.
  size_t open = npos;
  const size_t floor = hit > kBackToObject ? hit - kBackToObject : 0;
  const size_t stop = s.jwk_from != SIZE_MAX && s.jwk_from < hit ? std::max(s.jwk_from, floor) : floor;
  for (size_t k = hit; k > stop; --k)
    if (t[k - 1] == '{') {
      open = k - 1;
      break;
    }
  if (open == npos && stop == s.jwk_from && s.jwk_open != SIZE_MAX && s.jwk_open >= floor) open = s.jwk_open;
  s.jwk_from = hit;
  s.jwk_open = open == npos ? SIZE_MAX : open;
  if (open == npos) return;
  int depth = 0;
  size_t close = hit;
  for (; close < t.size() && close - hit < kObjectLength; ++close) {
    if (t[close] == '{') ++depth;
    if (t[close] == '}' && depth-- == 0) break;
  }
  s.jwk_done = close;
  for (size_t i = open + 1; i < close; ++i) {
    size_t vb = 0, ve = 0;
    const size_t end = private_member(t, i, close, vb, ve);
    if (end == npos) continue;
    add(s, vb, ve, "private_key");
    i = end - 1;
  }
}

}  // namespace mnemix::redaction
