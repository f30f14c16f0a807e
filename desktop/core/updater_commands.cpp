/*
 * Wires the four update commands into the command router and implements them on Updater. The
 * channel commands read or rewrite update.json directly. Check and install both resolve a channel,
 * fetch and verify the manifest, and build the check result. Check then records the manifest's
 * sequence, while install downloads, verifies and starts the installer, then schedules the
 * program's exit. Every command body runs inside run_update, and the installing_ flag, shared
 * across calls, keeps installs from overlapping.
 */
#include "desktop/core/updater_commands.hpp"

#include <thread>

namespace mnemix::desktop {
namespace {

// A missing or JSON-null channel both mean no argument, so resolve_update_channel falls back to
// the stored channel.
std::optional<std::string> channel_argument(const CommandCall& call) {
  auto it = call.args.find("channel");
  if (it == call.args.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Runs an update command: its own failures answer their message, anything else that escapes the work
// answers `unfinished` and the error's text.
CommandResult run_update(const char* unfinished, const std::function<Json()>& work) {
  // UpdateFailure derives from std::runtime_error, so it must be caught before std::exception or
  // its message would gain the `unfinished` prefix.
  try {
    return CommandResult::success(work());
  } catch (const UpdateFailure& e) {
    return CommandResult::failure(e.what());
  } catch (const std::exception& e) {
    return CommandResult::failure(std::string(unfinished) + e.what());
  } catch (...) {
    return CommandResult::failure(std::string(unfinished) + "unknown error");
  }
}

}  // namespace

std::string Updater::get_channel() {
  // Loading never fails, so a missing or broken file answers "release"; only finding the settings
  // path can throw.
  return stored_channel(load_update_settings(update_settings_path(p_.folders)));
}

std::string Updater::set_channel(const std::string& channel) {
  // Checked before the file is read, so an invalid channel leaves update.json untouched.
  if (channel != "release" && channel != "beta")
    throw UpdateFailure("The update channel must be release or beta");
  fs::path path = update_settings_path(p_.folders);
  // The whole settings object is read and written back, so last_sequence survives a channel
  // change.
  UpdateSettings settings = load_update_settings(path);
  settings.channel = channel;
  save_update_settings(p_.files, path, settings);
  return channel;
}

Json Updater::check(const std::optional<std::string>& argument) {
  const std::string channel = resolve_update_channel(p_.folders, argument);
  VerifiedManifest verified = fetch_verified_manifest(o_.config, p_.folders, channel);
  Json result = build_check_result(o_.config, o_.current_version, verified.manifest, channel);
  // operator[] creates a zero entry for a channel never checked. Example: stored 7 and manifest 9
  // record 9 and save; a manifest at 7 writes nothing.
  uint64_t& entry = verified.settings.last_sequence[channel];
  if (verified.manifest.sequence > entry) {
    entry = verified.manifest.sequence;
    try {
      save_update_settings(p_.files, verified.settings_path, verified.settings);
    } catch (const UpdateFailure&) {
      // The check itself succeeded; the next one records the sequence.
    }
  }
  return result;
}

Json Updater::install(const std::optional<std::string>& channel) {
  // One install at a time: a second one would rewrite the installer that the first has verified.
  bool expected = false;
  // Atomically turns false into true; if the flag was already true the exchange fails and the
  // second caller is refused.
  if (!installing_.compare_exchange_strong(expected, true))
    throw UpdateFailure("An update is already being installed");
  try {
    Json answer = install_once(channel);
    // The installer runs now and the program is on its way out: no further install may touch its file.
    return answer;
  } catch (...) {
    // Only a failure clears the flag; after a successful start it stays set until the program
    // exits.
    installing_ = false;
    throw;
  }
}

Json Updater::install_once(const std::optional<std::string>& argument) {
  const std::string channel = resolve_update_channel(p_.folders, argument);
  VerifiedManifest verified = fetch_verified_manifest(o_.config, p_.folders, channel);
  Json result = build_check_result(o_.config, o_.current_version, verified.manifest, channel);
  // Anything other than "available" ends the install before any download or file is touched.
  if (result["status"] != "available")
    throw UpdateFailure("This install is already up to date for the selected channel");
  auto it = verified.manifest.artifacts.find(o_.config.platform_key);
  if (it == verified.manifest.artifacts.end())
    throw UpdateFailure(result["manualNote"].is_string() ? result["manualNote"].get<std::string>()
                                                         : "No installer is published for this platform");
  const UpdateArtifact& artifact = it->second;
  const fs::path installer = update_download_dir(p_.folders) / artifact.file;
  // The published size is the download limit, so a server sending more bytes is cut off at the
  // first extra one.
  download_installer(o_.config, download_url(o_.config, artifact.file), installer, artifact.size, p_.files,
                     [this](const DownloadProgress& progress) { emit_progress(progress); });
  try {
    verify_installer(installer, artifact);
  } catch (const UpdateFailure&) {
    // The error_code overload keeps a failed delete from replacing the verification error being
    // rethrown.
    std::error_code ignored;
    fs::remove(installer, ignored);
    throw;
  }
  fs::path program;
  // A configured restart program takes precedence over this program's own executable.
  if (!o_.config.restart_program.empty()) {
    program = o_.config.restart_program;
  } else if (auto exe = p_.self.executable_path()) {
    program = *exe;
  } else {
    throw UpdateFailure("Could not find this app's program: /proc/self/exe cannot be read");
  }
  if (auto error = launcher_.start(installer, program))
    throw UpdateFailure("Could not start the installer: " + *error);
  // The exit is scheduled only once the installer has started; any earlier failure leaves the
  // program running.
  schedule_exit();
  Json answer = Json::object();
  answer["kind"] = "restarting";
  answer["message"] = kRestartingMessage;
  answer["path"] = nullptr;
  return answer;
}

void Updater::emit_progress(const DownloadProgress& progress) {
  Json payload = Json::object();
  payload["downloaded"] = progress.downloaded;
  payload["total"] = progress.total;
  // o_.events is copied into the posted task and called on the main loop, so the sink is looked up
  // when the event is sent and a null sink drops it.
  auto events = o_.events;
  p_.loop.post([events, payload] {
    if (EventSink* sink = events ? events() : nullptr) sink->emit(kUpdateProgressEvent, payload);
  });
}

void Updater::schedule_exit() {
  MainLoop& loop = p_.loop;
  // The detached thread holds the loop by reference, so the MainLoop must outlive exit_delay.
  std::thread([&loop, delay = o_.exit_delay] {
    std::this_thread::sleep_for(delay);
    loop.request_exit();
  }).detach();
}

void register_update_commands(CommandRouter& router, std::shared_ptr<Updater> updater) {
  router.add("update_get_channel", Execution::kMainThread, {}, [updater](const CommandCall&) {
    return run_update("", [&] { return Json(updater->get_channel()); });
  });
  router.add("update_set_channel", Execution::kMainThread, {{"channel", ArgType::kString, true}},
             [updater](const CommandCall& call) {
               return run_update("", [&] { return Json(updater->set_channel(call.args["channel"])); });
             });
  // Check and install block on the network and files, so they run on workers, unlike the channel
  // commands.
  router.add("update_check", Execution::kWorker, {{"channel", ArgType::kString, false}},
             [updater](const CommandCall& call) {
               return run_update("The update check did not finish: ",
                                 [&] { return updater->check(channel_argument(call)); });
             });
  router.add("update_install", Execution::kWorker, {{"channel", ArgType::kString, false}},
             [updater](const CommandCall& call) {
               return run_update("The update did not finish: ",
                                 [&] { return updater->install(channel_argument(call)); });
             });
}

}  // namespace mnemix::desktop
