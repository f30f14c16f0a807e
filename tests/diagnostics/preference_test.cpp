// Where the crash-diagnostics preference lives, how it is read (with the legacy adoption) and written.
#include "diagnostics/preference.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(PreferenceTest, PathsFollowThePlatformsRules) {
  struct Case {
    const char* name;
    Platform platform;
    EnvMap env;
    std::string state_dir;
    std::string preference;
    std::string legacy;
  };
  // XDG_CONFIG_HOME loses its trailing slash. KITEFOLD_STATE_DIR is taken as given with no tilde
  // expansion. A tilde in SENTRY_DIAGNOSTICS_PREF_PATH or MNEMIX_DATA_DIR expands to HOME. Empty
  // values count as unset, except that an empty MNEMIX_DATA_DIR gives ./diagnostics.json rather
  // than the relative default. Windows uses LOCALAPPDATA, falling back to HOME's AppData\Local,
  // and ignores XDG_CONFIG_HOME. Posix ignores LOCALAPPDATA.
  const Case cases[] = {
      {"posix home",
       Platform::Posix,
       {{"HOME", "/home/u"}},
       "/home/u/.config/kitefold",
       "/home/u/.config/kitefold/diagnostics/mnemix.json",
       ".mnemix-data/diagnostics.json"},
      {"posix xdg",
       Platform::Posix,
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg/"}, {"LOCALAPPDATA", "/l"}},
       "/cfg/kitefold",
       "/cfg/kitefold/diagnostics/mnemix.json",
       ".mnemix-data/diagnostics.json"},
      {"state dir as given",
       Platform::Posix,
       {{"HOME", "/home/u"}, {"KITEFOLD_STATE_DIR", "~/state"}, {"MNEMIX_DATA_DIR", "/data"}},
       "~/state",
       "~/state/diagnostics/mnemix.json",
       "/data/diagnostics.json"},
      {"empty values are unset",
       Platform::Posix,
       {{"HOME", "/home/u"},
        {"KITEFOLD_STATE_DIR", ""},
        {"XDG_CONFIG_HOME", ""},
        {"SENTRY_DIAGNOSTICS_PREF_PATH", ""},
        {"MNEMIX_DATA_DIR", ""}},
       "/home/u/.config/kitefold",
       "/home/u/.config/kitefold/diagnostics/mnemix.json",
       "./diagnostics.json"},
      {"preference path with a tilde",
       Platform::Posix,
       {{"HOME", "/home/u"},
        {"SENTRY_DIAGNOSTICS_PREF_PATH", "~/prefs/d.json"},
        {"MNEMIX_DATA_DIR", "~/data"}},
       "/home/u/.config/kitefold",
       "/home/u/prefs/d.json",
       "/home/u/data/diagnostics.json"},
      {"windows local app data",
       Platform::Windows,
       {{"HOME", "C:\\Users\\u"},
        {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"},
        {"XDG_CONFIG_HOME", "/cfg"}},
       "C:\\Users\\u\\AppData\\Local\\Kitefold",
       "C:\\Users\\u\\AppData\\Local\\Kitefold\\diagnostics\\mnemix.json",
       ".mnemix-data\\diagnostics.json"},
      {"windows home",
       Platform::Windows,
       {{"HOME", "C:\\Users\\u"}, {"MNEMIX_DATA_DIR", "D:\\mnemix\\"}},
       "C:\\Users\\u\\AppData\\Local\\Kitefold",
       "C:\\Users\\u\\AppData\\Local\\Kitefold\\diagnostics\\mnemix.json",
       "D:\\mnemix\\diagnostics.json"},
      {"windows tilde",
       Platform::Windows,
       {{"HOME", "C:\\Users\\u"}, {"SENTRY_DIAGNOSTICS_PREF_PATH", "~\\d.json"}},
       "C:\\Users\\u\\AppData\\Local\\Kitefold",
       "C:\\Users\\u\\d.json",
       ".mnemix-data\\diagnostics.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(suite_state_dir(&c.env, c.platform), c.state_dir);
    EXPECT_EQ(diagnostics_preference_path(&c.env, c.platform), c.preference);
    EXPECT_EQ(_legacy_preference_path(&c.env, c.platform), c.legacy);
  }
  // Without HOME the password database names the home folder.
  EnvMap none;
  // An empty map has no HOME, so the home folder comes from the password entry of the current
  // user, in the Posix layout.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(suite_state_dir(&none), std::string(pw->pw_dir) + "/.config/kitefold");
}

class PreferenceFiles : public ::testing::Test {
 protected:
  mnemix::testing::TempDir home;
  // MNEMIX_DATA_DIR puts the legacy file inside the temp home, so legacy() names the same file the
  // code reads.
  EnvMap env{{"HOME", home.path().string()}, {"MNEMIX_DATA_DIR", (home.path() / "data").string()}};
  // The default location under HOME when no override or XDG variable is set.
  fs::path preference() const { return home.path() / ".config" / "kitefold" / "diagnostics" / "mnemix.json"; }
  fs::path legacy() const { return home.path() / "data" / "diagnostics.json"; }
  static void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // Binary mode writes test bytes such as a byte-order mark unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Takes the boolean member of whatever read_diagnostics_preference returns for the current env.
  bool read() { return read_diagnostics_preference(&env)["crashDiagnosticsEnabled"].get<bool>(); }
};

TEST_F(PreferenceFiles, ReadingTakesTheFirstStepThatAnswers) {
  struct Case {
    const char* name;
    EnvMap extra;
    std::optional<std::string> preference;
    std::optional<std::string> legacy;
    bool expected;
    std::optional<std::string> preference_after;  // none: no preference file afterwards
  };
  const std::string on = "{\n  \"crashDiagnosticsEnabled\": true\n}";
  const std::string off = "{\n  \"crashDiagnosticsEnabled\": false\n}";
  // SENTRY_DIAGNOSTICS_ENABLED equal to true in any letter case forces on without touching the
  // file, and any other value is ignored. Otherwise an existing preference file decides: only a
  // JSON true inside an object means on, and a damaged file answers off without falling back. Only
  // when no preference file exists is the legacy file read and copied over, a damaged one as off.
  const Case cases[] = {
      {"nothing anywhere", {}, {}, {}, false, {}},
      {"forced on in capitals", {{"SENTRY_DIAGNOSTICS_ENABLED", "TRUE"}}, off, {}, true, off},
      {"false forces nothing", {{"SENTRY_DIAGNOSTICS_ENABLED", "false"}}, on, {}, true, on},
      {"blanks are not removed", {{"SENTRY_DIAGNOSTICS_ENABLED", " true"}}, {}, {}, false, {}},
      {"other words force nothing", {{"SENTRY_DIAGNOSTICS_ENABLED", "1"}}, {}, {}, false, {}},
      {"true as text",
       {},
       R"({"crashDiagnosticsEnabled": "true"})",
       on,
       false,
       R"({"crashDiagnosticsEnabled": "true"})"},
      {"true as one",
       {},
       R"({"crashDiagnosticsEnabled": 1})",
       on,
       false,
       R"({"crashDiagnosticsEnabled": 1})"},
      {"a list", {}, "[true]", on, false, "[true]"},
      {"empty file", {}, "", on, false, ""},
      {"not json", {}, "{crashDiagnosticsEnabled: true}", on, false, "{crashDiagnosticsEnabled: true}"},
      {"byte-order mark", {}, "\xEF\xBB\xBF" + on, {}, false, "\xEF\xBB\xBF" + on},
      {"not utf-8",
       {},
       "{\"crashDiagnosticsEnabled\": true, \"x\": \"\xff\"}",
       {},
       false,
       "{\"crashDiagnosticsEnabled\": true, \"x\": \"\xff\"}"},
      {"true among other members",
       {},
       R"({"a": [1], "crashDiagnosticsEnabled": true, "b": null})",
       {},
       true,
       R"({"a": [1], "crashDiagnosticsEnabled": true, "b": null})"},
      {"legacy true is adopted", {}, {}, R"({"crashDiagnosticsEnabled": true})", true, on},
      {"legacy damaged is adopted as off", {}, {}, "not json", false, off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes both folders so each case starts with no files.
    fs::remove_all(home.path() / ".config");
    fs::remove_all(home.path() / "data");
    if (c.preference) put(preference(), *c.preference);
    if (c.legacy) put(legacy(), *c.legacy);
    // Restores env after the case so its extra variables do not carry into the next.
    EnvMap saved = env;
    env.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(read(), c.expected);
    if (c.preference_after) {
      ASSERT_TRUE(fs::exists(preference()));
      EXPECT_EQ(read_file(preference()), *c.preference_after);
    } else {
      // With no preference file expected, the read must not have created even its folder.
      EXPECT_FALSE(fs::exists(home.path() / ".config"));
    }
    env = saved;
  }
}

TEST_F(PreferenceFiles, TheLegacyFileIsAdoptedOnceAndOnlyWithoutAnOverridePath) {
  put(legacy(), R"({"crashDiagnosticsEnabled": true})");
  // A folder where the preference file would go makes the write fail: the choice is still answered, and
  // adopted again at the next read.
  put(home.path() / ".config" / "kitefold", "a file, not a folder");
  // The read still answers from the legacy file although the copy cannot be written.
  EXPECT_TRUE(read());
  fs::remove(home.path() / ".config" / "kitefold");

  // With the obstacle gone, this read writes the copy.
  EXPECT_TRUE(read());
  EXPECT_TRUE(fs::exists(preference()));
  fs::remove(legacy());
  // With the legacy file gone, the written copy answers alone.
  EXPECT_TRUE(read());

  // With an override path that names a missing file the legacy file is never looked at.
  fs::remove_all(home.path() / ".config");
  put(legacy(), R"({"crashDiagnosticsEnabled": true})");
  env["SENTRY_DIAGNOSTICS_PREF_PATH"] = (home.path() / "missing.json").string();
  EXPECT_FALSE(read());
  // Reading creates neither the override file nor the default folder.
  EXPECT_FALSE(fs::exists(home.path() / "missing.json"));
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

TEST_F(PreferenceFiles, WritingGivesThreeLinesThroughARename) {
  // A tilde path whose folders do not exist yet: writing expands the tilde to HOME and creates
  // them.
  env["SENTRY_DIAGNOSTICS_PREF_PATH"] = "~/deep/er/prefs.json";
  fs::path path = home.path() / "deep" / "er" / "prefs.json";
  // The write returns the object it stored.
  EXPECT_EQ(write_diagnostics_preference(true, &env), (Json{{"crashDiagnosticsEnabled", true}}));
  EXPECT_EQ(read_file(path), "{\n  \"crashDiagnosticsEnabled\": true\n}");
  EXPECT_TRUE(read());
  EXPECT_EQ(write_diagnostics_preference(false, &env), (Json{{"crashDiagnosticsEnabled", false}}));
  EXPECT_EQ(read_file(path), "{\n  \"crashDiagnosticsEnabled\": false\n}");
  EXPECT_FALSE(read());
  // Written whole: no temporary file stays behind, and the file is the user's alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Permission bits 0600 mean read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // On Windows the same three lines end with CRLF.
  EXPECT_EQ(_preference_text(true, Platform::Windows), "{\r\n  \"crashDiagnosticsEnabled\": true\r\n}");
}

}  // namespace
}  // namespace mnemix::diagnostics
