// Model-provider settings and the runtime mode against real files in a temp settings folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/fs.hpp"
#include "desktop/core/settings.hpp"
#include "desktop/core/startup.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::desktop {
namespace {

using mnemix::testing::TempDir;

// Each instance owns a temp folder and a fake platform whose settings folder is a config/mnemix
// path inside it that does not exist yet. A new instance therefore starts each row from an empty
// disk.
struct Settings {
  TempDir dir;
  fake::FakePlatform fake;
  Settings() { fake.folders.settings = dir.path() / "config" / "mnemix"; }
  // Dereferences the optional settings folder, so it is only valid while that folder is set.
  fs::path provider_file() const { return *fake.folders.settings / "llm-provider.json"; }
  fs::path mode_file() const { return *fake.folders.settings / "runtime-mode"; }
  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // Binary mode writes the bytes exactly, so rows with CRLF, a byte-order mark or odd bytes
    // reach the reader unchanged.
    std::ofstream(file, std::ios::binary) << text;
  }
  std::string read(const fs::path& file) { return mnemix::read_file(file); }
};

// The values that every accepted row of the reading table must produce.
const LlmProviderConfig kStored{.provider = "openai",
                                .ollama_url = "http://o:1",
                                .lm_studio_url = "http://l:2",
                                .openai_api_key = "sk-o",
                                .anthropic_api_key = "sk-a"};

// An object is accepted only with exactly one of each of the five string members, in any order;
// extra members are ignored and surrounding whitespace is allowed. An array of exactly five
// strings in field order is also accepted. Any other shape, a duplicate, a null, trailing text, a
// byte-order mark or invalid bytes gives the defaults instead of an error.
TEST(ProviderSettings, ReadingTable) {
  const std::string five =
      R"("provider": "openai", "ollama_url": "http://o:1", "lm_studio_url": "http://l:2", )"
      R"("openai_api_key": "sk-o", "anthropic_api_key": "sk-a")";
  const struct {
    const char* name;
    std::optional<std::string> file;
    bool stored;  // the five members above, else the defaults
  } cases[] = {
      {"no file", std::nullopt, false},
      {"object", "{" + five + "}", true},
      {"other order and a sixth member",
       R"({"anthropic_api_key": "sk-a", "extra": [1, {"x": 2}], "lm_studio_url": "http://l:2", )"
       R"("openai_api_key": "sk-o", "ollama_url": "http://o:1", "provider": "openai"})",
       true},
      {"white space around", " \n\t{" + five + "}\r\n ", true},
      {"array of five", R"(["openai", "http://o:1", "http://l:2", "sk-o", "sk-a"])", true},
      {"array of four", R"(["openai", "http://o:1", "http://l:2", "sk-o"])", false},
      {"array of six", R"(["openai", "http://o:1", "http://l:2", "sk-o", "sk-a", "x"])", false},
      {"array with a number", R"(["openai", "http://o:1", "http://l:2", "sk-o", 5])", false},
      {"missing member",
       R"({"provider": "openai", "ollama_url": "http://o:1", "openai_api_key": "sk-o", "anthropic_api_key": "sk-a"})",
       false},
      {"provider a number", "{" + five + R"(, "provider": 3})", false},
      {"member given twice", "{" + five + R"(, "provider": "openai"})", false},
      {"member null",
       R"({"provider": null, "ollama_url": "http://o:1", "lm_studio_url": "http://l:2", )"
       R"("openai_api_key": "sk-o", "anthropic_api_key": "sk-a"})",
       false},
      {"anything after the value", "{" + five + "} x", false},
      {"a second value", "{" + five + "}{}", false},
      {"byte-order mark", "\xEF\xBB\xBF{" + five + "}", false},
      {"a string", R"("openai")", false},
      {"empty", "", false},
      {"truncated", "{" + five, false},
      {"invalid UTF-8 in a key",
       R"({"provider": "open)"
       "\xff"
       R"(ai", "ollama_url": "http://o:1", )"
       R"("lm_studio_url": "http://l:2", "openai_api_key": "sk-o", "anthropic_api_key": "sk-a"})",
       false},
  };
  for (const auto& c : cases) {
    // A new fixture per row, so no file written by an earlier row can be read.
    Settings s;
    if (c.file) s.write(s.provider_file(), *c.file);
    LlmProviderConfig got = get_llm_provider_config(s.fake.platform);
    EXPECT_EQ(got, c.stored ? kStored : LlmProviderConfig{}) << c.name;
  }
  // The default config as JSON: an empty provider and empty keys, plus the two loopback URLs.
  EXPECT_EQ(
      llm_provider_json(LlmProviderConfig{}),
      Json::parse(
          R"({"provider": "", "ollama_url": "http://127.0.0.1:11434", )"
          R"("lm_studio_url": "http://127.0.0.1:1234", "openai_api_key": "", "anthropic_api_key": ""})"));
}

// Values must round-trip exactly. Spaces, quotes, newlines and non-ASCII text are kept, and
// nothing is trimmed or checked as a URL.
TEST(ProviderSettings, SetThenGetKeepsValuesExactlyInAnOwnerOnlyFile) {
  Settings s;
  const LlmProviderConfig config{.provider = " anthropic ",
                                 .ollama_url = "",
                                 .lm_studio_url = "not a url",
                                 .openai_api_key = "  sk \"q\" ",
                                 .anthropic_api_key = "κλειδί\n"};
  ASSERT_TRUE(set_llm_provider_config(s.fake.platform, config));
  EXPECT_EQ(get_llm_provider_config(s.fake.platform), config);
  // The file is compact JSON in field order; only the quotes and the newline are escaped, and the
  // non-ASCII letters are stored as they are.
  EXPECT_EQ(s.read(s.provider_file()),
            R"({"provider":" anthropic ","ollama_url":"","lm_studio_url":"not a url",)"
            R"("openai_api_key":"  sk \"q\" ","anthropic_api_key":"κλειδί\n"})");
  struct stat st {};
  ASSERT_EQ(::stat(s.provider_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file written by hand with loose access is read, and the next set makes it owner-only again.
  fs::permissions(s.provider_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
  // Loose permissions on the file do not stop it from being read.
  EXPECT_EQ(get_llm_provider_config(s.fake.platform), config);
  ASSERT_TRUE(set_llm_provider_config(s.fake.platform, kStored));
  ASSERT_EQ(::stat(s.provider_file().c_str(), &st), 0);
  // The next set narrows the mode back to 0600, which simply reopening an existing file for
  // writing would not do.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(get_llm_provider_config(s.fake.platform), kStored);
}

// With no settings folder at all, both setters report false and the getter gives the defaults.
TEST(ProviderSettings, NoFolderOrAnUnwritableOneAnswersFalse) {
  Settings s;
  s.fake.folders.settings = std::nullopt;
  EXPECT_FALSE(set_llm_provider_config(s.fake.platform, kStored));
  EXPECT_EQ(get_llm_provider_config(s.fake.platform), LlmProviderConfig{});
  EXPECT_FALSE(set_runtime_mode(s.fake.platform, "docker"));

  // The settings folder's place is taken by a file.
  s.write(s.dir.file("blocked"), "");
  // The settings folder cannot be created because its parent is a regular file, so both setters
  // must report false rather than throw.
  s.fake.folders.settings = s.dir.file("blocked") / "mnemix";
  EXPECT_FALSE(set_llm_provider_config(s.fake.platform, kStored));
  EXPECT_FALSE(set_runtime_mode(s.fake.platform, "docker"));
}

// The mode is lower-cased with Unicode rules, and only docker or embedded is accepted. Anything
// else, including surrounding whitespace or a newline, returns false and leaves the existing file
// untouched.
TEST(RuntimeMode, LowerCasedWordsOnly) {
  const struct {
    const char* mode;
    std::optional<std::string> written;
  } cases[] = {
      {"Docker", "docker"},
      {"EMBEDDED", "embedded"},
      {"embedded", "embedded"},
      {"DOC\xE2\x84\xAA"
       "ER",
       "docker"},  // KELVIN SIGN lower-cases to "k"
      {" docker", std::nullopt},
      {"docker\n", std::nullopt},
      {"container", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Settings s;
    // The file starts as "before": a rejected mode must leave that text, and an accepted one must
    // replace it completely.
    s.write(s.mode_file(), "before");
    EXPECT_EQ(set_runtime_mode(s.fake.platform, c.mode), c.written.has_value()) << c.mode;
    EXPECT_EQ(s.read(s.mode_file()), c.written.value_or("before")) << c.mode;
  }
  // A fresh fixture has no settings folder on disk yet, so this set must create it.
  Settings fresh;
  EXPECT_TRUE(set_runtime_mode(fresh.fake.platform, "docker"));
  EXPECT_EQ(fresh.read(fresh.mode_file()), "docker");
}

// The commands through the router: argument errors write nothing, the mode getter ignores the file.
TEST(SettingsCommands, RouterAnswers) {
  Settings s;
  // The call helper reads out straight after invoke, so these commands are expected to answer
  // before invoke returns, without running the loop.
  CommandRouter router(s.fake.loop, 1);
  register_settings_commands(router, s.fake.platform);
  auto call = [&](const std::string& name, Json args) {
    CommandResult out;
    router.invoke(name, std::move(args), "main", [&](CommandResult r) { out = std::move(r); });
    return out;
  };

  // Each bad argument must fail with the router's prefix. The cases are a config missing a member,
  // a string, no config at all, and an array of five strings; the command rejects the array even
  // though the file reader accepts one.
  Json config = llm_provider_json(kStored);
  config.erase("anthropic_api_key");
  for (const Json& bad : {Json{{"config", config}}, Json{{"config", "text"}}, Json::object(),
                          Json{{"config", Json::array({"a", "b", "c", "d", "e"})}}}) {
    CommandResult r = call("set_llm_provider_config", bad);
    EXPECT_FALSE(r.ok) << bad.dump();
    EXPECT_EQ(r.error.rfind("command set_llm_provider_config: ", 0), 0u) << r.error;
  }
  // A member with the wrong type also fails, and the exists check then proves no rejected call
  // wrote the file.
  config["anthropic_api_key"] = 7;
  EXPECT_FALSE(call("set_llm_provider_config", {{"config", config}}).ok);
  EXPECT_FALSE(fs::exists(s.provider_file()));

  Json full = llm_provider_json(kStored);
  // Unknown members are accepted and dropped: the getter returns only the five known ones.
  full["unknown"] = 1;
  EXPECT_EQ(call("set_llm_provider_config", {{"config", full}}).value, true);
  EXPECT_EQ(call("get_llm_provider_config", Json::object()).value, llm_provider_json(kStored));

  EXPECT_FALSE(call("set_runtime_mode", Json::object()).ok);
  EXPECT_FALSE(call("set_runtime_mode", {{"mode", 1}}).ok);
  EXPECT_EQ(call("set_runtime_mode", {{"mode", "Docker"}}).value, true);
  // A mode that is not accepted answers the value false rather than an error, and the file keeps
  // "docker".
  EXPECT_EQ(call("set_runtime_mode", {{"mode", "container"}}).value, false);
  EXPECT_EQ(s.read(s.mode_file()), "docker");
  // Reports the mode this run is using, embedded, even though the file now says docker.
  EXPECT_EQ(call("get_runtime_mode", Json::object()).value, "embedded");
  // The next start's mode as it would read it: the file's choice, the default once it is gone.
  EXPECT_EQ(call("get_next_runtime_mode", Json::object()).value,
            (Json{{"mode", "docker"}, {"source", "runtime-mode file"}}));
  // With the file gone, the next start falls back to embedded and names the default as its source.
  fs::remove(s.mode_file());
  EXPECT_EQ(call("get_next_runtime_mode", Json::object()).value,
            (Json{{"mode", "embedded"}, {"source", "default"}}));
  // is_release_build must answer true in this setup.
  EXPECT_EQ(call("is_release_build", Json::object()).value, true);
}

}  // namespace
}  // namespace mnemix::desktop
