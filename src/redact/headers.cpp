// Authorization headers of any scheme and cookies: the credentials of an Authorization or
// Proxy-Authorization header, the values of a Cookie header's pairs and of Set-Cookie's first.
#include <cstring>

#include "redact/readers.hpp"

namespace mnemix::redaction {
namespace {

// Where a header's value ends: at the end of its line, or at the quote that closes its value or the text it
// stands in (curl -H "Authorization: ...").
size_t header_end(std::string_view t, size_t from, size_t line_end, char quote) {
  if (!quote) return line_end;
  for (size_t i = from; i < line_end; ++i) {
    if (t[i] == quote) return i;
    if (t[i] == '\\' && i + 1 < line_end && (t[i + 1] == quote || t[i + 1] == 'n' || t[i + 1] == 'r'))
      return i;
  }
  return line_end;
}

char enclosing_quote(std::string_view t, size_t name_begin) {
  return name_begin > 0 && is_quote(t[name_begin - 1]) ? t[name_begin - 1] : '\0';
}

// After a header's name at [name_begin, name_end): the offset where its value begins (after ":" or "="
// and an opening quote), or npos. `open` takes the quote.
size_t header_value(std::string_view t, size_t name_begin, size_t name_end, char& open) {
  const size_t n = t.size();
  // A word, an option's or a property's name that ends in the header's: "--allow-interactive-authorization".
  if (name_begin > 0 && (is_word(t[name_begin - 1]) || t[name_begin - 1] == '-' || t[name_begin - 1] == '.'))
    return npos;
  if (name_end < n && (is_word(t[name_end]) || t[name_end] == '-')) return npos;
  size_t p = name_end;
  while (p < n && t[p] == '\\') ++p;
  if (p < n && is_quote(t[p])) ++p;
  while (p < n && is_space(t[p])) ++p;
  if (p >= n || (t[p] != ':' && t[p] != '=')) return npos;
  if (p + 1 < n && (t[p + 1] == ':' || t[p + 1] == '=')) return npos;
  ++p;
  while (p < n && is_space(t[p])) ++p;
  open = '\0';
  size_t q = p;
  while (q < n && t[q] == '\\') ++q;
  if (q < n && is_quote(t[q])) {
    open = t[q];
    p = q + 1;
  }
  return p;
}

}  // namespace

void authorization_header(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  if (hit < s.headers_done) return;
  char open = '\0';
  const size_t name = hit > 6 && iequals(t.substr(hit - 6, 6), "proxy-") ? hit - 6 : hit;
  const size_t p = header_value(t, name, hit + std::strlen("authorization"), open);
  if (p == npos) return;
  const Line line = line_of(s, p);
  const size_t end = header_end(t, p, line.end, open ? open : enclosing_quote(t, name));
  s.headers_done = end;
  size_t a = p;
  while (a < end && !is_space(t[a])) ++a;
  const std::string_view first = t.substr(p, a - p);
  size_t c = a;
  while (c < end && is_space(t[c])) ++c;
  const bool scheme = c < end && first.size() <= 40 && any_of(first, is_alpha) &&
                      all_of(first, [](char ch) { return is_alnum(ch) || ch == '-' || ch == '_'; });
  const char* kind = "authorization";
  size_t cb = p, ce = a;
  if (scheme) {
    cb = c;
    ce = end;
    while (ce > cb && is_space(t[ce - 1])) --ce;
    if (iequals(first, "basic"))
      kind = "basic_auth";
    else if (iequals(first, "bearer"))
      kind = "bearer_token";
  }
  const std::string_view credential = t.substr(cb, ce - cb);
  size_t run = 0;
  while (run < credential.size() && !is_space(credential[run]) && credential[run] != ',') ++run;
  const std::string_view head = credential.substr(0, run);
  // Digest, AWS4-HMAC-SHA256 and their like give parameters: the whole list goes.
  const bool parameters = credential.find('=') != npos && credential.find('=') + 1 < credential.size() &&
                          (credential.find(',') != npos || credential.find('"') != npos);
  if (head.empty() || never_a_value(head)) return;
  if (!parameters) {
    if (!all_of(head, is_secret_char) || !looks_like_credential(head)) return;
    ce = cb + run;
  } else {
    bool any = false;
    for (size_t i = 0; i < credential.size();) {
      size_t j = i;
      while (j < credential.size() && (is_secret_char(credential[j]) || credential[j] == '"')) ++j;
      std::string_view piece = credential.substr(i, j - i);
      const size_t eq = piece.find('=');
      if (eq != npos) piece.remove_prefix(eq + 1);
      while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
      if (looks_like_credential(piece)) any = true;
      i = j + 1;
    }
    if (!any) return;
  }
  add(s, cb, ce, kind);
}

void cookie_header(Scan& s, size_t hit) {
  const std::string_view t = s.text;
  if (hit < s.headers_done) return;
  const bool set = hit >= 4 && iequals(t.substr(hit - 4, 4), "set-");
  char open = '\0';
  const size_t name = set ? hit - 4 : hit;
  const size_t p = header_value(t, name, hit + 6, open);
  if (p == npos) return;
  const Line line = line_of(s, p);
  const size_t end = header_end(t, p, line.end, open ? open : enclosing_quote(t, name));
  s.headers_done = end;
  for (size_t i = p; i < end;) {
    while (i < end && (is_space(t[i]) || t[i] == ';')) ++i;
    size_t eq = i;
    while (eq < end && t[eq] != '=' && t[eq] != ';' && !is_space(t[eq])) ++eq;
    if (eq >= end || t[eq] != '=') break;
    std::string_view name = t.substr(i, eq - i);
    if (name.starts_with('$')) name.remove_prefix(1);  // "$Path", "$Version": an old Cookie header's
    size_t vb = eq + 1, ve = vb;
    bool quoted = false;
    if (vb < end && t[vb] == '"') {
      // A quoted value holds ";" and spaces: it ends at its closing quote.
      for (ve = vb + 1; ve < end && t[ve] != '"'; ++ve)
        if (t[ve] == '\\') ++ve;
      quoted = ve < end;
    }
    if (quoted) {
      ++vb;
    } else {
      ve = vb;
      while (ve < end && t[ve] != ';' && !is_space(t[ve])) ++ve;
    }
    const std::string_view value = t.substr(vb, ve - vb);
    const bool attribute =
        one_of(name, {"path", "domain", "expires", "max-age", "samesite", "secure", "httponly", "version",
                      "comment", "commenturl", "port", "priority", "partitioned"});
    if (!attribute && value.size() >= 6 && !never_a_value(value) && value.find(' ') == npos &&
        (any_of(value, is_digit) || value.size() >= 16 || value.find_first_of("%+/=_-") != npos))
      add(s, vb, ve, "cookie");
    if (set) break;  // the attributes after the first pair are no secrets
    i = quoted ? ve + 1 : ve;
  }
}

}  // namespace mnemix::redaction
