#pragma once
// Secrets in forms that the redactor's own tables do not hold, generated afresh from a seed: names it may not
// read as a secret's, command lines of clients it may not know, token shapes of more vendors, values with no
// operator before them, credentials passed by position in code, values printed on a line of their own,
// defaults inside references, labels of several words, and secrets under an enclosing key or a host name.
// Each form keeps its name whatever the seed, so a list can name the forms that are missed.
#include <cstdint>
#include <string>
#include <vector>

#include "support/random_values.hpp"

namespace mnemix::testing {

struct HeldOutForm {
  std::string family;                // the class of form, e.g. "secret name"
  std::string name;                  // "<family>: <form>", the same for every seed
  std::string text;                  // as an agent would paste it
  std::vector<std::string> secrets;  // none may reach the output
  std::vector<std::string> keep;     // text around the secret that must stay (a URL's host and path, say)
  std::string kind;                  // the kind its marker must name, where that is plain
};

// Over 300 forms, the values drawn from `seed`.
std::vector<HeldOutForm> held_out_forms(uint64_t seed);

// The forms of one part each; held_out_forms joins them.
void held_out_names(RandomValues& g, std::vector<HeldOutForm>& out);
void held_out_command_lines(RandomValues& g, std::vector<HeldOutForm>& out);
void held_out_token_shapes(RandomValues& g, std::vector<HeldOutForm>& out);
void held_out_layouts(RandomValues& g, std::vector<HeldOutForm>& out);

// Helpers the parts share.
std::string uuid(RandomValues& g);
std::string mnemonic(RandomValues& g, size_t words);

}  // namespace mnemix::testing
