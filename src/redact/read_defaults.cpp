// Literals that stand in a reference's place when the reference is unset: "${DB_PASSWORD:-<literal>}",
// Spring's "${DB_PASSWORD:<literal>}", "process.env.API_KEY ?? '<literal>'", "getenv('API_KEY') ?:
// '<literal>'", a template's "password | default('<literal>')". The reference names no secret, but the
// literal is one when the name says it holds a secret and the literal has the shape of one.
#include <algorithm>

#include "redact/readers.hpp"

namespace mnemix::redaction {

bool reference_default(Scan& s, const Binding& bind) {
  const std::string_view t = s.text;
  const size_t n = t.size();
  if (bind.b < 2 || t.substr(bind.b - 2, 2) != "${") return false;
  size_t p = bind.e;
  // ":-" and "-" give the literal when the name is unset, ":=" and "=" also assign it; Spring writes ":".
  // ":?" is the message of an error, ":+" the value used when the name is set.
  if (p < n && t[p] == ':') ++p;
  if (p < n && (t[p] == '-' || t[p] == '=')) ++p;
  if (p == bind.e) return false;
  const Line line = line_of(s, bind.b);
  size_t end = p;
  while (end < line.end && t[end] != '}' && t[end] != '$' && t[end] != '{' && end - p < 4096) ++end;
  if (end >= line.end || t[end] != '}') return false;
  size_t vb = p, ve = end;
  if (ve - vb >= 2 && is_quote(t[vb]) && t[ve - 1] == t[vb]) ++vb, --ve;
  const std::string_view v = t.substr(vb, ve - vb);
  s.names_done = std::max(s.names_done, end);
  if (!quoted_secret(v, bind.strength, Syntax::kEnv, '"') || is_code_name(v) || v.find(' ') != npos)
    return true;
  add(s, vb, ve, "secret");
  return true;
}

bool fallback_literal(Scan& s, const Binding& bind) {
  const std::string_view t = s.text;
  const size_t n = t.size();
  size_t p = bind.e;
  if (p < n && is_quote(t[p])) ++p;  // os.environ.get("API_KEY") or ..., ENV["API_KEY"] || ...
  if (p < n && (t[p] == ')' || t[p] == ']')) ++p;
  while (p < n && is_space(t[p])) ++p;
  const std::string_view rest = t.substr(p, 12);
  if (rest.starts_with("??") || rest.starts_with("||") || rest.starts_with("?:"))
    p += 2;
  else if (rest.starts_with("or ") && p > bind.e)
    p += 2;
  else if (rest.starts_with("| default") || rest.starts_with("|default"))
    p += rest[1] == ' ' ? 9 : 8;
  else
    return false;
  while (p < n && is_space(t[p])) ++p;
  if (p < n && t[p] == '(') ++p;  // Jinja's "default('...')"
  while (p < n && is_space(t[p])) ++p;
  if (p >= n || (t[p] != '"' && t[p] != '\'')) return false;
  const Line line = line_of(s, bind.b);
  const size_t vb = p + 1;
  const size_t ve = closing_quote(t, vb, t.substr(p, 1), line.end);
  if (ve == npos) return false;
  const std::string_view v = t.substr(vb, ve - vb);
  s.names_done = std::max(s.names_done, ve);
  if (looks_like_credential(v) && v.find(' ') == npos && !is_code_name(v) && !is_path(v) && !is_name_like(v))
    add(s, vb, ve, "secret");
  return true;
}

}  // namespace mnemix::redaction
