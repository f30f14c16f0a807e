/*
 * Keeps one spdlog logger per module name. Each logger writes to a shared colored standard-error
 * sink and to one process-wide capture sink. The capture sink holds a list of LogCapture states: a
 * LogCapture attaches its state on construction and detaches it on destruction. Every logged line
 * is copied into each attached state under that state's mutex.
 */
#include "common/logging.hpp"

#include <map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace mnemix {

struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<CapturedLine> lines;
};

namespace {

// Forwards to every live capture; installed once on every module logger.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void attach(std::shared_ptr<LogCapture::State> s) {
    std::lock_guard lock(targets_mu_);
    targets_.push_back(std::move(s));
  }
  void detach(const std::shared_ptr<LogCapture::State>& s) {
    std::lock_guard lock(targets_mu_);
    std::erase(targets_, s);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // targets_mu_ guards the list against attach and detach, which do not take base_sink's lock.
    // The lock order is always targets_mu_ first, then a state's mu, and LogCapture's methods take
    // only the latter.
    std::lock_guard lock(targets_mu_);
    for (auto& t : targets_) {
      std::lock_guard inner(t->mu);
      t->lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                          std::string(msg.payload.begin(), msg.payload.end())});
    }
  }
  void flush_() override {}

 private:
  std::mutex targets_mu_;
  std::vector<std::shared_ptr<LogCapture::State>> targets_;
};

std::shared_ptr<CaptureSink> capture_sink() {
  // A function-local static is created once, on the first call, and that creation is thread-safe.
  // All loggers and captures then share the same sink.
  static auto sink = std::make_shared<CaptureSink>();
  return sink;
}

std::mutex registry_mu;

}  // namespace

std::shared_ptr<spdlog::logger> module_logger(std::string_view module) {
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::lock_guard lock(registry_mu);
  // std::less<> lets the map be searched by string_view without building a string; a name seen
  // before returns the same logger.
  auto it = loggers.find(module);
  if (it != loggers.end()) return it->second;
  // The console sink is created once, under registry_mu, and is shared by every module's logger.
  static auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto logger =
      std::make_shared<spdlog::logger>(std::string(module), spdlog::sinks_init_list{console, capture_sink()});
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ [%n] %v");
  logger->set_level(spdlog::level::info);
  loggers.emplace(std::string(module), logger);
  return logger;
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  capture_sink()->attach(state_);
}
LogCapture::~LogCapture() {
  capture_sink()->detach(state_);
}

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard lock(state_->mu);
  // A copy is returned, so the caller reads the lines after the lock is released.
  return state_->lines;
}

bool LogCapture::contains(std::string_view needle) const {
  std::lock_guard lock(state_->mu);
  for (const auto& l : state_->lines)
    if (l.message.find(needle) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mu);
  state_->lines.clear();
}

}  // namespace mnemix
