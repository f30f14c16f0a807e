// Autostart and link entries read back the way GLib reads desktop entries, xdg-mime's view of the link
// handler, and the single-instance guard with real processes.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/platform/linux/desktop_entries.hpp"
#include "desktop/platform/linux/instance_guard.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

// Each probe child gets a copy of the test's own environment, read from here.
extern char** environ;

namespace mnemix::desktop {
namespace {

using namespace std::chrono_literals;

// The Exec line as a desktop environment runs it: GKeyFile's string, "%%" -> "%", then the shell-like split.
std::vector<std::string> exec_argv(const std::string& entry_text) {
  // GKeyFile's string getter undoes key-file escapes such as \s, \n, \t and \\. The loop then
  // turns each "%%" into one "%" by keeping the first character and skipping the second; for
  // example, "100%%" becomes "100%". g_shell_parse_argv then applies shell-style quoting. A file
  // that does not load or an Exec line that does not parse gives an empty vector.
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_data(kf, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    std::string unescaped;
    for (const char* c = exec; c && *c; ++c) {
      unescaped += *c;
      if (c[0] == '%' && c[1] == '%') ++c;
    }
    gchar** argv = nullptr;
    if (g_shell_parse_argv(unescaped.c_str(), nullptr, &argv, nullptr))
      for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(kf);
  return out;
}

// Each path carries something the key file, the field codes or the shell split could change:
// spaces, quotes, $ and backticks, % and %u, a backslash, a newline, a tab, a leading space,
// non-ASCII text. Each must come back unchanged as the first argument. The link entry's last
// argument is the literal "%u" because exec_argv expands no field codes.
TEST(DesktopEntries, AwkwardPathsSurviveBothEntries) {
  const std::string paths[] = {
      "/opt/mnemix/mnemix",      "/home/a b/My Apps/mnemix",
      "/tmp/quote\"d/mnemix",    "/tmp/$HOME/`id`/mnemix",
      "/tmp/100%/%u/mnemix",     "/tmp/back\\slash/mnemix",
      "/tmp/line\nbreak/mnemix", "/tmp/tab\there/mnemix",
      " /leading space",         "/tmp/caf\u00e9/'single'/mnemix",
  };
  for (const auto& p : paths) {
    EXPECT_EQ(exec_argv(autostart_entry_text(p)), (std::vector<std::string>{p, "--minimized"})) << p;
    EXPECT_EQ(exec_argv(link_entry_text(p)), (std::vector<std::string>{p, "%u"})) << p;
  }
  // The searches are anchored on newlines, so they match whole lines.
  EXPECT_NE(link_entry_text("/x").find("\nMimeType=x-scheme-handler/mnemix;\n"), std::string::npos);
  EXPECT_NE(autostart_entry_text("/x").find("\nType=Application\nName=Mnemix\n"), std::string::npos);
}

class XdgEntriesTest : public ::testing::Test {
 protected:
  // The XDG folders read these fake variables, so all entries land under the temp folder.
  XdgEntriesTest() {
    env.vars["HOME"] = t.path().string();
    env.vars["XDG_CONFIG_HOME"] = t.file("config").string();
    env.vars["XDG_DATA_HOME"] = t.file("data").string();
  }
  testing::TempDir t;
  fake::FakeEnvironment env;
  XdgFolders folders{env};
  OwnerOnlyFiles files{42};
};

TEST_F(XdgEntriesTest, AutostartEntryOnOffAndHidden) {
  XdgAutostartEntry entry(folders, files);
  const fs::path file = t.file("config") / "autostart" / "mnemix.desktop";
  EXPECT_EQ(entry.path(), file);
  EXPECT_FALSE(entry.enabled());
  // Disabling an entry that does not exist is not an error.
  EXPECT_EQ(entry.disable(), std::nullopt);  // nothing to remove

  EXPECT_EQ(entry.enable("/opt/My Mnemix/mnemix"), std::nullopt);
  EXPECT_TRUE(entry.enabled());
  EXPECT_EQ(exec_argv(read_file(file)), (std::vector<std::string>{"/opt/My Mnemix/mnemix", "--minimized"}));

  // An entry with Hidden=true counts as off. Disable still removes the file.
  std::ofstream(file, std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(entry.enabled());
  EXPECT_EQ(entry.disable(), std::nullopt);
  EXPECT_FALSE(fs::exists(file));

  // A folder with content at the entry's path cannot be written or removed. Both messages end with
  // the system's error text.
  fs::create_directories(file / "inside");  // an entry that cannot be replaced or removed
  EXPECT_EQ(entry.enable("/x"), "could not write the autostart entry: Is a directory");
  EXPECT_EQ(entry.disable(), "could not remove the autostart entry: Is a directory");
}

TEST_F(XdgEntriesTest, LinkHandlerIsTheDefaultForTheScheme) {
  // xdg-mime runs through the real launcher with the process's own environment, not the fake one,
  // so that environment is pointed at the temp folders. XDG_CURRENT_DESKTOP is unset so the answer
  // does not depend on the desktop the test runs under.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    ::setenv(name, env.vars[name].c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  PosixLauncher launcher;
  register_link_handler(folders, files, launcher, "/opt/My Mnemix/mnemix");
  const fs::path entry = t.file("data") / "applications" / "mnemix.desktop";
  EXPECT_EQ(exec_argv(read_file(entry)), (std::vector<std::string>{"/opt/My Mnemix/mnemix", "%u"}));
  CapturedRun query = launcher.run_captured("xdg-mime", {"query", "default", "x-scheme-handler/mnemix"});
  ASSERT_TRUE(query.started) << "xdg-mime is missing: " << query.error;
  // The default handler for the scheme is reported by its desktop file name.
  EXPECT_EQ(query.out, "mnemix.desktop\n");
}

// One instance-probe process with pipes on its standard input and output.
class Probe {
 public:
  // `temp_dir`, when given, is the system temp folder the probe sees (TMPDIR).
  Probe(const std::vector<std::string>& args, const fs::path& runtime_dir, const fs::path& cwd,
        const fs::path& temp_dir = {}) {
    // Drops XDG_RUNTIME_DIR, and TMPDIR when a temp folder is given, then adds this probe's own
    // values. This way each probe's guard location is set by the test alone.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (kv.rfind("XDG_RUNTIME_DIR=", 0) != 0 && (temp_dir.empty() || kv.rfind("TMPDIR=", 0) != 0))
        env.push_back(kv);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
    if (!temp_dir.empty()) env.push_back("TMPDIR=" + temp_dir.string());
    // The probe's path is argv[0], which is why every forwarded launch's "args" begins with it.
    std::vector<std::string> argv{MNEMIX_INSTANCE_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::PipedChild child = testing::spawn_piped(argv, env, {}, cwd);
    EXPECT_GT(child.pid, 0) << "could not start " << MNEMIX_INSTANCE_PROBE;
    pid_ = child.pid;
    stdin_ = child.stdin_fd;
    // The output pipe is wrapped in a FILE so line() can read it one line at a time with fgets.
    out_ = child.stdout_fd >= 0 ? ::fdopen(child.stdout_fd, "r") : nullptr;
  }
  ~Probe() {
    // Closing standard input first lets a primary end on its own. The SIGKILL and waitpid then
    // also reap a probe that has already exited.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) ::fclose(out_);
  }
  std::string line() {
    char buf[70000];
    // Returns "(end)" at end of file, so a failed expectation shows a readable value. A line
    // longer than the buffer comes back in pieces.
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return "(end)";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int wait() {
    // Closing standard input ends the primary's read loop. A secondary exits without waiting for
    // it.
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Reset so the destructor does not kill or wait on this process again.
    pid_ = -1;
    // Returns the exit code, or -1 when the probe was ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
};

TEST(InstanceGuard, LaterLaunchesForwardTheirArgumentsAndEnd) {
  testing::TempDir t;
  fs::create_directories(t.file("work dir"));
  Probe primary({}, t.path(), t.path());
  ASSERT_EQ(primary.line(), "primary");
  // The guard folder under the runtime folder must be private: rwx for the owner, nothing for
  // group or others.
  EXPECT_EQ((fs::status(t.file("com.quorvane.mnemix")).permissions() & fs::perms::all), fs::perms::owner_all);

  Probe second({"mnemix://open?x=1", "two words"}, t.path(), t.file("work dir"));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(primary.line(), "{\"args\":[\"" MNEMIX_INSTANCE_PROBE
                            "\",\"mnemix://open?x=1\",\"two words\"],\"cwd\":\"" +
                                t.file("work dir").string() + "\"}");
  Probe third({}, t.path(), t.path());
  EXPECT_EQ(third.wait(), 0);
  EXPECT_EQ(primary.line(),
            "{\"args\":[\"" MNEMIX_INSTANCE_PROBE "\"],\"cwd\":\"" + t.path().string() + "\"}");

  // Oversized and malformed messages are dropped without an acknowledgement.
  auto raw = [&](const std::string& payload) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (t.file("com.quorvane.mnemix") / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    size_t done = 0;
    while (done < payload.size()) {
      ssize_t n = ::send(fd, payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  // The argument alone is kMaxLaunchMessage bytes, so the whole message is longer than that limit.
  std::string big = "{\"args\":[\"" + std::string(kMaxLaunchMessage, 'x') + "\"],\"cwd\":\"/\"}";
  EXPECT_EQ(raw(big), "");
  EXPECT_EQ(raw("not json"), "");
  // Arguments must be strings.
  EXPECT_EQ(raw("{\"args\":[1],\"cwd\":\"/\"}"), "");
  // A valid message is acknowledged with "ok\n" and printed by the primary, as the next line
  // checks.
  EXPECT_EQ(raw("{\"args\":[\"a\"],\"cwd\":\"/\"}"), "ok\n");
  EXPECT_EQ(primary.line(), "{\"args\":[\"a\"],\"cwd\":\"/\"}");
  EXPECT_EQ(primary.wait(), 0);
}

TEST(InstanceGuard, AStaleSocketIsReplacedAndOnlyOneFirstLaunchWins) {
  testing::TempDir t;
  {
    Probe crashed({}, t.path(), t.path());
    ASSERT_EQ(crashed.line(), "primary");
    ::kill(crashed.pid(), SIGKILL);  // leaves instance.sock behind
  }
  ASSERT_TRUE(fs::exists(t.file("com.quorvane.mnemix") / "instance.sock"));
  std::vector<std::unique_ptr<Probe>> racers;
  for (int i = 0; i < 4; ++i)
    racers.push_back(std::make_unique<Probe>(std::vector<std::string>{}, t.path(), t.path()));
  int primaries = 0, forwarded = 0;
  for (auto& r : racers) {
    // A secondary prints nothing and exits, so its first line is "(end)".
    std::string first = r->line();
    if (first == "primary") {
      ++primaries;
      // Only the single primary reads further; it should print one line for each of the three
      // other launches.
      for (int i = 0; i < 3; ++i) forwarded += r->line().rfind("{\"args\":", 0) == 0;
    }
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(forwarded, 3);
  // A secondary's 0 means the primary accepted its forward.
  for (auto& r : racers) EXPECT_EQ(r->wait(), 0);
}

// A runtime folder that cannot hold the guard gives way to a private folder in the system temp folder, where
// later launches with the same settings find the first one; when neither can hold it, the launch runs alone
// and says why.
TEST(InstanceGuard, ARuntimeFolderThatCannotHoldTheGuardGivesWayToTheTemporaryFolder) {
  testing::TempDir t;
  std::ofstream(t.file("a file")) << "x";
  fs::create_directories(t.file("shared") / "com.quorvane.mnemix");
  ::chmod((t.file("shared") / "com.quorvane.mnemix").c_str(), 0755);
  // The four ways to fail: a runtime folder whose parent is missing, a regular file, an existing
  // guard folder open to others (0755), and a relative path. Each must fall back to mnemix-<uid>
  // in the temp folder.
  const fs::path runtimes[] = {t.file("missing") / "run", t.file("a file"), t.file("shared"), "relative/run"};
  int n = 0;
  for (const fs::path& runtime : runtimes) {
    SCOPED_TRACE(runtime);
    const fs::path temp = t.file("temp " + std::to_string(++n));
    fs::create_directories(temp);
    Probe primary({}, runtime, t.path(), temp);
    ASSERT_EQ(primary.line(), "primary");
    EXPECT_TRUE(fs::exists(temp / ("mnemix-" + std::to_string(::getuid())) / "instance.lock"));
    Probe second({"mnemix://open"}, runtime, t.path(), temp);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(primary.line(), "{\"args\":[\"" MNEMIX_INSTANCE_PROBE "\",\"mnemix://open\"],\"cwd\":\"" +
                                  t.path().string() + "\"}");
    EXPECT_EQ(primary.wait(), 0);
  }

  const fs::path temp = t.file("open temp");
  // The fallback folder is also made 0755, so neither place is private.
  const fs::path temp_guard = temp / ("mnemix-" + std::to_string(::getuid()));
  fs::create_directories(temp_guard);
  ::chmod(temp_guard.c_str(), 0755);
  Probe alone({}, t.file("shared"), t.path(), temp);
  // Both reasons are joined with "; " after "alone: ", followed by the note that the launch runs
  // without the guard.
  EXPECT_EQ(alone.line(), "alone: " + (t.file("shared") / "com.quorvane.mnemix").string() +
                              " is not a private folder of this user; " + temp_guard.string() +
                              " is not a private folder of this user; running without the single-instance "
                              "guard");
}

}  // namespace
}  // namespace mnemix::desktop
