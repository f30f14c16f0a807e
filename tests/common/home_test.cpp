// The one reading of a leading "~": the home folder from HOME or, without it, the password database.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "common/fs.hpp"

namespace mnemix {
namespace {

// The current user's home from the password database, which is the value expected when HOME is
// unset or empty. It is empty when the lookup fails, and the asserts below stop on that.
std::string own_home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

std::string root_home() {
  const passwd* pw = ::getpwnam("root");
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(HomeFolder, ALeadingTildeIsTheHomeFolderFromHomeElseThePasswordDatabase) {
  // Both lookups must succeed. Otherwise the expected values below would be empty and the cases
  // would prove nothing.
  ASSERT_FALSE(own_home().empty());
  ASSERT_FALSE(root_home().empty());
  const EnvMap home{{"HOME", "/home/u"}};
  const EnvMap slash_home{{"HOME", "/"}};
  const EnvMap unset{};
  const EnvMap empty{{"HOME", ""}};
  struct Case {
    const char* path;
    const EnvMap* env;
    std::string expanded;
    // Only "/" ends the user name by default. The backslash case passes "\\/" so that a backslash
    // also ends the "~" prefix.
    std::string_view separators = "/";
  };
  // An empty HOME counts as unset. A tilde anywhere but the start is kept. With HOME "/", "~/data"
  // joins to "/data" with a single slash.
  const Case cases[] = {
      {"~", &home, "/home/u"},
      {"~/", &home, "/home/u/"},
      {"~/data/x", &home, "/home/u/data/x"},
      {"~/data", &slash_home, "/data"},
      {"~", &unset, own_home()},
      {"~/data", &unset, own_home() + "/data"},
      {"~/data", &empty, own_home() + "/data"},
      {"~root", &home, root_home()},
      {"~root/data", &unset, root_home() + "/data"},
      {"~\\d.json", &home, "/home/u\\d.json", "\\/"},
      {"/abs/~x", &home, "/abs/~x"},
      {"rel/~", &home, "rel/~"},
      {"", &home, ""},
      {"a~", &unset, "a~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(expand_home(c.path, c.env, c.separators), c.expanded);
  }
  EXPECT_EQ(home_folder(&home), "/home/u");
  EXPECT_EQ(home_folder(&unset), own_home());
  // An unknown user name throws invalid_argument, and its message quotes the "~name" part.
  try {
    expand_home("~no-such-user-here/x", &home);
    ADD_FAILURE() << "expanded";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'~no-such-user-here'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace mnemix
