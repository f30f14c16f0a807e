#pragma once
// Agent integrations: the desktop connects Claude Code and Codex to the suite by running the Hookwire tool (a
// Node.js script) once per request and handing its JSON answer on unchanged.
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "desktop/core/commands.hpp"
#include "desktop/core/platform.hpp"

namespace mnemix::desktop {

inline constexpr const char* kNoClientMessage = "choose at least one of: claude, codex";
inline constexpr const char* kNoHookwireMessage = "Hookwire CLI is not bundled with this build";
inline constexpr const char* kNodeStartMessage = "could not run node (is Node.js installed?): ";
inline constexpr const char* kNoJsonMessage = "Hookwire CLI returned no JSON";
// The suite applications a disconnect names, passed as one argument.
inline constexpr const char* kSuiteAppIds = "mnemix,loomwright,shellwick";

// The known ids that occur in `requested`, in table order ("claude" before "codex"), joined with ","; nullopt
// when none occurs.
std::optional<std::string> hookwire_client_list(const std::vector<std::string>& requested);

// Where the tool's script lies: HOOKWIRE_CLI (valid UTF-8, a regular file once links are followed), then
// sidecars/integrations/src/cli.mjs in the resource folder, then `source_script`; nullopt when none exists.
std::optional<fs::path> locate_hookwire_script(const Environment& env,
                                               const std::optional<fs::path>& resource_dir,
                                               const fs::path& source_script);

// The runtime that runs it: sidecars/runtime/node in the resource folder, then the first node on PATH, else
// the bare name "node" (resolved by the system when the process starts).
fs::path locate_node_runtime(const std::optional<fs::path>& resource_dir,
                             const std::optional<std::string>& path);

// The run's outcome from what the tool wrote: its `result` (null when absent), or its `error` text, or the
// no-JSON message; a failure gets ": " and the trimmed standard error when there is any.
CommandResult read_hookwire_answer(const std::string& out, const std::string& err);

// Where the script of the source tree lies; the build records it.
struct HookwireSetup {
  fs::path source_script;
};
HookwireSetup default_hookwire_setup();

// One run of the tool with these arguments ("--json" is appended), to its end. Blocks.
CommandResult run_hookwire(Platform& platform, const HookwireSetup& setup,
                           const std::vector<std::string>& args);

// The three commands. `args` as the router checked them.
CommandResult integrations_apply(Platform& platform, const HookwireSetup& setup, const Json& args);
CommandResult integrations_disconnect(Platform& platform, const HookwireSetup& setup, const Json& args);
// The status, health and sides runs at the same time; the first failure in that order wins.
CommandResult integrations_status(Platform& platform, const HookwireSetup& setup);

// Adds integrations_apply, integrations_disconnect and integrations_status (all on workers).
void register_integration_commands(CommandRouter& router, Platform& platform,
                                   HookwireSetup setup = default_hookwire_setup());

}  // namespace mnemix::desktop
