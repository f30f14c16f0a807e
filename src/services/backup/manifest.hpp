#pragma once
// The checks of an archive's manifest and checksum list, before anything of the archive is read further.
#include <map>
#include <string>

namespace mnemix::backup {

// A manifest is any JSON object whose known fields, where present, have the right types; BackupError naming
// the first field that does not.
void validate_manifest(const std::string& text);
// The checksum list: member name to digest, a later line for a name winning. BackupError for a list that is
// not UTF-8 or has a line without two spaces between digest and name.
std::map<std::string, std::string> parse_checksums(const std::string& text);

}  // namespace mnemix::backup
