// Private keys, token shapes and webhooks: each family is one row (kind, anchors, pattern, sample), so a
// family is added in one line and its test comes with it (tests/redact/redact_rules_test.cpp draws every
// sample).
#include "redact/rules.hpp"

namespace mnemix::redaction {
namespace {

// clang-format off
#define PEM_LABEL "(?:[A-Z0-9]{1,16} ){0,4}PRIVATE KEY(?: BLOCK)?-----"
// A line of a key's body: base64 with a character that is no letter in it, or of 16 letters or more ("done"
// on the line after a key is a word).
#define BODY_TEXT R"((?:(?=[A-Za-z]*+[0-9+/=])|(?=[A-Za-z]{16}))[A-Za-z0-9+/=]{4,}+)"
#define B64_LINE BODY_TEXT R"((?![^\r\n]))"
// A key's body follows soon after the label: a run of its alphabet with a digit, "+" or "/" in it, a small
// letter before a capital, or of 12 letters ("XXXX" lines stand for a key, and "key omitted for security
// reasons" is no body).
#define KEY_BODY                                                                                      \
  "(?=(?:[^-]|-(?!----)){0,400}?(?!XXXX)(?:(?=[A-Za-z]{0,7}+[0-9+/])|(?=[A-Za-z]{0,6}?[a-z][A-Z])|" \
  "(?=[A-Za-z]{12}))[A-Za-z0-9+/]{8})"
// A line break, or its escape inside a quoted string (a key in a JSON file).
#define LINE_BREAK R"((?:\r?\n|\\n))"
// Where a line of a key's body ends: at a line break, the quote around the key, or the text's end.
#define LINE_END "(?=" LINE_BREAK R"(|["'\r\n]|$))"
// What may follow a token: nothing of its own alphabet.
#define END R"((?![A-Za-z0-9_\-]))"

const Rule kTokenRules[] = {
    // Private keys: a whole block (its END label may differ from its BEGIN label); a block cut after its body
    // (an agent file written in two appends); the rest of a block whose BEGIN came in an earlier text.
    {"private_key", "-----begin ",
     "-----BEGIN " PEM_LABEL KEY_BODY "(?:[^-]++|-(?!----))*+-----END " PEM_LABEL,
     "-----BEGIN {RSA |EC |OPENSSH |DSA |ENCRYPTED |}PRIVATE KEY-----\nMIIEpAIBAAKCAQEA{b48}\n{b64}\n"
     "{b20}==\n-----END {RSA |EC |OPENSSH |DSA |}PRIVATE KEY-----", false},
    {"private_key", "-----begin ",
     "-----BEGIN " PEM_LABEL KEY_BODY "(?:" LINE_BREAK R"((?:(?:Proc-Type|DEK-Info|Comment|Version):[^\r\n\\]*+|(?=)"
     LINE_BREAK "[A-Za-z0-9+/=]{16})))*+(?:(?:" LINE_BREAK "[A-Za-z0-9+/=]{48,}+" LINE_END ")++(?:" LINE_BREAK
     BODY_TEXT LINE_END ")?+|" LINE_BREAK BODY_TEXT LINE_END ")",
     "-----BEGIN {RSA |EC |}PRIVATE KEY-----\nMIIEpAIBAAKCAQEA{b48}\n{b64}\n{b20}==", false},
    {"private_key", "-----end ",
     "(?:" BODY_TEXT R"(\r?\n)++-----END )" PEM_LABEL,
     "{b64}\n{b64}\n{b20}==\n-----END RSA PRIVATE KEY-----", false, 0, Start::kBodyLines},
    {"private_key", "---- begin ssh2 ",
     "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----(?:[^-]++|-(?!---))*+---- END SSH2 ENCRYPTED PRIVATE KEY ----",
     "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"deploy\"\n{b64}\n{b64}\n{b20}==\n"
     "---- END SSH2 ENCRYPTED PRIVATE KEY ----", false},
    {"private_key", "putty-user-key-file-",
     R"(PuTTY-User-Key-File-[0-9]++:[^\r\n]*+(?:\r?\n(?:(?:Encryption|Comment|Public-Lines|)"
     R"(Private-Lines|Private-MAC|Private-Hash|Key-Derivation|Argon2-[A-Za-z]++):[^\r\n]*+|)" B64_LINE "))++",
     "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: deploy\nPublic-Lines: 1\n"
     "{b64}\nPrivate-Lines: 1\n{b44}\nPrivate-MAC: {h64}", false},
    // OpenVPN's static keys (tls-auth, secret) and tls-crypt-v2 keys: a block of hex or base64 lines.
    {"private_key", "-----begin openvpn ",
     "-----BEGIN OpenVPN (?:Static key V1|tls-crypt-v2 (?:client|server) key)-----(?:[^-]++|-(?!----))*+"
     "-----END OpenVPN (?:Static key V1|tls-crypt-v2 (?:client|server) key)-----",
     "-----BEGIN OpenVPN Static key V1-----\n{h32}\n{h32}\n{h32}\n-----END OpenVPN Static key V1-----", false},
    {"age_secret_key", "age-secret-key-1", R"(AGE-SECRET-KEY-1[0-9A-Z]{58}\b)", "AGE-SECRET-KEY-1{g58}"},
    // Cloud providers.
    {"aws_access_key", "=AKIA|=ASIA|=AGPA|=AIDA|=AROA|=ANPA|=ANVA|=AIPA|=ABIA|=ACCA|=A3T",
     R"(\b(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA|ANVA|AIPA|ABIA|ACCA|A3T[A-Z0-9])[0-9A-Z]{16}\b)",
     "{AKIA|ASIA|AIDA|AROA}{x16}"},
    {"aws_bedrock_key", "=ABSK", R"(\bABSK[A-Za-z0-9+/]{100,}+={0,2})", "ABSK{b120}"},
    {"google_api_key", "=AIza", R"(\bAIza[0-9A-Za-z_\-]{35})" END, "AIza{u35}"},
    {"google_oauth_secret", "=GOCSPX-", R"(\bGOCSPX-[A-Za-z0-9_\-]{28})" END, "GOCSPX-{u28}"},
    {"google_oauth_token", "ya29.", R"(\bya29\.[A-Za-z0-9_\-]{20,}+)", "ya29.{u120}"},
    {"google_oauth_token", "1//0", R"(\b1//0[A-Za-z0-9_\-]{40,}+)", "1//0{u60}"},
    {"azure_ad_secret", "=Q~",
     R"((?<![A-Za-z0-9_~.\-])[A-Za-z0-9_~.]{3}[0-9]Q~[A-Za-z0-9_~.\-]{31,34}(?![A-Za-z0-9_~.\-]))",
     "{a3}{d1}Q~{u34}", true, 4},
    {"alibaba_access_key", "=LTAI", R"(\bLTAI[A-Za-z0-9]{12,20}\b)", "LTAI{{a20}|{a12}}"},
    {"digitalocean_token", "dop_v1_|doo_v1_|dor_v1_", R"(\bdo[opr]_v1_[a-f0-9]{64}\b)", "do{p|o|r}_v1_{h64}"},
    {"cloudflare_origin_key", "v1.0-", R"(\bv1\.0-[a-f0-9]{24}-[a-f0-9]{146}\b)", "v1.0-{h24}-{h146}"},
    {"cloudflare_token", "cfk_|cfut_|cfat_",
     R"(\bcf(?:k|ut|at)_[A-Za-z0-9]{40}[0-9a-f]{8}\b)",
     "cf{k|ut|at}_{a40}{h8}"},
    {"yandex_key", "=AQVN", R"(\bAQVN[A-Za-z0-9_\-]{35,38})" END, "AQVN{u36}"},
    {"yandex_key", "y0_", R"(\by0_[A-Za-z0-9_\-]{55})" END, "y0_{u55}"},
    {"yandex_key", "t1.", R"(\bt1\.[A-Za-z0-9_\-]{16,}+={0,2}\.[A-Za-z0-9_\-]{86}={0,2})", "t1.{u20}.{u86}"},
    {"heroku_token", "=HRKU-", R"(\bHRKU-[A-Za-z0-9_\-]{40,}+)", "HRKU-AA{u58}"},
    {"vercel_token", "vcp_|vci_|vck_|vca_|vcr_", R"(\bvc[pikar]_[A-Za-z0-9]{24,}+)", "vc{p|i|k|a|r}_{a56}"},
    {"netlify_token", "nfp_|nfc_|nfu_|nfo_", R"(\bnf[pcuo]_[A-Za-z0-9]{36,}+)", "nf{p|c|u|o}_{a40}"},
    {"render_token", "rnd_", R"(\brnd_[A-Za-z0-9]{32,}+)", "rnd_{a32}"},
    {"fly_token", "fm1_|fm2_|fm1a_|fm1r_", R"(\bfm[12][ar]?_[A-Za-z0-9+/=_\-]{40,}+)", "fm2_{b90}"},
    {"fly_token", "fo1_", R"(\bfo1_[A-Za-z0-9_\-]{43})" END, "fo1_{u43}"},
    {"supabase_token", "sbp_|sb_secret_",
     R"(\b(?:sbp_[a-f0-9]{40}\b|sb_secret_[A-Za-z0-9_\-]{20,}+))",
     "{sbp_{h40}|sb_secret_{u31}}"},
    {"planetscale_token", "pscale_",
     R"(\bpscale_(?:tkn|oauth|pw)_[A-Za-z0-9=\-_.]{32,}+)",
     "pscale_{tkn|oauth|pw}_{a43}"},
    {"neon_token", "napi_", R"(\bnapi_[A-Za-z0-9]{50,}+)", "napi_{a64}"},
    {"databricks_token", "dapi", R"(\bdapi[a-h0-9]{32}(?:-[0-9])?\b)", "dapi{h32}"},
    {"databricks_token", "dose", R"(\bdose[a-f0-9]{32}\b)", "dose{h32}"},
    {"tailscale_key", "tskey-",
     R"(\btskey-(?:[a-z]{1,16}-)?[A-Za-z0-9]{6,}+-[A-Za-z0-9]{16,}+)",
     "tskey-{auth|api|client|scim|webhook}-{a12}-{a32}"},
    {"terraform_token", ".atlasv1.",
     R"(\b[A-Za-z0-9]{14}\.atlasv1\.[A-Za-z0-9_=\-]{60,}+)",
     "{a14}.atlasv1.{u67}", true, 14},
    {"pulumi_token", "pul-", R"(\bpul-[a-f0-9]{40}\b)", "pul-{h40}"},
    {"doppler_token", "dp.pt.|dp.st.|dp.ct.|dp.sa.|dp.scim.|dp.audit.",
     R"(\bdp\.(?:pt|st|ct|sa|scim|audit)\.(?:[a-z0-9_\-]{1,32}\.)?[A-Za-z0-9_\-]{40,}+)",
     "dp.{pt|st|ct|sa}.{a43}"},
    {"vault_token", "hvs.|hvb.|hvr.", R"(\bhv[sbr]\.[A-Za-z0-9_\-]{24,}+)", "hv{s|b|r}.{u90}"},
    // Cluster join tokens: Docker swarm's, kubeadm's bootstrap token (six characters, a dot, sixteen), k3s's.
    {"docker_swarm_token", "=SWMTKN-", R"(\bSWMTKN-1-[a-z0-9]{50}-[a-z0-9]{25}\b)", "SWMTKN-1-{l50}-{l25}"},
    {"kubeadm_token", ".",
     R"((?<![A-Za-z0-9_.\-])[a-z0-9]{6}\.(?=[a-z]{0,15}+[0-9])(?=[0-9]{0,15}+[a-z])[a-z0-9]{16})"
     R"((?![A-Za-z0-9_.\-]))",
     "{l6}.{l16}", true, 6},
    {"k3s_token", "=K10", R"(\bK10[0-9a-f]{64}::[a-z]{1,16}:[0-9a-f]{32}\b)", "K10{h64}::{server|node}:{h32}"},
    // A service account's token is its sign-in details as base64, hundreds of characters long.
    {"onepassword_token", "ops_",
     R"(\bops_(?=[A-Za-z0-9+/_\-]{0,200}?[0-9])(?=[A-Za-z0-9+/_\-]{0,200}?[A-Z]))"
     R"([A-Za-z0-9+/_\-]{100,}+={0,3})",
     "ops_{eyJ|}{u300}"},
    {"onepassword_secret_key", "=A3-",
     R"(\bA3-[A-Z0-9]{6}-(?:[A-Z0-9]{11}|[A-Z0-9]{6}-[A-Z0-9]{5})-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5}\b)",
     "A3-{o6}-{o11}-{o5}-{o5}-{o5}"},
    {"openshift_token", "sha256~", R"(\bsha256~[A-Za-z0-9_\-]{43})" END, "sha256~{u43}"},
    // Code hosting, packages, builds.
    {"github_token", "github_pat_", R"(\bgithub_pat_[A-Za-z0-9_]{22,255}\b)", "github_pat_{a22}_{a59}"},
    {"github_token", "ghp_|gho_|ghu_|ghs_|ghr_", R"(\bgh[pousr]_[A-Za-z0-9]{36,255}\b)", "gh{p|o|u|s|r}_{a36}"},
    {"github_token", "ghs_",
     R"(\bghs_[0-9]{1,12}_eyJ[A-Za-z0-9_\-]{10,}+\.[A-Za-z0-9_\-]{10,}+\.[A-Za-z0-9_\-]{10,}+)",
     "ghs_{d7}_eyJ{u40}.{u120}.{u43}"},
    {"gitlab_token", "glpat-|gldt-|glrt-|glptt-|glcbt-|gloas-|glft-|glimt-|glsoat-|glagent-|glffct-|glcst-|glwt-",
     R"(\bgl(?:pat|dt|rt|ptt|cbt|oas|ft|imt|soat|agent|ffct|cst|wt))"
     R"(-[A-Za-z0-9_\-]{20,}+(?:\.[A-Za-z0-9_\-]{1,40}+){0,3}+)",
     "gl{pat|rt|dt|ptt|cbt|soat|ft|imt|oas|ffct}-{u20}{a6}{.01.{l9}|}"},
    {"gitlab_token", "=GR1348941", R"(\bGR1348941[A-Za-z0-9_\-]{20,}+)", "GR1348941{u20}"},
    {"bitbucket_token", "=ATBB", R"(\bATBB[A-Za-z0-9_=.\-]{28,}+)", "ATBB{a32}"},
    {"atlassian_token", "=ATATT3|=ATCTT3", R"(\bAT[AC]TT3[A-Za-z0-9_=\-]{150,}+)", "ATATT3x{u180}={A8}"},
    {"npm_token", "npm_", R"(\bnpm_[A-Za-z0-9]{36}\b)", "npm_{a36}"},
    {"pypi_token", "pypi-", R"(\bpypi-[A-Za-z0-9_\-]{50,}+)", "pypi-AgEIcHlwaS5vcmc{u70}"},
    {"rubygems_token", "rubygems_", R"(\brubygems_[a-f0-9]{48}\b)", "rubygems_{h48}"},
    {"nuget_key", "oy2", R"(\boy2[a-z0-9]{43}\b)", "oy2{l43}"},
    {"crates_token", "cio", R"(\bcio[A-Za-z0-9]{32}\b)", "cio{a32}"},
    {"clojars_token", "=CLOJARS_", R"(\bCLOJARS_[A-Za-z0-9]{60}\b)", "CLOJARS_{l60}"},
    {"docker_token", "dckr_pat_|dckr_oat_", R"(\bdckr_(?:pat|oat)_[A-Za-z0-9_\-]{27,}+)", "dckr_{pat|oat}_{u27}"},
    {"artifactory_token", "=AKCp|=cmVmdGtu",
     R"(\b(?:AKCp[A-Za-z0-9]{69}|cmVmdGtu[A-Za-z0-9]{56,}+)\b)",
     "{AKCp{a69}|cmVmdGtu{a64}}"},
    {"sonar_token", "sqp_|squ_|sqa_", R"(\bsq[pua]_[a-f0-9]{40}\b)", "sq{p|u|a}_{h40}"},
    {"sourcegraph_token", "sgp_", R"(\bsgp_(?:[a-f0-9]{16}|local)_[a-f0-9]{40}\b)", "sgp_{h16}_{h40}"},
    {"buildkite_token", "bkua_", R"(\bbkua_[a-f0-9]{40}\b)", "bkua_{h40}"},
    {"circleci_token", "=CCIPAT_", R"(\bCCIPAT_[A-Za-z0-9]{22}_[a-f0-9]{40}\b)", "CCIPAT_{a22}_{h40}"},
    {"octopus_key", "=API-", R"(\bAPI-[A-Z0-9]{26}\b)", "API-{A26}"},
    {"harness_token", "pat.|sat.",
     R"(\b(?:pat|sat)\.[A-Za-z0-9_\-]{22}\.[A-Za-z0-9]{24}\.[A-Za-z0-9]{20}\b)",
     "{pat|sat}.{u22}.{a24}.{a20}"},
    {"prefect_token", "pnu_", R"(\bpnu_[A-Za-z0-9]{36}\b)", "pnu_{a36}"},
    {"readme_token", "rdme_", R"(\brdme_[a-z0-9]{70}\b)", "rdme_{l70}"},
    {"infracost_token", "ico-", R"(\bico-[A-Za-z0-9]{32}\b)", "ico-{a32}"},
    {"scalingo_token", "tk-us-", R"(\btk-us-[A-Za-z0-9_\-]{48})" END, "tk-us-{u48}"},
    {"settlemint_token", "sm_pat_|sm_aat_|sm_sat_",
     R"(\bsm_(?:pat|aat|sat)_[A-Za-z0-9]{16}\b)",
     "sm_{pat|aat|sat}_{a16}"},
    {"defined_networking_token", "dnkey-", R"(\bdnkey-[a-z0-9=_\-]{26}-[a-z0-9=_\-]{52})", "dnkey-{l26}-{l52}"},
    {"intra42_secret", "s-s4t2", R"(\bs-s4t2(?:ud|af)-[a-f0-9]{64}\b)", "s-s4t2{ud|af}-{h64}"},
    {"linear_token", "lin_api_|lin_oauth_",
     R"(\blin_(?:api_[A-Za-z0-9]{40}|oauth_[a-f0-9]{64})\b)",
     "{lin_api_{a40}|lin_oauth_{h64}}"},
    {"notion_token", "ntn_", R"(\bntn_[A-Za-z0-9]{40,}+)", "ntn_{d11}{a35}"},
    {"notion_token", "secret_", R"(\bsecret_[A-Za-z0-9]{43}\b)", "secret_{a43}"},
    {"figma_token", "figd_|figo_|figu_", R"(\bfig[dou]_[A-Za-z0-9_\-]{40,}+)", "fig{d|o|u}_{u40}"},
    {"airtable_token", "pat", R"(\bpat[A-Za-z0-9]{14}\.[a-f0-9]{64}\b)", "pat{a14}.{h64}"},
    {"postman_key", "=PMAK-", R"(\bPMAK-[a-f0-9]{24}-[a-f0-9]{34}\b)", "PMAK-{h24}-{h34}"},
    {"salesforce_token", "=00D", R"(\b00D[A-Za-z0-9]{12,15}![A-Za-z0-9._]{80,}+)", "00D{a15}!AQ{a96}"},
    {"klaviyo_key", "pk_", R"(\bpk_[a-f0-9]{34}\b)", "pk_{h34}"},
    {"infisical_token", "st.",
     R"(\bst\.[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}\.[a-f0-9]{32}\.[a-f0-9]{32}\b)",
     "st.{h8}-{h4}-{h4}-{h4}-{h12}.{h32}.{h32}"},
    {"amazon_mws_token", "amzn.mws.",
     R"(\bamzn\.mws\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)",
     "amzn.mws.{h8}-{h4}-{h4}-{h4}-{h12}"},
    {"teamcity_token", "=eyJ0eXAiOiAiVENWMiJ9.",
     R"(\beyJ0eXAiOiAiVENWMiJ9\.[A-Za-z0-9_\-]{36}\.[A-Za-z0-9_\-]{48}\b)",
     "eyJ0eXAiOiAiVENWMiJ9.{u36}.{u48}"},
    // A Cloudflare tunnel's token: base64 of its account, its id and its secret as JSON.
    {"cloudflare_token", "=eyJhIjoi", R"(\beyJhIjoi[A-Za-z0-9+/]{100,}+={0,2})", "eyJhIjoi{b150}="},
    {"hubspot_token", "pat-na1-|pat-na2-|pat-eu1-|pat-ap1-",
     R"(\bpat-(?:na|eu|ap)[0-9]-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)",
     "pat-{na1|eu1}-{h8}-{h4}-{h4}-{h4}-{h12}"},
    {"launchdarkly_key", "api-|sdk-|mob-",
     R"(\b(?:api|sdk|mob)-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)",
     "{api|sdk|mob}-{h8}-{h4}-{h4}-{h4}-{h12}"},
    // Asana's personal access token: a version, two ids and a hex key ("2/1234…/5678…:9f2c…").
    {"asana_token", "=:", R"(\b[0-9]/[0-9]{16}/[0-9]{16}:[0-9a-f]{32}\b)", "{1|2}/{d16}/{d16}:{h32}", true, 35},
    {"okta_token", "00",
     R"(\b00(?=[a-z0-9_\-]{0,39}+[A-Z])(?=[A-Z0-9_\-]{0,39}+[a-z])[A-Za-z0-9_\-]{40})" END,
     "00{u40}"},
    {"intercom_token", "=dG9rOm", R"(\bdG9rOm[A-Za-z0-9+/_\-]{40,}+={0,2})", "dG9rOm{b52}="},
    {"adafruit_key", "aio_", R"(\baio_[A-Za-z0-9]{28}\b)", "aio_{a28}"},
    {"honeycomb_key", "hcaik_|hcxik_|hcaic_|hcxic_", R"(\bhc[ax]i[kc]_01[a-z0-9]{58}\b)", "hc{a|x}ik_01{l58}"},
    {"mailersend_token", "mlsn.", R"(\bmlsn\.[a-f0-9]{64}\b)", "mlsn.{h64}"},
    {"typeform_token", "tfp_", R"(\btfp_[A-Za-z0-9_.=\-]{59,}+)", "tfp_{a59}"},
    {"contentful_token", "=CFPAT-", R"(\bCFPAT-[A-Za-z0-9_\-]{43})" END, "CFPAT-{u43}"},
    {"frameio_token", "fio-u-", R"(\bfio-u-[A-Za-z0-9_=\-]{64,}+)", "fio-u-{u64}"},
    {"adobe_secret", "p8e-", R"(\bp8e-[A-Za-z0-9]{32}\b)", "p8e-{a32}"},
    {"dynatrace_token", "dt0",
     R"(\bdt0[a-z][0-9]{2}\.[A-Za-z0-9]{24}\.[A-Za-z0-9]{64}\b)",
     "dt0{c|s}01.{A24}.{A64}"},
    {"deno_token", "ddp_|ddw_", R"(\bdd[pw]_[A-Za-z0-9]{36}\b)", "dd{p|w}_{a36}"},
    {"posthog_key", "phx_", R"(\bphx_[A-Za-z0-9]{43}\b)", "phx_{a43}"},
    {"apify_token", "apify_api_", R"(\bapify_api_[A-Za-z0-9]{36}\b)", "apify_api_{a36}"},
    {"newrelic_key", "=NRAK-|=NRJS-|=NRII-|=NRAA-",
     R"(\b(?:NRAK-[A-Z0-9]{27}|NRJS-[a-f0-9]{19}|NRII-[A-Za-z0-9_\-]{32}|NRAA-[a-f0-9]{27})\b)",
     "{NRAK-{A27}|NRJS-{h19}|NRII-{u32}|NRAA-{h27}}"},
    {"grafana_token", "glc_", R"(\bglc_[A-Za-z0-9+/]{32,}+={0,2})", "glc_eyJ{b80}="},
    {"grafana_token", "glsa_", R"(\bglsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}\b)", "glsa_{a32}_{h8}"},
    {"grafana_token", "eyjrijoi", R"(\beyJrIjoi[A-Za-z0-9]{60,}+={0,2})", "eyJrIjoi{a70}="},
    {"sentry_token", "sntrys_|sntryu_|sntrus_", R"(\bsntr[ysu]{1,2}_[A-Za-z0-9+/=_\-]{40,}+)", "sntry{s|u}_{u64}"},
    // Models.
    {"anthropic_key", "sk-ant-",
     R"(\bsk-ant-[a-z]{2,12}[0-9]{0,3}-[A-Za-z0-9_\-]{20,}+)",
     "sk-ant-{api03|admin01}-{u93}AA"},
    {"api_key", "sk-",
     R"(\bsk-(?=[A-Za-z0-9_\-]{0,200}?[A-Za-z0-9]{16})(?=[A-Za-z0-9_\-]{0,200}?[0-9])[A-Za-z0-9_\-]{20,}+)",
     "sk-{proj-{u120}|svcacct-{u120}|admin-{u120}|or-v1-{h64}|{a20}T3BlbkFJ{a20}|{h32}}"},
    {"api_key", "sk_", R"(\bsk_[a-f0-9]{48}\b)", "sk_{h48}"},
    {"groq_key", "gsk_", R"(\bgsk_[A-Za-z0-9]{40,}+)", "gsk_{a52}"},
    {"xai_key", "xai-", R"(\bxai-[A-Za-z0-9]{60,}+)", "xai-{a80}"},
    {"perplexity_key", "pplx-", R"(\bpplx-[A-Za-z0-9]{40,}+)", "pplx-{a48}"},
    {"huggingface_token", "hf_", R"(\bhf_[A-Za-z0-9]{34,}+)", "hf_{L34}"},
    {"huggingface_token", "api_org_", R"(\bapi_org_[A-Za-z]{34}\b)", "api_org_{L34}"},
    {"replicate_token", "r8_", R"(\br8_[A-Za-z0-9]{37}\b)", "r8_{a37}"},
    {"fireworks_key", "fw_",
     R"(\bfw_(?=[A-Za-z0-9]{0,23}[0-9])(?=[A-Za-z0-9]{0,23}[A-Z])[A-Za-z0-9]{24}\b)",
     "fw_Q{d1}{a22}"},
    {"pinecone_key", "pcsk_", R"(\bpcsk_[A-Za-z0-9_]{40,}+)", "pcsk_{a6}_{a60}"},
    {"langsmith_key", "lsv2_", R"(\blsv2_(?:pt|sk)_[a-f0-9]{32}_[a-f0-9]{10}\b)", "lsv2_{pt|sk}_{h32}_{h10}"},
    // Payments and commerce.
    {"payment_key", "sk_live_|sk_test_|rk_live_|rk_test_|sk_prod_|rk_prod_",
     R"(\b[rs]k_(?:live|test|prod)_[A-Za-z0-9]{20,}+)",
     "{s|r}k_{live|test|prod}_{a99}"},
    {"payment_key", "whsec_", R"(\bwhsec_[A-Za-z0-9+/=]{24,}+)", "whsec_{a32}"},
    {"gocardless_token", "live_|sandbox_",
     R"(\b(?:live|sandbox)_(?=[A-Za-z_\-]{0,39}+[0-9])(?=[a-z0-9_\-]{0,39}+[A-Z]))"
     R"([A-Za-z0-9_\-]{40})" END,
     "{live|sandbox}_{u40}"},
    {"square_token", "=EAAA", R"(\bEAAA[A-Za-z0-9_\-+=]{60,}+)", "EAAA{u60}"},
    {"square_token", "sq0atp-|sq0csp-",
     R"(\bsq0(?:atp-[A-Za-z0-9_\-]{22,}+|csp-[A-Za-z0-9_\-]{40,}+))",
     "sq0{atp-{u22}|csp-{u43}}"},
    {"braintree_token", "access_token$",
     R"(\baccess_token\$(?:production|sandbox)\$[0-9a-z]{16}\$[0-9a-f]{32}\b)",
     "access_token$production${l16}${h32}"},
    {"facebook_token", "=EAA", R"(\bEAA[A-Za-z0-9]{90,}+)", "EAAG{a150}"},
    {"instagram_token", "=IGQVJ|=IGQWR|=IGAA", R"(\bIG(?:QVJ|QWR|AA)[A-Za-z0-9_\-]{100,}+)", "IGQVJ{u150}"},
    {"shopify_token", "shpat_|shpca_|shppa_|shpss_",
     R"(\bshp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}\b)",
     "shp{at|ca|pa|ss}_{h32}"},
    {"shippo_token", "shippo_", R"(\bshippo_(?:live|test)_[a-f0-9]{40}\b)", "shippo_{live|test}_{h40}"},
    {"plaid_token", "access-sandbox-|access-development-|access-production-",
     R"(\baccess-(?:sandbox|development|production))"
     R"(-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)",
     "access-{sandbox|production}-{h8}-{h4}-{h4}-{h4}-{h12}"},
    {"duffel_token", "duffel_", R"(\bduffel_(?:test|live)_[A-Za-z0-9_=\-]{43,}+)", "duffel_{test|live}_{u43}"},
    {"easypost_key", "=EZAK|=EZTK", R"(\bEZ[AT]K[A-Za-z0-9]{54}\b)", "EZ{A|T}K{a54}"},
    {"flutterwave_key", "=FLWSECK", R"(\bFLWSECK(?:_TEST)?-?[A-Za-z0-9]{12,}+(?:-X)?)", "FLWSECK_TEST-{h32}-X"},
    {"woocommerce_key", "ck_|cs_", R"(\bc[ks]_[a-f0-9]{40}\b)", "c{k|s}_{h40}"},
    // Messaging, mail, chat.
    {"slack_token", "xoxa-|xoxb-|xoxp-|xoxo-|xoxs-|xoxr-|xoxe-|xoxe.|xapp-",
     R"(\b(?:xox[abposre]-|xoxe\.xox[bp]-|xapp-[0-9]-)[A-Za-z0-9\-]{10,}+)",
     "{xoxb-{d12}-{d13}-{a24}|xoxp-{d12}-{d12}-{d13}-{h32}|xapp-1-A{A10}-{d13}-{h64}|xoxe.xoxp-1-{a140}}"},
    {"sendgrid_key", "=SG.", R"(\bSG\.[A-Za-z0-9_\-]{22}\.[A-Za-z0-9_\-]{43})" END, "SG.{u22}.{u43}"},
    {"sendinblue_key", "xkeysib-|xsmtpsib-",
     R"(\bx(?:keysib|smtpsib)-[a-f0-9]{64}-[A-Za-z0-9]{16}\b)",
     "x{keysib|smtpsib}-{h64}-{a16}"},
    {"mailgun_key", "key-", R"(\bkey-[0-9a-f]{32}\b)", "key-{h32}"},
    {"mailchimp_key", "-us", R"(\b[0-9a-f]{32}-us[0-9]{1,2}\b)", "{h32}-us{d2}", true, 32},
    {"twilio_key", "=SK", R"(\bSK[0-9a-fA-F]{32}\b)", "SK{h32}"},
    {"resend_key", "re_", R"(\bre_[A-Za-z0-9]{8}_[A-Za-z0-9]{24}\b)", "re_{a8}_{a24}"},
    {"telegram_bot_token", "=:A",
     R"(\b[0-9]{5,16}:A[A-Za-z0-9_\-]{30,40})" END,
     "{d10}:AA{u33}", true, 0, Start::kDigits},
    {"discord_bot_token", "=MT|=Mj|=Mz|=ND|=NT|=Nj|=Nz|=OD|=OT",
     R"(\b[MNO][A-Za-z0-9_\-]{23,27}\.[A-Za-z0-9_\-]{6}\.[A-Za-z0-9_\-]{27,40}\b)",
     "MT{a22}.{u6}.{a38}"},
    {"firebase_key", ":apa91b",
     R"(\bAAAA[A-Za-z0-9_\-]{7}:APA91b[A-Za-z0-9_\-]{100,}+)",
     "AAAA{u7}:APA91b{u134}", true, 11},
    {"twitter_token", "=AAAAAAAAAAAAAAAAAAAAA",
     R"(\bAAAAAAAAAAAAAAAAAAAAA[A-Za-z0-9%]{30,}+)",
     "AAAAAAAAAAAAAAAAAAAAA{a80}"},
    {"clickup_token", "pk_", R"(\bpk_[0-9]{6,}+_[A-Z0-9]{32}\b)", "pk_{d8}_{A32}"},
    {"dropbox_token", "sl.", R"(\bsl\.(?:[a-z]\.)?[A-Za-z0-9_=\-]{130,}+)", "sl.{u.|}{u150}"},
    {"mapbox_token", "sk.eyj|tk.eyj",
     R"(\b[st]k\.eyJ[A-Za-z0-9_\-]{50,}+\.[A-Za-z0-9_\-]{20,}+)",
     "{s|t}k.eyJ{u60}.{u22}"},
    {"jwt", "eyj",
     R"(\beyJ[A-Za-z0-9_\-]{5,}+\.eyJ[A-Za-z0-9_\-]{5,}+\.[A-Za-z0-9_\-]{10,}+)",
     "eyJhbGciOiJIUzI1NiJ9.eyJ{u40}.{u43}"},
    // Wallets: extended private keys (BIP32), Nostr's secret key, a Solana keypair file (64 bytes).
    {"crypto_private_key", "xprv|tprv|yprv|zprv|uprv|vprv",
     R"(\b[xtyzuv]prv[1-9A-HJ-NP-Za-km-z]{100,112}+)", "{xprv9s21ZrQH143K|tprv8ZgxMBicQKsP}{m95}"},
    {"crypto_private_key", "nsec1", R"(\bnsec1[02-9ac-hj-np-z]{58}\b)", "nsec1{n58}"},
    {"crypto_private_key", "[",
     R"(\[(?:\s{0,4}+[0-9]{1,3}\s{0,4}+,){63}\s{0,4}+[0-9]{1,3}\s{0,4}+\])",
     "[{d2},{d3},{d1},{d2},{d3},{d2},{d1},{d3},{d2},{d2},{d3},{d1},{d2},{d3},{d2},{d1},{d3},{d2},{d2},{d3},"
     "{d1},{d2},{d3},{d2},{d1},{d3},{d2},{d2},{d3},{d1},{d2},{d3},{d2},{d1},{d3},{d2},{d2},{d3},{d1},{d2},"
     "{d3},{d2},{d1},{d3},{d2},{d2},{d3},{d1},{d2},{d3},{d2},{d1},{d3},{d2},{d2},{d3},{d1},{d2},{d3},{d2},"
     "{d1},{d3},{d2},{d2}]", false},
    // A webhook's address is its credential; the host stays so the text still says where it posted.
    {"slack_webhook", "hooks.slack.com/",
     R"(hooks\.slack\.com/(?:services/(?<s>T[A-Z0-9]{6,12}/B[A-Z0-9]{6,12}/[A-Za-z0-9]{24})\b|)"
     "(?:workflows|triggers)/(?<s>T[A-Z0-9]{6,12}/[A-Za-z0-9]{6,}+/[0-9]{6,}+/[A-Za-z0-9]{16,}+))",
     "https://hooks.slack.com/services/<<T{A8}/B{A10}/{a24}>>"},
    {"discord_webhook", "discord.com/api/webhooks/|discordapp.com/api/webhooks/",
     R"(discord(?:app)?\.com/api/webhooks/(?<s>[0-9]{5,30}/[A-Za-z0-9_\-]{30,}+))",
     "https://discord.com/api/webhooks/<<{d18}/{u68}>>"},
    {"teams_webhook", ".webhook.office.com/webhookb2/",
     R"(\.webhook\.office\.com/webhookb2/(?<s>[A-Za-z0-9\-]{36}@[A-Za-z0-9\-]{36}/IncomingWebhook/)"
     R"([A-Za-z0-9]{32}/[A-Za-z0-9\-]{36}(?:/[A-Za-z0-9_\-]{20,}+)?))",
     "https://acme.webhook.office.com/webhookb2/<<{h8}-{h4}-{h4}-{h4}-{h12}@{h8}-{h4}-{h4}-{h4}-{h12}"
     "/IncomingWebhook/{h32}/{h8}-{h4}-{h4}-{h4}-{h12}>>"},
    {"zapier_webhook", "hooks.zapier.com/hooks/catch/",
     R"(hooks\.zapier\.com/hooks/catch/(?<s>[0-9]{4,}+/[A-Za-z0-9]{4,}+))",
     "https://hooks.zapier.com/hooks/catch/<<{d7}/{a6}>>/"},
    {"feishu_webhook", "open.feishu.cn/open-apis/bot/|open.larksuite.com/open-apis/bot/",
     R"(open\.(?:feishu\.cn|larksuite\.com)/open-apis/bot/v2/hook/)"
     R"((?<s>[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\b)",
     "https://open.feishu.cn/open-apis/bot/v2/hook/<<{h8}-{h4}-{h4}-{h4}-{h12}>>"},
    {"chat_webhook", "chat.googleapis.com/v1/spaces/",
     R"(chat\.googleapis\.com/v1/spaces/[A-Za-z0-9_\-]{1,64}+/messages\?(?:key=[A-Za-z0-9_\-]{1,64}+&)?)"
     R"(token=(?<s>[A-Za-z0-9_\-]{20,}+(?:%3D)?))",
     "https://chat.googleapis.com/v1/spaces/AAAA{a7}/messages?token=<<{u43}>>"},
    // Mattermost's incoming hook (26 small letters and digits) and Rocket.Chat's (two ids).
    {"chat_webhook", "/hooks/",
     R"(/hooks/(?:(?<s>(?=[a-z]{0,25}+[0-9])(?=[0-9]{0,25}+[a-z])[a-z0-9]{26})|)"
     R"((?<s>[A-Za-z0-9]{17}/[A-Za-z0-9]{48}))(?![A-Za-z0-9_\-]))",
     "https://chat.example.com/hooks/<<{{l26}|{a17}/{a48}}>>"},
    // Any service's incoming webhook whose address holds a random key: ".../webhooks/incoming/<key>".
    {"webhook_key", "/webhooks/|/webhook/|/hooks/", nullptr, "https://api.example.com/webhooks/incoming/<<{a40}>>",
     true, 0, Start::kHit, webhook_path},
    {"ifttt_webhook", "maker.ifttt.com/",
     R"(maker\.ifttt\.com/(?:trigger/[A-Za-z0-9_\-]{1,64}/(?:json/)?with/key|use)/(?<s>[A-Za-z0-9_\-]{16,}+))",
     "https://maker.ifttt.com/trigger/deploy/with/key/<<{u22}>>"},
    {"netlify_webhook", "api.netlify.com/build_hooks/",
     R"(api\.netlify\.com/build_hooks/(?<s>[0-9a-f]{24})\b)", "https://api.netlify.com/build_hooks/<<{h24}>>"},
    {"vercel_webhook", "api.vercel.com/v1/integrations/deploy/",
     R"(api\.vercel\.com/v1/integrations/deploy/prj_[A-Za-z0-9]{1,64}/(?<s>[A-Za-z0-9]{6,}+))",
     "https://api.vercel.com/v1/integrations/deploy/prj_{a28}/<<{a10}>>"},
    {"make_webhook", "make.com/|integromat.com/",
     R"(\bhook\.(?:[a-z0-9]{2,8}\.)?(?:make|integromat)\.com/(?<s>[a-z0-9]{32})\b)",
     "https://hook.eu1.make.com/<<{l32}>>", true, 0, Start::kScheme},
    {"pipedream_webhook", ".m.pipedream.net",
     R"(e[no](?<s>[a-z0-9]{8,40})\.m\.pipedream\.net)", "https://eo<<{l15}>>.m.pipedream.net", true, 0,
     Start::kScheme},
    // PagerDuty's Events API v1 takes its integration key in the path.
    {"pagerduty_integration_key", "pagerduty.com/integration/",
     R"(\bevents\.(?:eu\.)?pagerduty\.com/integration/(?<s>[0-9a-f]{32})/)",
     "https://events.pagerduty.com/integration/<<{h32}>>/enqueue", true, 0, Start::kScheme},
    {"telegram_bot_token", "api.telegram.org/",
     R"(api\.telegram\.org/(?:file/)?bot(?<s>[0-9]{5,16}:A[A-Za-z0-9_\-]{30,40}))" END,
     "https://api.telegram.org/bot<<{d10}:AA{u33}>>/sendMessage"},
};
// clang-format on
#undef PEM_LABEL
#undef BODY_TEXT
#undef B64_LINE
#undef LINE_END
#undef KEY_BODY
#undef LINE_BREAK
#undef END

}  // namespace

std::span<const Rule> token_rules() {
  return kTokenRules;
}

}  // namespace mnemix::redaction
