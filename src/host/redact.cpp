#include "host/redact.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace mnemix {
namespace {

struct Rule {
  const char* pattern;
  const char* replacement;  // pcre2 extended substitution syntax
};

// Order matters: whole blocks and specific token shapes first, generic assignments last, so a value already
// replaced by a marker is not matched again.
const Rule kRules[] = {
    // A key's body never holds five dashes: the search for its END line stops at the next such line, so a
    // BEGIN line without an END costs only the text up to the next dashed line, not the rest of the text.
    {R"(-----BEGIN ((?:[A-Z0-9]+ )*)PRIVATE KEY(?: BLOCK)?-----(?:[^-]++|-(?!----))*+-----END \1PRIVATE KEY(?: BLOCK)?-----)",
     "[REDACTED:private_key]"},
    {R"(\b(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA|ANVA|AIPA)[0-9A-Z]{16}\b)", "[REDACTED:aws_access_key]"},
    {R"(\bgithub_pat_[A-Za-z0-9_]{22,255}\b)", "[REDACTED:github_token]"},
    {R"(\bgh[pousr]_[A-Za-z0-9]{36,255}\b)", "[REDACTED:github_token]"},
    {R"(\bglpat-[A-Za-z0-9_\-]{20,}\b)", "[REDACTED:gitlab_token]"},
    {R"(\bxox[abposr]-[A-Za-z0-9\-]{10,}\b)", "[REDACTED:slack_token]"},
    {R"(\bAIza[0-9A-Za-z_\-]{35}\b)", "[REDACTED:google_api_key]"},
    {R"(\b[rs]k_(?:live|test)_[A-Za-z0-9]{24,}\b)", "[REDACTED:payment_key]"},
    {R"(\bnpm_[A-Za-z0-9]{36}\b)", "[REDACTED:npm_token]"},
    {R"(\bSG\.[A-Za-z0-9_\-]{22}\.[A-Za-z0-9_\-]{43}(?![A-Za-z0-9_\-]))", "[REDACTED:sendgrid_key]"},
    // The webhook's address is its credential; the host stays so the text still says where it posted.
    {R"(\b(https?://hooks\.slack\.com/services/)T[A-Z0-9]{6,12}/B[A-Z0-9]{6,12}/[A-Za-z0-9]{24}\b)",
     "${1}[REDACTED:slack_webhook]"},
    // Storage connection strings: "...;AccountName=<name>;AccountKey=<base64>;EndpointSuffix=...".
    {R"((?i)\b(AccountKey\s*=\s*)(?!\[REDACTED)[A-Za-z0-9+/]{40,}={0,2})",
     "${1}[REDACTED:azure_storage_key]"},
    // sshpass -p 'pw', -p "pw", -p pw and -ppw, after other flags and -P's prompt too; a variable
    // ("$SSHPASS") stays. The flags are taken once, possessively, so a long row of them costs no retries.
    {R"(\b(sshpass(?:[ \t]+(?:-P[ \t]*(?!-)\S+|-[A-Za-oq-z]\S*))*+[ \t]+-p[ \t]*)(["'])(?!\[REDACTED)(?![<$%{*])((?:(?!\2)[^\n])+)\2)",
     "${1}${2}[REDACTED:password]${2}"},
    {R"(\b(sshpass(?:[ \t]+(?:-P[ \t]*(?!-)\S+|-[A-Za-oq-z]\S*))*+[ \t]+-p[ \t]*)(?!\[REDACTED)(?![<$%{*"'])\S+)",
     "${1}[REDACTED:password]"},
    // An AWS secret access key is 40 characters of the base64 alphabet; only its label tells it apart.
    {R"((?i)\b(aws[_ \-]?secret(?:[_ \-]?access)?[_ \-]?key)(["']?(?:\s*[:=]\s*|\s+)["']?)(?!\[REDACTED)[A-Za-z0-9/+]{40}(?![A-Za-z0-9/+=]))",
     "${1}${2}[REDACTED:aws_secret_key]"},
    {R"(\bsk-(?:[A-Za-z0-9]+-)*[A-Za-z0-9_\-]{20,}\b)", "[REDACTED:api_key]"},
    {R"(\beyJ[A-Za-z0-9_\-]{5,}\.eyJ[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]{10,}\b)", "[REDACTED:jwt]"},
    {R"((?i)\b(authorization\s*:\s*basic)\s+(?!\[REDACTED)[A-Za-z0-9+/]{8,}={0,2})",
     "${1} [REDACTED:basic_auth]"},
    {R"((?i)\b(bearer)\s+(?!\[REDACTED)[A-Za-z0-9._~+/\-]{16,}=*)", "${1} [REDACTED:bearer_token]"},
    {R"(\b([a-zA-Z][a-zA-Z0-9+.\-]*://[^\s:/@]+):(?!\[REDACTED)[^\s@/]+@)", "${1}:[REDACTED:password]@"},
    // A quoted value with spaces in it (a passphrase); the rule after this one takes single words.
    {R"((?i)\b([A-Za-z0-9_.\-]*(?:password|passwd|pwd|passphrase|secret|api[_\-]?key|apikey|token)[A-Za-z0-9_.\-]*)(["']?\s*[:=]\s*)(["'])(?!\[REDACTED)([^"'\n]*[^\S\n][^"'\n]*)\3)",
     "${1}${2}${3}[REDACTED:secret]${3}"},
    // Variables named for what they hold: SERVICE_CREDENTIALS, DEPLOY_SECRET, CI_TOKEN, DB_PASSWORD,
    // X_API_KEY.
    {R"(\b([A-Z][A-Z0-9_]*_(?:CREDENTIALS|SECRET|TOKEN|PASSWORD|API_KEY))(\s*=\s*)(["']?)(?!\[REDACTED)(?![<$%{*])([^\s"']{4,})\3)",
     "${1}${2}${3}[REDACTED:secret]${3}"},
    {R"((?i)\b([A-Za-z0-9_.\-]*(?:password|passwd|pwd|secret|api[_\-]?key|apikey|access[_\-]?key|private[_\-]?key|auth[_\-]?token|access[_\-]?token|refresh[_\-]?token|client[_\-]?secret|token)[A-Za-z0-9_.\-]*)(["']?\s*[:=]\s*)(["']?)(?!\[REDACTED)(?!(?:null|none|true|false|undefined)\b)(?![<$%{*])([^\s"',;]{4,})\3)",
     "${1}${2}${3}[REDACTED:secret]${3}"},
};

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

struct Compiled {
  std::unique_ptr<pcre2_code, CodeFree> holder;
  pcre2_code* code;
  std::string replacement;
};

std::vector<Compiled> compile_rules() {
  std::vector<Compiled> out;
  for (const auto& r : kRules) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r.pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    if (!code) throw std::logic_error(std::string("bad redaction pattern: ") + r.pattern);
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    out.push_back({std::unique_ptr<pcre2_code, CodeFree>(code), code, r.replacement});
  }
  return out;
}

// Applies one rule everywhere; returns whether it replaced anything.
bool apply(const Compiled& rule, std::string& text) {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(rule.code, nullptr);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> guard(md, pcre2_match_data_free);
  PCRE2_SIZE out_len = text.size() * 2 + 256;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string out(out_len, '\0');
    PCRE2_SIZE len = out_len;
    int rc = pcre2_substitute(rule.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED |
                                  PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY,
                              md, nullptr, reinterpret_cast<PCRE2_SPTR>(rule.replacement.data()),
                              rule.replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out_len = len + 1;
      continue;
    }
    if (rc < 0) return false;  // matching gave up (e.g. limits): leave the text as it is for this rule
    if (rc == 0) return false;
    out.resize(len);
    text = std::move(out);
    return true;
  }
  return false;
}

}  // namespace

RedactionResult redact_sensitive_content(std::string_view input) {
  static const std::vector<Compiled> rules = compile_rules();
  RedactionResult result{std::string(input), false};
  for (const auto& rule : rules)
    if (apply(rule, result.text)) result.removed = true;
  return result;
}

}  // namespace mnemix
