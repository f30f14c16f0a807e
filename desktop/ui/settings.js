// The Settings screen: model-provider settings, the mode of the next start and the agent integrations. Every
// text that comes from a file or a tool goes in with textContent.
import { initAssistant, loadAssistant } from "./assistant.js";
import { invoke } from "./bridge.js";
import { initContainers, loadContainers } from "./containers.js";
import { mcpWhereabouts, modeText, sidecarState } from "./sidecars.js";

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
  const state = sidecarState();
  const given = state?.loomwright;
  $("provider-engine").textContent =
    state?.mode === "docker" ? ", as the container stack's settings say"
      : given?.base_url?.trim() ? `, at ${given.base_url} (LOOMWRIGHT_BASE_URL)`
        : given?.endpoint_file ? `, as its endpoint file ${given.endpoint_file} names it`
          : " (LOOMWRIGHT_BASE_URL, or the endpoint file Loomwright publishes)";
}

async function saveProvider() {
  const config = {};
  for (const [key, id] of Object.entries(providerFields)) config[key] = $(id).value;
  const written = await invoke("set_llm_provider_config", { config });
  $("provider-result").textContent = written
    ? "Saved, for the suite's other applications; Mnemix itself does not use them."
    : "The settings could not be written.";
}

// What this start runs in comes from the desktop's own report; the next start's mode from the file and
// MNEMIX_MODE as the next start will read them (get_runtime_mode always answers "embedded").
async function loadMode() {
  const next = await invoke("get_next_runtime_mode").catch(() => null);
  const mode = typeof next?.mode === "string" ? next.mode : await invoke("get_runtime_mode");
  const state = sidecarState();
  $("mode-current").textContent = modeText(state);
  $("mode-rule").textContent =
    state?.mode_source === "MNEMIX_MODE"
      ? "MNEMIX_MODE decides the mode of every start while it is set; a choice here counts only at a start without it."
      : "A choice here applies to the next start only.";
  $("mode-build").textContent = (await invoke("is_release_build")) ? "" : " (development build)";
  $("mode-next").value = mode === "docker" ? "docker" : "embedded";
  $("mode-result").textContent = "";
}

async function applyMode() {
  const mode = $("mode-next").value;
  const accepted = await invoke("set_runtime_mode", { mode });
  const env = sidecarState()?.mode_source === "MNEMIX_MODE";
  $("mode-result").textContent = !accepted
    ? "The mode could not be saved."
    : env
      ? `Saved: a start without MNEMIX_MODE runs ${mode}; while MNEMIX_MODE is set, it decides.`
      : `The next start runs ${mode}.`;
}

const clientNames = { claude: "Claude Code", codex: "Codex" };
// How an agent's MCP entry is removed by hand, for each client.
const removeByHand = {
  claude: "claude mcp remove mnemix",
  codex: "codex mcp remove mnemix, or delete [mcp_servers.mnemix] from ~/.codex/config.toml",
};
const list = (value) => (Array.isArray(value) ? value.map(String).join(", ") : "");
// The bundled stand-in says so in its answers; it only records a choice, so "connected" would be untrue.
const isStandIn = (answer) => Boolean(answer && typeof answer === "object" && answer.stand_in === true);
let toolIsStandIn = false;
let stateFile = "";
// Each client's state at the last look, by id; a change is told against it.
let lastClients = {};

// Whether the tool holds the client as connected to Mnemix; other applications of the suite do not count here.
function toMnemix(state) {
  if (!state || typeof state !== "object") return null;
  return Boolean(state.connected) && (!Array.isArray(state.apps) || state.apps.includes("mnemix"));
}

function describeClient(state) {
  const connected = toMnemix(state);
  if (connected === null) return "unknown";
  if (!connected) return "not connected to Mnemix";
  const sides = list(state.sides) ? ` (${list(state.sides)})` : "";
  if (toolIsStandIn) return `recorded as connected to Mnemix${sides}; no agent configuration changed`;
  return `connected to Mnemix${sides}`;
}

// What happened, told from the client's state before and after, in the words of this screen.
function describeChange(connect, client, before, after, answer) {
  const name = clientNames[client] ?? client;
  const was = toMnemix(before);
  const is = toMnemix(after);
  if (!connect && was === false) return `${name} was not connected to Mnemix, so there was nothing to disconnect.`;
  if (connect && is !== true)
    return `${name}: the integration tool answered, but it does not show ${name} as connected.`;
  if (!connect && is !== false)
    return `${name}: the integration tool answered, but it still shows ${name} as connected.`;
  if (!isStandIn(answer)) return connect ? `${name} is connected to Mnemix.` : `${name} is disconnected from Mnemix.`;
  const where = answer.state_file || stateFile || "its state file";
  const mcp = mcpWhereabouts();
  if (connect)
    return `${name} is recorded as connected to Mnemix in ${where}, but the bundled integration tool is a stand-in ` +
      `that changes no agent's configuration: add Mnemix's MCP server to ${name} by hand` +
      (mcp ? ` (${mcp})` : "") + ', as the README\'s "Connecting Claude Code and Codex" shows.';
  return `${name} is recorded as disconnected from Mnemix in ${where}, but the bundled integration tool is a ` +
    `stand-in that changes no agent's configuration: an MCP entry you added to ${name} by hand stays until you remove it ` +
    `(${removeByHand[client] ?? "in its settings"}).`;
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
  stateFile = report.status?.state_file ?? "";
  const clients = report.status && typeof report.status === "object" ? report.status.clients ?? {} : {};
  lastClients = clients;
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
  const before = lastClients[client];
  $("integrations-result").textContent = "Working…";
  $("integrations-report").textContent = "";
  let answer;
  try {
    answer = await invoke(command, args);
  } finally {
    $("integrations-result").textContent = "";
  }
  await loadIntegrations();
  const after = answer?.clients?.[client] ?? lastClients[client];
  $("integrations-report").textContent =
    describeChange(command === "integrations_apply", client, before, after, answer);
}

// Fills the screen; each part on its own, so one failing does not hide the others.
export async function loadSettings(run) {
  await Promise.all([
    run(loadProvider)(),
    run(loadMode)(),
    run(loadIntegrations)(),
    loadContainers(sidecarState()?.mode),
    loadAssistant(),
  ]);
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
    const change = (command) => run(() => changeIntegration(command, li.dataset.client));
    li.querySelector(".connect").addEventListener("click", change("integrations_apply"));
    li.querySelector(".disconnect").addEventListener("click", change("integrations_disconnect"));
  }
}
