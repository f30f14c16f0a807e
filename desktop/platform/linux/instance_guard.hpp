#pragma once
// One instance per user: the primary holds an flock on instance.lock and listens on instance.sock in
// $XDG_RUNTIME_DIR/com.quorvane.mnemix (where none is named or it cannot be used, a private mnemix-<uid>
// folder in the system temp folder). A later launch hands its arguments and working folder to the primary
// and ends. The lock file names the primary ("<pid> <program>"), so that a later launch can say which
// program runs.
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/platform.hpp"

namespace mnemix::desktop {

inline constexpr size_t kMaxLaunchMessage = 64 * 1024;

// The instance that holds the lock, as its lock file names it.
struct InstanceHolder {
  int64_t pid = 0;
  std::string program;  // "mnemix" or "mnemix-headless"
};

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceGuard {
 public:
  enum class Role { kPrimary, kSecondary, kAlone };
  using Handler = std::function<void(SecondLaunch)>;

  // Decides the role; the primary records itself as `program`. `problem` gets a one-line explanation when
  // the guard cannot be used (then kAlone), or when it is not where the runtime folder says.
  static InstanceGuard acquire(const Environment& env, const std::string& program = "mnemix");

  ~InstanceGuard();
  InstanceGuard(InstanceGuard&&) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) = delete;

  Role role() const { return role_; }
  const std::string& problem() const { return problem_; }
  const fs::path& folder() const { return folder_; }
  fs::path lock_file() const { return folder_ / "instance.lock"; }
  // Secondary: the running instance as its lock file names it; nullopt when the file names none.
  std::optional<InstanceHolder> holder() const;

  // Primary: accepts later launches of the same user on a thread of its own; `handler` gets each valid
  // message (on that thread).
  void serve(Handler handler);
  // Secondary: sends the launch and waits for the acknowledgement; false when the primary did not take it.
  bool forward(const SecondLaunch& launch, std::string* error = nullptr);

 private:
  InstanceGuard() = default;
  Role role_ = Role::kAlone;
  std::string problem_;
  fs::path folder_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

// The running instance in words, for a later launch that starts nothing: "mnemix-headless (pid 42)", or
// "another Mnemix desktop" when its lock file names none; and how the user stops it.
std::string describe_holder(const std::optional<InstanceHolder>& holder);
std::string how_to_quit(const std::optional<InstanceHolder>& holder);

// The message a later launch sends: {"args": [...], "cwd": "..."}.
std::string encode_launch(const SecondLaunch& launch);
// nullopt for anything but an object with an array of texts "args" and a text "cwd".
std::optional<SecondLaunch> decode_launch(const std::string& message);

}  // namespace mnemix::desktop
