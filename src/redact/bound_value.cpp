// Values bound to secret names: the name around a hit, the operator after it, the line it stands on, and
// from those the syntax whose reader decides whether the value is a secret. Written by hand: the decision
// depends on the syntax around the name (a configuration line, an option, code), which regular expressions
// express only at a cost in time and clarity.
#include <algorithm>

#include "redact/readers.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {
namespace {

// The name around `hit` (a secret's word in it) and how strongly it names a secret; false when it names none.
bool read_name(Scan& s, size_t hit, Binding& bind) {
  const std::string_view t = s.text;
  const size_t n = t.size();
  if (hit < s.names_done) return false;
  size_t b = hit, e = hit;
  for (size_t k; hit - b < MAX_NAME && (k = name_char_before(t, b)) > 0;) b -= k;
  for (size_t k; e - hit < MAX_NAME && (k = name_char_at(t, e)) > 0;) e += k;
  s.names_done = e;
  if (name_char_before(t, b) > 0 || name_char_at(t, e) > 0) return false;  // longer than any name
  while (e > hit + 1 && (t[e - 1] == '.' || t[e - 1] == '-')) --e;
  while (b < hit && t[b] == '.') ++b;
  // A URL's user ("https://x-access-token:<token>@host"): the URL's rules read its password.
  if (b >= 3 && t.substr(b - 3, 3) == "://") return false;
  // A scoped name ("AWS::IAM::AccessKey", a type's name), a documentation tag ("@GNUTLS_BAG_SECRET:"), a
  // compiler library's reserved name ("__token").
  if (b >= 2 && t.substr(b - 2, 2) == "::") return false;
  if (b >= 1 && t[b - 1] == '@' && e < n && t[e] == ':') return false;
  if (t.substr(b, 2) == "__") return false;
  // A part of an ARN ("arn:aws:secretsmanager:...:secret:name-3QNDmM"), which names a resource.
  if (b >= 1 && t[b - 1] == ':') {
    size_t w = b;
    while (w > 0 && !is_space(t[w - 1]) && !is_quote(t[w - 1]) && b - w < 256) --w;
    if (t.substr(w, 4) == "arn:") return false;
  }

  const std::string_view full = t.substr(b, e - b);
  size_t dashes = 0;
  while (dashes < full.size() && full[dashes] == '-') ++dashes;
  if (dashes > 2 || dashes == full.size()) return false;
  const bool option = dashes > 0 && (b == 0 || is_space(t[b - 1]) || t[b - 1] == '[' || t[b - 1] == '(' ||
                                     t[b - 1] == '"' || t[b - 1] == '\'');
  if (dashes > 0 && !option) return false;
  const std::string_view name = full.substr(dashes);
  const size_t dot = name.rfind('.');
  const std::string_view last = dot == npos ? name : name.substr(dot + 1);
  if (last.empty()) return false;
  Strength strength = classify(last);
  // "API key: ...", "Secret Key = ...", "recovery phrase: ...": a secret's name written as two words.
  if ((strength == Strength::kNone || strength == Strength::kRandom) && dashes == 0 && dot == npos &&
      b >= 2 && t[b - 1] == ' ') {
    size_t w = b - 1;
    while (w > 0 && (is_alpha(t[w - 1]) || (t[w - 1] == '-' && w - 1 > 0 && is_alpha(t[w - 2]))) &&
           b - 1 - w < 16)
      --w;
    const std::string_view word = t.substr(w, b - 1 - w);
    const Strength two =
        word.empty() || (w > 0 && is_name_char(t[w - 1])) ? Strength::kNone : classify_two_words(word, last);
    if (two != Strength::kNone) {
      strength = two;
      b = w;
    }
  }
  if (strength == Strength::kNone) return false;
  // A signature or a code is a secret only as a signed URL's parameter, where "?" or "&" stands before it.
  if (strength == Strength::kSigned && !(b > 0 && (t[b - 1] == '?' || t[b - 1] == '&' || t[b - 1] == ';')))
    return false;
  bind.b = b;
  bind.e = e;
  bind.full = full;
  bind.name = name;
  bind.last = last;
  bind.dashes = dashes;
  bind.option = option;
  bind.strength = strength;
  return true;
}

// "${DB_PASSWORD:-}", "%(password)s", "{{ token }}": a reference to the name, not a value given to it.
bool referenced(std::string_view t, size_t b) {
  if (b < 2) return false;
  const std::string_view two = t.substr(b - 2, 2);
  return two == "${" || two == "%(" || two == "{{" || two == "{ ";
}

// Whether the name at `b` is declared by a statement of code ("const key = ...", "my $pass = ...", "let
// s:netrw_passwd = ..."), whose bare value is an expression: the name or the call that computes the secret.
bool declared_in_code(std::string_view t, const Line& line, size_t b) {
  size_t k = b;
  if (k >= line.begin + 2 && t[k - 1] == ':' && is_lower(t[k - 2]) &&
      (k == line.begin + 2 || is_space(t[k - 3])))
    k -= 2;  // Vim's scope: "s:", "g:", "l:"
  else if (k > line.begin && (t[k - 1] == '$' || t[k - 1] == '@' || t[k - 1] == '%'))
    --k;  // Perl's sigil
  const size_t space = k;
  while (k > line.begin && is_space(t[k - 1])) --k;
  if (k == space) return false;
  const size_t end = k;
  while (k > line.begin && is_alpha(t[k - 1])) --k;
  const std::string_view word = t.substr(k, end - k);
  bool declaration = false;
  for (std::string_view w : kCodeDeclarationWords) declaration |= word == w;
  if (!declaration) return false;
  while (k > line.begin && is_space(t[k - 1])) --k;
  if (k >= line.begin + 6 && t.substr(k - 6, 6) == "export" && (k == line.begin + 6 || is_space(t[k - 7])))
    k -= 6;
  while (k > line.begin && is_space(t[k - 1])) --k;
  return k == line.begin;
}

// A quoted name that is one branch of a conditional expression ("$ok ? \"PASS\" : \"FAIL\""), not a member's.
bool conditional_branch(std::string_view t, const Line& line, size_t b) {
  size_t k = b > 0 && is_quote(t[b - 1]) ? b - 1 : b;
  while (k > line.begin && t[k - 1] == '\\' && b - k < 4) --k;  // an escaped quote: a string in a string
  while (k > line.begin && is_space(t[k - 1])) --k;
  return k > line.begin && t[k - 1] == '?';
}

enum class Follows { kNothing, kValue, kProse, kEntry };

// The length of an "=" or a ":" at `p` written as an escape, as JSON, a shell's $'...', a URL or HTML
// encode one ("password\u003d...", "PASSWORD\x3d...", "password%3D...", "password&#61;..."), or 0; `op`
// takes the character.
size_t escaped_operator(std::string_view t, size_t p, char& op) {
  static constexpr struct {
    std::string_view text;
    char op;
  } kEscapes[] = {{"\\u003d", '='}, {"\\x3d", '='}, {"%3d", '='}, {"&#61;", '='}, {"&#x3d;", '='},
                  {"\\u003a", ':'}, {"\\x3a", ':'}, {"%3a", ':'}, {"&#58;", ':'}, {"&#x3a;", ':'}};
  if (p >= t.size() || (t[p] != '\\' && t[p] != '%' && t[p] != '&')) return 0;
  for (const auto& escape : kEscapes)
    if (iequals(t.substr(p, escape.text.size()), escape.text)) {
      op = escape.op;
      return escape.text.size();
    }
  return 0;
}

// The operator after the name and where the value begins; or prose that gives the value, or an entry whose
// value a key beside the name gives.
Follows read_operator(Scan& s, Binding& bind) {
  const std::string_view t = s.text;
  const size_t n = t.size();
  const size_t b = bind.b, e = bind.e;
  bind.dollar = b >= 1 && t[b - 1] == '$';
  // The closing quote of a quoted name ("api_key": ..., {\"token\": ...), then the operator.
  size_t p = e;
  {
    size_t q = p;
    while (q < n && t[q] == '\\' && q - p < 4) ++q;
    if (q < n && is_quote(t[q])) {
      bind.key_quoted = true;
      p = q + 1;
    }
  }
  if (p < n && t[p] == ']') ++p;
  const size_t before_op = p;
  while (p < n && is_space(t[p])) ++p;
  bind.spaced_before = p > before_op;
  if (p >= n) return Follows::kNothing;
  const char c = t[p], c1 = p + 1 < n ? t[p + 1] : '\0';
  const bool declared = !bind.option && bind.spaced_before && before_op == e &&
                        space_declaration(t, line_of(s, b), b, bind.define);
  // A server's directive ("requirepass ...") begins its line; quoted, a sentence names it.
  bind.directive =
      !bind.option && (declared || (one_of(bind.last, kDirectiveNames) && !(b > 0 && is_quote(t[b - 1])) &&
                                    at_line_start(t, line_of(s, b), b)));
  // A quoted name, a comma and a quoted literal: the pair a call or a tuple gives ("define('DB_PASSWORD',
  // '...')", os.Setenv("API_KEY", "..."), ("password", "...")).
  bind.pair = bind.key_quoted && c == ',' && b > 1 && is_quote(t[b - 1]) && t[b - 1] == t[e] && [&] {
    size_t k = b - 1;
    while (k > 0 && is_space(t[k - 1])) --k;
    return k > 0 && (t[k - 1] == '(' || t[k - 1] == '[');
  }();
  // A name, white space and a quoted literal: SQL's "WITH PASSWORD '...'", prose's password "...".
  bind.literal_after = (bind.strength == Strength::kSecret || bind.strength == Strength::kAuth) &&
                       !bind.key_quoted && !bind.dollar && !bind.option && !bind.directive &&
                       bind.spaced_before && (c == '\'' || c == '"') && !(b > 0 && is_quote(t[b - 1]));
  // The word itself, as prose writes it before the password: "password Tr0ub4dor&3".
  const bool password_word =
      bind.dashes == 0 && !bind.key_quoted && !bind.dollar && one_of(bind.full, kPasswordWords);
  char escaped_op = '\0';
  if (const size_t escape = !bind.spaced_before && !bind.option ? escaped_operator(t, p, escaped_op) : 0;
      escape > 0) {
    bind.op = escaped_op == '=' ? Op::kEq : Op::kColon;
    p += escape;
  } else if (t.substr(p, 3) == "\xEF\xBC\x9A" && !bind.option) {
    // "密码：...": the full-width colon of Chinese and Japanese text.
    bind.op = Op::kColon;
    p += 3;
  } else if (c == '=') {
    if (c1 == '=' || c1 == '~') return Follows::kNothing;
    bind.op = c1 == '>' ? Op::kOther : Op::kEq;
    p += c1 == '>' ? 2 : 1;
  } else if ((c == ':' || c == '?') && c1 == '=' &&
             all_of(bind.name, [](char ch) { return is_upper(ch) || is_digit(ch) || ch == '_'; })) {
    // A Makefile's variable: "DB_PASSWORD := ...", "API_TOKEN ?= ...".
    bind.op = Op::kEq;
    bind.make_variable = true;
    p += 2;
  } else if (c == ':') {
    // "-keypasswd: Changes the key password": an option named in a manual's list.
    if (c1 == ':' || bind.option) return Follows::kNothing;
    bind.op = c1 == '=' ? Op::kOther : Op::kColon;
    p += c1 == '=' ? 2 : 1;
  } else if (c == '?' && c1 == ':') {
    bind.op = Op::kColon;
    bind.typed = true;
    p += 2;
  } else if (bind.spaced_before && (bind.option || bind.directive)) {
    bind.op = Op::kSpace;
  } else if (bind.pair) {
    bind.op = Op::kOther;
    ++p;
  } else if (bind.literal_after) {
    bind.op = Op::kSpace;
  } else if (bind.spaced_before &&
             (t.substr(p, 3) == "is " || t.substr(p, 4) == "was " || (password_word && is_alnum(c)))) {
    bind.p = p;
    return Follows::kProse;
  } else {
    return Follows::kEntry;
  }
  const size_t after_op = p;
  while (p < n && is_space(t[p])) ++p;
  bind.spaced_after = p > after_op;
  bind.p = p;
  if (p >= n || is_eol(t[p])) return Follows::kNothing;
  return Follows::kValue;
}

// The line the name stands on, what stands before it there, and from those the syntax of the binding.
void read_context(Scan& s, Binding& bind) {
  const std::string_view t = s.text;
  const size_t b = bind.b;
  const Line line = line_of(s, b);
  bind.line = line;
  bind.quote_before = b > 0 && is_quote(t[b - 1]) && !bind.key_quoted && !bind.option;
  bind.line_start = at_line_start(t, line, bind.quote_before ? b - 1 : b);
  char prev = '\0';
  for (size_t k = bind.quote_before || bind.key_quoted ? b - 1 : b; k > line.begin && b - k < 16;) {
    --k;
    if (!is_space(t[k])) {
      prev = t[k];
      break;
    }
  }
  bind.in_call = prev == '(' || prev == ',';
  // "host=db user=app password=...", "web1 ansible_host=10.0.0.5 ansible_become_pass=...": a list of
  // settings, each a name, "=" and a value, as a connection string or an inventory writes them.
  if (prev && !bind.in_call && bind.op == Op::kEq && !bind.spaced_before) {
    size_t k = b;
    while (k > line.begin && is_space(t[k - 1])) --k;
    size_t w = k;
    while (w > line.begin && !is_space(t[w - 1]) && k - w < 256) --w;
    const std::string_view before_word = t.substr(w, k - w);
    const size_t eq = before_word.find('=');
    bind.in_settings_list = k < b && eq != npos && eq > 0 && eq + 1 < before_word.size() &&
                            all_of(before_word.substr(0, eq), [](char ch) { return is_name_char(ch); }) &&
                            before_word.find_first_of("(),;{}\"'`") == npos;
  }
  const char before = b > 0 ? t[b - 1] : '\0';
  bind.before = before;
  bind.upper = all_of(bind.name, [](char ch) { return is_upper(ch) || is_digit(ch) || ch == '_'; });
  // "vault kv put secret/db password=...", "kubectl create secret generic db --from-literal=password=...",
  // "helm install app --set db.password=...": an argument of a command line that sets a name.
  if (bind.op == Op::kEq && !bind.spaced_before && !bind.in_call && !bind.in_settings_list &&
      b > line.begin) {
    // The command: the line's first word, read as far as a command's name goes.
    size_t f = line.begin;
    while (f < b && is_space(t[f]) && f - line.begin < 64) ++f;
    if (t.substr(f, 2) == "$ ") f += 2;
    size_t fe = f;
    while (fe < b && !is_space(t[fe]) && fe - f < 32) ++fe;
    const std::string_view first = t.substr(f, fe - f);
    size_t k = b - 1;
    if (before == '=') {
      size_t w = k;
      while (w > line.begin && !is_space(t[w - 1]) && k - w < 32) --w;
      bind.cli_setting = one_of(t.substr(w, k - w), kSettingOptionsWithEq);
    } else if ((before == ' ' || before == '\t') && fe < b) {
      while (k > line.begin && is_space(t[k - 1])) --k;
      size_t w = k;
      while (w > line.begin && !is_space(t[w - 1]) && k - w < 32) --w;
      bind.cli_setting = one_of(t.substr(w, k - w), kSettingOptions) || one_of(first, kSettingCommands);
    }
  }

  const Op op = bind.op;
  if (bind.option || bind.directive)
    bind.syntax = Syntax::kOption;
  else if (bind.make_variable)
    bind.syntax = Syntax::kEnv;
  else if (op == Op::kEq &&
           (before == '?' || before == '&' || (before == ';' && b >= 5 && t.substr(b - 5, 5) == "&amp;")))
    bind.syntax = Syntax::kQuery;
  else if (op == Op::kEq && !bind.spaced_before && !bind.in_call &&
           (bind.line_start || bind.upper || before == ';' || before == ':' || bind.quote_before ||
            bind.in_settings_list || bind.cli_setting))
    bind.syntax = Syntax::kEnv;
  else if (op == Op::kColon && !bind.key_quoted && !bind.typed && (bind.line_start || bind.quote_before))
    bind.syntax = Syntax::kYaml;
  else if (op == Op::kEq && bind.line_start && !bind.in_call)
    bind.syntax = Syntax::kIni;
  else if (op == Op::kColon && bind.key_quoted)
    bind.syntax = Syntax::kJson;
  else
    bind.syntax = Syntax::kCode;
}

// A quoted value after the operator: true when one stands there, whether it holds a secret or not.
bool quoted_value(Scan& s, const Binding& bind) {
  const std::string_view t = s.text;
  const size_t n = t.size(), p = bind.p;
  size_t q = p;
  while (q < n && t[q] == '\\' && q - p < 4) ++q;
  if (q >= n || !is_quote(t[q])) return false;
  // A quote that closes the code span the name began in ("`api_key:`"), or a value in backticks (a command's
  // output, a code span): no value.
  if (t[q] == '`' || (bind.quote_before && t[q] == t[bind.b - 1])) return true;
  const std::string_view delim = t.substr(p, q + 1 - p);
  const size_t vb = q + 1;
  const size_t ve = closing_quote(t, vb, delim, bind.line.end);
  if (ve == npos) return true;
  // "${DB_PASSWORD:-...}": the name inside is read for the literal it falls back on.
  if (t.substr(vb, 2) == "${") return true;
  s.names_done = ve;
  const std::string_view qv = t.substr(vb, ve - vb);
  // One of a type's literals ("root_key: 'HKLM' | 'HKCU'"): a union, no value.
  {
    size_t k = ve + delim.size();
    while (k < bind.line.end && is_space(t[k])) ++k;
    if (k + 1 < bind.line.end && t[k] == '|' && t[k + 1] != '|') return true;
  }
  // The code between two literals of the other quote ("'token: \"' . $tok->raw . '\"'") or of an escaped
  // one: the end of one and the start of the next, joined by an operator.
  if (qv.size() >= 4 && is_quote(qv.front()) && qv.back() == qv.front() && (qv.front() != t[q] || q > p) &&
      qv[1] == ' ' && qv[qv.size() - 2] == ' ' && std::string_view(".+~|").find(qv[2]) != npos)
    return true;
  // A literal that code or prose sets beside the name is a secret only when it reads as one.
  if ((bind.pair || bind.literal_after) &&
      (!looks_like_credential(qv) || qv.find(' ') != npos || is_code_name(qv)))
    return true;
  if (plain_word_for(bind.last, qv)) return true;
  if (quoted_secret(qv, bind.strength, bind.syntax, t[q]))
    add(s, vb + (bind.strength == Strength::kAuth ? auth_password_at(qv) : 0), ve, "secret");
  return true;
}

// The test a result line names: a test's name before lit's " :: ", a script's path or file, or a name of
// words joined by '-' that begins the line.
bool test_result(std::string_view t, const Binding& bind, const Bare& v) {
  const std::string_view name = t.substr(v.begin, v.end - v.begin);
  if (!all_of(name, [](char c) {
        return is_lower(c) || is_digit(c) || c == '-' || c == '_' || c == '.' || c == '/';
      }))
    return false;
  if (t.substr(v.end).starts_with(" :: ")) return true;
  return name.find_first_of("./") != npos || (bind.line_start && name.find('-') != npos);
}

// The bare value after the operator, when the tests that every syntax shares let it through.
bool bare_value(Scan& s, const Binding& bind, Bare& out) {
  const std::string_view t = s.text;
  const size_t n = t.size(), p = bind.p;
  size_t ve = p;
  while (ve < n && (!ends_value(t[ve], bind.syntax) || (t[ve] == '>' && ve > p && t[ve - 1] == '-'))) {
    // "secret%3Dx&oauth_token=y": a form's body or a query, whose next field begins at "&".
    if (t[ve] == '&' && ve > p) {
      size_t k = ve + 1;
      while (k < n && (is_word(t[k]) || t[k] == '-' || t[k] == '.')) ++k;
      if (k > ve + 1 && k < n && t[k] == '=') break;
    }
    ++ve;
  }
  const std::string_view v = t.substr(p, ve - p);
  const char next = ve < n ? t[ve] : '\0';
  // The variable of the name's own name passed on ("_token=_token", "exports.Auth = Auth = {}"), or an
  // object's member ("authkey=self._authkey"): code that hands the secret on.
  if (v == bind.name || v == bind.last ||
      (is_code_name(v) && (v.starts_with("self.") || v.starts_with("this.") || v.starts_with("cls."))))
    return false;
  // A reference ("process.env.API_KEY ?? '...'") may name a secret with a literal to fall back on: the name
  // inside it is read on its own.
  s.names_done = std::max(s.names_done, is_reference(v) ? p : ve);
  // A macro's bare value is C: a number, an expression or another macro unless it reads as a credential.
  if (bind.define && (!looks_like_credential(v) || is_code_name(v) || next == ',')) return false;
  if (v.size() < 3 || never_a_value(v) || short_number(v) || dotted_number(v) || grouped_number(v))
    return false;
  if (v[0] == ':') return false;  // a symbol or a documentation role: ":py:data:", ":token"
  // A label before more of a changelog's line ("credentials: macos: ..."), an option where a value would
  // stand ("--token --verbose": a query's value may begin with dashes), or a name with its "=" that lists or
  // documents settings ("passphrase= password=", "LoadCredential=/SetCredential=").
  if (v.back() == ':' || (v.starts_with("--") && bind.syntax != Syntax::kQuery)) return false;
  {
    const std::string_view named = v.substr(v[0] == '/', v.find('=') - (v[0] == '/'));
    if (v.find('=') != npos && !named.empty() && is_name_like(named)) return false;
  }
  if (plain_word_for(bind.last, v)) return false;
  {
    // "REQUIRED.", "options,": a word of prose with its punctuation.
    std::string_view word = v;
    while (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == ':' ||
                             word.back() == '!' || word.back() == '?'))
      word.remove_suffix(1);
    if (word.size() < v.size() &&
        (word.empty() || is_prose_word(word) || is_type_or_literal(word) || is_stand_in_word(word)))
      return false;
  }
  if (v[0] == '@' || v[0] == '#' ||
      (v.size() > 1 && v[0] >= '0' && v[0] <= '9' && v.find('*') != npos && v.find('*') <= 3 &&
       all_of(v.substr(0, v.find('*')), is_digit)))
    return false;  // an annotation, a comment, a grammar's repetition ("1*tchar")
  if (v[0] == '*') return false;
  // A pointer's type ("PTOKEN_VALUE = ^TOKEN_VALUE;"), and the name's own variable in an expression
  // ("Token:=Token+Expr[I];").
  if (v[0] == '^' && is_identifier_path(v.substr(1))) return false;
  if (v.size() > bind.name.size() && v.starts_with(bind.name) &&
      std::string_view("+-*/|&").find(v[bind.name.size()]) != npos)
    return false;
  if (is_path(v) || is_prose_word(v) || is_name_like(v)) return false;
  const Strength strength = bind.strength;
  if (strength == Strength::kEnvKey && (is_lower_name_path(v) || all_of(v, is_lower) || is_code_name(v)))
    return false;
  if (strength == Strength::kAuth && (!looks_like_credential(v) || is_mechanism(v))) return false;
  if (strength == Strength::kToken && !(all_of(v, is_secret_char) && looks_like_credential(v))) return false;
  if (!fits_strength(v, strength)) return false;
  // A call, an index or a generic type: code, a variable's name in Vim's scope too ("s:hup[host]"); and a
  // member whose path a highlighter's markup cuts ("alice.<span ...>computeSecret</span>").
  const std::string_view callee = v.size() > 2 && is_lower(v[0]) && v[1] == ':' ? v.substr(2) : v;
  if ((next == '(' || next == '[' || next == '{' || next == '<') && is_identifier_path(callee)) return false;
  if (next == '<' && v.back() == '.' && is_identifier_path(v.substr(0, v.size() - 1))) return false;
  out = Bare{p + (strength == Strength::kAuth ? auth_password_at(v) : 0), ve, next};
  return true;
}

// The value given to the name that `bind` read. A weak name is read only where its value stands.
void value_of(Scan& s, Binding& bind) {
  const bool weak = weak_name(bind.strength);
  if (xml_bound_value(s, bind.b, bind.e, bind.strength)) return;
  if (referenced(s.text, bind.b)) {
    if (!weak && !reference_default(s, bind))
      fallback_literal(s, bind);  // "{{ db_password | default(...) }}"
    return;
  }
  switch (read_operator(s, bind)) {
    case Follows::kNothing:
      if (bind.strength == Strength::kPhrase) phrase_value(s, bind);  // "Seed phrase:" over the phrase
      if (!weak && !csv_column(s, bind)) label_value(s, bind);
      return;
    case Follows::kProse:
      if (bind.strength == Strength::kPhrase) {
        phrase_value(s, bind);
        return;
      }
      if (weak || label_value(s, bind) || spaced_value(s, bind)) return;
      return prose_value(s, bind);
    case Follows::kEntry:
      if (!weak && (label_value(s, bind) || fallback_literal(s, bind) || spaced_value(s, bind) ||
                    csv_column(s, bind) || next_argument(s, bind)))
        return;
      if (bind.strength == Strength::kRandom && spaced_value(s, bind)) return;
      return entry_value(s, bind);
    case Follows::kValue:
      break;
  }
  read_context(s, bind);
  // "pw_name:pw_passwd:pw_uid": one of the fields a format lists, between colons.
  if (bind.op == Op::kColon && !bind.spaced_before && !bind.spaced_after && bind.before == ':') return;
  if (bind.key_quoted && bind.op == Op::kColon && conditional_branch(s.text, bind.line, bind.b)) return;
  if (quoted_value(s, bind) || bind.dollar) return;  // "$VAR" after the name: a shell or PHP variable
  if (declared_in_code(s.text, bind.line, bind.b)) return;
  if (bind.pair) return;  // ("secret", kdf_name=...): a call's next argument, not the secret's value
  if (bind.strength == Strength::kPhrase && phrase_value(s, bind)) return;
  Bare v;
  if (!bare_value(s, bind, v)) return;
  // A test's result: "PASS: shtest-env :: env.txt", automake's "PASS: tests/t-basic.sh".
  if (bind.full == "PASS" && bind.op == Op::kColon && test_result(s.text, bind, v)) return;
  // A configuration line followed by code's punctuation is code: "password: pw,", "token = tok;", and so is
  // an assignment that a ';' ends ("PW:=FirstEditorWindow;").
  if ((bind.syntax == Syntax::kYaml || bind.syntax == Syntax::kIni) && (v.next == ',' || v.next == ';'))
    bind.syntax = Syntax::kCode;
  // A call's argument on a line of its own: "encryption_key=TEST_ENCRYPTION_KEY1)", "trace_token=mock.ANY,".
  if (bind.syntax == Syntax::kEnv && !bind.make_variable && (v.next == ')' || v.next == ','))
    bind.syntax = Syntax::kCode;
  if (bind.make_variable && v.next == ';') bind.syntax = Syntax::kCode;
  // A declaration's type: "token: UInt32;", "(Token : String15)", "newpasswd : PBerval".
  if (bind.op == Op::kColon && !bind.key_quoted) {
    const std::string_view value = s.text.substr(v.begin, v.end - v.begin);
    if (is_identifier_path(value) &&
        (v.next == ';' || v.next == ')' || v.next == '=' || (bind.spaced_before && code_identifier(value))))
      return;
  }
  switch (bind.syntax) {
    case Syntax::kOption:
    case Syntax::kQuery:
      return command_value(s, bind, v);
    case Syntax::kEnv:
    case Syntax::kIni:
      return env_value(s, bind, v);
    case Syntax::kYaml:
      return yaml_value(s, bind, v);
    case Syntax::kJson:
      return json_value(s, bind, v);
    case Syntax::kCode:
      return code_value(s, bind, v);
  }
}

}  // namespace

void bound_value(Scan& s, size_t hit) {
  Binding bind;
  const size_t done = s.names_done;
  if (!read_name(s, hit, bind)) return;
  const size_t found = s.found.size();
  value_of(s, bind);
  // A name that holds a secret only with a secret's shape ("key", "code") hides nothing it was given
  // otherwise: {"Key": "db_password", "Value": ...} goes on to the name in its value.
  if (weak_name(bind.strength) && s.found.size() == found) s.names_done = std::max(done, bind.e);
}

}  // namespace mnemix::redaction
