// The names that say they hold a secret: a name is split into its words, and its last word (with the one
// before it) tells whether and how strongly it names one.
#include "redact/random_value.hpp"
#include "redact/readers.hpp"
#include "redact/words.hpp"

namespace mnemix::redaction {

// The words of a name, lowercased: split at "_", "-" and changes of case ("dbPassword", "APIKey").
size_t split_words(std::string_view name, std::string_view* words, size_t max) {
  size_t count = 0, i = 0;
  while (i < name.size() && count < max) {
    while (i < name.size() && (name[i] == '_' || name[i] == '-')) ++i;
    if (i == name.size()) break;
    size_t start = i++;
    while (i < name.size() && name[i] != '_' && name[i] != '-') {
      const char prev = name[i - 1], c = name[i];
      if (is_lower(prev) && is_upper(c)) break;
      if (is_upper(prev) && is_upper(c) && i + 1 < name.size() && is_lower(name[i + 1])) break;
      if (is_digit(prev) != is_digit(c) && is_alpha(c) && is_upper(c)) break;
      ++i;
    }
    words[count++] = name.substr(start, i - start);
  }
  return count;
}

namespace {

// Bundler's credentials for a host, the host's dots written "__": BUNDLE_GEMS__EXAMPLE__COM=user:password.
bool bundler_host_credentials(std::string_view name) {
  if (!name.starts_with("BUNDLE_") || name.find("__") == npos) return false;
  const size_t dots = name.rfind("__");
  return one_of(name.substr(dots + 2), kHostNameEnds);
}

// A version ("v2", "V10"), a number, or a word of kNameQualifierWords.
bool name_qualifier(std::string_view w) {
  if (w.empty()) return false;
  const std::string_view digits = (w[0] == 'v' || w[0] == 'V') && w.size() > 1 ? w.substr(1) : w;
  return all_of(digits, is_digit) || one_of(w, kNameQualifierWords);
}

}  // namespace

Strength classify(std::string_view name) {
  // A random string whose last letters happen to spell a secret's word (mysql's password joined to its "-p")
  // is a value, not a name: what follows it is the command's next argument.
  if (name.size() >= MIN_RUN && !reads_as_name(name)) return Strength::kNone;
  if (bundler_host_credentials(name)) return Strength::kSecret;
  for (std::string_view keyword : kConfigKeyNames)
    if (name == keyword) return Strength::kSecret;
  const bool underscore = !name.empty() && name[0] == '_';
  std::string_view words[16];
  size_t count = split_words(name, words, 16);
  // "SubjectFromWebIdentityToken", "token_from_file": what the name holds is named before "from".
  for (size_t i = 1; i + 1 < count; ++i)
    if (iequals(words[i], "from")) {
      count = i;
      break;
    }
  // Carriers of the secret of the word before them (SECRET_KEY_BASE, password_confirmation), and qualifiers
  // after it: a version or a number, the environment or the generation it is for (API_KEY_V2,
  // DB_PASSWORD_PROD, ADMIN_PASSWORD_OLD).
  // A name joined by "-" is a package's or a file's as often ("libsecret-1-0", "gir1.2-secret-1"): its
  // numbers are its version.
  const bool dashed = name.find('-') != npos;
  while (count > 1 &&
         (one_of(words[count - 1], kCarrierWords) || (!dashed && name_qualifier(words[count - 1]))))
    --count;
  if (count == 0) return Strength::kNone;
  // "PASSWORD2", "token3": a number joined to a name of one word (in a longer name it is a function's or a
  // type's: "set_client_credentials2", "MyTestSecret2024").
  if (size_t letters = words[0].find_last_not_of("0123456789");
      count == 1 && letters != npos && letters + 1 < words[0].size() && letters >= 3)
    words[0] = words[0].substr(0, letters + 1);
  // "npmAuthIdent": the user and password an auth gives.
  if (count > 1 && iequals(words[count - 1], "ident") && iequals(words[count - 2], "auth")) --count;
  // "client-key-data", "tls-key-data": a key file's contents; a public key's are none.
  if (count > 1 && iequals(words[count - 1], "data") && iequals(words[count - 2], "key")) {
    if (count > 2 && iequals(words[count - 3], "public")) return Strength::kNone;
    return count > 2 ? Strength::kSecret : Strength::kRandom;
  }
  const std::string_view last = words[count - 1];
  const std::string_view prev = count > 1 ? words[count - 2] : std::string_view();
  // Names that also name what holds no secret ("salt: 16", "seed: 42", "key: app", "?code=200"), whatever
  // word stands before them ("HASH_SALT"): only a value of a secret's shape.
  if (iequals(last, "id") && iequals(prev, "secret")) return Strength::kSecretId;
  if (iequals(last, "salt") || iequals(last, "pepper") ||
      (iequals(last, "key") && (count == 1 || one_of(prev, kRandomKeyWords))))
    return Strength::kRandom;
  // "PassPhrase", "pass_phrase": a passphrase's name in two words.
  if (iequals(last, "phrase") && iequals(prev, "pass")) return Strength::kSecret;
  if (one_of(last, kSeedNames) || (one_of(last, kSeedNameEnds) && one_of(prev, kSeedWords)))
    return Strength::kPhrase;
  if (one_of(last, kSignedUrlNames)) return Strength::kSigned;
  // Tokens that mark a place, not an identity: a page of results, a resumed stream, an idempotent request.
  if (iequals(last, "token") && one_of(prev, kPlaceWords)) return Strength::kNone;
  if (count > 1 && one_of(prev, kActionWords) && !iequals(last, "key")) return Strength::kNone;
  if (one_of(last, kSecretNameWords)) return Strength::kSecret;
  if (iequals(last, "pass")) {
    // A rendering pass or a test's counter is no password.
    if (one_of(prev, kNotPasswordPass)) return Strength::kNone;
    return Strength::kSecret;
  }
  for (std::string_view end : kSecretNameEnds)
    if (last.size() > end.size() && iends(last, end)) return Strength::kSecret;
  if (one_of(last, kPasswordCompounds)) return Strength::kSecret;
  if (one_of(last, kKeyCompounds)) return Strength::kSecret;
  if ((iequals(last, "key") && iequals(prev, "public")) || iequals(last, "publickey")) return Strength::kNone;
  if (iequals(last, "key") && count > 1) {
    if (one_of(prev, kSecretKeyWords)) return Strength::kSecret;
    if (all_of(name, [](char c) { return is_upper(c) || is_digit(c) || c == '_'; })) return Strength::kEnvKey;
  }
  // A pre-shared key, named so in a cipher suite's and a key exchange's names too ("SSL_TXT_PSK", "WPA-PSK"):
  // only a credential's mix of characters.
  if (iequals(last, "psk")) return Strength::kAuth;
  // An SNMP community, which grants access as a password does ("rocommunity", "snmp-server community"); a
  // community of people has a name, not a credential's mix of characters.
  if (iends(last, "community")) return Strength::kAuth;
  if (iequals(last, "auth")) return count == 1 && underscore ? Strength::kSecret : Strength::kAuth;
  if (const Strength foreign = foreign_secret_name(words, count); foreign != Strength::kNone) return foreign;
  // A personal access token: GITHUB_PAT, AZURE_DEVOPS_PAT.
  if (last == "PAT" && count > 1 &&
      all_of(name, [](char c) { return is_upper(c) || is_digit(c) || c == '_'; }))
    return Strength::kToken;
  return Strength::kNone;
}

Strength classify_two_words(std::string_view before, std::string_view last) {
  // French: "mot de passe", a password, written with spaces.
  if (iequals(last, "passe") && iequals(before, "de")) return Strength::kSecret;
  if (iequals(last, "key")) return one_of(before, kTwoWordKeyNames) ? Strength::kSecret : Strength::kNone;
  if (one_of(last, kSeedNameEnds) && one_of(before, kSeedWords)) return Strength::kPhrase;
  return Strength::kNone;
}

// A plain word given to a name that holds no plain word: a token's mode or unit ("AccessToken": "minutes",
// token: 'yellow'), a kind of credentials ("credentials: same-origin", "credential=always-impersonate"), the
// user database's fields and sources ("passwd: files").
bool plain_word_for(std::string_view name, std::string_view value) {
  if (value.empty() || value.size() > 24) return false;
  std::string_view words[16];
  const size_t count = split_words(name, words, 16);
  if (count == 0) return false;
  const std::string_view last = words[count - 1];
  if (iequals(name, "passwd")) return one_of(value, kPasswdDatabaseWords);
  // A token is never a word, nor capitalised words ("output_token": "NextMarker").
  if (iequals(last, "token") || iequals(last, "tokens"))
    return (value.size() <= 12 && all_of(value, is_lower)) ||
           (is_upper(value[0]) && all_of(value, is_alpha) && reading(value).pair_bits >= 0);
  if (iequals(last, "credential") || iequals(last, "credentials"))
    return is_lower(value[0]) && all_of(value, [](char c) { return is_lower(c) || c == '-'; });
  return false;
}

bool named_value_is_secret(std::string_view name, std::string_view value) {
  while (!name.empty() && (name[0] == '-' || name[0] == '$')) name.remove_prefix(1);
  const size_t dot = name.rfind('.');
  if (dot != npos) name.remove_prefix(dot + 1);
  if (name.empty() || name.size() > MAX_NAME) return false;
  const Strength strength = classify(name);
  if (strength == Strength::kNone || strength == Strength::kSigned) return false;
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  if (short_number(value) || plain_word_for(name, value)) return false;  // a count: {"pass": 3}
  return quoted_secret(value, strength, Syntax::kYaml, '"');
}

}  // namespace mnemix::redaction
