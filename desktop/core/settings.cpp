/*
 * Reads, writes and serves the LLM provider settings file and the runtime mode choice, and
 * registers the settings commands on the main thread. The provider config has five string members,
 * named in kMembers and mapped to the struct's fields by members_of in the same order, so each
 * loop pairs a name with a field by index. The file is written as a compact JSON object and read
 * back as that object or as a five-string array. An unreadable, oversized or malformed file yields
 * the default config. Runtime mode writes accept only docker or embedded, lowercased first.
 */
#include "desktop/core/settings.hpp"

#include <array>
#include <set>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "desktop/core/startup.hpp"

namespace mnemix::desktop {
namespace {

// This order must match members_of; it is also the order of the file's array form.
constexpr std::array<const char*, 5> kMembers = {"provider", "ollama_url", "lm_studio_url", "openai_api_key",
                                                 "anthropic_api_key"};
// Far above any real settings file; a bigger one is not read at all.
constexpr size_t kMaxProviderFileBytes = 1 << 20;

// Pointers into c, valid only while c lives; index i is the field named kMembers[i].
std::array<std::string*, 5> members_of(LlmProviderConfig& c) {
  return {&c.provider, &c.ollama_url, &c.lm_studio_url, &c.openai_api_key, &c.anthropic_api_key};
}

bool is_member(const std::string& key) {
  for (const char* m : kMembers)
    if (key == m) return true;
  return false;
}

// The router's check for set_llm_provider_config: nullopt accepts, else the refusal reason, e.g.
// "is missing the member provider".
std::optional<std::string> check_config_argument(const Json& value) {
  std::string why;
  if (llm_provider_from_argument(value, &why)) return std::nullopt;
  return why;
}

}  // namespace

Json llm_provider_json(const LlmProviderConfig& config) {
  // members_of needs a non-const config, hence the copy.
  LlmProviderConfig copy = config;
  Json out = Json::object();
  auto values = members_of(copy);
  for (size_t i = 0; i < kMembers.size(); ++i) out[kMembers[i]] = *values[i];
  return out;
}

std::string llm_provider_file_text(const LlmProviderConfig& config) {
  return dump_json_compact(llm_provider_json(config), /*ensure_ascii=*/false);
}

std::optional<LlmProviderConfig> parse_llm_provider_file(std::string_view text) {
  // The JSON reader would skip a byte-order mark; this file must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The reader keeps only the last of two equal keys, so a repeated member is caught while parsing.
  std::set<std::string> seen;
  bool repeated = false;
  // Depth 1 means keys of the top-level object; a repeated unknown key, or a repeat inside a
  // nested value, is let through.
  auto watch = [&](int depth, const std::string& key) {
    if (depth == 1 && is_member(key) && !seen.insert(key).second) repeated = true;
  };
  Json value;
  try {
    value = parse_json(text, {.on_key = watch});
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (repeated) return std::nullopt;

  LlmProviderConfig config;
  auto values = members_of(config);
  // The array form is positional: exactly five strings, in kMembers order.
  if (value.is_array()) {
    if (value.size() != kMembers.size()) return std::nullopt;
    for (size_t i = 0; i < kMembers.size(); ++i) {
      if (!value[i].is_string()) return std::nullopt;
      *values[i] = value[i].get<std::string>();
    }
    return config;
  }
  if (!value.is_object()) return std::nullopt;
  // Extra members of the object form are ignored; each of the five must be present and a string.
  return llm_provider_from_argument(value);
}

// Stops at the first missing or non-string member in kMembers order; why is written only on a
// refusal and only when it is non-null.
std::optional<LlmProviderConfig> llm_provider_from_argument(const Json& config, std::string* why) {
  auto refuse = [&](std::string reason) -> std::optional<LlmProviderConfig> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  if (!config.is_object()) return refuse("must be an object");
  LlmProviderConfig out;
  auto values = members_of(out);
  for (size_t i = 0; i < kMembers.size(); ++i) {
    auto it = config.find(kMembers[i]);
    if (it == config.end()) return refuse(std::string("is missing the member ") + kMembers[i]);
    if (!it->is_string()) return refuse(std::string("member ") + kMembers[i] + " must be a string");
    *values[i] = it->get<std::string>();
  }
  return out;
}

std::optional<fs::path> llm_provider_file(const KnownFolders& folders) {
  std::optional<fs::path> dir = folders.settings_dir();
  if (!dir) return std::nullopt;
  return *dir / "llm-provider.json";
}

LlmProviderConfig get_llm_provider_config(const Platform& p) {
  std::optional<fs::path> file = llm_provider_file(p.folders);
  // No settings folder, an unreadable or too large file, or a malformed one all give a
  // default-constructed config, never an error.
  if (!file) return {};
  FileRead read = read_regular_file(*file, kMaxProviderFileBytes);
  if (read.status != FileReadStatus::ok) return {};
  return parse_llm_provider_file(read.content).value_or(LlmProviderConfig{});
}

bool set_llm_provider_config(Platform& p, const LlmProviderConfig& config) {
  std::optional<fs::path> file = llm_provider_file(p.folders);
  if (!file) return false;
  (void)p.files.create_dirs(file->parent_path());  // the write decides
  // An error_code is true when it holds an error, so the negation is true on success.
  return !p.files.write_file_protected(*file, llm_provider_file_text(config));
}

bool set_runtime_mode(Platform& p, std::string_view mode) {
  // Lowercased first, so "Docker" is stored as "docker"; any other word returns false without
  // touching the file.
  std::string word = lower_unicode(mode);
  if (word != "docker" && word != "embedded") return false;
  std::optional<fs::path> file = runtime_mode_file(p.folders);
  if (!file) return false;
  (void)p.files.create_dirs(file->parent_path());  // the write decides
  // Unlike the provider file, written in place rather than through a temporary file.
  return !p.files.write_in_place(*file, word);
}

void register_settings_commands(CommandRouter& router, Platform& p) {
  router.add("get_llm_provider_config", Execution::kMainThread, {}, [&p](const CommandCall&) {
    return CommandResult::success(llm_provider_json(get_llm_provider_config(p)));
  });
  router.add("set_llm_provider_config", Execution::kMainThread,
             {{.name = "config", .type = ArgType::kObject, .check = check_config_argument}},
             [&p](const CommandCall& call) {
               // The dereference rests on check_config_argument having accepted the same argument;
               // the result is a success that holds whether the write worked.
               return CommandResult::success(
                   set_llm_provider_config(p, *llm_provider_from_argument(call.args["config"])));
             });
  // The running desktop always reports the embedded mode, whatever the file or this launch says.
  router.add("get_runtime_mode", Execution::kMainThread, {},
             [](const CommandCall&) { return CommandResult::success("embedded"); });
  // The mode the next start would run in, by the rule every start reads it with, and what would choose it:
  // the Settings screen shows it, as the command above cannot.
  router.add("get_next_runtime_mode", Execution::kMainThread, {}, [&p](const CommandCall&) {
    const RuntimeModeChoice next = read_runtime_mode(p.env, p.folders);
    return CommandResult::success(Json{{"mode", next.mode}, {"source", next.source}});
  });
  router.add(
      "set_runtime_mode", Execution::kMainThread, {{.name = "mode", .type = ArgType::kString}},
      [&p](const CommandCall& call) {
        // Any string is passed on and set_runtime_mode decides; a refused word is still a success
        // that holds false.
        return CommandResult::success(set_runtime_mode(p, call.args["mode"].get_ref<const std::string&>()));
      });
  router.add("is_release_build", Execution::kMainThread, {},
             [](const CommandCall&) { return CommandResult::success(true); });
}

}  // namespace mnemix::desktop
