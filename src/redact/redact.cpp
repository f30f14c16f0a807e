#include "redact/redact.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "common/crypto.hpp"
#include "common/regex.hpp"
#include "redact/literal_scan.hpp"
#include "redact/redact_parts.hpp"

namespace mnemix {
namespace {

using redaction::Span;

// clang-format off
#define PEM_LABEL "(?:[A-Z0-9]{1,16} ){0,4}PRIVATE KEY(?: BLOCK)?-----"
#define B64_LINE "[A-Za-z0-9+/=]{4,}+(?![^\\r\\n])"
// A key's body follows: a run of its alphabet soon after the label ("XXXX" lines stand for a key).
#define KEY_BODY "(?=(?:[^-]|-(?!----)){0,400}?(?!XXXX)[A-Za-z0-9+/]{8})"
// A line break, or its escape inside a quoted string (a key in a JSON file).
#define LINE_BREAK "(?:\\r?\\n|\\\\n)"
// Not a secret but a stand-in for one, a reference to one, or a marker left by an earlier pass.
#define NOT_PLACEHOLDER "(?![<$%{*]|\\[REDACTED|\\.\\.\\.|xxx|XXX)"
// What prose writes after an option's name where a command line would give its value: punctuation, a
// function word ("use 7z -p, openssl -k and ...").
#define NOT_PROSE "(?![,.;:!?)`]|(?:and|or|the|a|an|to|is|in|of|with|for|then|as|if|it)(?![A-Za-z0-9_\\-]))"
// A value of a command-line option: quoted, or a bare word that is not the next option nor prose.
#define ARGUMENT                                                              \
  "(?:([\"'])" NOT_PLACEHOLDER "(?<s>[^\"'\\r\\n]++)\\g{-2}|" NOT_PLACEHOLDER \
  NOT_PROSE "(?!-)(?<s>[^\\s\"'()\\[\\]{}<>]++))"
// The rest of a command line after the command's name, up to the option that carries the password.
#define SAME_COMMAND "\\b[^\\r\\n|;&]{0,256}?[ \\t]"
// What may follow a token: nothing of its own alphabet.
#define END "(?![A-Za-z0-9_\\-])"

// Where a pattern starts, relative to the literal that was found: at it, a fixed number of bytes before it,
// or at the start of the run before it of a scheme's characters, of digits or of base64 lines.
enum class Start : uint8_t { kHit, kScheme, kDigits, kBase64Lines };

using Recognizer = void (*)(redaction::Scan&, size_t);

struct Form {
  const char* kind;
  // The literals that call for the form, "|" between them; ASCII letters match either case unless the
  // literal begins with "=". A hit is where the pattern starts (less `back`).
  const char* anchors;
  // Matched anchored where the form starts. The secret is the group named "s" when there is one, else the
  // whole match. Every repetition that can meet a long run of text is possessive or bounded, so a match costs
  // time in step with what it reads.
  const char* pattern;
  Recognizer recognizer = nullptr;  // in place of a pattern
  int back = 0;
  Start start = Start::kHit;
  // A token of a fixed shape: when it reaches the end of its line without matching, it is tried again over
  // the line and those after it (a token wrapped by a terminal or an editor).
  bool joins = true;
};

// Whole blocks first, then token shapes, then the forms found by their labels: of overlapping secrets the
// earlier form names the marker.
const Form kForms[] = {
    // Private keys: a whole block (its END label may differ from its BEGIN label); a block cut after its body
    // (an agent file written in two appends); the rest of a block whose BEGIN came in an earlier text.
    {"private_key", "-----begin ", "-----BEGIN " PEM_LABEL KEY_BODY "(?:[^-]++|-(?!----))*+-----END " PEM_LABEL,
     nullptr, 0, Start::kHit, false},
    {"private_key", "-----begin ",
     "-----BEGIN " PEM_LABEL KEY_BODY "(?:" LINE_BREAK "(?:[A-Za-z0-9+/=]{4,}+(?=" LINE_BREAK "|[\"'\\r\\n]|$)|"
     "(?:Proc-Type|DEK-Info|Comment|Version):[^\\r\\n\\\\]*+|(?=" LINE_BREAK "[A-Za-z0-9+/=]{16})))++",
     nullptr, 0, Start::kHit, false},
    {"private_key", "-----end ", "(?:[A-Za-z0-9+/=]{4,}+\\r?\\n)++-----END " PEM_LABEL, nullptr, 0,
     Start::kBase64Lines, false},
    {"private_key", "---- begin ssh2 ",
     "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----(?:[^-]++|-(?!---))*+---- END SSH2 ENCRYPTED PRIVATE KEY ----",
     nullptr, 0, Start::kHit, false},
    {"private_key", "putty-user-key-file-",
     "PuTTY-User-Key-File-[0-9]++:[^\\r\\n]*+(?:\\r?\\n(?:(?:Encryption|Comment|Public-Lines|Private-Lines|"
     "Private-MAC|Private-Hash|Key-Derivation|Argon2-[A-Za-z]++):[^\\r\\n]*+|" B64_LINE "))++",
     nullptr, 0, Start::kHit, false},
    {"age_secret_key", "age-secret-key-1", "AGE-SECRET-KEY-1[0-9A-Z]{58}\\b"},

    // Cloud providers.
    {"aws_access_key", "=AKIA|=ASIA|=AGPA|=AIDA|=AROA|=ANPA|=ANVA|=AIPA|=ABIA|=ACCA|=A3T",
     "\\b(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA|ANVA|AIPA|ABIA|ACCA|A3T[A-Z0-9])[0-9A-Z]{16}\\b"},
    {"aws_bedrock_key", "=ABSK", "\\bABSK[A-Za-z0-9+/]{100,}+={0,2}"},
    {"google_api_key", "=AIza", "\\bAIza[0-9A-Za-z_\\-]{35}" END},
    {"google_oauth_secret", "=GOCSPX-", "\\bGOCSPX-[A-Za-z0-9_\\-]{28}" END},
    {"google_oauth_token", "ya29.", "\\bya29\\.[A-Za-z0-9_\\-]{20,}+"},
    {"google_oauth_token", "1//0", "\\b1//0[A-Za-z0-9_\\-]{40,}+"},
    {"azure_ad_secret", "=Q~", "(?<![A-Za-z0-9_~.\\-])[A-Za-z0-9_~.]{3}[0-9]Q~[A-Za-z0-9_~.\\-]{31,34}"
     "(?![A-Za-z0-9_~.\\-])", nullptr, 4},
    {"alibaba_access_key", "=LTAI", "\\bLTAI[A-Za-z0-9]{12,20}\\b"},
    {"digitalocean_token", "dop_v1_|doo_v1_|dor_v1_", "\\bdo[opr]_v1_[a-f0-9]{64}\\b"},
    {"cloudflare_origin_key", "v1.0-", "\\bv1\\.0-[a-f0-9]{24}-[a-f0-9]{146}\\b"},
    {"cloudflare_token", "cfk_|cfut_|cfat_", "\\bcf(?:k|ut|at)_[A-Za-z0-9]{40}[0-9a-f]{8}\\b"},
    {"aws_account_id", "aws_account|aws-account|awsaccount|aws account",
     "(?i)\\baws[_ \\-]?account[_ \\-]?id[\"']?(?:[ \\t]*[:=][ \\t]*|[ \\t]+)[\"']?(?<s>[0-9]{4}-?[0-9]{4}-?[0-9]{4})\\b"},
    {"yandex_key", "=AQVN", "\\bAQVN[A-Za-z0-9_\\-]{35,38}" END},
    {"yandex_key", "t1.", "\\bt1\\.[A-Za-z0-9_\\-]{16,}+={0,2}\\.[A-Za-z0-9_\\-]{86}={0,2}"},
    {"heroku_token", "=HRKU-", "\\bHRKU-[A-Za-z0-9_\\-]{40,}+"},
    {"vercel_token", "vcp_|vci_|vck_|vca_|vcr_", "\\bvc[pikar]_[A-Za-z0-9]{24,}+"},
    {"netlify_token", "nfp_|nfc_|nfu_|nfo_", "\\bnf[pcuo]_[A-Za-z0-9]{36,}+"},
    {"render_token", "rnd_", "\\brnd_[A-Za-z0-9]{32,}+"},
    {"fly_token", "fm1_|fm2_|fm1a_|fm1r_", "\\bfm[12][ar]?_[A-Za-z0-9+/=_\\-]{40,}+"},
    {"supabase_token", "sbp_|sb_secret_", "\\b(?:sbp_[a-f0-9]{40}\\b|sb_secret_[A-Za-z0-9_\\-]{20,}+)"},
    {"planetscale_token", "pscale_", "\\bpscale_(?:tkn|oauth|pw)_[A-Za-z0-9=\\-_.]{32,}+"},
    {"neon_token", "napi_", "\\bnapi_[A-Za-z0-9]{50,}+"},
    {"databricks_token", "dapi", "\\bdapi[a-h0-9]{32}(?:-[0-9])?\\b"},
    {"tailscale_key", "tskey-", "\\btskey-(?:[a-z]{1,16}-)?[A-Za-z0-9]{6,}+-[A-Za-z0-9]{16,}+"},
    {"terraform_token", ".atlasv1.", "\\b[A-Za-z0-9]{14}\\.atlasv1\\.[A-Za-z0-9_=\\-]{60,}+", nullptr, 14},
    {"pulumi_token", "pul-", "\\bpul-[a-f0-9]{40}\\b"},
    {"doppler_token", "dp.pt.|dp.st.|dp.ct.|dp.sa.|dp.scim.|dp.audit.",
     "\\bdp\\.(?:pt|st|ct|sa|scim|audit)\\.(?:[a-z0-9_\\-]{1,32}\\.)?[A-Za-z0-9_\\-]{40,}+"},
    {"vault_token", "hvs.|hvb.|hvr.", "\\bhv[sbr]\\.[A-Za-z0-9_\\-]{24,}+"},
    // A service account's token is its sign-in details as base64, hundreds of characters long.
    {"onepassword_token", "ops_", "\\bops_(?=[A-Za-z0-9+/_\\-]{0,200}?[0-9])(?=[A-Za-z0-9+/_\\-]{0,200}?[A-Z])"
     "[A-Za-z0-9+/_\\-]{100,}+={0,3}"},
    {"onepassword_secret_key", "=A3-",
     "\\bA3-[A-Z0-9]{6}-(?:[A-Z0-9]{11}|[A-Z0-9]{6}-[A-Z0-9]{5})-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5}\\b"},
    {"openshift_token", "sha256~", "\\bsha256~[A-Za-z0-9_\\-]{43}" END},

    // Code hosting, packages, builds.
    {"github_token", "github_pat_", "\\bgithub_pat_[A-Za-z0-9_]{22,255}\\b"},
    {"github_token", "ghp_|gho_|ghu_|ghs_|ghr_", "\\bgh[pousr]_[A-Za-z0-9]{36,255}\\b"},
    {"github_token", "ghs_", "\\bghs_[0-9]{1,12}_eyJ[A-Za-z0-9_\\-]{10,}+\\.[A-Za-z0-9_\\-]{10,}+\\.[A-Za-z0-9_\\-]{10,}+"},
    {"gitlab_token", "glpat-|gldt-|glrt-|glptt-|glcbt-|gloas-|glft-|glimt-|glsoat-|glagent-|glffct-|glcst-|glwt-",
     "\\bgl(?:pat|dt|rt|ptt|cbt|oas|ft|imt|soat|agent|ffct|cst|wt)-[A-Za-z0-9_\\-]{20,}+(?:\\.[A-Za-z0-9_\\-]{1,40}+){0,3}+"},
    {"gitlab_token", "=GR1348941", "\\bGR1348941[A-Za-z0-9_\\-]{20,}+"},
    {"bitbucket_token", "=ATBB", "\\bATBB[A-Za-z0-9_=.\\-]{28,}+"},
    {"atlassian_token", "=ATATT3|=ATCTT3", "\\bAT[AC]TT3[A-Za-z0-9_=\\-]{150,}+"},
    {"npm_token", "npm_", "\\bnpm_[A-Za-z0-9]{36}\\b"},
    {"pypi_token", "pypi-", "\\bpypi-[A-Za-z0-9_\\-]{50,}+"},
    {"rubygems_token", "rubygems_", "\\brubygems_[a-f0-9]{48}\\b"},
    {"nuget_key", "oy2", "\\boy2[a-z0-9]{43}\\b"},
    {"crates_token", "cio", "\\bcio[A-Za-z0-9]{32}\\b"},
    {"clojars_token", "=CLOJARS_", "\\bCLOJARS_[A-Za-z0-9]{60}\\b"},
    {"docker_token", "dckr_pat_|dckr_oat_", "\\bdckr_(?:pat|oat)_[A-Za-z0-9_\\-]{27,}+"},
    {"artifactory_token", "=AKCp|=cmVmdGtu", "\\b(?:AKCp[A-Za-z0-9]{69}|cmVmdGtu[A-Za-z0-9]{56,}+)\\b"},
    {"sonar_token", "sqp_|squ_|sqa_", "\\bsq[pua]_[a-f0-9]{40}\\b"},
    {"sourcegraph_token", "sgp_", "\\bsgp_(?:[a-f0-9]{16}|local)_[a-f0-9]{40}\\b"},
    {"buildkite_token", "bkua_", "\\bbkua_[a-f0-9]{40}\\b"},
    {"circleci_token", "=CCIPAT_", "\\bCCIPAT_[A-Za-z0-9]{22}_[a-f0-9]{40}\\b"},
    {"octopus_key", "=API-", "\\bAPI-[A-Z0-9]{26}\\b"},
    {"harness_token", "pat.|sat.", "\\b(?:pat|sat)\\.[A-Za-z0-9_\\-]{22}\\.[A-Za-z0-9]{24}\\.[A-Za-z0-9]{20}\\b"},
    {"prefect_token", "pnu_", "\\bpnu_[A-Za-z0-9]{36}\\b"},
    {"readme_token", "rdme_", "\\brdme_[a-z0-9]{70}\\b"},
    {"infracost_token", "ico-", "\\bico-[A-Za-z0-9]{32}\\b"},
    {"scalingo_token", "tk-us-", "\\btk-us-[A-Za-z0-9_\\-]{48}" END},
    {"settlemint_token", "sm_pat_|sm_aat_|sm_sat_", "\\bsm_(?:pat|aat|sat)_[A-Za-z0-9]{16}\\b"},
    {"defined_networking_token", "dnkey-", "\\bdnkey-[a-z0-9=_\\-]{26}-[a-z0-9=_\\-]{52}"},
    {"intra42_secret", "s-s4t2", "\\bs-s4t2(?:ud|af)-[a-f0-9]{64}\\b"},
    {"linear_token", "lin_api_|lin_oauth_", "\\blin_(?:api_[A-Za-z0-9]{40}|oauth_[a-f0-9]{64})\\b"},
    {"notion_token", "ntn_", "\\bntn_[A-Za-z0-9]{40,}+"},
    {"notion_token", "secret_", "\\bsecret_[A-Za-z0-9]{43}\\b"},
    {"figma_token", "figd_|figo_|figu_", "\\bfig[dou]_[A-Za-z0-9_\\-]{40,}+"},
    {"airtable_token", "pat", "\\bpat[A-Za-z0-9]{14}\\.[a-f0-9]{64}\\b"},
    {"postman_key", "=PMAK-", "\\bPMAK-[a-f0-9]{24}-[a-f0-9]{34}\\b"},
    {"typeform_token", "tfp_", "\\btfp_[A-Za-z0-9_.=\\-]{59,}+"},
    {"contentful_token", "=CFPAT-", "\\bCFPAT-[A-Za-z0-9_\\-]{43}" END},
    {"frameio_token", "fio-u-", "\\bfio-u-[A-Za-z0-9_=\\-]{64,}+"},
    {"adobe_secret", "p8e-", "\\bp8e-[A-Za-z0-9]{32}\\b"},
    {"dynatrace_token", "dt0", "\\bdt0[a-z][0-9]{2}\\.[A-Za-z0-9]{24}\\.[A-Za-z0-9]{64}\\b"},
    {"deno_token", "ddp_|ddw_", "\\bdd[pw]_[A-Za-z0-9]{36}\\b"},
    {"posthog_key", "phx_", "\\bphx_[A-Za-z0-9]{43}\\b"},
    {"apify_token", "apify_api_", "\\bapify_api_[A-Za-z0-9]{36}\\b"},
    {"newrelic_key", "=NRAK-|=NRJS-|=NRII-|=NRAA-",
     "\\b(?:NRAK-[A-Z0-9]{27}|NRJS-[a-f0-9]{19}|NRII-[A-Za-z0-9\\-]{32}|NRAA-[a-f0-9]{27})\\b"},
    {"grafana_token", "glc_", "\\bglc_[A-Za-z0-9+/]{32,}+={0,2}"},
    {"grafana_token", "glsa_", "\\bglsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}\\b"},
    {"grafana_token", "eyjrijoi", "\\beyJrIjoi[A-Za-z0-9]{60,}+={0,2}"},
    {"sentry_token", "sntrys_|sntryu_|sntrus_", "\\bsntr[ysu]{1,2}_[A-Za-z0-9+/=_\\-]{40,}+"},

    // Models.
    {"anthropic_key", "sk-ant-", "\\bsk-ant-[a-z]{2,12}[0-9]{0,3}-[A-Za-z0-9_\\-]{20,}+"},
    {"api_key", "sk-",
     "\\bsk-(?=[A-Za-z0-9_\\-]{0,200}?[A-Za-z0-9]{8})(?=[A-Za-z0-9_\\-]{0,200}?[0-9])[A-Za-z0-9_\\-]{20,}+"},
    {"api_key", "sk_", "\\bsk_[a-f0-9]{48}\\b"},
    {"groq_key", "gsk_", "\\bgsk_[A-Za-z0-9]{40,}+"},
    {"xai_key", "xai-", "\\bxai-[A-Za-z0-9]{60,}+"},
    {"perplexity_key", "pplx-", "\\bpplx-[A-Za-z0-9]{40,}+"},
    {"huggingface_token", "hf_", "\\bhf_[A-Za-z0-9]{34,}+"},
    {"huggingface_token", "api_org_", "\\bapi_org_[A-Za-z]{34}\\b"},
    {"replicate_token", "r8_", "\\br8_[A-Za-z0-9]{37}\\b"},
    {"fireworks_key", "fw_", "\\bfw_(?=[A-Za-z0-9]{0,23}[0-9])(?=[A-Za-z0-9]{0,23}[A-Z])[A-Za-z0-9]{24}\\b"},
    {"pinecone_key", "pcsk_", "\\bpcsk_[A-Za-z0-9_]{40,}+"},
    {"langsmith_key", "lsv2_", "\\blsv2_(?:pt|sk)_[a-f0-9]{32}_[a-f0-9]{10}\\b"},

    // Payments and commerce.
    {"payment_key", "sk_live_|sk_test_|rk_live_|rk_test_|sk_prod_|rk_prod_",
     "\\b[rs]k_(?:live|test|prod)_[A-Za-z0-9]{20,}+"},
    {"payment_key", "whsec_", "\\bwhsec_[A-Za-z0-9+/=]{24,}+"},
    {"square_token", "=EAAA", "\\bEAAA[A-Za-z0-9_\\-+=]{60,}+"},
    {"square_token", "sq0atp-|sq0csp-", "\\bsq0(?:atp-[A-Za-z0-9_\\-]{22,}+|csp-[A-Za-z0-9_\\-]{40,}+)"},
    {"braintree_token", "access_token$", "\\baccess_token\\$(?:production|sandbox)\\$[0-9a-z]{16}\\$[0-9a-f]{32}\\b"},
    {"facebook_token", "=EAA", "\\bEAA[A-Za-z0-9]{90,}+"},
    {"shopify_token", "shpat_|shpca_|shppa_|shpss_", "\\bshp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}\\b"},
    {"shippo_token", "shippo_", "\\bshippo_(?:live|test)_[a-f0-9]{40}\\b"},
    {"plaid_token", "access-sandbox-|access-development-|access-production-",
     "\\baccess-(?:sandbox|development|production)-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\b"},
    {"duffel_token", "duffel_", "\\bduffel_(?:test|live)_[A-Za-z0-9_=\\-]{43,}+"},
    {"easypost_key", "=EZAK|=EZTK", "\\bEZ[AT]K[A-Za-z0-9]{54}\\b"},
    {"flutterwave_key", "=FLWSECK", "\\bFLWSECK(?:_TEST)?-?[A-Za-z0-9]{12,}+(?:-X)?"},
    {"woocommerce_key", "ck_|cs_", "\\bc[ks]_[a-f0-9]{40}\\b"},

    // Messaging, mail, chat.
    {"slack_token", "xoxa-|xoxb-|xoxp-|xoxo-|xoxs-|xoxr-|xoxe-|xoxe.|xapp-",
     "\\b(?:xox[abposre]-|xoxe\\.xox[bp]-|xapp-[0-9]-)[A-Za-z0-9\\-]{10,}+"},
    {"sendgrid_key", "=SG.", "\\bSG\\.[A-Za-z0-9_\\-]{22}\\.[A-Za-z0-9_\\-]{43}" END},
    {"sendinblue_key", "xkeysib-|xsmtpsib-", "\\bx(?:keysib|smtpsib)-[a-f0-9]{64}-[A-Za-z0-9]{16}\\b"},
    {"mailgun_key", "key-", "\\bkey-[0-9a-f]{32}\\b"},
    {"mailchimp_key", "-us", "\\b[0-9a-f]{32}-us[0-9]{1,2}\\b", nullptr, 32},
    {"twilio_key", "=SK", "\\bSK[0-9a-fA-F]{32}\\b"},
    {"resend_key", "re_", "\\bre_[A-Za-z0-9]{8}_[A-Za-z0-9]{24}\\b"},
    {"telegram_bot_token", "=:A", "\\b[0-9]{5,16}:A[A-Za-z0-9_\\-]{30,40}" END, nullptr, 0, Start::kDigits},
    {"discord_bot_token", "=MT|=Mj|=Mz|=ND|=NT|=Nj|=Nz|=OD|=OT",
     "\\b[MNO][A-Za-z0-9_\\-]{23,27}\\.[A-Za-z0-9_\\-]{6}\\.[A-Za-z0-9_\\-]{27,40}\\b"},
    {"firebase_key", ":apa91b", "\\bAAAA[A-Za-z0-9_\\-]{7}:APA91b[A-Za-z0-9_\\-]{100,}+", nullptr, 11},
    {"twitter_token", "=AAAAAAAAAAAAAAAAAAAAA", "\\bAAAAAAAAAAAAAAAAAAAAA[A-Za-z0-9%]{30,}+"},
    {"clickup_token", "pk_", "\\bpk_[0-9]{6,}+_[A-Z0-9]{32}\\b"},
    {"dropbox_token", "sl.", "\\bsl\\.(?:[a-z]\\.)?[A-Za-z0-9_=\\-]{130,}+"},
    {"mapbox_token", "sk.eyj|tk.eyj", "\\b[st]k\\.eyJ[A-Za-z0-9_\\-]{50,}+\\.[A-Za-z0-9_\\-]{20,}+"},
    {"jwt", "eyj", "\\beyJ[A-Za-z0-9_\\-]{5,}+\\.eyJ[A-Za-z0-9_\\-]{5,}+\\.[A-Za-z0-9_\\-]{10,}+"},

    // A webhook's address is its credential; the host stays so the text still says where it posted.
    {"slack_webhook", "hooks.slack.com/",
     "hooks\\.slack\\.com/(?:services/(?<s>T[A-Z0-9]{6,12}/B[A-Z0-9]{6,12}/[A-Za-z0-9]{24})\\b|"
     "(?:workflows|triggers)/(?<s>T[A-Z0-9]{6,12}/[A-Za-z0-9]{6,}+/[0-9]{6,}+/[A-Za-z0-9]{16,}+))"},
    {"discord_webhook", "discord.com/api/webhooks/|discordapp.com/api/webhooks/",
     "discord(?:app)?\\.com/api/webhooks/(?<s>[0-9]{5,30}/[A-Za-z0-9_\\-]{30,}+)"},
    {"teams_webhook", ".webhook.office.com/webhookb2/",
     "\\.webhook\\.office\\.com/webhookb2/(?<s>[A-Za-z0-9\\-]{36}@[A-Za-z0-9\\-]{36}/IncomingWebhook/"
     "[A-Za-z0-9]{32}/[A-Za-z0-9\\-]{36}(?:/[A-Za-z0-9_\\-]{20,}+)?)"},
    {"zapier_webhook", "hooks.zapier.com/hooks/catch/",
     "hooks\\.zapier\\.com/hooks/catch/(?<s>[0-9]{4,}+/[A-Za-z0-9]{4,}+)"},

    // Credentials of connection strings and URLs (a user name may be empty: "redis://:<password>@host"); a
    // key as a URL's user (a Sentry DSN, a token in a clone URL).
    {"azure_storage_key", "accountkey|sharedaccesskey",
     "(?i)\\b(?:Account|SharedAccess)Key[\"']?[ \\t]*[:=][ \\t]*[\"']?(?<s>[A-Za-z0-9+/]{20,}+={0,2})"},
    {"password", "://",
     "\\b[A-Za-z][A-Za-z0-9+.\\-]{0,31}+://[^\\s:/@\"'<>]*+:"
     "(?![<${*%\\[\\]]|(?i:password|passwd|pass|pw|secret|token)@)"
     "(?<s>(?:[^\\s/@\"'<>]|[/@](?=[^\\s@\"'<>]{0,256}+@))++)@", nullptr, 0, Start::kScheme, false},
    {"sentry_dsn", "://", "\\b[A-Za-z][A-Za-z0-9+.\\-]{0,31}+://(?<s>[0-9a-f]{32})(?::[0-9a-f]{32})?@", nullptr, 0,
     Start::kScheme, false},
    {"url_token", "://",
     "\\b[A-Za-z][A-Za-z0-9+.\\-]{0,31}+://(?=[A-Za-z0-9_\\-]{0,200}?[0-9])(?=[A-Za-z0-9_\\-]{0,200}?[A-Za-z])"
     "(?<s>[A-Za-z0-9_\\-]{32,}+|(?=[A-Za-z0-9_\\-]{0,200}?[A-Z])(?=[A-Za-z0-9_\\-]{0,200}?[a-z])"
     "[A-Za-z0-9_\\-]{24,}+)(?:@|:[^\\s/@\"'<>]{0,256}+@)",
     nullptr, 0, Start::kScheme, false},
    {"signature", "sig=|x-amz-signature=|x-amz-security-token=|x-goog-signature=|x-amz-credential=",
     "(?i)[?&](?:sig|x-amz-signature|x-amz-security-token|x-goog-signature|x-amz-credential)="
     "(?<s>[A-Za-z0-9%+/=_.\\-]{16,}+)", nullptr, 1, Start::kHit, false},
    {"aws_secret_key", "aws_secret|aws-secret|aws secret|awssecret",
     "(?i)\\baws[_ \\-]?secret(?:[_ \\-]?access)?[_ \\-]?key[\"']?(?:[ \\t]*[:=][ \\t]*|[ \\t]+)[\"']?"
     "(?<s>[A-Za-z0-9/+]{40})(?![A-Za-z0-9/+=])"},

    // Headers and bearer credentials.
    {"authorization", "authorization", nullptr, redaction::authorization_header},
    {"cookie", "cookie", nullptr, redaction::cookie_header},
    {"bearer_token", "bearer", "(?i)\\bbearer[ \\t]+" NOT_PLACEHOLDER "(?<s>[A-Za-z0-9._~+/\\-]{16,}+=*+)", nullptr, 0,
     Start::kHit, false},

    // Passwords given on the command lines of common clients.
    {"password", "sshpass", "\\bsshpass" SAME_COMMAND "-p[ \\t]*+" ARGUMENT, nullptr, 0, Start::kHit, false},
    {"password", "curl",
     "\\bcurl" SAME_COMMAND "(?:-u|--user|--proxy-user|-U)(?:=|[ \\t]++)[\"']?[^\\s:\"']++:" NOT_PLACEHOLDER
     "(?<s>[^\\s\"']++)", nullptr, 0, Start::kHit, false},
    {"password", "docker|podman|nerdctl|buildah|skopeo|helm|oras|crane|az ",
     "\\b(?:docker|podman|nerdctl|buildah|skopeo|helm|oras|crane|az)\\b[^\\r\\n|;&]{0,128}?\\blogin"
     SAME_COMMAND "-p(?:=|[ \\t]++)" ARGUMENT, nullptr, 0, Start::kHit, false},
    {"password", "mysql|mariadb",
     "\\b(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlcheck|mariadb|mariadb-dump)" SAME_COMMAND "-p" ARGUMENT,
     nullptr, 0, Start::kHit, false},
    {"password", "mongo", "\\bmongo(?:sh|dump|restore|export|import)?\\b" SAME_COMMAND "-p[ \\t]++" ARGUMENT,
     nullptr, 0, Start::kHit, false},
    {"password", "redis-cli", "\\bredis-cli" SAME_COMMAND "-a[ \\t]++" ARGUMENT, nullptr, 0, Start::kHit, false},
    {"password", "sqlcmd|bcp|zip|unzip", "\\b(?:sqlcmd|bcp|zip|unzip)" SAME_COMMAND "-P[ \\t]*+" ARGUMENT, nullptr, 0,
     Start::kHit, false},
    {"password", "ldap", "\\bldap(?:search|add|modify|delete|whoami|passwd|compare)\\b" SAME_COMMAND "-w[ \\t]*+"
     ARGUMENT, nullptr, 0, Start::kHit, false},
    {"password", "mysqladmin", "\\bmysqladmin" SAME_COMMAND "password[ \\t]++" ARGUMENT, nullptr, 0,
     Start::kHit, false},
    // htpasswd -b FILE USER PASSWORD, htpasswd -nb USER PASSWORD: the password is the last argument.
    {"password", "htpasswd",
     "\\bhtpasswd(?=[^\\r\\n|;&]{0,64}?[ \\t]-[A-Za-z]{0,3}b)(?:[ \\t]++-[A-Za-z]++)*+[ \\t]++"
     "(?:[^\\s\"'\\-][^\\s\"']*+[ \\t]++){1,2}" ARGUMENT "(?=[ \\t]*+(?:$|[\\r\\n|;&]))", nullptr, 0,
     Start::kHit, false},
    {"password", "7z|rar", "\\b(?:7z[ar]?|rar|unrar)\\b" SAME_COMMAND "-p" ARGUMENT, nullptr, 0,
     Start::kHit, false},
    {"password", "openssl",
     "\\bopenssl\\b" SAME_COMMAND "(?:-k[ \\t]++|-(?:pass|passin|passout)[ \\t]++pass:)" ARGUMENT,
     nullptr, 0, Start::kHit, false},
    // net user NAME PASSWORD [/options]
    {"password", "net user",
     "\\bnet[ \\t]++user[ \\t]++(?:\"[^\"\\r\\n]++\"|[^\\s/\"]++)[ \\t]++(?![/*])" ARGUMENT
     "(?=[ \\t]*+(?:$|[\\r\\n]|/))", nullptr, 0, Start::kHit, false},
    // Oracle's clients: sqlplus user/password@db
    {"password", "sqlplus|sqlldr|expdp|impdp|rman",
     "\\b(?:sqlplus|sqlldr|expdp|impdp|rman)\\b(?:[ \\t]++-[A-Za-z]++)*+[ \\t]++(?:target[ \\t]*+=?[ \\t]*+)?"
     "[\"']?[A-Za-z][A-Za-z0-9_$#]*+/" NOT_PLACEHOLDER "(?!(?i:password|passwd|pass|pwd|secret)@)(?<s>[^\\s@/\"']++)(?=@|[\"']|[ \\t]|$|[\\r\\n])",
     nullptr, 0, Start::kHit, false},
    // ssh-keygen -N NEW_PASSPHRASE, -P OLD_PASSPHRASE
    {"password", "ssh-keygen", "\\bssh-keygen\\b" SAME_COMMAND "-[NP][ \\t]*+" ARGUMENT, nullptr, 0, Start::kHit,
     false},
    // gh secret set NAME --body VALUE
    {"secret", "gh secret set", "\\bgh[ \\t]++secret[ \\t]++set\\b" SAME_COMMAND "(?:--body|-b)(?:=|[ \\t]++)"
     ARGUMENT, nullptr, 0, Start::kHit, false},
    // PowerShell: ConvertTo-SecureString "..." -AsPlainText
    {"password", "convertto-securestring",
     "(?i)\\bConvertTo-SecureString[ \\t]++(?:-String[ \\t]++)?([\"'])" NOT_PLACEHOLDER
     "(?<s>[^\"'\\r\\n]++)\\g{-2}(?=[^\\r\\n]{0,64}?-AsPlainText)", nullptr, 0, Start::kHit, false},
    // echo PASSWORD | docker login ... --password-stdin
    {"password", "echo",
     "\\becho[ \\t]++(?:-n[ \\t]++)?" ARGUMENT "[ \\t]*+\\|[ \\t]*+(?:sudo[ \\t]++)?"
     "(?:docker|podman|nerdctl|buildah|skopeo|helm|oras|crane)\\b[^\\r\\n|;&]{0,128}?--password-stdin\\b",
     nullptr, 0, Start::kHit, false},
    // echo 'user:password' | chpasswd
    {"password", "echo",
     "\\becho[ \\t]++(?:-e[ \\t]++)?([\"']?)[A-Za-z0-9._\\-]++:" NOT_PLACEHOLDER "(?<s>[^\\s\"':|]++)\\g{-2}[ \\t]*+"
     "\\|[ \\t]*+(?:sudo[ \\t]++)?chpasswd\\b", nullptr, 0, Start::kHit, false},
    // SQL: CREATE/ALTER USER ... IDENTIFIED [WITH plugin] BY 'password'
    {"password", "identified",
     "(?i)\\bidentified(?:[ \\t]++with[ \\t]++[A-Za-z0-9_]++)?[ \\t]++by[ \\t]++(?:password[ \\t]++)?"
     "([\"'])" NOT_PLACEHOLDER "(?<s>[^\"'\\r\\n]++)\\g{-2}", nullptr, 0, Start::kHit, false},
    // redis: AUTH [USER] PASSWORD at the start of a line or after redis-cli's prompt
    {"password", "=AUTH ",
     "(?:(?<![^\\r\\n])|(?<=> ))AUTH[ \\t]++(?:[^\\s\"']++[ \\t]++)?" ARGUMENT "[ \\t]*+(?=$|[\\r\\n])",
     nullptr, 0, Start::kHit, false},
    {"password", "smbclient", "\\bsmbclient" SAME_COMMAND "-U[ \\t]*+[^\\s%\"']++%(?<s>[^\\s\"']++)", nullptr, 0,
     Start::kHit, false},

    // Password files: .netrc (machine HOST login USER password SECRET), .pgpass.
    {"password", "machine |machine\t|default ",
     "\\b(?:machine[ \\t\\r\\n]++[^\\s]++|default)(?:[ \\t\\r\\n]++(?:account|port|protocol)[ \\t\\r\\n]++"
     "[^\\s]++){0,3}+[ \\t\\r\\n]++login[ \\t\\r\\n]++[^\\s]++(?:[ \\t\\r\\n]++(?:account|port|protocol)"
     "[ \\t\\r\\n]++[^\\s]++){0,3}+[ \\t\\r\\n]++password[ \\t\\r\\n]++" NOT_PLACEHOLDER "(?<s>[^\\s]++)", nullptr, 0,
     Start::kHit, false},
    {"password", ":", nullptr, redaction::pgpass_line},

    // Values given to names that say they hold a secret, in every syntax: DB_PASSWORD=..., api_key: ...,
    // "auth": "...", --client-secret ..., ?access_token=..., Password=...;
    {"secret", "pass|pwd|secret|token|key|auth|credential|=_PAT", nullptr, redaction::bound_value},
};
// clang-format on
#undef PEM_LABEL
#undef B64_LINE
#undef KEY_BODY
#undef LINE_BREAK
#undef NOT_PLACEHOLDER
#undef ARGUMENT
#undef NOT_PROSE
#undef SAME_COMMAND
#undef END

constexpr std::string_view MARKER_OPEN = "[REDACTED:";
constexpr const char* UNSCANNED = "unscanned";

struct Compiled {
  const Form* form;
  std::optional<Regex> regex;
  std::vector<uint32_t> secret_groups;  // the groups named "s", or none: the whole match
  bool word_start = false;              // the pattern begins at a word boundary
};

struct Literal {
  uint32_t form;
  std::string exact;  // when not empty, the text must hold exactly these bytes
};

struct Table {
  std::vector<Compiled> forms;
  std::vector<Literal> literals;
  LiteralScanner scanner;
};

Table build_table() {
  Table t;
  for (const Form& f : kForms) {
    Compiled c{&f, std::nullopt, {}, false};
    if (f.pattern) {
      // Bytes, not code points: every class of these patterns is ASCII or excludes ASCII delimiters, so a
      // match begins and ends between characters whatever the text's encoding, and no UTF check is needed.
      // Anchored when compiled, not when matched: the JIT runs only patterns anchored that way.
      c.regex.emplace(f.pattern, Regex::anchored | Regex::duplicate_names);
      c.secret_groups = c.regex->group_numbers("s");
      c.word_start = std::string_view(f.pattern).starts_with("\\b");
    }
    const auto index = static_cast<uint32_t>(t.forms.size());
    t.forms.push_back(std::move(c));
    std::string_view anchors = f.anchors;
    while (!anchors.empty()) {
      const size_t bar = anchors.find('|');
      std::string_view literal = anchors.substr(0, bar);
      anchors.remove_prefix(bar == std::string_view::npos ? anchors.size() : bar + 1);
      const bool exact = literal.starts_with('=');
      if (exact) literal.remove_prefix(1);
      t.scanner.add(literal, static_cast<uint32_t>(t.literals.size()));
      t.literals.push_back(Literal{index, exact ? std::string(literal) : std::string()});
    }
  }
  t.scanner.build();
  return t;
}

const Table& table() {
  static const Table built = build_table();
  return built;
}

std::mutex key_mutex;
std::shared_ptr<const std::string> tag_key;

std::shared_ptr<const std::string> current_key() {
  std::lock_guard lock(key_mutex);
  if (!tag_key) tag_key = std::make_shared<const std::string>(random_bytes(32));
  return tag_key;
}

// The marker of one secret. Its tag tells two values apart without saying anything about them.
std::string marker(const char* kind, std::string_view secret, const std::string& key) {
  return std::string(MARKER_OPEN) + kind + "#" + hmac_sha256_hex(key, secret).substr(0, 8) + "]";
}

// The regular-expression engine's work space of one thread: a JIT stack of up to 1 MiB, as the longest forms
// (a key block, a blob after a password's label) need on megabytes of text.
Regex::Scratch& scratch() {
  thread_local Regex::Scratch scratch(0, 1024 * 1024);
  return scratch;
}

bool is_base64_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// The length of the line break at `at`, or 0.
size_t line_break_at(std::string_view t, size_t at) {
  if (at < t.size() && t[at] == '\n') return 1;
  if (at + 1 < t.size() && t[at] == '\r' && t[at + 1] == '\n') return 2;
  return 0;
}

// Where a form's pattern starts for a hit at `hit`, or npos.
size_t form_start(const Form& f, std::string_view t, size_t hit) {
  if (hit < static_cast<size_t>(f.back)) return std::string_view::npos;
  size_t at = hit - f.back;
  switch (f.start) {
    case Start::kHit:
      return at;
    case Start::kScheme:
      while (at > 0 && hit - at < 32 &&
             (redaction::is_word(t[at - 1]) || t[at - 1] == '+' || t[at - 1] == '.' || t[at - 1] == '-'))
        --at;
      return at;
    case Start::kDigits:
      while (at > 0 && hit - at < 16 && t[at - 1] >= '0' && t[at - 1] <= '9') --at;
      return at;
    case Start::kBase64Lines: {
      // Back over whole lines of the base64 alphabet.
      size_t begin = at;
      while (begin > 0 && t[begin - 1] == '\n') {
        size_t end = begin - 1;
        if (end > 0 && t[end - 1] == '\r') --end;
        size_t line = end;
        while (line > 0 && is_base64_byte(t[line - 1])) --line;
        if (line == end || (line > 0 && t[line - 1] != '\n')) break;
        begin = line;
      }
      return begin;
    }
  }
  return at;
}

// Per form while one text is scanned.
struct FormState {
  size_t done = 0;  // a match was taken up to here; hits before it are inside it
  size_t tried = std::string_view::npos;
};

class Redactor {
 public:
  Redactor(std::string_view text, const RedactionOptions& options, Regex::Scratch& scratch)
      : text_(text), scratch_(scratch), scan_{text, found_}, state_(table().forms.size()) {
    scratch_.set_match_limit(options.match_limit);
  }

  std::vector<Span> run() {
    const Table& t = table();
    t.scanner.scan(text_, [&](size_t begin, uint32_t literal_id) {
      const Literal& literal = t.literals[literal_id];
      if (!literal.exact.empty() && text_.compare(begin, literal.exact.size(), literal.exact) != 0) return;
      attempt(literal.form, begin);
    });
    extend_over_wrapped_lines();
    return std::move(found_);
  }

 private:
  void attempt(uint32_t index, size_t hit) {
    const Compiled& c = table().forms[index];
    if (c.form->recognizer) {
      scan_.rank = index;
      c.form->recognizer(scan_, hit);
      return;
    }
    FormState& st = state_[index];
    const size_t start = form_start(*c.form, text_, hit);
    if (start == std::string_view::npos || start < st.done || start == st.tried) return;
    st.tried = start;
    if (c.word_start && start > 0 && redaction::is_word(text_[start - 1])) return;
    const Regex::Outcome outcome = c.regex->match_at(text_, start, scratch_);
    if (outcome == Regex::Outcome::matched) {
      take(c, index, [](size_t at) { return at; });
      st.done = scratch_.group(0)->second;
      return;
    }
    if (outcome == Regex::Outcome::no_match) {
      if (c.form->joins) try_joined(c, index, start, hit);
      return;
    }
    gave_up(start);
  }

  // The secret of the last match, whose offsets are in some subject that `origin` maps onto the text.
  template <typename Origin>
  void take(const Compiled& c, uint32_t index, Origin origin) {
    auto [begin, end] = *scratch_.group(0);
    for (uint32_t g : c.secret_groups) {
      if (const auto secret = scratch_.group(g)) {
        std::tie(begin, end) = *secret;
        break;
      }
    }
    if (end <= begin) return;
    const size_t b = origin(begin), e = origin(end - 1) + 1;
    if (text_.substr(b).starts_with(MARKER_OPEN)) return;
    found_.push_back(Span{b, e, c.form->kind, index});
  }

  // A token cut at the end of its line: its pieces on the lines after it, joined, are tried as one. The lines
  // are joined one at a time, so a word on the line after the token's last piece stays out of it; a piece
  // may be indented, as an editor or a YAML block indents what it wraps.
  void try_joined(const Compiled& c, uint32_t index, size_t start, size_t hit) {
    // The line must end in the alphabet of a token, within reach of the hit.
    size_t r = hit;
    while (r < text_.size() && r - hit < 4096 && text_[r] != '\n') ++r;
    if (r > hit && text_[r - 1] == '\r') --r;
    if (!line_break_at(text_, r) || r == hit || !redaction::is_secret_char(text_[r - 1])) return;
    std::string joined;
    std::vector<size_t> origin;
    const size_t lead = std::min<size_t>(start, 8);
    for (size_t i = start - lead; i < r; ++i) {
      joined += text_[i];
      origin.push_back(i);
    }
    const size_t first_piece = joined.size();
    size_t pos = r;
    for (int lines = 0; lines < 8 && joined.size() < 8192; ++lines) {
      const size_t brk = line_break_at(text_, pos);
      if (!brk) return;
      size_t from = pos + brk;
      while (from < text_.size() && (text_[from] == ' ' || text_[from] == '\t') && from - pos < 64) ++from;
      size_t q = from;
      while (q < text_.size() && redaction::is_secret_char(text_[q]) && q - from < 4096) ++q;
      if (q == from) return;
      for (size_t i = from; i < q; ++i) {
        joined += text_[i];
        origin.push_back(i);
      }
      pos = q;
      // What follows the piece decides where a token of a fixed length ends.
      const bool more = pos < text_.size();
      if (more) {
        joined += text_[pos];
        origin.push_back(pos);
      }
      const bool matched = c.regex->match_at(joined, lead, scratch_) == Regex::Outcome::matched;
      if (more) {
        joined.pop_back();
        origin.pop_back();
      }
      if (!matched) continue;
      const size_t match_end = scratch_.group(0)->second;
      if (match_end <= first_piece) return;
      take(c, index, [&](size_t at) { return origin[at]; });
      state_[index].done = origin[match_end - 1] + 1;
      return;
    }
  }

  // A search that the engine gave up on: the rest of the paragraph goes, so that no secret is kept because
  // its search was too costly.
  void gave_up(size_t start) {
    size_t begin = text_.rfind('\n', start);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    size_t end = text_.find("\n\n", start);
    end = end == std::string_view::npos ? text_.size() : end;
    if (end > begin && text_[end - 1] == '\r') --end;
    found_.push_back(Span{begin, end, UNSCANNED, 0});
  }

  // A secret that ends its line and goes on in the next one, as a terminal or an editor wraps a long token:
  // each following line made only of the secret's alphabet, and as mixed as a token is, is a piece of it.
  void extend_over_wrapped_lines() {
    for (Span& s : found_) {
      if (s.kind == UNSCANNED || std::string_view(s.kind) == "private_key") continue;
      size_t line_begin = text_.rfind('\n', s.begin);
      line_begin = line_begin == std::string_view::npos ? 0 : line_begin + 1;
      const size_t width = s.end - line_begin;
      if (s.end - s.begin < 12 || width < 16) continue;
      for (int lines = 0; lines < 64; ++lines) {
        const size_t brk = line_break_at(text_, s.end);
        if (!brk) break;
        const size_t from = s.end + brk;
        size_t q = from;
        bool digit = false, upper = false, lower = false, other = false;
        while (q < text_.size() && redaction::is_secret_char(text_[q])) {
          const char ch = text_[q++];
          digit |= ch >= '0' && ch <= '9';
          upper |= ch >= 'A' && ch <= 'Z';
          lower |= ch >= 'a' && ch <= 'z';
          other |= !redaction::is_word(ch) || ch == '_';
        }
        const size_t piece = q - from;
        if (piece < 4 || piece > width + 8) break;
        if (q < text_.size() && !line_break_at(text_, q) && text_[q] != ' ' && text_[q] != '"' &&
            text_[q] != '\'' && text_[q] != ',' && text_[q] != ';')
          break;
        if ((digit + upper + lower + other) < 2 || (!digit && piece < 16)) break;
        s.end = q;
      }
    }
  }

  std::string_view text_;
  Regex::Scratch& scratch_;
  std::vector<Span> found_;
  redaction::Scan scan_;
  std::vector<FormState> state_;
};

// One pass: the secrets of `text`, replaced by markers.
RedactionResult redact_once(std::string_view text, const RedactionOptions& options, Regex::Scratch& scratch,
                            const std::string& key) {
  std::vector<Span> spans = Redactor(text, options, scratch).run();
  if (spans.empty()) return {std::string(text), false};
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  // Overlapping secrets become one: the union goes, named by the earliest form among them.
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (!merged.empty() && s.begin < merged.back().end) {
      Span& m = merged.back();
      m.end = std::max(m.end, s.end);
      if (s.kind == UNSCANNED || m.kind == UNSCANNED) {
        m.kind = UNSCANNED;
      } else if (s.rank < m.rank) {
        m.rank = s.rank;
        m.kind = s.kind;
      }
    } else {
      merged.push_back(s);
    }
  }
  RedactionResult result;
  result.removed = true;
  result.text.reserve(text.size());
  size_t kept = 0;
  for (const Span& s : merged) {
    result.text.append(text.substr(kept, s.begin - kept));
    result.text += marker(s.kind, text.substr(s.begin, s.end - s.begin), key);
    kept = s.end;
  }
  result.text.append(text.substr(kept));
  return result;
}

}  // namespace

RedactionResult redact_sensitive_content(std::string_view input, const RedactionOptions& options) {
  const std::shared_ptr<const std::string> key = current_key();
  RedactionResult result = redact_once(input, options, scratch(), *key);
  // A secret that only shows once another is gone (a value beside a marker) goes in a second pass, so the
  // text that is kept holds nothing the redactor knows.
  for (int round = 0; result.removed && round < 3; ++round) {
    RedactionResult again = redact_once(result.text, options, scratch(), *key);
    if (!again.removed) break;
    result.text = std::move(again.text);
  }
  return result;
}

std::string redacted_project_name(std::string_view name) {
  return redact_sensitive_content(name).text;
}

namespace {

// The value given to a field named `name`, as a redacted text: when the name says it holds a secret
// (api_key, DB_PASSWORD, "auth") the whole value is one unless it is a reference, a stand-in or prose, as in
// a configuration file; otherwise the value's own secrets are removed.
RedactionResult redact_named_value(std::string_view name, std::string_view value) {
  if (!redaction::named_value_is_secret(name, value)) return redact_sensitive_content(value);
  const std::shared_ptr<const std::string> key = current_key();
  return {marker("secret", value, *key), true};
}

}  // namespace

bool redact_json_texts(nlohmann::ordered_json& value) {
  bool removed = false;
  if (value.is_string()) {
    RedactionResult r = redact_sensitive_content(value.get_ref<const std::string&>());
    if (r.removed) value = std::move(r.text), removed = true;
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      nlohmann::ordered_json& item = it.value();
      if (item.is_string() || item.is_number()) {
        const std::string text = item.is_string() ? item.get<std::string>() : item.dump();
        RedactionResult r = redact_named_value(it.key(), text);
        if (r.removed) item = std::move(r.text), removed = true;
      } else {
        removed = redact_json_texts(item) || removed;
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) removed = redact_json_texts(item) || removed;
  }
  return removed;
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
