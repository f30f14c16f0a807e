#pragma once
// What the readers of values bound to secret names share: lines, the tests of a value, the words of a name,
// and a name's binding to what follows it, which bound_value reads and hands to the reader of its syntax.
// Every loop of the readers moves forward through the text or is bounded, so a text costs time in step with
// its length. Internal to the redactor.
#include <cstddef>
#include <string_view>

#include "redact/chars.hpp"
#include "redact/redact_parts.hpp"

namespace mnemix::redaction {

constexpr size_t npos = std::string_view::npos;
constexpr size_t MAX_NAME = 128;

// ---------------------------------------------------------------- lines (syntax.cpp)

struct Line {
  size_t begin;
  size_t end;  // at the line feed (a carriage return before it is left out) or the text's end
};

Line line_of(Scan& s, size_t pos);
// Whether only indentation, a comment's or a list's leader, or a shell's declaration stands between the
// start of the line and `at`.
bool at_line_start(std::string_view t, const Line& line, size_t at);
bool line_ends_at(std::string_view t, const Line& line, size_t at);
// The line after the one that ends at `end` (at its line break), read no further than 4 KiB: false at the
// text's end or on a longer line (read_table.cpp).
bool next_line(std::string_view t, size_t end, Line& out);

// ---------------------------------------------------------------- values (values.cpp)

bool is_prose_word(std::string_view v);
bool is_type_or_literal(std::string_view v);
bool is_stand_in_word(std::string_view v);
bool is_version(std::string_view v);
bool is_path(std::string_view v);
bool is_lower_name_path(std::string_view v);
bool is_name_like(std::string_view v);
bool is_code_name(std::string_view v);
bool snake_passphrase(std::string_view v);
bool is_word_or_type_name(std::string_view v);
bool code_member_path(std::string_view v, std::string_view name);
bool camel_identifier(std::string_view v);
// An identifier that code writes and a password seldom is: a constant in capitals, "_" allowed before
// ("_OP_NOT", "NOTOKEN"), or a name of two words or more in capitalised words, acronyms and numbers
// ("AValue", "UTF8String", "FirstEditorWindow"), its small letters only after a capital.
bool code_identifier(std::string_view v);
bool is_reference(std::string_view v);
// The tests every value goes through, whatever the syntax.
bool never_a_value(std::string_view v);
// A run with the mix of characters a credential has.
bool looks_like_credential(std::string_view v);
bool short_number(std::string_view v);
// A number written with "_" between its groups of digits, as code writes large ones: "10_000", "1_048_576".
bool grouped_number(std::string_view v);
// A regular expression: "^\\zsauth\\s*=", "[[:alnum:]-]\\+", "(?:md5|rsa)".
bool reads_as_pattern(std::string_view v);
bool is_mechanism(std::string_view v);
bool dotted_number(std::string_view v);
bool iso_time(std::string_view v);
bool is_identifier_path(std::string_view v);

// ---------------------------------------------------------------- names (names.cpp)

// How strongly a name says it holds a secret. kEnvKey: an upper-case ..._KEY, which also names settings of
// every kind; kAuth: "auth", bare or after a prefix, a pre-shared key, a password's name in another language
// (a credential's mix of characters, one piece); kToken: a name that may hold a token or something else
// (GITHUB_PAT, but also a pattern's URL_PAT): only a value in a token's alphabet with a credential's mix of
// characters. kRandom: a name that holds a secret only when its value reads as a random string (a bare "key",
// a salt, a secret id); kPhrase: a seed or a mnemonic, a phrase of words or a random string; kSigned: a
// signed URL's signature or code, a secret only as a query's parameter with a random value; kSecretId: a
// secret id, which Vault and Consul give as a UUID (an access key's id, which other APIs call so, is none).
enum class Strength { kNone, kSecret, kEnvKey, kAuth, kToken, kRandom, kPhrase, kSigned, kSecretId };
// The names that say nothing of a value but its shape: what they were given stays unless it has that shape.
inline bool weak_name(Strength s) {
  return s == Strength::kRandom || s == Strength::kPhrase || s == Strength::kSigned ||
         s == Strength::kSecretId;
}

// The words of a name, lowercased: split at "_", "-" and changes of case ("dbPassword", "APIKey").
size_t split_words(std::string_view name, std::string_view* words, size_t max);
Strength classify(std::string_view name);
// A secret's name in another language, from the name's words; kNone when it is none.
Strength foreign_secret_name(const std::string_view* words, size_t count);
// The length of the name's character that begins at `i` (an ASCII name character or, in UTF-8, a letter of
// another script), or 0; and of the one that ends at `i`.
size_t name_char_at(std::string_view t, size_t i);
size_t name_char_before(std::string_view t, size_t i);
// "API key", "recovery phrase": a secret's name written as two words, the word before `last` given.
Strength classify_two_words(std::string_view before, std::string_view last);
bool plain_word_for(std::string_view name, std::string_view value);

// ---------------------------------------------------------------- values of names (name_values.cpp)

// A value that reads as a random string, as the weaker names need: 16 characters or more without white
// space, letters and digits mixed as a generator mixes them, no path, name or reference.
bool random_shaped(std::string_view v);
// Whether letters and digits change as all through a generator's string as they never do in a name's words.
bool generator_mix(std::string_view v);
// Whether `v` is written in words and numbers, as names and labels are ("MyTestSecret2024", "HTTPServer").
bool made_of_words(std::string_view v);
bool is_uuid(std::string_view v);
// A mnemonic: 12 to 25 small words, one space between them.
bool is_phrase(std::string_view v);
// The end of a mnemonic that begins at `p` and ends before `end`, or npos.
size_t phrase_end(std::string_view t, size_t p, size_t end);
// Where the password of "user:password" begins in what an auth's name gives, or 0: the user stays.
size_t auth_password_at(std::string_view v);
// Whether `v` fits what a name of `strength` holds beyond the tests every value goes through.
bool fits_strength(std::string_view v, Strength strength);

// ---------------------------------------------------------------- syntaxes (syntax.cpp)

enum class Syntax {
  kOption,  // --password VALUE, -storepass VALUE
  kQuery,   // ?token=VALUE&...
  kEnv,     // DB_PASSWORD=VALUE, export ..., a connection string's Password=VALUE;
  kYaml,    // password: VALUE (a configuration line, a header)
  kIni,     // password = VALUE at the start of a line
  kJson,    // "password": VALUE, a member whose name is quoted
  kCode,    // anything else: code and prose, where names and calls stay
};

// The end of a quoted value that begins at `from` and closes with `delim` ("\"", "'", "\\\"") on the line.
size_t closing_quote(std::string_view t, size_t from, std::string_view delim, size_t line_end);
bool ends_value(char c, Syntax syntax);
void add(Scan& s, size_t begin, size_t end, const char* kind);
// Whether a quoted value, given to a secret's name, holds a secret.
bool quoted_secret(std::string_view v, Strength strength, Syntax syntax, char quote);

// ---------------------------------------------------------------- bindings (bound_value.cpp)

enum class Op { kEq, kColon, kOther, kSpace };

// A secret's name at [b, e) and what stands around it, as bound_value reads them.
struct Binding {
  // The name: its dashes (an option's), its last dotted part, how strongly it names a secret.
  size_t b = 0, e = 0;
  std::string_view full, name, last;
  size_t dashes = 0;
  bool option = false;
  Strength strength = Strength::kNone;
  // The operator and the value's start, `p`.
  Op op = Op::kOther;
  size_t p = 0;
  bool dollar = false, key_quoted = false, spaced_before = false, spaced_after = false;
  bool typed = false, make_variable = false, define = false, directive = false;
  bool pair = false, literal_after = false;
  // The line and what stands before the name on it.
  Line line{0, 0};
  bool quote_before = false, line_start = false, in_call = false, in_settings_list = false;
  bool upper = false, cli_setting = false;
  char before = '\0';
  Syntax syntax = Syntax::kCode;
};

// A bare value after the operator, [begin, end), and the character after it.
struct Bare {
  size_t begin, end;
  char next;
};

// ---------------------------------------------------------------- readers, one per syntax

// read_env.cpp: environment and .env lines, INI and TOML.
void env_value(Scan& s, const Binding& bind, const Bare& v);
bool after_ini_section(Scan& s, size_t pos);
// Whether the words before `at` on its line declare the name at `at` with its value after a space ("setx",
// "ENV", "#define", ...); `define` says the declaration is C's.
bool space_declaration(std::string_view t, const Line& line, size_t at, bool& define);
// read_yaml.cpp
void yaml_value(Scan& s, const Binding& bind, const Bare& v);
bool in_yaml_document(Scan& s, const Line& line);
// read_json.cpp: members with quoted names, and entries that give a name and its value under keys of their
// own ("- name: DB_PASSWORD" over "value: ...", {"name": ..., "value": ...}).
void json_value(Scan& s, const Binding& bind, const Bare& v);
void entry_value(Scan& s, const Binding& bind);
// read_xml.cpp: a secret's name in one of the places XML gives one; false when it stands in none of them.
bool xml_bound_value(Scan& s, size_t b, size_t e, Strength strength);
// read_command.cpp: options and the parameters of a query.
void command_value(Scan& s, const Binding& bind, const Bare& v);
// read_code.cpp: code, and prose that gives a password ("the password is ...").
void code_value(Scan& s, const Binding& bind, const Bare& v);
void prose_value(Scan& s, const Binding& bind);
// read_defaults.cpp: the literal a reference falls back on ("${DB_PASSWORD:-...}", "env.API_KEY ?? '...'");
// true when the name stands in such a reference or before such a fallback, whether the literal is a secret
// or not.
bool reference_default(Scan& s, const Binding& bind);
bool fallback_literal(Scan& s, const Binding& bind);
// read_label.cpp: a label of several words before its value ("The API key for staging: ..."), or a label that
// ends its line over the value printed under it ("Your new API key:"); true when the name stands in such a
// label, whether a secret follows or not.
bool label_value(Scan& s, const Binding& bind, bool random_only = false);
// A value with no name bound to it by an operator: only one with a credential's mix of characters counts,
// and none that is a number, a date, an address, a setting or a name.
bool lone_credential(std::string_view v);
// read_table.cpp: a value with no operator after the name: a table's cell beside or under it, a column of
// aligned output under it, or the value after it and white space on a configuration line; true when the name
// stands in such a layout, whether a secret follows or not.
bool spaced_value(Scan& s, const Binding& bind);
// A secret's name in a header of comma-separated values ("name,url,username,password"): the field it heads on
// each row under it; true when the name stands in such a header, whether a secret follows or not.
bool csv_column(Scan& s, const Binding& bind);
// read_call.cpp: a literal right after an argument named for a secret ("CURLOPT_PASSWORD, '...'"); true when
// the name is such an argument before a literal.
bool next_argument(Scan& s, const Binding& bind);
// The values that stand alone on the lines right under the line that ends at `end`; with `codes`, also
// recovery codes ("k3v9q-x2m4p").
void values_below(Scan& s, size_t end, bool codes);
// name_values.cpp: the words of a phrase given to a seed's or a mnemonic's name; false when none stands
// there.
bool phrase_value(Scan& s, const Binding& bind);

}  // namespace mnemix::redaction
