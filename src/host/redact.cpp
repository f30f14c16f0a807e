#include "host/redact.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/crypto.hpp"

namespace mnemix {
namespace {

// clang-format off
// Pieces shared by the forms below. A value is a run of characters that ends at white space, a quote, a
// comma, a semicolon or a bracket; a quoted value is anything up to its closing quote on the same line.
#define UNQUOTED "[^\\s\"'`,;()\\[\\]{}<>]"
// Not a secret but a stand-in for one, a reference to one, or a marker left by an earlier pass.
#define NOT_PLACEHOLDER "(?![<$%{*]|\\[REDACTED|\\.\\.\\.|xxx|XXX)"
// A value that names a secret ("provider-openai-key", "YOUR_API_KEY") instead of being one.
#define NOT_A_NAME(run)                                                                         \
  "(?!" run "{0,200}?(?<![A-Za-z])(?i:key|token|secret|password|passphrase|passwd)(?![a-z]))"
// A version ("1.2.1", "^4.18.2") or a hex number, ending where `end` says.
#define NOT_NUMBER(end)                                                                                 \
  "(?![\\^~]?[0-9]{1,9}(?:\\.[0-9A-Za-z\\-]{1,20}){1,4}" end ")(?!0[xX][0-9a-fA-F]{1,32}" end ")"
// Code, not a value: a call, an index, a generic, a member path, an identifier, a number, a grammar's
// repetition ("1*tchar") or a type name.
#define NOT_CODE                                                                                        \
  "(?![&=@#]|[0-9]{0,3}\\*)" NOT_NUMBER("(?!" UNQUOTED ")")                                            \
  "(?!" UNQUOTED "{0,256}+[(\\[{<])"                                                                    \
  "(?![A-Za-z_]\\w{0,64}+(?:(?:\\.|\\?\\.|::|->)[A-Za-z_]\\w{0,64}+)++(?!" UNQUOTED "))"                 \
  "(?!(?:[a-z][a-z0-9]{0,64}+(?:_[a-z0-9]{1,64}+)++|[A-Z][A-Z0-9]{0,64}+(?:_[A-Z0-9]{1,64}+)++|"        \
  "[a-z]{1,64}+[A-Z][A-Za-z]{0,64}+)(?!" UNQUOTED "))"                                                  \
  "(?!(?i:string|str|number|int|integer|float|double|bool|boolean|bytes|char|any|object|text|void|"     \
  "null|none|nil|true|false|undefined|optional|required|secret|password|token|uuid|self|this|value|"    \
  "example|changeme|placeholder)(?!" UNQUOTED "))"
// Something in the coming run besides letters: "token: expires" is prose, "token: 9f2c..." is not.
#define NOT_ONLY_LETTERS "(?=" UNQUOTED "{0,200}?(?![A-Za-z])" UNQUOTED ")"
#define QUOTED_VALUE                                                                                    \
  "([\"'])" NOT_PLACEHOLDER NOT_NUMBER("[\"']") NOT_A_NAME("[^\"'\\r\\n]") "(?<s>[^\"'\\r\\n]{4,}+)\\g{-2}"
#define BARE_VALUE NOT_PLACEHOLDER NOT_CODE NOT_A_NAME(UNQUOTED) "(?<s>" UNQUOTED "{4,}+)"
// A value after its name: right after "=" (KEY=value, password=value) any value that is no code; after a
// colon, an arrow or a spaced "=" (YAML, code, prose) a bare value must also hold more than letters. The
// secret is the group "s".
#define ASSIGNED_VALUE                                                                                     \
  "(?:=(?![ \\t=>~])(?:" QUOTED_VALUE "|" BARE_VALUE ")|[ \\t]*+(?:=>?|:=|:(?!:))[ \\t]*+(?:" QUOTED_VALUE \
  "|" NOT_ONLY_LETTERS BARE_VALUE "))"
// A value of a command-line option: quoted, or a bare word that is not the next option.
#define ARGUMENT                                                              \
  "(?:([\"'])" NOT_PLACEHOLDER "(?<s>[^\"'\\r\\n]++)\\g{-2}|" NOT_PLACEHOLDER \
  "(?!-)(?<s>[^\\s\"'()\\[\\]{}<>]++))"
// The rest of a command line after the command's name, up to the option that carries the password.
#define SAME_COMMAND "\\b[^\\r\\n|;&]{0,256}?[ \\t]"
#define PEM_LABEL "(?:[A-Z0-9]{1,16} ){0,4}PRIVATE KEY(?: BLOCK)?-----"
#define B64_LINE "[A-Za-z0-9+/=]{4,}+(?![^\\r\\n])"
// A line break, or its escape inside a quoted string (a key in a JSON file).
#define LINE_BREAK "(?:\\r?\\n|\\\\n)"

struct Form {
  const char* kind;
  // The secret is the group named "s" when the pattern has one, else the whole match; the rest of the match
  // stays. Every repetition that can meet a long run of text is possessive or bounded, so a search costs time
  // in step with the text and no search restarts a long scan at every character of a run.
  const char* pattern;
};

// Whole blocks first, then token shapes, then the forms found by their labels: a value replaced by a marker
// is not taken again by a later, looser form.
const Form kForms[] = {
    // Private keys: a whole block (its END label may differ from its BEGIN label); a block cut after its body
    // (an agent file written in two appends); the rest of a block whose BEGIN came in an earlier text.
    {"private_key", "-----BEGIN " PEM_LABEL "(?:[^-]++|-(?!----))*+-----END " PEM_LABEL},
    {"private_key",
     "-----BEGIN " PEM_LABEL "(?:" LINE_BREAK "(?:[A-Za-z0-9+/=]{4,}+(?=" LINE_BREAK "|[\"'\\r\\n]|$)|"
     "(?:Proc-Type|DEK-Info|Comment|Version):[^\\r\\n\\\\]*+|(?=" LINE_BREAK "[A-Za-z0-9+/=]{16})))++"},
    {"private_key",
     "(?m)^(?<![A-Za-z0-9+/=]\\n|[A-Za-z0-9+/=]\\r\\n)(?:[A-Za-z0-9+/=]{4,}+\\r?\\n)++-----END " PEM_LABEL},
    {"private_key",
     "PuTTY-User-Key-File-[0-9]++:[^\\r\\n]*+(?:\\r?\\n(?:(?:Encryption|Comment|Public-Lines|Private-Lines|"
     "Private-MAC|Private-Hash|Key-Derivation|Argon2-[A-Za-z]++):[^\\r\\n]*+|" B64_LINE "))++"},

    // Token shapes, recognised by their prefixes.
    {"aws_access_key", "\\b(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA|ANVA|AIPA)[0-9A-Z]{16}\\b"},
    {"github_token", "\\bgithub_pat_[A-Za-z0-9_]{22,255}\\b"},
    {"github_token", "\\bgh[pousr]_[A-Za-z0-9]{36,255}\\b"},
    {"gitlab_token", "\\bgl(?:pat|dt|rt|ptt|cbt|oas|ft|imt|soat|agent)-[A-Za-z0-9_\\-]{20,}+"},
    {"slack_token", "\\b(?:xox[abposre]|xapp-[0-9])-[A-Za-z0-9\\-]{10,}+"},
    {"google_api_key", "\\bAIza[0-9A-Za-z_\\-]{35}\\b"},
    {"google_oauth_secret", "\\bGOCSPX-[A-Za-z0-9_\\-]{28}(?![A-Za-z0-9_\\-])"},
    {"google_oauth_token", "\\bya29\\.[A-Za-z0-9_\\-]{20,}+"},
    {"payment_key", "\\b[rs]k_(?:live|test)_[A-Za-z0-9]{24,}+"},
    {"npm_token", "\\bnpm_[A-Za-z0-9]{36}\\b"},
    {"pypi_token", "\\bpypi-[A-Za-z0-9_\\-]{50,}+"},
    {"huggingface_token", "\\bhf_[A-Za-z0-9]{34,}+"},
    {"digitalocean_token", "\\bdo[opr]_v1_[a-f0-9]{64}\\b"},
    {"shopify_token", "\\bshp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}\\b"},
    {"vault_token", "\\bhv[sbr]\\.[A-Za-z0-9_\\-]{24,}+"},
    {"docker_token", "\\bdckr_pat_[A-Za-z0-9_\\-]{27,}+"},
    {"sentry_token", "\\bsntr[ysu]s?_[A-Za-z0-9+/=_\\-]{40,}+"},
    {"linear_token", "\\blin_api_[A-Za-z0-9]{40}\\b"},
    {"age_secret_key", "\\bAGE-SECRET-KEY-1[0-9A-Z]{58}\\b"},
    {"telegram_bot_token", "\\b[0-9]{8,10}:AA[A-Za-z0-9_\\-]{33}(?![A-Za-z0-9_\\-])"},
    {"discord_bot_token", "\\b[MNO][A-Za-z0-9_\\-]{23,27}\\.[A-Za-z0-9_\\-]{6}\\.[A-Za-z0-9_\\-]{27,40}\\b"},
    {"sendgrid_key", "\\bSG\\.[A-Za-z0-9_\\-]{22}\\.[A-Za-z0-9_\\-]{43}(?![A-Za-z0-9_\\-])"},
    {"twilio_key", "\\bSK[0-9a-f]{32}\\b"},
    {"mailgun_key", "\\bkey-[0-9a-f]{32}\\b"},
    {"api_key", "\\bsk-(?:[A-Za-z0-9]{1,16}-){0,4}+[A-Za-z0-9_\\-]{20,}+"},
    {"jwt", "\\beyJ[A-Za-z0-9_\\-]{5,}+\\.eyJ[A-Za-z0-9_\\-]{5,}+\\.[A-Za-z0-9_\\-]{10,}+"},
    // A webhook's address is its credential; the host stays so the text still says where it posted.
    {"slack_webhook",
     "\\bhttps?://hooks\\.slack\\.com/services/(?<s>T[A-Z0-9]{6,12}/B[A-Z0-9]{6,12}/[A-Za-z0-9]{24})\\b"},
    {"discord_webhook",
     "\\bhttps?://(?:ptb\\.|canary\\.)?discord(?:app)?\\.com/api/webhooks/(?<s>[0-9]{5,30}/"
     "[A-Za-z0-9_\\-]{30,}+)"},

    // Credentials of connection strings and URLs (a user name may be empty: "redis://:<password>@host").
    {"azure_storage_key",
     "(?i)\\b(?:Account|SharedAccess)Key[\"']?[ \\t]*[:=][ \\t]*[\"']?(?<s>[A-Za-z0-9+/]{20,}+={0,2})"},
    {"password",
     "\\b[A-Za-z][A-Za-z0-9+.\\-]{0,31}+://[^\\s:/@]*+:"
     "(?![<${*]|\\[REDACTED|(?i:password|passwd|pass|pw|secret|token)@)"
     "(?<s>(?:[^\\s/@]|[/@](?=[^\\s@]{0,256}+@))++)@"},
    {"signature",
     "(?i)[?&](?:sig|x-amz-signature|x-amz-security-token|x-goog-signature)="
     "(?<s>[A-Za-z0-9%+/=_.\\-]{16,}+)"},
    {"aws_secret_key",
     "(?i)\\baws[_ \\-]?secret(?:[_ \\-]?access)?[_ \\-]?key[\"']?(?:[ \\t]*[:=][ \\t]*|[ \\t]+)[\"']?"
     "(?<s>[A-Za-z0-9/+]{40})(?![A-Za-z0-9/+=])"},

    // Authorization headers and bearer credentials.
    {"basic_auth",
     "(?i)\\bauthorization[ \\t]*:[ \\t]*basic[ \\t]+" NOT_PLACEHOLDER "(?<s>[A-Za-z0-9+/]{8,}+={0,2})"},
    {"authorization",
     "(?i)\\b(?:proxy-)?authorization[\"']?[ \\t]*[:=][ \\t]*[\"']?"
     "(?:(?:token|bot|sharedkey|sso-key|apikey|key)[ \\t]+)?" NOT_PLACEHOLDER
     "(?=[A-Za-z0-9._~+/:=\\-]{0,256}?[0-9])(?<s>[A-Za-z0-9._~+/:=\\-]{12,}+)"},
    {"bearer_token", "(?i)\\bbearer[ \\t]+" NOT_PLACEHOLDER "(?<s>[A-Za-z0-9._~+/\\-]{16,}+=*+)"},

    // Passwords given on the command lines of common clients.
    {"password", "\\bsshpass" SAME_COMMAND "-p[ \\t]*+" ARGUMENT},
    {"password",
     "\\bcurl" SAME_COMMAND "(?:-u|--user|--proxy-user|-U)(?:=|[ \\t]++)[\"']?[^\\s:\"']++:" NOT_PLACEHOLDER
     "(?<s>[^\\s\"']++)"},
    {"password",
     "\\b(?:docker|podman|nerdctl|buildah|skopeo|helm|oras|crane|az)\\b[^\\r\\n|;&]{0,128}?\\blogin"
     SAME_COMMAND "-p(?:=|[ \\t]++)" ARGUMENT},
    {"password",
     "\\b(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlcheck|mariadb|mariadb-dump)" SAME_COMMAND "-p"
     ARGUMENT},
    {"password", "\\bredis-cli" SAME_COMMAND "-a[ \\t]++" ARGUMENT},
    {"password", "\\b(?:sqlcmd|bcp|zip|unzip)" SAME_COMMAND "-P[ \\t]*+" ARGUMENT},
    {"password", "\\bsmbclient" SAME_COMMAND "-U[ \\t]*+[^\\s%\"']++%(?<s>[^\\s\"']++)"},
    // Options named for what they carry: --password, --client-secret, --account-key, -storepass, ...
    {"secret",
     "(?i)(?<![\\w-])--?(?:[a-z0-9]{1,24}-){0,4}(?:password|passwd|pass|passphrase|token|secret|api-?key|"
     "account-?key|access-?key|secret-?key|private-?key|storage-?key|master-?key)(?:=|[ \\t]++)"
     "(?!(?:env|file|fd):|stdin\\b)(?=[\"']|" NOT_ONLY_LETTERS ")" ARGUMENT},

    // Variables named for what they hold, in the environment's style: DB_PASSWORD, PGPASSWORD, DEPLOY_TOKEN,
    // AZURE_STORAGE_KEY, SMTP_PASS, MYSQL_PWD, SERVICE_CREDENTIALS.
    {"secret",
     "(?<![\\w.$\\-])(?=[A-Z][A-Z0-9_]{0,64}(?:PASSWORD|PASSWD|PASSPHRASE|SECRET|TOKEN|CREDENTIALS|APIKEY|"
     "_PASS|_PWD|_AUTH|SSHPASS)[\"']?[ \\t]*(?::=|[:=]))[A-Z][A-Z0-9_]*+[\"']?" ASSIGNED_VALUE},
    // Names in *_KEY hold keys in the environment, but in code often the name of one (a header, a cache
    // entry): words joined by dashes, dots or slashes are such a name.
    {"secret",
     "(?<![\\w.$\\-])(?=[A-Z][A-Z0-9_]{0,64}_KEY[\"']?[ \\t]*(?::=|[:=]))[A-Z][A-Z0-9_]*+[\"']?"
     "(?![ \\t]*+(?::=|[:=])[ \\t]*+[\"']?[a-z]{1,32}+(?:[-_./:][a-z0-9]{1,32}+){1,16}+(?![^\"'\\s,;)\\]}]))"
     ASSIGNED_VALUE},
    // Names that end in a secret's word, in any case: password, apiKey, client_secret, auth_token, x-api-key.
    // "PWD=" holds a password in connection strings, but the working directory in a shell.
    {"secret",
     "(?i)(?:password|passwd|passphrase|secret|token|api[_\\-]?key|apikey|access[_\\-]?key|secret[_\\-]?key|"
     "private[_\\-]?key|account[_\\-]?key|_auth|pwd(?=[ \\t]*=[ \\t]*[^/~.$\\s]))[\"']?" ASSIGNED_VALUE},
};

// clang-format on
#undef UNQUOTED
#undef NOT_PLACEHOLDER
#undef NOT_CODE
#undef NOT_NUMBER
#undef NOT_A_NAME
#undef NOT_ONLY_LETTERS
#undef QUOTED_VALUE
#undef BARE_VALUE
#undef ASSIGNED_VALUE
#undef ARGUMENT
#undef SAME_COMMAND
#undef PEM_LABEL
#undef B64_LINE
#undef LINE_BREAK

constexpr std::string_view MARKER_OPEN = "[REDACTED:";
constexpr const char* UNSCANNED = "unscanned";

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

struct Compiled {
  std::unique_ptr<pcre2_code, CodeFree> code;
  std::string kind;
  std::vector<uint32_t> secret_groups;  // the groups named "s", or none: the whole match
};

std::vector<Compiled> compile_forms() {
  std::vector<Compiled> out;
  for (const auto& f : kForms) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(f.pattern), PCRE2_ZERO_TERMINATED,
                      PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DUPNAMES, &err, &off, nullptr);
    if (!code) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(err, message, sizeof message);
      throw std::logic_error(std::string("bad redaction pattern at ") + std::to_string(off) + ": " +
                             reinterpret_cast<const char*>(message) + ": " + f.pattern);
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    Compiled c{std::unique_ptr<pcre2_code, CodeFree>(code), f.kind, {}};
    PCRE2_SPTR first = nullptr, last = nullptr;
    uint32_t entry_size = 0;
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    if (pcre2_substring_nametable_scan(code, reinterpret_cast<PCRE2_SPTR>("s"), &first, &last) > 0)
      for (PCRE2_SPTR e = first; e <= last; e += entry_size) c.secret_groups.push_back((e[0] << 8) | e[1]);
    out.push_back(std::move(c));
  }
  return out;
}

const std::vector<Compiled>& forms() {
  static const std::vector<Compiled> compiled = compile_forms();
  return compiled;
}

std::mutex key_mutex;
std::shared_ptr<const std::string> tag_key;

std::shared_ptr<const std::string> current_key() {
  std::lock_guard lock(key_mutex);
  if (!tag_key) tag_key = std::make_shared<const std::string>(random_bytes(32));
  return tag_key;
}

// The marker of one secret. Its tag tells two values apart without saying anything about them.
std::string marker(const std::string& kind, std::string_view secret, const std::string& key) {
  return std::string(MARKER_OPEN) + kind + "#" + hmac_sha256_hex(key, secret).substr(0, 8) + "]";
}

struct MatchSetup {
  MatchSetup() {
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchSetup() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
  pcre2_match_context* context;
  pcre2_jit_stack* stack;
};

enum class Scan { kDone, kGaveUp };

// Replaces the secrets of one form in `text`, appending the result to `out`. On kGaveUp `out` is left as it
// was.
Scan scan(const Compiled& form, std::string_view text, const std::string& key, pcre2_match_context* context,
          std::string& out, bool& removed) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(form.code.get(), nullptr), pcre2_match_data_free);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::string result;
  bool any = false;
  size_t kept = 0, start = 0;
  while (start <= text.size()) {
    int rc = pcre2_match(form.code.get(), subject, text.size(), start, 0, md.get(), context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return Scan::kGaveUp;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    size_t begin = ov[0], end = ov[1];
    for (uint32_t g : form.secret_groups) {
      if (ov[2 * g] != PCRE2_UNSET) {
        begin = ov[2 * g];
        end = ov[2 * g + 1];
        break;
      }
    }
    const std::string_view secret = text.substr(begin, end - begin);
    if (!secret.empty() && !secret.starts_with(MARKER_OPEN)) {
      result.append(text.substr(kept, begin - kept));
      result += marker(form.kind, secret, key);
      kept = end;
      any = true;
    }
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  if (!any) {
    out.append(text);
    return Scan::kDone;
  }
  result.append(text.substr(kept));
  out += result;
  removed = true;
  return Scan::kDone;
}

// Splits `text` after each occurrence of `separator`, keeping the separators with the pieces.
std::vector<std::string_view> pieces(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t at = text.find(separator, from);
    size_t to = at == std::string_view::npos ? text.size() : at + separator.size();
    out.push_back(text.substr(from, to - from));
    from = to;
  }
  return out;
}

// One form over `text`. A search the engine gives up on is done again over paragraphs, then lines; a line it
// still gives up on is replaced whole, so no secret is kept because its search was too costly.
void apply(const Compiled& form, std::string_view text, const std::string& key, pcre2_match_context* context,
           int level, std::string& out, bool& removed) {
  if (scan(form, text, key, context, out, removed) == Scan::kDone) return;
  if (level == 2) {
    size_t body = text.size();
    if (body > 0 && text[body - 1] == '\n') --body;
    out += marker(UNSCANNED, text.substr(0, body), key);
    out.append(text.substr(body));
    removed = true;
    return;
  }
  for (std::string_view piece : pieces(text, level == 0 ? "\n\n" : "\n"))
    apply(form, piece, key, context, level + 1, out, removed);
}

}  // namespace

RedactionResult redact_sensitive_content(std::string_view input, const RedactionOptions& options) {
  thread_local MatchSetup setup;
  pcre2_set_match_limit(setup.context, options.match_limit ? options.match_limit : 10000000);
  const std::shared_ptr<const std::string> key = current_key();
  RedactionResult result{std::string(input), false};
  std::string next;
  for (const auto& form : forms()) {
    next.clear();
    apply(form, result.text, *key, setup.context, 0, next, result.removed);
    result.text.swap(next);
  }
  return result;
}

void set_redaction_key(std::string key) {
  auto value = std::make_shared<const std::string>(std::move(key));
  std::lock_guard lock(key_mutex);
  tag_key = std::move(value);
}

std::string without_redaction_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at; (at = text.find(MARKER_OPEN)) != std::string_view::npos;) {
    const size_t kind_begin = at + MARKER_OPEN.size();
    const size_t close = text.find(']', kind_begin);
    if (close == std::string_view::npos) break;
    const size_t tag_mark = std::min(text.find('#', kind_begin), close);
    out.append(text.substr(0, tag_mark));
    out += ']';
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

bool same_apart_from_redactions(std::string_view a, std::string_view b) {
  return without_redaction_tags(a) == without_redaction_tags(b);
}

}  // namespace mnemix
