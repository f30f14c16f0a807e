/*
 * Runs the Hookwire Node script to connect, disconnect and report on agent clients, and turns each
 * run's captured output into a command result. Every command first finds the script and a Node
 * runtime, then builds an argument list and calls run_hookwire. run_hookwire appends --json, runs
 * the script to its end and hands standard output and error to read_hookwire_answer. Apply and
 * disconnect share client_arguments, which keeps only the known client ids; status runs three
 * queries at once on threads of their own and merges their values into one report.
 * register_integration_commands binds the three commands to router workers, each lambda holding a
 * copy of the setup and a reference to the platform.
 */
#include "desktop/core/integrations.hpp"

#include <sys/stat.h>

#include <array>
#include <future>
#include <stdexcept>

#include "common/text.hpp"
#include "desktop/core/sidecars.hpp"
#include "desktop/core/suite_paths.hpp"

#ifndef MNEMIX_HOOKWIRE_SOURCE_SCRIPT
// Without a path recorded by the build, the source script is an empty path, which
// names_regular_file rejects, so the search ends after the bundled script.
#define MNEMIX_HOOKWIRE_SOURCE_SCRIPT ""
#endif

namespace mnemix::desktop {
namespace {

// The known client ids; their order here fixes the order of the --client list, whatever order the
// request uses.
constexpr std::array<const char*, 2> kClientIds = {"claude", "codex"};

// A regular file once links are followed; a folder, a dangling link or an empty name is none.
bool names_regular_file(const fs::path& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Invalid UTF-8 is repaired first, then white space at both ends is dropped.
std::string trimmed_text(const std::string& bytes) {
  return std::string(strip_whitespace(to_valid_utf8(bytes)));
}

// Always a failure: the message gets ": " and the trimmed standard error only when that error
// holds more than white space, e.g. "Hookwire CLI returned no JSON: boom".
CommandResult completed(std::string message, const std::string& err) {
  std::string detail = trimmed_text(err);
  if (!detail.empty()) message += ": " + detail;
  return CommandResult::failure(std::move(message));
}

// The client list and side arguments shared by apply and disconnect; nullopt when no known client is asked.
std::optional<std::vector<std::string>> client_arguments(const Json& args) {
  std::vector<std::string> requested;
  // get<std::string> throws on a non-string entry; the registered all_strings check refuses such
  // arguments before this runs.
  for (const Json& id : args.at("clients")) requested.push_back(id.get<std::string>());
  // Unknown ids are dropped; when none is left, the callers answer kNoClientMessage.
  std::optional<std::string> list = hookwire_client_list(requested);
  if (!list) return std::nullopt;
  std::vector<std::string> out{"--client", *list};
  // wsl is optional, and only a present true adds --side both: clients ["codex","claude"] with wsl
  // true gives --client claude,codex --side both.
  const bool wsl = args.contains("wsl") && args["wsl"].is_boolean() && args["wsl"].get<bool>();
  if (wsl) out.insert(out.end(), {"--side", "both"});
  return out;
}

// The argument check for clients: nullopt accepts, and any non-string item gives the same refusal
// text.
std::optional<std::string> all_strings(const Json& value) {
  for (const Json& item : value)
    if (!item.is_string()) return "must hold only strings";
  return std::nullopt;
}

}  // namespace

// Walks the table, not the request, so repeats and order in `requested` don't matter:
// ["codex","codex","x"] gives "codex".
std::optional<std::string> hookwire_client_list(const std::vector<std::string>& requested) {
  std::string list;
  for (const char* id : kClientIds) {
    bool asked = false;
    for (const auto& r : requested) asked = asked || r == id;
    if (!asked) continue;
    if (!list.empty()) list += ",";
    list += id;
  }
  if (list.empty()) return std::nullopt;
  return list;
}

std::optional<fs::path> locate_hookwire_script(const Environment& env,
                                               const std::optional<fs::path>& resource_dir,
                                               const fs::path& source_script) {
  // A variable that is unset, holds bytes that are not valid UTF-8 or names no regular file is
  // passed over, not reported.
  if (std::optional<std::string> value = env.get("HOOKWIRE_CLI"); value && is_valid_utf8(*value)) {
    fs::path candidate(*value);
    if (names_regular_file(candidate)) return candidate;
  }
  if (resource_dir) {
    fs::path bundled = *resource_dir / "sidecars" / "integrations" / "src" / "cli.mjs";
    if (names_regular_file(bundled)) return bundled;
  }
  if (names_regular_file(source_script)) return source_script;
  return std::nullopt;
}

fs::path locate_node_runtime(const std::optional<fs::path>& resource_dir,
                             const std::optional<std::string>& path) {
  if (resource_dir) {
    fs::path bundled = *resource_dir / "sidecars" / "runtime" / "node";
    if (names_regular_file(bundled)) return bundled;
  }
  if (std::optional<fs::path> found = find_node_on_path(path)) return *found;
  // The bare name leaves the lookup to run_captured, which finds programs on the PATH; a node that
  // is missing shows up there as a start failure.
  return "node";
}

CommandResult read_hookwire_answer(const std::string& out, const std::string& err) {
  // The output is repaired to valid UTF-8 before it is trimmed and parsed.
  const std::string text = to_valid_utf8(out);
  const std::string_view body = strip_whitespace(text);
  Json value;
  try {
    // The JSON reader would skip a byte-order mark; it is not white space, so such an answer holds no JSON.
    if (body.starts_with("\xEF\xBB\xBF")) throw std::invalid_argument("byte-order mark");
    value = parse_json(body);
  } catch (const std::exception&) {
    return completed(kNoJsonMessage, err);
  }
  // Valid JSON that is not an object, e.g. an array or 42, is a success with null, as is an object
  // without error or result.
  if (!value.is_object()) return CommandResult::success(nullptr);
  // A non-string error member is ignored; a string error wins over result when both are present.
  if (auto it = value.find("error"); it != value.end() && it->is_string())
    return completed(it->get<std::string>(), err);
  if (auto it = value.find("result"); it != value.end()) return CommandResult::success(*it);
  return CommandResult::success(nullptr);
}

HookwireSetup default_hookwire_setup() {
  return HookwireSetup{.source_script = fs::path(MNEMIX_HOOKWIRE_SOURCE_SCRIPT)};
}

CommandResult run_hookwire(Platform& p, const HookwireSetup& setup, const std::vector<std::string>& args) {
  // A resource folder that cannot be found only removes the bundled candidates; its error text is
  // dropped.
  std::optional<fs::path> resource_dir = p.self.resource_dir().first;
  std::optional<fs::path> script = locate_hookwire_script(p.env, resource_dir, setup.source_script);
  if (!script) return CommandResult::failure(kNoHookwireMessage);
  fs::path runtime = locate_node_runtime(resource_dir, p.env.get("PATH"));

  // The script comes first, then the caller's arguments, then --json, e.g. node cli.mjs configure
  // --client claude --json.
  std::vector<std::string> argv{script->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--json");
  CapturedRun run = p.launcher.run_captured(runtime.string(), argv);
  // Only a failed start is reported here; the exit code is not read, so the outcome rests on what
  // the tool wrote.
  if (!run.started) return CommandResult::failure(kNodeStartMessage + run.error);
  return read_hookwire_answer(run.out, run.err);
}

CommandResult integrations_apply(Platform& p, const HookwireSetup& setup, const Json& args) {
  std::optional<std::vector<std::string>> clients = client_arguments(args);
  if (!clients) return CommandResult::failure(kNoClientMessage);
  std::vector<std::string> argv{"configure"};
  argv.insert(argv.end(), clients->begin(), clients->end());
  return run_hookwire(p, setup, argv);
}

CommandResult integrations_disconnect(Platform& p, const HookwireSetup& setup, const Json& args) {
  std::optional<std::vector<std::string>> clients = client_arguments(args);
  if (!clients) return CommandResult::failure(kNoClientMessage);
  // e.g. disconnect --app mnemix,loomwright,shellwick --client codex, before --json is added.
  std::vector<std::string> argv{"disconnect", "--app", kSuiteAppIds};
  argv.insert(argv.end(), clients->begin(), clients->end());
  return run_hookwire(p, setup, argv);
}

CommandResult integrations_status(Platform& p, const HookwireSetup& setup) {
  // Located here as well so that a missing script fails once before any thread starts, and so that
  // the report can show both paths.
  std::optional<fs::path> resource_dir = p.self.resource_dir().first;
  std::optional<fs::path> script = locate_hookwire_script(p.env, resource_dir, setup.source_script);
  if (!script) return CommandResult::failure(kNoHookwireMessage);
  fs::path runtime = locate_node_runtime(resource_dir, p.env.get("PATH"));

  // Threads of their own rather than the router's workers: this command already holds one of those, and
  // waiting there for three more could starve the pool.
  const char* names[] = {"status", "health", "sides"};
  std::vector<std::future<CommandResult>> runs;
  for (const char* name : names)
    runs.push_back(
        std::async(std::launch::async, [&p, &setup, name] { return run_hookwire(p, setup, {name}); }));
  std::vector<CommandResult> outcomes;
  for (auto& run : runs) {
    try {
      // get rethrows whatever the run threw; that becomes a failure with the exception's text
      // instead of leaving the function.
      outcomes.push_back(run.get());
    } catch (const std::exception& e) {
      outcomes.push_back(CommandResult::failure(e.what()));
    }
  }
  // Failures are looked at only after all three runs have ended.
  for (const auto& outcome : outcomes)
    if (!outcome.ok) return outcome;

  Json report = Json::object();
  // The indexes follow the order of the names array.
  report["status"] = outcomes[0].value;
  report["health"] = outcomes[1].value;
  report["sides"] = outcomes[2].value;
  Json cli = Json::object();
  cli["runner"] = display_path(runtime);
  cli["script"] = display_path(*script);
  cli["platform"] = "linux";
  report["cli"] = cli;
  return CommandResult::success(report);
}

// setup is taken by value and copied into each lambda, so the commands keep their own copy; p is
// held by reference.
void register_integration_commands(CommandRouter& router, Platform& p, HookwireSetup setup) {
  const std::vector<ArgSpec> client_args{
      {.name = "clients", .type = ArgType::kArray, .check = all_strings},
      {.name = "wsl", .type = ArgType::kBool, .required = false},
  };
  router.add("integrations_apply", Execution::kWorker, client_args,
             [&p, setup](const CommandCall& call) { return integrations_apply(p, setup, call.args); });
  router.add("integrations_disconnect", Execution::kWorker, client_args,
             [&p, setup](const CommandCall& call) { return integrations_disconnect(p, setup, call.args); });
  router.add("integrations_status", Execution::kWorker, {},
             [&p, setup](const CommandCall&) { return integrations_status(p, setup); });
}

}  // namespace mnemix::desktop
