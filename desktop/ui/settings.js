// The Settings screen: model-provider settings, the mode of the next start and the agent integrations. Every
// text that comes from a file or a tool goes in with textContent.
import { initAssistant, loadAssistant } from "./assistant.js";
import { invoke } from "./bridge.js";
import { initContainers, loadContainers } from "./containers.js";

const $ = (id) => document.getElementById(id);

const providerFields = {
  provider: "provider-id",
  ollama_url: "provider-ollama-url",
  lm_studio_url: "provider-lm-studio-url",
  openai_api_key: "provider-openai-key",
  anthropic_api_key: "provider-anthropic-key",
};

async function loadProvider() {
  const config = await invoke("get_llm_provider_config");
  const select = $("provider-id");
  // A provider id written by hand or by another version is kept as an extra choice.
  if (config.provider && ![...select.options].some((o) => o.value === config.provider)) {
    const option = document.createElement("option");
    option.value = config.provider;
    option.textContent = config.provider;
    select.append(option);
  }
  for (const [key, id] of Object.entries(providerFields)) $(id).value = String(config[key] ?? "");
  $("provider-result").textContent = "";
}

async function saveProvider() {
  const config = {};
  for (const [key, id] of Object.entries(providerFields)) config[key] = $(id).value;
  const written = await invoke("set_llm_provider_config", { config });
  $("provider-result").textContent = written ? "Saved." : "The settings could not be written.";
}

async function loadMode() {
  const mode = await invoke("get_runtime_mode");
  $("mode-current").textContent = String(mode);
  $("mode-build").textContent = (await invoke("is_release_build")) ? "" : " (development build)";
  $("mode-next").value = mode === "docker" ? "docker" : "embedded";
  $("mode-result").textContent = "";
}

async function applyMode() {
  const mode = $("mode-next").value;
  const accepted = await invoke("set_runtime_mode", { mode });
  $("mode-result").textContent = accepted ? `The next start runs ${mode}.` : "The mode could not be saved.";
}

const clientNames = { claude: "Claude Code", codex: "Codex" };
const list = (value) => (Array.isArray(value) ? value.map(String).join(", ") : "");
// The bundled stand-in says so in its answers; it only records a choice, so "connected" would be untrue.
const isStandIn = (answer) => Boolean(answer && typeof answer === "object" && answer.stand_in === true);
let toolIsStandIn = false;

function describeClient(state) {
  if (!state || typeof state !== "object") return "unknown";
  if (!state.connected) return "not connected";
  const apps = list(state.apps) ? ` to ${list(state.apps)}` : "";
  const sides = list(state.sides) ? ` (${list(state.sides)})` : "";
  if (toolIsStandIn) return `recorded as connected${apps}${sides}; no agent configuration changed`;
  return `connected${apps}${sides}`;
}

// What the tool said it did, in its own terms.
function describeChange(client, answer) {
  const name = clientNames[client] ?? client;
  let said;
  if (answer && typeof answer === "object" && Array.isArray(answer.configured))
    said = `configured ${list(answer.configured)}${list(answer.sides) ? ` (${list(answer.sides)})` : ""}`;
  else if (answer && typeof answer === "object" && Array.isArray(answer.disconnected))
    said = `disconnected ${list(answer.disconnected)} from ${list(answer.apps)}`;
  else said = JSON.stringify(answer ?? null).slice(0, 300);
  let text = `${name}: the tool reported ${said}.`;
  if (isStandIn(answer))
    text += ` It is the bundled stand-in: it only recorded this in ${answer.state_file ?? "its state file"} and ` +
      `changed no agent's configuration, so connect ${name} to the MCP server by hand (see the README).`;
  return text;
}

function describeHealth(health) {
  if (health && typeof health === "object" && "ok" in health) {
    const problems = Array.isArray(health.problems) ? health.problems.join("; ") : "";
    return health.ok ? "Tool health: fine." : `Tool health: ${problems || "not fine"}.`;
  }
  return `Tool health: ${JSON.stringify(health)}`;
}

async function loadIntegrations() {
  $("integrations-result").textContent = "Checking…";
  let report;
  try {
    report = await invoke("integrations_status");
  } catch (error) {
    for (const li of $("integrations-clients").children) li.querySelector(".client-state").textContent = "";
    $("integrations-result").textContent = error.message;
    return;
  }
  toolIsStandIn = isStandIn(report.status) || isStandIn(report.health);
  const clients = report.status && typeof report.status === "object" ? report.status.clients ?? {} : {};
  for (const li of $("integrations-clients").children)
    li.querySelector(".client-state").textContent = describeClient(clients[li.dataset.client]);
  $("integrations-health").textContent = describeHealth(report.health);
  const wsl = report.sides && typeof report.sides === "object" && report.sides.wsl;
  $("integrations-wsl").disabled = !(wsl && wsl.available);
  const cli = report.cli ?? {};
  // WSL exists only on Windows; elsewhere the switch would promise nothing.
  $("integrations-wsl-switch").hidden = cli.platform !== "win32";
  $("integrations-cli").textContent = `Tool: ${cli.runner ?? ""} ${cli.script ?? ""} (${cli.platform ?? ""})` +
    (toolIsStandIn ? ", the bundled stand-in: Connect and Disconnect change no agent's configuration" : "");
  $("integrations-result").textContent = "";
}

async function changeIntegration(command, client) {
  const args = { clients: [client], wsl: !$("integrations-wsl-switch").hidden && $("integrations-wsl").checked };
  $("integrations-result").textContent = "Working…";
  $("integrations-report").textContent = "";
  try {
    $("integrations-report").textContent = describeChange(client, await invoke(command, args));
  } finally {
    $("integrations-result").textContent = "";
  }
  await loadIntegrations();
}

// Fills the screen; each part on its own, so one failing does not hide the others.
export async function loadSettings(run) {
  await Promise.all([run(loadProvider)(), run(loadMode)(), run(loadIntegrations)(), loadContainers(), loadAssistant()]);
}

export function initSettings(run) {
  initContainers();
  initAssistant();
  $("provider-form").addEventListener("submit", (e) => {
    e.preventDefault();
    run(saveProvider)();
  });
  $("mode-apply").addEventListener("click", run(applyMode));
  $("integrations-refresh").addEventListener("click", run(loadIntegrations));
  for (const li of $("integrations-clients").children) {
    li.querySelector(".connect").addEventListener("click", run(() => changeIntegration("integrations_apply", li.dataset.client)));
    li.querySelector(".disconnect").addEventListener("click", run(() => changeIntegration("integrations_disconnect", li.dataset.client)));
  }
}
