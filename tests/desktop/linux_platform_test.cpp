// The Linux platform layer against the real system: XDG folders, children in their own process groups, the
// Docker check with scripted programs, owner-only folders.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "desktop/core/startup.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "desktop/platform/linux/linux_platform.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::desktop {
namespace {

using namespace std::chrono_literals;

// Masks with 07777 rather than 0777, so setuid, setgid and sticky bits also count against an
// expected 0600 or 0700; if stat fails, st stays zeroed and the result is 0.
mode_t file_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Writes a #!/bin/sh script and makes it executable so the launcher can exec it directly. The
// parent folder is created first because callers pass paths inside folders that do not exist yet.
void script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so chmod below sees
  // the finished file.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Waits (up to half a minute: a loaded machine starts programs slowly) until the file holds `needle`.
std::string wait_for(const fs::path& file, const std::string& needle) {
  std::string text;
  // The child keeps appending, so each poll rereads the whole file; text keeps the last read, and
  // the caller gets everything written so far, not just the needle.
  if (testing::eventually(
          [&] {
            std::ifstream in(file);
            text.assign(std::istreambuf_iterator<char>(in), {});
            return text.find(needle) != std::string::npos;
          },
          30s))
    return text;
  // Returning a readable message instead of failing here lets the caller's EXPECT_EQ show which
  // text never arrived.
  return "(timed out waiting for " + needle + ")";
}

// Waits up to half a minute until the process is gone or a zombie nobody has reaped yet: either way it no
// longer runs.
bool ended(pid_t pid) {
  return testing::eventually([&] { return testing::process_ended(pid); }, 30s);
}

// Each row sets XDG_DATA_HOME, XDG_CONFIG_HOME and HOME (nullopt leaves the variable unset) and
// gives the expected suite root, app data folder and settings folder. The third row shows that a
// relative or empty XDG value is ignored in favour of HOME. The last two rows show that without a
// usable HOME every folder built from it is nullopt, while an absolute XDG_DATA_HOME alone still
// yields the app folder.
TEST(LinuxPlatform, XdgFolders) {
  const struct {
    std::optional<std::string> data, config, home;
    std::optional<std::string> suite, app, settings;
  } cases[] = {
      {"/x/data", "/x/config", "/home/u", "/x/config/kitefold", "/x/data/com.quorvane.mnemix",
       "/x/config/mnemix"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/kitefold",
       "/home/u/.local/share/com.quorvane.mnemix", "/home/u/.config/mnemix"},
      {"relative/data", "", "/home/u", "/home/u/.config/kitefold", "/home/u/.local/share/com.quorvane.mnemix",
       "/home/u/.config/mnemix"},
      {"/x/data", std::nullopt, std::nullopt, std::nullopt, "/x/data/com.quorvane.mnemix", std::nullopt},
      {std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fake::FakeEnvironment env;
    if (c.data) env.vars["XDG_DATA_HOME"] = *c.data;
    if (c.config) env.vars["XDG_CONFIG_HOME"] = *c.config;
    if (c.home) env.vars["HOME"] = *c.home;
    // A new FakeEnvironment per row keeps variables from one case out of the next.
    XdgFolders f(env);
    auto text = [](const std::optional<fs::path>& p) {
      return p ? std::optional(p->string()) : std::nullopt;
    };
    EXPECT_EQ(text(f.suite_root()), c.suite);
    EXPECT_EQ(text(f.app_data_dir()), c.app);
    // On Linux the local app data folder is expected to be the same path as the app data folder.
    EXPECT_EQ(text(f.app_local_data_dir()), c.app);
    EXPECT_EQ(text(f.settings_dir()), c.settings);
  }
}

TEST(LinuxPlatform, ChildrenRunInTheirOwnGroupWithOnlyTheirVariablesChanged) {
  testing::TempDir t;
  ::setenv("MNEMIX_TEST_KEPT", "inherited", 1);
  ::setenv("MNEMIX_TEST_REPLACED", "old", 1);
  // The script checks four things. It prints the argument count to prove "one two" arrives as a
  // single argument. It prints three variables to show one inherited, one replaced and one added.
  // It prints stdin to show the child gets empty input. It writes "ready" to stderr, so the log
  // must collect both streams. Finally, exec sleep keeps the same pid alive for the group check.
  script(t.file("child.sh"),
         "echo \"argc=$# arg1=$1\"\n"
         "echo \"kept=$MNEMIX_TEST_KEPT replaced=$MNEMIX_TEST_REPLACED new=$NEW_ONE\"\n"
         "echo \"stdin=$(cat)\"\necho ready >&2\nexec sleep 30\n");
  // The log starts with old text and a world-readable mode, so the test can show the launcher
  // truncates it and narrows it to 0600.
  std::ofstream(t.file("child.log")) << "output of an earlier start\n";
  ::chmod(t.file("child.log").c_str(), 0644);

  PosixLauncher launcher;
  SpawnResult r = launcher.spawn(SpawnRequest{.program = t.file("child.sh"),
                                              .args = {"one two"},
                                              .env = {{"MNEMIX_TEST_REPLACED", "new"}, {"NEW_ONE", "1"}},
                                              .log_file = t.file("child.log")});
  // ASSERT ends the test here, because every later line dereferences r.child.
  ASSERT_TRUE(r.child) << r.error;
  pid_t pid = static_cast<pid_t>(r.child->pid());
  std::string log = wait_for(t.file("child.log"), "ready");
  // An exact match proves the earlier start's line is gone and that stderr's "ready" was written
  // last.
  EXPECT_EQ(log, "argc=1 arg1=one two\nkept=inherited replaced=new new=1\nstdin=\nready\n");
  EXPECT_EQ(file_mode(t.file("child.log")), 0600);
  // The child leads its own process group: its group id equals its own pid.
  EXPECT_EQ(::getpgid(pid), pid);

  launcher.stop(*r.child);
  // Signal 0 only tests for existence, and an unreaped zombie still answers it. A failure
  // therefore shows that stop both ended the child and reaped it.
  EXPECT_NE(::kill(pid, 0), 0) << "the child was not reaped";
  launcher.stop(*r.child);  // a second stop does nothing

  // A missing program yields no child and an error string, not an exception.
  SpawnResult missing = launcher.spawn(SpawnRequest{.program = t.file("absent")});
  EXPECT_FALSE(missing.child);
  EXPECT_EQ(missing.error, "No such file or directory");
}

// The script ignores SIGTERM, starts a background sleep and writes that sleep's pid to the file
// named by its first argument. stop must still end the shell and the grandchild in its group.
TEST(LinuxPlatform, StopKillsAGroupThatIgnoresTheTerminationRequest) {
  testing::TempDir t;
  script(t.file("stubborn.sh"),
         "trap '' TERM\nsleep 30 &\necho $! > \"$1\"\necho started\nwhile true; do sleep 1; done\n");
  PosixLauncher launcher(200ms);
  SpawnResult r = launcher.spawn(SpawnRequest{
      .program = t.file("stubborn.sh"), .args = {t.file("grandchild").string()}, .log_file = t.file("log")});
  ASSERT_TRUE(r.child) << r.error;
  wait_for(t.file("log"), "started");
  // Waiting for the newline ensures the pid is complete before it is read; stoi stops at the
  // trailing newline.
  pid_t grandchild = std::stoi(wait_for(t.file("grandchild"), "\n"));
  pid_t pid = static_cast<pid_t>(r.child->pid());
  launcher.stop(*r.child);
  EXPECT_NE(::kill(pid, 0), 0);
  // The grandchild is not the launcher's own child, so it may stay a zombie until something else
  // reaps it; ended() accepts that state.
  EXPECT_TRUE(ended(grandchild));
}

// Each case makes a folder holding only its own docker script, or none at all, the entire PATH,
// then compares docker_check's message; nullopt means Docker is usable. In "info cannot start" the
// script deletes itself after --version succeeds, so the second program fails to start. In
// "running" the script logs each first argument beside itself.
TEST(LinuxPlatform, DockerCheckWithScriptedPrograms) {
  testing::TempDir t;
  // PATH is saved here and restored after the loop, because setenv changes it for the whole test
  // process.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const struct {
    const char* name;
    std::optional<std::string> body;  // nullopt: no docker on the PATH
    std::optional<std::string> message;
  } cases[] = {
      {"missing", std::nullopt,
       "Docker is not installed or not in PATH.\nPlease install Docker Desktop from "
       "https://docs.docker.com/get-docker/ and restart Mnemix."},
      {"version fails", "exit 3\n",
       "Docker binary found but --version returned an error. Please check your Docker installation."},
      {"info cannot start", "/bin/rm -f \"$0\"\nexit 0\n",
       "Failed to query Docker daemon: No such file or directory"},
      {"daemon down",
       "[ \"$1\" = --version ] && { echo 'Docker version 27'; exit 0; }\n"
       "echo 'Cannot connect to the Docker daemon' >&2\nexit 1\n",
       "Docker is installed but the daemon is not running.\nPlease start Docker Desktop and try again.\n\n"
       "Details: Cannot connect to the Docker daemon\n"},
      {"running", "echo \"$1\" >> \"${0%/*}/calls\"\nexit 0\n", std::nullopt},
  };
  PosixLauncher launcher;
  for (const auto& c : cases) {
    fs::path bin = t.file(c.name);
    fs::create_directories(bin);
    if (c.body) script(bin / "docker", *c.body);
    ::setenv("PATH", bin.c_str(), 1);
    EXPECT_EQ(docker_check(launcher), c.message) << c.name;
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  // Only the running case writes calls, and this proves docker_check ran --version first and info
  // second, each exactly once.
  EXPECT_EQ(read_file(t.file("running") / "calls"), "--version\ninfo\n");
}

// The temp folder is set to 0755 first, so its mode is known whatever the umask. create_dirs
// returns an error code that is empty on success.
TEST(LinuxPlatform, OwnerOnlyFolders) {
  testing::TempDir t;
  ::chmod(t.path().c_str(), 0755);
  OwnerOnlyFiles files(1);
  EXPECT_FALSE(files.create_dirs(t.file("a") / "b" / "c"));
  EXPECT_EQ(file_mode(t.file("a")), 0700);
  EXPECT_EQ(file_mode(t.file("a") / "b" / "c"), 0700);
  EXPECT_EQ(file_mode(t.path()), 0755);  // existing folders keep their mode
  // Creating a folder that already exists is not an error.
  EXPECT_FALSE(files.create_dirs(t.file("a")));

  // The second, shorter write must replace the whole content: if the file were not truncated,
  // "docker" over "embedded" would leave the trailing "ed" behind.
  EXPECT_FALSE(files.write_in_place(t.file("a") / "mode", "embedded"));
  EXPECT_FALSE(files.write_in_place(t.file("a") / "mode", "docker"));
  EXPECT_EQ(read_file(t.file("a") / "mode"), "docker");
  // A path running through a regular file fails with not_a_directory instead of being created.
  EXPECT_EQ(files.create_dirs(t.file("a") / "mode" / "x"), std::make_error_code(std::errc::not_a_directory));
}

}  // namespace
}  // namespace mnemix::desktop
