/*
 * Decides whether crash reports are sent and prepares each event before it leaves.
 * init_sentry_if_enabled starts the installed client once, when the diagnostics preference opts in
 * and a DSN is set, with before_send as its filter. capture_diagnostics_exception checks the
 * preference again, starts the client if needed and captures in a pushed scope. before_send drops
 * three kinds of expected NATS or asyncio noise, judged by the event's logger, message and error
 * kinds and by the ErrorInfo chain that error_info_of builds, and scrubs everything else.
 */
#include "diagnostics/crash_reporting.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <typeinfo>

#include "common/literal.hpp"
#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/type_name.hpp"
#include "diagnostics/preference.hpp"

namespace mnemix::diagnostics {
namespace {

// Deeper values are replaced rather than walked; events and contexts are shallow trees.
constexpr int MAX_SCRUB_DEPTH = 64;

// Set only after init and both tags succeed; a failed load or a throwing sample rate leaves it
// false, so a later call tries again.
std::mutex init_mu;
bool sentry_initialized = false;  // guarded by init_mu

std::mutex loader_mu;
CrashReportClientLoader client_loader;  // guarded by loader_mu

// The loader is copied under the lock and called outside it, so a loader that calls
// set_crash_report_client_loader does not deadlock; an unset loader and a null client both throw
// CrashReportClientUnavailable.
std::shared_ptr<CrashReportClient> load_client() {
  CrashReportClientLoader loader;
  {
    std::lock_guard lock(loader_mu);
    loader = client_loader;
  }
  if (!loader) throw CrashReportClientUnavailable("no crash-report client is installed");
  auto client = loader();
  if (!client) throw CrashReportClientUnavailable("no crash-report client is installed");
  return client;
}

// An empty variable counts as unset, so SENTRY_DSN_MNEMIX set to "" falls through to SENTRY_DSN.
std::optional<std::string> env_non_empty(const char* name, const EnvMap* env) {
  auto v = env_value(name, env);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool opted_in(const EnvMap* env) {
  return read_diagnostics_preference(env)["crashDiagnosticsEnabled"].get<bool>();
}

// Unset means "0"; whitespace is stripped, so " 0.25 " gives 0.25, while text that is not a
// decimal throws instead of defaulting.
double traces_sample_rate(const EnvMap* env) {
  std::string text = env_value("SENTRY_TRACES_SAMPLE_RATE", env).value_or("0");
  if (auto rate = parse_decimal_double(strip_whitespace(text))) return *rate;
  throw std::invalid_argument("could not convert string to float: " + quoted_literal(text));
}

// A member as text the way the filters compare it: missing, null, false, zero or empty give "".
std::string text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return "";
  const Json& v = *it;
  if (v.is_string()) return v.get<std::string>();
  // Falsy values map to "": integer 0 and 0.0 both compare equal to 0, and {} and [] are empty
  // structures.
  if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
      (v.is_structured() && v.empty()))
    return "";
  // A true boolean reads "True", floats go through format_float, and integers and non-empty
  // structures through their JSON dump, so 3 gives "3".
  if (v.is_boolean()) return "True";
  if (v.is_number_float()) return format_float(v.get<double>());
  return dump_json(v);
}

const Json* object_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// The kinds of the event's error entries (exception.values[].type).
std::vector<std::string> error_kinds(const Json& event) {
  // Entries that are not objects are skipped, while an object without "type" still adds "".
  std::vector<std::string> kinds;
  const Json* exception = object_member(event, "exception");
  if (!exception) return kinds;
  auto values = exception->find("values");
  if (values == exception->end() || !values->is_array()) return kinds;
  for (const auto& entry : *values)
    if (entry.is_object()) kinds.push_back(text_member(entry, "type"));
  return kinds;
}

bool has_kind(const std::vector<std::string>& kinds, std::initializer_list<std::string_view> wanted) {
  return std::any_of(kinds.begin(), kinds.end(), [&](const std::string& k) {
    return std::find(wanted.begin(), wanted.end(), k) != wanted.end();
  });
}

std::string log_message(const Json& event) {
  if (const Json* entry = object_member(event, "logentry")) {
    std::string formatted = text_member(*entry, "formatted");
    if (!formatted.empty()) return formatted;
  }
  return text_member(event, "message");
}

// An unanchored, case-insensitive search, so any key containing one of these words matches:
// "apiKey", "content_hash" and "access_token" all do.
const Regex& sensitive_key() {
  static const Regex re(
      "authorization|cookie|token|password|secret|api[_-]?key|dsn|prompt|transcript|memory|content|"
      "replacement|model[_-]?(request|response|payload)|body",
      Regex::unicode | Regex::ignore_case);
  return re;
}

struct TextRule {
  Regex pattern;
  const char* replacement;
};

const std::vector<std::unique_ptr<TextRule>>& text_rules() {
  static const auto rules = [] {
    std::vector<std::unique_ptr<TextRule>> r;
    auto add = [&](const char* pattern, bool caseless, const char* replacement) {
      uint32_t flags = Regex::unicode | (caseless ? Regex::ignore_case : Regex::none);
      r.push_back(std::unique_ptr<TextRule>(new TextRule{Regex(pattern, flags), replacement}));
    };
    // Applied in this order to every string: a bearer token keeps its scheme word, while
    // drive-letter paths, paths under the listed Unix roots and tokens with the listed prefixes
    // become REDACTED.
    add(R"(Bearer\s+[A-Za-z0-9._~+/=-]+)", true, "Bearer [redacted]");
    add(R"([A-Za-z]:[\\/][^\s"'<>]+)", false, REDACTED);
    add(R"(/(?:home|Users|mnt|tmp|var|app)/[^\s"'<>]+)", false, REDACTED);
    add(R"((?:sk-|ghp_|xox[baprs]-)[A-Za-z0-9_-]+)", false, REDACTED);
    return r;
  }();
  return rules;
}

Json scrub(const Json& value, int depth) {
  // Past the depth cap the whole subtree becomes the REDACTED string instead of being walked.
  if (depth > MAX_SCRUB_DEPTH) return REDACTED;
  if (value.is_string()) return _sanitize_string(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(scrub(v, depth + 1));
    return out;
  }
  // A sensitive key keeps its name, but its whole value, scalar or nested, becomes REDACTED.
  if (value.is_object()) {
    Json out = Json::object();
    // Keys stay as they are, except that malformed UTF-8 in one is repaired so the event can still be
    // written as JSON.
    for (const auto& [key, v] : value.items())
      out[to_valid_utf8(key)] = _is_sensitive_key(key) ? Json(REDACTED) : scrub(v, depth + 1);
    return out;
  }
  // Numbers, booleans and null pass through unchanged.
  return value;
}

}  // namespace

bool ErrorInfo::is_a(std::string_view k) const {
  return kind == k || std::find(also_kinds.begin(), also_kinds.end(), k) != also_kinds.end();
}

// Builds the chain that _exception_chain_contains walks: kind is the type name, a timed-out
// std::system_error becomes TimeoutError that also answers to OSError, and a nested exception
// becomes cause, recursively. Anything not derived from std::exception gets kind UnknownError and
// no message.
ErrorPtr error_info_of(std::exception_ptr error) {
  if (!error) return nullptr;
  auto info = std::make_shared<ErrorInfo>();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    info->kind = own_type_name(typeid(e));
    info->message = e.what();
    if (const auto* sys = dynamic_cast<const std::system_error*>(&e);
        sys && sys->code() == std::errc::timed_out) {
      info->kind = "TimeoutError";
      info->also_kinds = {"OSError"};
    }
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr())
      info->cause = error_info_of(nested->nested_ptr());
  } catch (...) {
    info->kind = "UnknownError";
  }
  return info;
}

void set_crash_report_client_loader(CrashReportClientLoader loader) {
  std::lock_guard lock(loader_mu);
  client_loader = std::move(loader);
}

void init_sentry_if_enabled(std::string_view component, const EnvMap* env) {
  // Engine threads report concurrently; one start at a time, and only a complete one counts.
  std::lock_guard lock(init_mu);
  // Returns without setting the flag when already started, not opted in, without a DSN, or when no
  // client loads.
  if (sentry_initialized) return;
  if (!opted_in(env)) return;
  auto dsn = env_non_empty("SENTRY_DSN_MNEMIX", env);
  if (!dsn) dsn = env_non_empty("SENTRY_DSN", env);
  if (!dsn) return;
  std::shared_ptr<CrashReportClient> client;
  try {
    client = load_client();
  } catch (const std::exception&) {
    return;
  }
  CrashReportSettings settings;
  settings.dsn = *dsn;
  settings.environment =
      env_non_empty("SENTRY_ENVIRONMENT", env).value_or(env_non_empty("APP_ENV", env).value_or("development"));
  settings.release = env_non_empty("SENTRY_RELEASE", env).value_or("mnemix@unknown");
  settings.send_default_pii = false;
  // Read after the client is loaded but before init, so a malformed rate throws out of this call
  // with the client uninitialised.
  settings.traces_sample_rate = traces_sample_rate(env);
  settings.before_send = [](const Json& event, const EventHint* hint) { return before_send(event, hint); };
  client->init(settings);
  client->set_tag("app", APP);
  client->set_tag("component", std::string(component));
  sentry_initialized = true;
}

// An opted-out process captures nothing even when a client already runs. The component defaults to
// mnemix-engine unless the context gives a non-empty one, and the capture runs whenever a client
// loads, whether or not init completed.
void capture_diagnostics_exception(const ErrorPtr& error, const std::optional<Json>& context,
                                   const EnvMap* env) {
  if (!opted_in(env)) return;
  std::string component = "mnemix-engine";
  if (context && context->is_object()) {
    std::string given = text_member(*context, "component");
    if (!given.empty()) component = given;
  }
  init_sentry_if_enabled(component, env);
  std::shared_ptr<CrashReportClient> client;
  try {
    client = load_client();
  } catch (const std::exception&) {
    return;
  }
  auto scope = client->push_scope();
  scope->set_context("diagnostics", sanitize_for_sentry(context.value_or(Json::object())));
  scope->capture_exception(error);
}

// A non-object event throws; an expected-noise event returns none, which drops it; any other event
// comes back as a scrubbed copy.
std::optional<Json> before_send(const Json& event, const EventHint* hint) {
  if (!event.is_object()) throw std::invalid_argument("before_send: the event must be a map");
  if (is_expected_nats_noise(event, hint)) return std::nullopt;
  return sanitize_for_sentry(event);
}

bool is_expected_nats_noise(const Json& event, const EventHint* hint) {
  return _is_nats_timeout_log_event(event) || _is_asyncio_cancelled_reconnect_event(event, hint) ||
         _is_nats_dns_resolution_event(event, hint);
}

// All three must hold: the NATS client logger, the error phrase in the message, and a timeout,
// refused-connection or unexpected-EOF kind.
bool _is_nats_timeout_log_event(const Json& event) {
  if (text_member(event, "logger") != "nats.aio.client") return false;
  if (log_message(event).find("nats: encountered error") == std::string::npos) return false;
  return has_kind(error_kinds(event), {"TimeoutError", "ConnectionRefusedError", "UnexpectedEOF"});
}

// Needs the event's own CancelledError and a hint error whose chain holds TimeoutError or
// gaierror; without a hint error the event is kept.
bool _is_asyncio_cancelled_reconnect_event(const Json& event, const EventHint* hint) {
  if (text_member(event, "logger") != "asyncio") return false;
  if (!has_kind(error_kinds(event), {"CancelledError"})) return false;
  if (!hint || !hint->error) return false;
  return _exception_chain_contains(hint->error.get(), {"TimeoutError", "gaierror"});
}

// Unlike the asyncio check, only the hint error itself is asked, not its chain.
bool _is_nats_dns_resolution_event(const Json& event, const EventHint* hint) {
  if (!has_kind(error_kinds(event), {"gaierror"})) return false;
  return hint && hint->error && hint->error->is_a("gaierror");
}

bool _exception_chain_contains(const ErrorInfo* error, const std::vector<std::string>& expected_kinds) {
  // The seen set ends a chain that loops back at its first repeat, without a match.
  std::set<const ErrorInfo*> seen;
  const ErrorInfo* current = error;
  while (current && seen.insert(current).second) {
    for (const auto& kind : expected_kinds)
      if (current->is_a(kind)) return true;
    // A cause is followed in preference to a context.
    current = current->cause ? current->cause.get() : current->context.get();
  }
  return false;
}

Json sanitize_for_sentry(const Json& value) {
  return scrub(value, 0);
}

bool _is_sensitive_key(std::string_view key) {
  return sensitive_key().search(to_valid_utf8(key)).has_value();
}

// Invalid UTF-8 is repaired first, so the rules run on valid text.
std::string _sanitize_string(std::string_view value) {
  std::string text = to_valid_utf8(value);
  for (const auto& rule : text_rules()) text = rule->pattern.replace_all(text, rule->replacement);
  return text;
}

// These two read and clear the started flag under init's lock, letting a later init start the
// client again.
bool _sentry_initialized() {
  std::lock_guard lock(init_mu);
  return sentry_initialized;
}

void _reset_sentry_initialized() {
  std::lock_guard lock(init_mu);
  sentry_initialized = false;
}

}  // namespace mnemix::diagnostics
