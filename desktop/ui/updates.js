// The Updates screen: the channel, the check's result, and the install with its progress. A failed check or
// install is told on this screen, where it matters, not above every screen.
import { invoke, listen } from "./bridge.js";

const $ = (id) => document.getElementById(id);
let latest = null;

function fact(label, value) {
  const dt = document.createElement("dt");
  dt.textContent = label;
  const dd = document.createElement("dd");
  dd.textContent = value;
  return [dt, dd];
}

function showResult(r) {
  latest = r;
  const statusText = { available: "An update is available", "up-to-date": "Up to date", ahead: "This version is newer than the published one" };
  $("updates-result").replaceChildren(
    ...fact("Status", statusText[r.status] ?? String(r.status)),
    ...fact("This version", r.currentVersion),
    ...fact("Latest version", r.latestVersion),
    ...fact("Channel", r.channel),
    ...fact("Critical", r.isCritical ? "yes" : "no"),
    ...fact("Still supported", r.unsupported ? "no: please update" : "yes"),
    ...fact("Release notes", r.releaseNotes ?? "none"),
  );
  show($("updates-note"), r.manualNote ?? "");
  $("updates-install").disabled = !(r.status === "available" && r.installerAvailable);
}

function show(el, text) {
  el.textContent = text;
  el.hidden = !text;
}

// The screen's own line: a message, or a failure.
function say(text, failed = false) {
  show($("updates-message"), text);
  $("updates-message").className = failed ? "error" : "notice";
}

function progress({ downloaded, total }) {
  const bar = $("updates-progress");
  bar.hidden = false;
  if (total > 0) {
    bar.max = total;
    bar.value = Math.min(downloaded, total);
    show($("updates-progress-text"), `${Math.round((downloaded * 100) / total)} % of ${total} bytes`);
  } else {
    bar.removeAttribute("value");
    show($("updates-progress-text"), `${downloaded} bytes`);
  }
}

export async function loadUpdates() {
  $("updates-channel").value = await invoke("update_get_channel");
}

export function setupUpdates(run) {
  listen("update-progress", ({ payload }) => progress(payload ?? {}));
  $("updates-channel").addEventListener("change", run(async (e) => {
    e.target.value = await invoke("update_set_channel", { channel: e.target.value });
    latest = null;
    $("updates-result").replaceChildren();
    show($("updates-note"), "");
    $("updates-install").disabled = true;
  }));
  $("updates-check").addEventListener("click", async () => {
    $("updates-check").disabled = true;
    say("");
    try {
      showResult(await invoke("update_check", { channel: $("updates-channel").value }));
    } catch (error) {
      say(`The check failed: ${error.message}`, true);
    } finally {
      $("updates-check").disabled = false;
    }
  });
  $("updates-install").addEventListener("click", async () => {
    if (!latest) return;
    $("updates-install").disabled = true;
    $("updates-check").disabled = true;
    say("Downloading the update…");
    try {
      const outcome = await invoke("update_install", { channel: latest.channel });
      say(outcome.message);
    } catch (error) {
      say(`The update was not installed: ${error.message}`, true);
      $("updates-progress").hidden = true;
      show($("updates-progress-text"), "");
      $("updates-install").disabled = false;
      $("updates-check").disabled = false;
    }
  });
}
