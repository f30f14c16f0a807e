#pragma once
// Credentials on the command lines of any client: the options that say or by convention take a password or a
// token, the positional arguments of subcommands that take one, what is piped or fed into a command that
// reads one, and the same options in the argument arrays of exec forms. Internal to the redactor.
#include <cstddef>
#include <string_view>

#include "redact/readers.hpp"

namespace mnemix::redaction {

// ---------------------------------------------------------------- values (command_shapes.cpp)

// A value with a password's shape where a password goes on a command line: a run without white space that
// mixes letters and digits as a chosen or generated password does, and is no path, address, file name,
// version, image, reference or metavariable.
bool password_shape(std::string_view v);
// A value with a token's shape: a long run of a token's alphabet with letters and digits in it, of both cases
// unless it is long (hex, a UUID).
bool token_shape(std::string_view v);
// Either of the two.
inline bool credential_shape(std::string_view v) {
  return password_shape(v) || token_shape(v);
}

// ---------------------------------------------------------------- commands (command_shapes.cpp)

// Whether the option or word at `at` stands in a command line: in the line's command (or the one after a
// pipe, ";", "&&", "(" or "`"), whose first word after a prompt, a list's mark, a label, "sudo", "env" or
// variables set before it is a program's name.
bool in_command(Scan& s, size_t at);
// Whether a word of a command says the command reads a password or a token from what it is given: passwd,
// login, auth, token, secret, stdin, kinit. `sudo_s` says it is sudo's -S.
bool reads_credential_word(std::string_view word);

// One word of a shell command line or one element of an argument array, as the readers below read it:
// [begin, end) without its quotes, and where the word ends in the text (after its closing quote).
struct Word {
  size_t begin = 0, end = 0, after = 0;
  char quote = '\0';
  bool ok = false;
  std::string_view text(std::string_view t) const { return t.substr(begin, end - begin); }
};
// The word that starts at `at` (after white space up to the line's end): quoted, or a run up to white space
// or a shell's operator.
Word shell_word(std::string_view t, size_t at, size_t line_end);

// ---------------------------------------------------------------- recognizers

// A command-line option at `hit` (the character before its dash or slash): -p/-P/-pw/-w/-a/-A/-X/-k/-K/-t
// and -u user:password, Windows' /p: and /rp, and in argument arrays any option whose name says credential.
void command_option(Scan& scan, size_t hit);
// A subcommand or a keyword argument after which a credential comes by position (ngrok's authtoken, cf's
// auth USER, vault's login, nmcli's password, rabbitmqctl's add_user NAME).
void credential_subcommand(Scan& scan, size_t hit);
// A credential echoed or printed into a pipe to a command that reads one (echo or printf at `hit`).
void piped_credential(Scan& scan, size_t hit);
// A here-string or a here-document ("<<" at `hit`) fed to a command that reads a credential, and the lines
// of a client's session in a here-document ("user NAME PASSWORD").
void fed_credential(Scan& scan, size_t hit);
// expect's send "..." right after it expects a password's prompt.
void expect_send(Scan& scan, size_t hit);

}  // namespace mnemix::redaction
