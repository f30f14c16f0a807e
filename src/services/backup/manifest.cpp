/*
 * Checks an archive's manifest text and turns its checksum list into a map. validate_manifest
 * parses the JSON, then checks the known top-level fields and the known fields inside source,
 * counts and encryption. The first present field with the wrong type throws a BackupError. The
 * scope object goes to ExportScope::from_json, and any exception from it is rethrown as a
 * BackupError with a scope prefix. parse_checksums splits the text into lines and maps each name
 * to its digest.
 */
#include "services/backup/manifest.hpp"

#include <exception>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "host/records.hpp"
#include "services/backup/backup_error.hpp"

namespace mnemix::backup {

// A manifest is any object whose known fields, where present, have the right types.
void validate_manifest(const std::string& text) {
  Json m;
  try {
    m = parse_json(text);
  } catch (const std::exception& e) {
    throw BackupError(std::string("manifest.json is not valid JSON: ") + e.what());
  }
  if (!m.is_object()) throw BackupError("manifest.json is not a JSON object");
  auto fail = [](const std::string& field, const char* want) {
    throw BackupError("manifest.json: " + field + " must be " + want);
  };
  // A missing key passes. Only a present key whose value fails `test` throws, and the error names
  // its dotted path, such as "counts.memories".
  auto check = [&](const Json& obj, const std::string& prefix, const char* key, auto test, const char* want) {
    auto it = obj.find(key);
    if (it != obj.end() && !test(*it)) fail(prefix + key, want);
  };
  auto integer = [](const Json& v) { return v.is_number_integer(); };
  auto text_value = [](const Json& v) { return v.is_string(); };
  auto object = [](const Json& v) { return v.is_object(); };
  check(m, "", "schema_version", integer, "an integer");
  check(m, "", "mnemix_version", text_value, "a text");
  check(m, "", "created_at", text_value, "a text");
  check(m, "", "source", object, "an object");
  // Reaching here means check has already accepted source as an object, so its own keys can be
  // looked up.
  if (auto it = m.find("source"); it != m.end())
    for (const char* key : {"host", "postgres_version", "exporter"})
      check(*it, "source.", key, text_value, "a text");
  check(m, "", "scope", object, "an object");
  if (auto it = m.find("scope"); it != m.end()) {
    try {
      ExportScope::from_json(*it);
    } catch (const std::exception& e) {
      throw BackupError(std::string("manifest.json: scope: ") + e.what());
    }
  }
  check(m, "", "counts", object, "an object");
  if (auto it = m.find("counts"); it != m.end())
    for (const char* key : {"memories", "projects", "audit_runs", "vectors"})
      check(*it, "counts.", key, integer, "an integer");
  // Encryption may be absent or null. It is tested by hand rather than through check so that null
  // gets past the object test.
  if (auto it = m.find("encryption"); it != m.end() && !it->is_null()) {
    if (!it->is_object()) fail("encryption", "null or an object");
    check(*it, "encryption.", "algorithm", text_value, "a text");
    check(*it, "encryption.", "kdf", text_value, "a text");
    check(*it, "encryption.", "iterations", integer, "an integer");
  }
}

// The checksum list: name to digest, a later line for a name winning.
std::map<std::string, std::string> parse_checksums(const std::string& text) {
  if (!is_valid_utf8(text)) throw BackupError("checksums.sha256 is not valid UTF-8");
  std::map<std::string, std::string> expected;
  for (std::string_view line : split_lines(strip_whitespace(text))) {
    // The first double space splits the line: "ab12  dir/a  b.txt" gives digest "ab12" and name
    // "dir/a  b.txt", so a name may itself hold double spaces.
    size_t split = line.find("  ");
    if (split == std::string_view::npos)
      throw BackupError("checksums.sha256 has a line without two spaces between digest and name");
    expected[std::string(line.substr(split + 2))] = std::string(line.substr(0, split));
  }
  return expected;
}

}  // namespace mnemix::backup
