#pragma once
// How a run of a token's alphabet reads: as words, a name, a digest or encoded data, or as a random string
// (random_value.cpp). Internal to the redactor.
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/regex.hpp"
#include "redact/redact.hpp"

namespace mnemix::redaction {

constexpr size_t MIN_RUN = 20;

enum class Verdict { kOrdinary, kRandom };

// How a run reads: the mean log-odds of its letter pairs in English (within each word, a word being a
// capital and lower-case letters, lower-case letters, or capitals) and its pieces (words and numbers). A
// random string's pairs are as likely as any, its pieces short and many.
struct Reading {
  double pair_bits = 0;
  double piece_length = 0;
  size_t pieces = 0;
  size_t pairs = 0;
};

Reading reading(std::string_view r);

// Whether `p` has no capitals or no small letters.
bool one_case(std::string_view p);

// A piece of a name joined by '_', '-', '/' or '+' ("Q6_circ_load_update_UH", "X_GLrop_EvalCoord1fv",
// "Compress-Raw-Bzip2"): in one case, a word or two, or words.
bool name_piece(std::string_view p);

// Whether a run reads as a name of words, acronyms and numbers ("TExternalAssembler",
// "asn1_der_decoding_startEnd") rather than as a piece of a random string.
bool reads_as_name(std::string_view r);

// "0x9E3779B97F4A7C15ull": a number written in hex, with a C suffix.
bool hex_literal(std::string_view r);

// Base64 of a public key or a certificate in DER, as registries publish their signing keys: a sequence whose
// first member is a sequence, where a private key's is its version.
bool der_public_base64(std::string_view r);

// Whether a run of at least MIN_RUN characters is a random string (a generated key, base64 that holds a
// secret) or something ordinary text writes in the same alphabet.
struct Judge {
  const RedactionOptions& options;
  Regex::Scratch& scratch;
  int depth;

  Verdict operator()(std::string_view r) const;

  // What the run's bytes say when it is base64: a file, a structure, a key or a text; nothing when they
  // are none of these.
  std::optional<Verdict> decoded(std::string_view r) const;
};

}  // namespace mnemix::redaction
