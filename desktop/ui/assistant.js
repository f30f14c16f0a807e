// Whether the Hearthkin assistant engine was found on this machine, on the Settings screen.
import { invoke } from "./bridge.js";

const $ = (id) => document.getElementById(id);

export async function loadAssistant() {
  const state = $("assistant-state");
  state.textContent = "Looking for the engine…";
  let found;
  try {
    found = await invoke("discover_assistant_engine");
  } catch (error) {
    state.textContent = error.message;
    return;
  }
  const version = typeof found.version === "string" ? ` ${found.version}` : "";
  const protocol = found.protocol === null || found.protocol === undefined ? "" : `, protocol ${found.protocol}`;
  if (found.compatible) state.textContent = `Found: Hearthkin${version}${protocol}.`;
  else if (found.available) state.textContent = `Found Hearthkin${version}${protocol}, but it cannot be used: ${found.reason}`;
  else state.textContent = `Not available: ${found.reason}. The assistant is optional; Mnemix works without it.`;
  $("assistant-host").textContent = found.compatible ? `Host connection: ${found.host_url}` : "";
}

export function initAssistant() {
  $("assistant-refresh").addEventListener("click", () => loadAssistant());
}
