#pragma once
// Crash reports: off unless the user opted in and a DSN is configured (none is built in). The module starts a
// crash-report client once, reports errors with a scrubbed context, and gives the client a before-send hook
// that drops the bus client's expected connection noise and scrubs every other event of credentials, paths
// and token-shaped words before it could leave the machine.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "common/json_text.hpp"

namespace mnemix::diagnostics {

inline constexpr const char* REDACTED = "[redacted]";

// An error as crash reporting sees it: its kind ("TimeoutError", "gaierror", "SqliteError", ...), the kinds
// it also belongs to (a timeout is also an "OSError"), its message, the error it was raised from (its cause)
// and the error being handled when it was raised (its context).
struct ErrorInfo {
  std::string kind;
  std::vector<std::string> also_kinds;
  std::string message;
  std::shared_ptr<ErrorInfo> cause;
  std::shared_ptr<ErrorInfo> context;

  // Whether the error is of this kind or of a kind it belongs to.
  bool is_a(std::string_view kind) const;
};
using ErrorPtr = std::shared_ptr<ErrorInfo>;

// A caught C++ exception as an ErrorInfo: the kind is the type's own name (its last name component), a
// std::system_error for ETIMEDOUT is a "TimeoutError" that is also an "OSError", and the cause is the
// exception nested in it (std::nested_exception), recursively. Null for a null pointer.
ErrorPtr error_info_of(std::exception_ptr error);

// What the client passes beside an event: the error the event was made from, when there is one.
struct EventHint {
  ErrorPtr error;
};

using BeforeSendFn = std::function<std::optional<Json>(const Json& event, const EventHint* hint)>;

// The six settings the client is started with, in this order.
struct CrashReportSettings {
  std::string dsn;
  std::string environment;
  std::string release;
  bool send_default_pii = false;
  double traces_sample_rate = 0.0;
  BeforeSendFn before_send;
};

// A scope of the client: what is set on it applies to captures made through it and to no other event. It
// closes when the object is destroyed, also when a report fails.
class CrashReportScope {
 public:
  virtual ~CrashReportScope() = default;
  virtual void set_context(const std::string& name, const Json& value) = 0;
  // Builds an event for the error (its kind, message and trace), passes it through the hook and sends it; an
  // uninitialised client sends nothing.
  virtual void capture_exception(const ErrorPtr& error) = 0;
};

// The crash-report client: a library outside this system, behind this interface.
class CrashReportClient {
 public:
  virtual ~CrashReportClient() = default;
  // From now on events go to the DSN, each through the hook first.
  virtual void init(const CrashReportSettings& settings) = 0;
  // Attached to every later event.
  virtual void set_tag(const std::string& name, const std::string& value) = 0;
  virtual std::unique_ptr<CrashReportScope> push_scope() = 0;
};

// Loading the client fails with this when none is installed.
class CrashReportClientUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Gives the client, or throws (CrashReportClientUnavailable when none is installed).
using CrashReportClientLoader = std::function<std::shared_ptr<CrashReportClient>()>;

// Installs the loader the module uses from now on; an empty one restores the default, which always reports
// "not installed": no crash-report transport ships with the engine, so reporting stays off silently.
void set_crash_report_client_loader(CrashReportClientLoader loader);

// Starts the client once: nothing when already started, the user has not opted in, no DSN is set
// (SENTRY_DSN_MNEMIX, else SENTRY_DSN) or no client can be loaded. A SENTRY_TRACES_SAMPLE_RATE that is no
// number (the empty text included) throws std::invalid_argument and leaves the client unstarted. Errors of
// the client propagate. Safe to call from several threads; only a complete start counts.
void init_sentry_if_enabled(std::string_view component = "mnemix-engine", const EnvMap* env = nullptr);

// Reports one error when the user has opted in (read afresh at every report): starts the client if it is not
// started (with the context's "component" as the component tag when given), then captures the error in a
// scope of its own with the context "diagnostics" set to the scrubbed context.
void capture_diagnostics_exception(const ErrorPtr& error, const std::optional<Json>& context = std::nullopt,
                                   const EnvMap* env = nullptr);

// The hook: none (drop) for expected bus-client noise, else the scrubbed copy of the event. Throws
// std::invalid_argument when the event is not an object.
std::optional<Json> before_send(const Json& event, const EventHint* hint = nullptr);

bool is_expected_nats_noise(const Json& event, const EventHint* hint = nullptr);
bool _is_nats_timeout_log_event(const Json& event);
bool _is_asyncio_cancelled_reconnect_event(const Json& event, const EventHint* hint);
bool _is_nats_dns_resolution_event(const Json& event, const EventHint* hint);
// Whether the error, its cause or context, theirs and so on, is of one of the kinds; a chain that comes back
// to an error already seen ends with false.
bool _exception_chain_contains(const ErrorInfo* error, const std::vector<std::string>& expected_kinds);

// A scrubbed copy of any JSON value: texts through _sanitize_string, objects with the value of every
// sensitive key replaced by "[redacted]", arrays element by element, other values unchanged; values nested
// deeper than 64 levels become "[redacted]". Invalid UTF-8 is replaced by U+FFFD first. The input is not
// changed.
Json sanitize_for_sentry(const Json& value);
bool _is_sensitive_key(std::string_view key);
// The four text patterns in order: bearer credentials, drive paths, home and similar paths, token-shaped
// runs.
std::string _sanitize_string(std::string_view value);

// Whether a start has completed in this process; and, for tests, forgetting that it has.
bool _sentry_initialized();
void _reset_sentry_initialized();

}  // namespace mnemix::diagnostics
