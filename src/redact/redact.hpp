#pragma once
// Removes the secrets that coding agents commonly paste into what they record.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace mnemix {

struct RedactionResult {
  std::string text;  // the text with every secret replaced by a "[REDACTED:<kind>#<tag>]" marker
  bool removed = false;
};

struct RedactionOptions {
  // The regular-expression engine's match limit for one search; where a search reaches it, the text from the
  // start of its line to the end of its paragraph is replaced whole. 0 keeps the engine's default.
  uint32_t match_limit = 0;
};

// Private key blocks (whole, cut before or after the body, PuTTY key files), well-known token shapes (cloud,
// VCS, package registries, payment, chat and messaging services, JWTs), credentials in URLs, Authorization
// headers and signed-URL signatures, passwords on the command lines of common clients, and the values of
// secret-named assignments, flags and variables. Each secret becomes a marker whose tag is a keyed digest of
// the value: two texts that differ only in their secrets stay different, and the tag says nothing about the
// value without the key. Text without such secrets comes back unchanged. The time taken grows in step with
// the text's length, and a search that the engine gives up on never leaves its secrets in the text.
RedactionResult redact_sensitive_content(std::string_view text, const RedactionOptions& options = {});

// A project's name as the engine keeps it: a name made of a repository's URL with its token, say, loses the
// token as a text does. The same name always becomes the same text, so it finds its project.
std::string redacted_project_name(std::string_view name);

// Every text in `value`, however deep, loses its secrets; an object member whose name says it holds a secret
// loses its value whole (a number included, which becomes the marker's text). True when anything went.
bool redact_json_texts(nlohmann::ordered_json& value);

// The key of the markers' tags, for the whole process: the engine sets the key it keeps in its data directory
// at start; until then a random key of this process is used.
void set_redaction_key(std::string key);

// The text with each marker's tag left out: "[REDACTED:secret#1f2e3d4c]" reads "[REDACTED:secret]".
std::string without_redaction_tags(std::string_view text);

// True when `a` and `b` are the same text apart from the tags of their markers (a marker without a tag, as
// older texts hold them, counts as any tag): texts that differ only where secrets were removed.
bool same_apart_from_redactions(std::string_view a, std::string_view b);

}  // namespace mnemix
