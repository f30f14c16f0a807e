#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "services/embedder/endpoint.hpp"
#include "services/embedder/process_liveness.hpp"

namespace mnemix::embedder {

bool process_is_alive(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;  // EPERM: it exists, it is not ours

  // kill() succeeds for zombies too; the state field of /proc/PID/stat tells them apart.
  // A process that ends while its stat is read fails the read (ESRCH): the next kill() tells.
  std::optional<std::string> read = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  const std::string& stat = *read;
  if (!is_valid_utf8(stat)) return false;
  // The command name stands in parentheses and may itself hold ")" and spaces: the state follows the last
  // ")".
  size_t close = stat.rfind(')');
  std::istringstream rest(close == std::string::npos ? std::string() : stat.substr(close + 1));
  std::string state;
  if (!(rest >> state)) return true;
  return state != "Z";
}

}  // namespace mnemix::embedder
