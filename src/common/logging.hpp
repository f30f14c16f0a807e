#pragma once
// One named logger per module, all writing to standard error; tests can capture what they write.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace mnemix {

// The logger of `module` (for example "litestore"), created on first use.
std::shared_ptr<spdlog::logger> module_logger(std::string_view module);

struct CapturedLine {
  std::string logger;
  spdlog::level::level_enum level;
  std::string message;
};

// While alive, every line written by any module logger is also kept here.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  // True when some captured line contains `needle`.
  bool contains(std::string_view needle) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mnemix
