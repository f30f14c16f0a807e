// Agent integrations with the real Node.js: small scripts that the tests write stand in for the tool where an
// answer must be steered; tools/hookwire answers the apply and disconnect round trip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/json_text.hpp"
#include "desktop/core/integrations.hpp"
#include "desktop/core/sidecars.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/platform/linux/linux_platform.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::desktop {
namespace {

using mnemix::testing::TempDir;

// Creates any missing parent folders, writes the text byte for byte, then replaces the file's
// permissions with `mode`. The default owner_all lets only the owner read, write and run it;
// callers pass a narrower mode to get a file that is not executable.
void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the permissions are set.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// The platform of the tests with a real launcher: the tool's environment is the test process's own.
struct Hookwire {
  TempDir dir;
  fake::FakePlatform fake;
  PosixLauncher launcher;
  // Every part comes from the fake platform except the launcher: a real PosixLauncher, so the tool
  // script really runs under Node.js.
  Platform platform{fake.folders, fake.env,   fake.self,   launcher,  fake.files,
                    fake.dialog,  fake.clock, fake.random, fake.loop, fake.errors};
  // The source script is never written, so the only script lookup can find is the one HOOKWIRE_CLI
  // names. With no tool set, the lookup finds nothing, which the missing-script test relies on.
  HookwireSetup setup{.source_script = dir.file("no-source-script.mjs")};

  Hookwire() {
    // Copies the test process's PATH into the fake environment so the runtime lookup can find node
    // there. When PATH is unset, the fake has none.
    if (const char* path = std::getenv("PATH")) fake.env.vars["PATH"] = path;
  }
  // Writes a tool script and names it with HOOKWIRE_CLI.
  fs::path tool(const std::string& body, const std::string& name = "tool.mjs") {
    // Each call overwrites the same file unless a name is given, so the script that runs is the
    // latest body written. The prelude gives the body `fs` and `args`, which is argv without node
    // and the script path.
    fs::path script = dir.file(name);
    write_file(script, "import fs from 'node:fs';\nconst args = process.argv.slice(2);\n" + body);
    fake.env.vars["HOOKWIRE_CLI"] = script.string();
    return script;
  }
};

// Builds {"clients": [...]}. "wsl" is added only when a non-null value is passed, so the default
// leaves the key out.
Json clients(std::initializer_list<const char*> ids, Json wsl = nullptr) {
  Json args = Json::object();
  args["clients"] = Json::array();
  for (const char* id : ids) args["clients"].push_back(id);
  if (!wsl.is_null()) args["wsl"] = wsl;
  return args;
}

// Only known ids are kept, each once, in the table's order rather than the request's. For example,
// codex, claude, codex, cursor gives "claude,codex". Ids are matched exactly, with no case folding
// or trimming, and a request with no known id gives nullopt.
TEST(HookwireClients, ListKeepsKnownIdsInTableOrder) {
  const struct {
    std::vector<std::string> requested;
    std::optional<std::string> list;
  } cases[] = {
      {{"codex", "claude", "codex", "cursor"}, "claude,codex"},
      {{"codex"}, "codex"},
      {{"claude", "claude"}, "claude"},
      {{"Claude", " codex"}, std::nullopt},
      {{"cursor"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hookwire_client_list(c.requested), c.list);
}

// The tool answers with its own arguments as the result, so r.value is the argv the command built.
// Unknown ids such as "x y" are dropped. A wsl of false or null adds nothing, true adds "--side
// both", and disconnect puts its "--app" list before "--client".
TEST(HookwireClients, ArgumentsReachTheToolSeparately) {
  Hookwire h;
  h.tool("process.stdout.write(JSON.stringify({result: args}));");
  const struct {
    bool disconnect;
    Json args;
    std::vector<std::string> argv;
  } cases[] = {
      {false,
       clients({"codex", "claude", "codex", "x y"}),
       {"configure", "--client", "claude,codex", "--json"}},
      {false, clients({"codex"}, false), {"configure", "--client", "codex", "--json"}},
      {false, Json{{"clients", {"codex"}}, {"wsl", nullptr}}, {"configure", "--client", "codex", "--json"}},
      {false, clients({"claude"}, true), {"configure", "--client", "claude", "--side", "both", "--json"}},
      {true,
       clients({"claude", "codex"}),
       {"disconnect", "--app", "mnemix,loomwright,shellwick", "--client", "claude,codex", "--json"}},
      {true,
       clients({"codex"}, true),
       {"disconnect", "--app", "mnemix,loomwright,shellwick", "--client", "codex", "--side", "both",
        "--json"}},
  };
  for (const auto& c : cases) {
    CommandResult r = c.disconnect ? integrations_disconnect(h.platform, h.setup, c.args)
                                   : integrations_apply(h.platform, h.setup, c.args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, Json(c.argv)) << c.args.dump();
  }
}

TEST(HookwireClients, NoKnownClientStartsNothing) {
  // Uses the fake launcher on purpose: its `ran` list proves that no process was started.
  Hookwire h;
  // The script exists, so the error must come from the client check and not from the script
  // lookup.
  h.fake.env.vars["HOOKWIRE_CLI"] = h.dir.file("tool.mjs").string();
  write_file(h.dir.file("tool.mjs"), "");
  for (const Json& args : {clients({"cursor"}), clients({})}) {
    EXPECT_EQ(integrations_apply(h.fake.platform, h.setup, args).error, kNoClientMessage);
    EXPECT_EQ(integrations_disconnect(h.fake.platform, h.setup, args).error, kNoClientMessage);
  }
  EXPECT_TRUE(h.fake.launcher.ran.empty());
}

// The tool's standard output must trim to a single JSON value. A "result" key wins even with a
// failing exit code. A text "error" is joined to trimmed standard error with ": ". Two values, or
// a leading byte-order mark, give kNoJsonMessage plus any standard error. An answer that is not an
// object, or has no result, is ok with a null value. A non-text error is ignored. Invalid UTF-8
// becomes U+FFFD (EF BF BD).
TEST(HookwireAnswer, TheToolsOutputDecidesTheOutcome) {
  Hookwire h;
  const struct {
    const char* name;
    std::string body;
    bool ok;
    Json value;
    std::string error;
  } cases[] = {
      {"result with a failing exit",
       "process.stdout.write('{\"result\": {\"a\": 1}}'); process.exitCode = 3;", true,
       Json::parse(R"({"a": 1})"), ""},
      {"error completed by standard error",
       "process.stderr.write('\\n  more detail  \\n'); process.stdout.write('{\"error\": \"boom\"}');", false,
       nullptr, "boom: more detail"},
      {"error without standard error", "process.stdout.write('{\"error\": \"boom\"}');", false, nullptr,
       "boom"},
      {"two JSON lines", "process.stdout.write('{\"result\": 1}\\n{\"result\": 2}\\n');", false, nullptr,
       kNoJsonMessage},
      {"nothing but standard error", "process.stderr.write('no such thing\\n');", false, nullptr,
       std::string(kNoJsonMessage) + ": no such thing"},
      {"an array", "process.stdout.write('[1, 2]');", true, nullptr, ""},
      {"an empty object", "process.stdout.write('{}');", true, nullptr, ""},
      {"error not text", "process.stdout.write('{\"error\": 5, \"result\": 7}');", true, 7, ""},
      {"white space around", "process.stdout.write('\\n\\t {\"result\": true} \\r\\n');", true, true, ""},
      {"byte-order mark", "process.stdout.write('\\ufeff{\"result\": 1}');", false, nullptr, kNoJsonMessage},
      {"result null", "process.stdout.write('{\"result\": null, \"x\": 1}');", true, nullptr, ""},
      {"invalid UTF-8 replaced",
       "process.stdout.write(Buffer.concat([Buffer.from('{\"result\": \"a'), Buffer.from([0xff]), "
       "Buffer.from('\"}')]));",
       true, "a\xEF\xBF\xBD", ""},
  };
  for (const auto& c : cases) {
    // Each case rewrites the same tool.mjs before running, so every case reads a fresh answer.
    h.tool(c.body);
    CommandResult r = integrations_apply(h.platform, h.setup, clients({"claude"}));
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.error;
    EXPECT_EQ(r.value, c.value) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST(HookwireAnswer, BothPipesAreReadWhole) {
  Hookwire h;
  // 1 MiB on standard error before the answer: the tool blocks unless both pipes are drained together.
  h.tool("process.stderr.write('e'.repeat(1 << 20)); process.stdout.write('{\"error\": \"big\"}');");
  CommandResult r = integrations_apply(h.platform, h.setup, clients({"claude"}));
  // The whole 1 MiB of standard error appears after "big: ", so standard error is neither cut
  // short nor dropped.
  EXPECT_EQ(r.error, "big: " + std::string(1 << 20, 'e'));

  // The reverse case: 1 MiB on standard output, then one byte on standard error.
  h.tool("process.stdout.write(JSON.stringify({result: 'o'.repeat(1 << 20)})); process.stderr.write('x');");
  r = integrations_apply(h.platform, h.setup, clients({"claude"}));
  ASSERT_TRUE(r.ok) << r.error.substr(0, 200);
  // 1 << 20 is 1048576 characters of 'o', all kept.
  EXPECT_EQ(r.value.get<std::string>().size(), size_t{1} << 20);
}

// Lookup order: first HOOKWIRE_CLI, when it names an existing file. A symlink to a file is
// returned as the link path. Next, the bundled resources/sidecars/integrations/src/cli.mjs. Next,
// the source script if it exists. Otherwise nullopt. A folder, a missing file, a dangling link, an
// empty value or a name that is not valid UTF-8 each fall through to the next candidate.
TEST(HookwireLookup, ScriptCandidatesInOrder) {
  TempDir dir;
  const fs::path env_file = dir.file("env.mjs"), source = dir.file("source.mjs");
  const fs::path res = dir.file("res"), bundled = res / "sidecars" / "integrations" / "src" / "cli.mjs";
  const fs::path empty_res = dir.file("empty-res");
  for (const auto& f : {env_file, source, bundled}) write_file(f, "");
  fs::create_directories(dir.file("folder"));
  fs::create_directories(empty_res);
  fs::create_symlink(env_file, dir.file("link.mjs"));
  fs::create_symlink(dir.file("gone.mjs"), dir.file("dangling.mjs"));
  // The file really exists; only its name fails to be UTF-8.
  const std::string not_unicode = (dir.path() / "\xff.mjs").string();
  write_file(not_unicode, "");

  const struct {
    std::optional<std::string> env;
    std::optional<fs::path> resources;
    bool source_exists;
    std::optional<fs::path> found;
  } cases[] = {
      {env_file.string(), res, true, env_file},
      {dir.file("link.mjs").string(), res, true, dir.file("link.mjs")},
      {dir.file("folder").string(), res, true, bundled},
      {dir.file("missing.mjs").string(), res, true, bundled},
      {dir.file("dangling.mjs").string(), res, true, bundled},
      {"", res, true, bundled},
      {not_unicode, res, true, bundled},
      {std::nullopt, res, true, bundled},
      {std::nullopt, empty_res, true, source},
      {std::nullopt, std::nullopt, true, source},
      {dir.file("folder").string(), empty_res, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh environment for each case, so HOOKWIRE_CLI is unset when the case gives none.
    fake::FakeEnvironment env;
    if (c.env) env.vars["HOOKWIRE_CLI"] = *c.env;
    fs::path source_script = c.source_exists ? source : dir.file("no-source.mjs");
    EXPECT_EQ(locate_hookwire_script(env, c.resources, source_script), c.found) << c.env.value_or("(unset)");
  }
}

// Lookup order: first resources/sidecars/runtime/node, when it is a file; a symlink is kept as the
// link path and a folder is skipped. Next, each PATH entry in turn, skipping empty entries and
// files that are not executable. Last, the bare "node". For example, "::plain:bin" skips two empty
// entries and plain/node, which has no execute bit, and gives bin/node.
TEST(HookwireLookup, RuntimeCandidatesInOrder) {
  TempDir dir;
  const fs::path res = dir.file("res"), bundled = res / "sidecars" / "runtime" / "node";
  write_file(bundled, "#!/bin/sh\n");
  const fs::path linked = dir.file("linked"), folder_res = dir.file("folder-res");
  fs::create_directories(linked / "sidecars" / "runtime");
  fs::create_symlink(bundled, linked / "sidecars" / "runtime" / "node");
  fs::create_directories(folder_res / "sidecars" / "runtime" / "node");
  const fs::path bin = dir.file("bin"), plain = dir.file("plain");
  write_file(bin / "node", "#!/bin/sh\n");
  write_file(plain / "node", "", fs::perms::owner_read | fs::perms::owner_write);

  const struct {
    std::optional<fs::path> resources;
    std::optional<std::string> path;
    fs::path runtime;
  } cases[] = {
      {res, bin.string(), bundled},
      {linked, bin.string(), linked / "sidecars" / "runtime" / "node"},
      {folder_res, bin.string(), bin / "node"},
      {std::nullopt, "::" + plain.string() + ":" + bin.string(), bin / "node"},
      {folder_res, plain.string(), "node"},
      {std::nullopt, "", "node"},
      {std::nullopt, std::nullopt, "node"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(locate_node_runtime(c.resources, c.path), c.runtime) << c.path.value_or("-");
}

TEST(HookwireLookup, MissingScriptAndMissingRuntimeHaveTheirMessages) {
  Hookwire h;
  EXPECT_EQ(integrations_apply(h.platform, h.setup, clients({"claude"})).error, kNoHookwireMessage);
  EXPECT_EQ(integrations_status(h.platform, h.setup).error, kNoHookwireMessage);

  // No runtime in the resources, none on the desktop's PATH, and the bare name not found by the system
  // either.
  h.tool("process.stdout.write('{\"result\": 1}');");
  // An empty PATH in the fake makes the lookup return the bare "node". The process's own PATH then
  // decides whether the launcher can start it.
  h.fake.env.vars["PATH"] = "";
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", h.dir.file("empty-bin").c_str(), 1);
  CommandResult r = integrations_apply(h.platform, h.setup, clients({"claude"}));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(r.ok);
  // rfind with position 0 only matches at the start, so this checks that the error begins with
  // kNodeStartMessage; the next line checks that a reason follows it.
  EXPECT_EQ(r.error.rfind(kNodeStartMessage, 0), 0u) << r.error;
  EXPECT_GT(r.error.size(), std::string(kNodeStartMessage).size());
}

// Each run marks its start and waits (for a bounded time) until the other two have started as well.
std::string overlapping_tool(const fs::path& markers, const std::string& answers) {
  // The folder is JSON-encoded so it is a valid JavaScript string literal. Each run creates a
  // marker named after its first argument, then sleeps 10 ms at a time through Atomics.wait. After
  // 30000 ms it answers "<name> ran alone", so runs started one after another fail instead of
  // hanging.
  return "import path from 'node:path';\n"
         "const dir = " +
         Json(markers.string()).dump() +
         ";\n"
         "const name = args[0];\n"
         "fs.writeFileSync(path.join(dir, name), '');\n"
         "const deadline = Date.now() + 30000;\n"
         "while (!['status', 'health', 'sides'].every((n) => fs.existsSync(path.join(dir, n)))) {\n"
         "  if (Date.now() > deadline) { process.stdout.write(JSON.stringify({error: name + ' ran alone'})); "
         "process.exit(0); }\n"
         "  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10);\n"
         "}\n" +
         answers;
}

TEST(HookwireStatus, RunsTheThreeAtOnceAndReports) {
  Hookwire h;
  fs::create_directories(h.dir.file("markers"));
  fs::path script = h.tool(overlapping_tool(
      h.dir.file("markers"), "process.stdout.write(JSON.stringify({result: {asked: name, args}}));"));
  // Status runs status, health and sides together; each is asked with its name and "--json".
  CommandResult r = integrations_status(h.platform, h.setup);
  ASSERT_TRUE(r.ok) << r.error;
  Json expected = Json::object();
  for (const char* name : {"status", "health", "sides"})
    expected[name] = Json{{"asked", name}, {"args", Json::array({name, "--json"})}};
  std::optional<fs::path> node = find_node_on_path(h.fake.env.vars["PATH"]);
  ASSERT_TRUE(node);
  // Status also reports "cli": the node found on PATH, the script path and the platform.
  expected["cli"] = Json{{"runner", node->string()}, {"script", script.string()}, {"platform", "linux"}};
  // Compares the serialized text rather than the Json values.
  EXPECT_EQ(dump_json(r.value), dump_json(expected));
}

TEST(HookwireStatus, FirstFailureInOrderWins) {
  Hookwire h;
  fs::create_directories(h.dir.file("markers"));
  h.tool(overlapping_tool(h.dir.file("markers"),
                          "if (name === 'status') process.stdout.write('{\"result\": 1}');\n"
                          "else { process.stderr.write(name + ' detail'); "
                          "process.stdout.write(JSON.stringify({error: name + ' broke'})); }\n"));
  // Status succeeds, while health and sides both fail at about the same moment. The error reported
  // is health's, because failures are taken in the order status, health, sides, not in the order
  // they finish.
  EXPECT_EQ(integrations_status(h.platform, h.setup).error, "health broke: health detail");
}

TEST(HookwireTool, ApplyThenDisconnectKeepsItsOwnState) {
  Hookwire h;
  const fs::path state = h.dir.file("state");
  // The tool's environment is the desktop's own; a wrapper points it at this test's state folder.
  h.tool("process.env.HOOKWIRE_STATE_DIR = " + Json(state.string()).dump() + ";\nawait import(" +
         Json("file://" + std::string(MNEMIX_HOOKWIRE_TOOL)).dump() + ");\n");

  // The real tool sorts the configured clients. "--side both" gives codex the native and wsl
  // sides.
  CommandResult applied = integrations_apply(h.platform, h.setup, clients({"codex", "claude"}, true));
  ASSERT_TRUE(applied.ok) << applied.error;
  EXPECT_EQ(applied.value["configured"], Json::array({"claude", "codex"}));
  // The stand-in says what it is, so the window can say that no agent's configuration changed.
  EXPECT_EQ(applied.value["stand_in"], true);
  EXPECT_EQ(applied.value["clients"]["codex"]["sides"], Json::array({"native", "wsl"}));

  // Only codex is disconnected, so status should still show claude connected to all three apps.
  CommandResult gone = integrations_disconnect(h.platform, h.setup, clients({"codex"}));
  ASSERT_TRUE(gone.ok) << gone.error;

  CommandResult status = integrations_status(h.platform, h.setup);
  ASSERT_TRUE(status.ok) << status.error;
  const Json& c = status.value["status"]["clients"];
  EXPECT_EQ(c["claude"]["connected"], true);
  EXPECT_EQ(c["claude"]["apps"], Json::array({"mnemix", "loomwright", "shellwick"}));
  EXPECT_EQ(c["codex"]["connected"], false);
  EXPECT_EQ(status.value["health"]["ok"], true);
  EXPECT_EQ(status.value["health"]["stand_in"], true);
  EXPECT_EQ(status.value["sides"]["native"]["platform"], "linux");
  EXPECT_EQ(status.value["status"]["state_file"], (state / "state.json").string());
  struct stat st {};
  ASSERT_EQ(::stat((state / "state.json").c_str(), &st), 0);
  // The tool keeps its state file readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Its own refusals come back as the command's message.
  h.tool("process.env.HOOKWIRE_STATE_DIR = " + Json(state.string()).dump() +
             ";\nprocess.argv.splice(2, process.argv.length - 3, 'configure', '--client', 'cursor');\n"
             "await import(" +
             Json("file://" + std::string(MNEMIX_HOOKWIRE_TOOL)).dump() + ");\n",
         "refusing.mjs");
  EXPECT_EQ(integrations_apply(h.platform, h.setup, clients({"claude"})).error, "unknown client: cursor");
}

}  // namespace
}  // namespace mnemix::desktop
