// The suite root's files, written and read in temp folders with a fixed clock and process id.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/fs.hpp"
#include "desktop/core/suite_paths.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::desktop {
namespace {

using namespace std::chrono;

const std::string kEngineToken(64, 'e');
const std::string kMcpToken(64, 'm');

// Returns only the permission bits of p, since the 07777 mask drops the file type bits. The stat
// result is not checked, so a path that cannot be read gives 0 from the zero-initialised struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Makes any missing parent folders first, so a test can plant a file under a suite root that does
// not exist yet. Binary mode keeps the text byte for byte, and the temporary stream is flushed and
// closed at the end of the statement.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every test gets its own temporary folder and fake platform. The suite and app data folders point
// into that temporary folder, the clock is frozen and the program path is fixed, so each written
// file has content that can be predicted exactly.
class SuiteFilesTest : public ::testing::Test {
 protected:
  SuiteFilesTest() {
    // t.file only names a path and does not create it; the no-suite-root test relies on the suite
    // folder still being absent afterwards.
    fp.folders.suite = t.file("suite");
    fp.folders.app_data = t.file("appdata");
    // The frozen time has a 250 ms fraction and nothing finer, which is why written stamps end in
    // ".250+00:00" until a test moves the clock by one nanosecond.
    fp.clock.at = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{250};
    fp.self.exe = "/opt/mnemix/mnemix";
  }
  // A descriptor that passes the schema: loopback base and MCP URLs, both tokens and a data root
  // with a non-ASCII letter. The letter shows that UTF-8 text reaches the file unescaped.
  Json descriptor() {
    Json d = Json::object();
    d["baseUrl"] = "http://127.0.0.1:9090";
    d["mcpUrl"] = "http://127.0.0.1:3100/mcp";
    d["token"] = kEngineToken;
    d["mcpToken"] = kMcpToken;
    d["dataRoot"] = "/data/caf\u00e9";
    return d;
  }
  fs::path endpoint() const { return t.file("suite") / "mnemix-endpoint.json"; }

  testing::TempDir t;
  fake::FakePlatform fp;
  // Declared after fp so that fp.platform exists when suite is built. The tests change fp's
  // folders, clock and environment after construction and expect suite to follow, so suite reads
  // them at each call.
  SuiteFiles suite{fp.platform};
};

// The expected text pins the output rules: keys are sorted and there is no white space. The
// caller's pid is replaced by the process id 4242, and a startedAt stamp is added from the fixed
// clock.
TEST_F(SuiteFilesTest, DescriptorIsCompactSortedAndOwnerOnly) {
  Json d = descriptor();
  d["pid"] = 1;  // replaced by ours
  suite.publish_endpoint_descriptor(d);
  EXPECT_EQ(read_file(endpoint()),
            "{\"baseUrl\":\"http://127.0.0.1:9090\",\"dataRoot\":\"/data/caf\u00e9\",\"mcpToken\":\"" +
                kMcpToken +
                "\",\"mcpUrl\":\"http://127.0.0.1:3100/"
                "mcp\",\"pid\":4242,\"startedAt\":\"2026-03-04T05:06:07.250+00:00\","
                "\"token\":\"" +
                kEngineToken + "\"}");
  // Owner-only modes on the file (0600) and the suite folder (0700) keep both tokens away from
  // other users. The entry count of exactly one shows that no temporary file was left beside the
  // descriptor.
  EXPECT_EQ(mode_of(endpoint()), 0600);
  EXPECT_EQ(mode_of(t.file("suite")), 0700);
  EXPECT_TRUE(fp.errors.lines.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(t.file("suite")), fs::directory_iterator()), 1);
}

// Install records are indented by two spaces with sorted keys, and a value that is absent is
// written as null rather than left out. The exe comes from the fake platform's program path and
// the version from the build macro.
TEST_F(SuiteFilesTest, InstallRecordIsIndentedSortedWithNulls) {
  suite.write_install_record("/opt/mnemix", std::nullopt);
  fs::path record = t.file("suite") / "installs" / "mnemix.json";
  EXPECT_EQ(read_file(record),
            "{\n"
            "  \"app\": \"mnemix\",\n"
            "  \"exe\": \"/opt/mnemix/mnemix\",\n"
            "  \"node\": null,\n"
            "  \"resourceDir\": \"/opt/mnemix\",\n"
            "  \"updatedAt\": \"2026-03-04T05:06:07.250+00:00\",\n"
            "  \"version\": \"" MNEMIX_VERSION
            "\"\n"
            "}");
  EXPECT_EQ(mode_of(record), 0600);
  EXPECT_EQ(mode_of(record.parent_path()), 0700);

  // Dropping the program path and moving the clock by one nanosecond turns exe into null. The
  // stamp grows to nine fractional digits once the time is not a whole millisecond, so .250
  // becomes .250000001.
  fp.self.exe.reset();
  fp.clock.at += nanoseconds{1};
  suite.write_install_record("/opt/mnemix", fs::path("/usr/bin/node"));
  std::string text = read_file(record);
  EXPECT_NE(text.find("\"exe\": null,\n  \"node\": \"/usr/bin/node\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"2026-03-04T05:06:07.250000001+00:00\""), std::string::npos) << text;
}

TEST_F(SuiteFilesTest, DescriptorsFailingTheSchemaWriteNothing) {
  std::vector<std::pair<std::string, Json>> bad = {
      {"baseUrl", "http://localhost:9090"},   {"baseUrl", "http://u@127.0.0.1:9090"},
      {"baseUrl", "http://127.0.0.1:9090?q"}, {"token", 5},
      {"mcpUrl", "http://127.0.0.1:3100/x"},  {"controllerUrl", "http://127.0.0.1:1/mcp"},
      {"shellwickToken", Json::array()},
  };
  for (const auto& [key, value] : bad) {
    Json d = descriptor();
    d[key] = value;
    // Cleared every round so the equality below sees only this descriptor's message.
    fp.errors.lines.clear();
    suite.publish_endpoint_descriptor(d);
    EXPECT_FALSE(fs::exists(endpoint())) << key;
    EXPECT_EQ(fp.errors.lines, std::vector<std::string>{"[mnemix] could not publish endpoint in " +
                                                        t.file("suite").string() + ": " + kDescriptorFailure})
        << key;
  }
  // descriptor_is_valid can also be called on its own. A missing baseUrl or a non-object fails it,
  // while a controller URL without a path, together with its token, passes.
  Json without_base = descriptor();
  without_base.erase("baseUrl");
  EXPECT_FALSE(descriptor_is_valid(without_base));
  EXPECT_FALSE(descriptor_is_valid(Json::array()));
  Json with_controller = descriptor();
  with_controller["controllerUrl"] = "http://127.0.0.1:7000";
  with_controller["controllerToken"] = "c";
  EXPECT_TRUE(descriptor_is_valid(with_controller));
}

TEST_F(SuiteFilesTest, FailedWritesArePrintedAndLeaveNoTemporaryFile) {
  // The temporary name is taken already: the write fails and that file is not ours to delete.
  write(t.file("suite") / "mnemix-endpoint.tmp-4242-0", "someone else's");
  suite.publish_endpoint_descriptor(descriptor());
  EXPECT_FALSE(fs::exists(endpoint()));
  // The file already at the temporary name keeps its content, so a publish that finds the name
  // taken does not write over it. The printed reason is the system's error text.
  EXPECT_EQ(read_file(t.file("suite") / "mnemix-endpoint.tmp-4242-0"), "someone else's");
  ASSERT_EQ(fp.errors.lines.size(), 1u);
  EXPECT_EQ(fp.errors.lines[0],
            "[mnemix] could not publish endpoint in " + t.file("suite").string() + ": File exists");

  // The target is a folder: the rename fails and the temporary file, holding both tokens, is removed.
  fs::remove(t.file("suite") / "mnemix-endpoint.tmp-4242-0");
  // A non-empty folder at the target name lets the temporary file be written but makes the final
  // rename fail with "Is a directory". The loop after this shows that only that folder is left in
  // the suite root.
  fs::create_directories(endpoint() / "inside");
  fp.errors.lines.clear();
  suite.publish_endpoint_descriptor(descriptor());
  EXPECT_EQ(fp.errors.lines, std::vector<std::string>{"[mnemix] could not publish endpoint in " +
                                                      t.file("suite").string() + ": Is a directory"});
  for (const auto& entry : fs::directory_iterator(t.file("suite")))
    EXPECT_EQ(entry.path().filename(), "mnemix-endpoint.json");

  // A suite root below a regular file cannot be created.
  write(t.file("plain"), "x");
  // suite reads the suite folder from fp on each call, so this takes effect at once. With a
  // regular file as parent, the folder cannot be made, and each operation prints its own line in
  // call order.
  fp.folders.suite = t.file("plain") / "suite";
  fp.errors.lines.clear();
  suite.write_install_record("/opt/mnemix", std::nullopt);
  suite.publish_endpoint_descriptor(descriptor());
  EXPECT_EQ(
      fp.errors.lines,
      (std::vector<std::string>{
          "[mnemix] could not record install in " + t.file("plain").string() + "/suite: Not a directory",
          "[mnemix] could not publish endpoint in " + t.file("plain").string() + "/suite: Not a directory"}));
}

// With no suite folder, publishing, recording and removing do nothing and print nothing. The data
// directory still resolves, here to the app data folder plus "data".
TEST_F(SuiteFilesTest, NoSuiteRootMeansNoFilesAndNoMessages) {
  fp.folders.suite.reset();
  suite.publish_endpoint_descriptor(descriptor());
  suite.write_install_record("/opt/mnemix", std::nullopt);
  suite.remove_endpoint_descriptor();
  EXPECT_TRUE(fp.errors.lines.empty());
  EXPECT_FALSE(fs::exists(t.file("suite")));
  EXPECT_EQ(std::get<fs::path>(suite.resolve_data_directory("/res/sidecars")), t.file("appdata") / "data");
}

// resolve_data_root reads a redirect file whose "root" string names the data folder. It answers
// one of three alternatives: NoRedirect, an existing folder, or a DataRootFailure carrying a
// message.
TEST_F(SuiteFilesTest, RedirectFiles) {
  fs::create_directories(t.file("store"));
  fs::path f = t.file("suite") / "mnemix-data-root.json";
  const std::string p = f.string();
  const std::string missing = t.file("gone").string();
  // Content that is not an object with a non-blank string "root" gets the same "has no valid root"
  // message. A root that does not exist asks for the drive or for the file's removal. A root with
  // spaces around it is trimmed and must exist, and other keys are ignored.
  const struct {
    std::optional<std::string> content;  // nullopt: no file
    std::string expected;                // "" for no redirect, "dir:<path>" for a folder, else the failure
  } cases[] = {
      {std::nullopt, ""},
      {"not json", p + " has no valid \"root\""},
      {"[\"root\"]", p + " has no valid \"root\""},
      {"{\"other\": \"x\"}", p + " has no valid \"root\""},
      {"{\"root\": 5}", p + " has no valid \"root\""},
      {"{\"root\": \" \\t \"}", p + " has no valid \"root\""},
      {"{\"root\": \"" + missing + "\"}",
       "data location " + missing + " is not available (is the drive connected?). Reconnect it, or remove " +
           p + " to use the default location."},
      {"{\"root\": \"  " + t.file("store").string() + " \", \"x\": 1}", "dir:" + t.file("store").string()},
  };
  for (const auto& c : cases) {
    // Removed before each case so that a case with no content really has no file.
    fs::remove(f);
    if (c.content) write(f, *c.content);
    DataRootResult r = resolve_data_root(f);
    std::string got = std::holds_alternative<NoRedirect>(r) ? ""
                      : std::holds_alternative<fs::path>(r) ? "dir:" + std::get<fs::path>(r).string()
                                                            : std::get<DataRootFailure>(r).message;
    EXPECT_EQ(got, c.expected) << c.content.value_or("(no file)");
  }
  // No path at all is also NoRedirect, as for a file that does not exist.
  EXPECT_TRUE(std::holds_alternative<NoRedirect>(resolve_data_root(std::nullopt)));
  // Not found through a regular file is still not found; a folder where the file should be cannot be read.
  EXPECT_TRUE(std::holds_alternative<NoRedirect>(resolve_data_root(f / "below")));
  fs::remove(f);
  fs::create_directories(f);
  auto r = resolve_data_root(f);
  ASSERT_TRUE(std::holds_alternative<DataRootFailure>(r));
  EXPECT_EQ(std::get<DataRootFailure>(r).message, "cannot read " + p + ": Is a directory");
}

// Order shown by the cases: a non-blank MNEMIX_DATA_DIR is used exactly as given, spaces included,
// ahead of both files. A blank value, and the value holding byte 0xff, fall back to the app data
// default. The app's own redirect file wins over the shared one even when its root is blank, which
// fails. The shared file alone gives its root plus a subfolder named after the app.
TEST_F(SuiteFilesTest, DataDirectoryResolution) {
  fs::create_directories(t.file("shared"));
  const fs::path own = t.file("suite") / "mnemix-data-root.json";
  const fs::path shared = t.file("suite") / "data-root.json";
  const std::string valid_shared = "{\"root\": \"" + t.file("shared").string() + "\"}";
  const struct {
    std::optional<std::string> env;
    std::optional<std::string> own;
    std::optional<std::string> shared;
    std::string expected;  // a folder, or "!" and the start of the failure
  } cases[] = {
      {" /srv/with spaces ", "{\"root\": \"   \"}", std::nullopt, " /srv/with spaces "},
      {"   ", std::nullopt, std::nullopt, t.file("appdata").string() + "/data"},
      {"\xff/x", std::nullopt, std::nullopt, t.file("appdata").string() + "/data"},
      {std::nullopt, "{\"root\": \"   \"}", valid_shared, "!" + own.string() + " has no valid"},
      {std::nullopt, std::nullopt, valid_shared, t.file("shared").string() + "/mnemix"},
      {std::nullopt, "{\"root\": \"" + t.file("shared").string() + "\"}", valid_shared,
       t.file("shared").string()},
      {std::nullopt, std::nullopt, "{\"root\": \"/nonexistent/drive\"}",
       "!data location /nonexistent/drive is not available (is the drive connected?). "
       "Reconnect it, or remove " +
           shared.string()},
  };
  for (const auto& c : cases) {
    fs::remove(own);
    fs::remove(shared);
    if (c.own) write(own, *c.own);
    if (c.shared) write(shared, *c.shared);
    // The variable is erased first so that a case with no env value really runs without one.
    fp.env.vars.erase("MNEMIX_DATA_DIR");
    if (c.env) fp.env.vars["MNEMIX_DATA_DIR"] = *c.env;
    auto r = suite.resolve_data_directory("/res/sidecars");
    // A leading "!" marks an expected failure whose message only needs to start with the rest;
    // rfind from position 0 tests that prefix.
    if (c.expected.front() == '!') {
      ASSERT_TRUE(std::holds_alternative<DataRootFailure>(r)) << c.expected;
      EXPECT_EQ(std::get<DataRootFailure>(r).message.rfind(c.expected.substr(1), 0), 0u)
          << std::get<DataRootFailure>(r).message;
    } else {
      ASSERT_TRUE(std::holds_alternative<fs::path>(r))
          << c.expected << ": " << std::get<DataRootFailure>(r).message;
      EXPECT_EQ(std::get<fs::path>(r).string(), c.expected);
    }
  }
  fs::remove(shared);
  // With no app data folder, the default becomes the resource folder passed in plus "data", and
  // the app data folder is never created.
  fp.folders.app_data.reset();
  EXPECT_EQ(std::get<fs::path>(suite.resolve_data_directory("/res/sidecars")), "/res/sidecars/data");
  EXPECT_FALSE(fs::exists(t.file("appdata")));
}

// Removal deletes the descriptor only when its pid is the JSON integer 4242. A string, a float, a
// negative value, an array or text that is not JSON all keep the file.
TEST_F(SuiteFilesTest, RemovalTakesOnlyThisProcessesDescriptor) {
  const struct {
    std::string content;
    bool removed;
  } cases[] = {
      {"{\"pid\":4242,\"baseUrl\":\"http://127.0.0.1:1\"}", true},
      {"{\"pid\":4243}", false},
      {"{\"pid\":\"4242\"}", false},
      {"{\"pid\":4242.0}", false},
      {"{\"pid\":-4242}", false},
      {"[4242]", false},
      {"not json", false},
  };
  suite.write_install_record("/opt/mnemix", std::nullopt);
  for (const auto& c : cases) {
    // The file is rewritten whole each round, since an ofstream opened this way truncates.
    write(endpoint(), c.content);
    suite.remove_endpoint_descriptor();
    EXPECT_EQ(!fs::exists(endpoint()), c.removed) << c.content;
  }
  // The install record in the same folder survives every removal.
  EXPECT_TRUE(fs::exists(t.file("suite") / "installs" / "mnemix.json"));
  fs::remove(endpoint());
  suite.remove_endpoint_descriptor();  // nothing there: nothing happens
  EXPECT_TRUE(fp.errors.lines.empty());
}

}  // namespace
}  // namespace mnemix::desktop
