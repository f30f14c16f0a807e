// How this start of the desktop runs: its mode, its own engine and MCP server. While one of them has ended (or,
// in the Docker mode, Docker cannot run the stack), a notice above every screen says which and why; Status
// shows how each of them is.
import { invoke, listen } from "./bridge.js";

const $ = (id) => document.getElementById(id);
let current = null;
const watchers = new Set();

// The desktop's last report (the command sidecar_state), or null while there is none.
export function sidecarState() {
  return current;
}

// True once the desktop has seen its own engine end: whatever answers on the engine's port then is not it.
export function engineEnded() {
  return current?.engine?.state === "exited";
}

// "docker" or "embedded" as this start runs, or null while the desktop has not said.
export function runningMode() {
  return typeof current?.mode === "string" ? current.mode : null;
}

// True while the Docker mode's notice says that Docker cannot run the stack.
export function dockerUnusable() {
  return runningMode() === "docker" && current?.startup_check != null;
}

// The mode this start runs in and what chose it, or "unknown" while the desktop has not said.
export function modeText(state = current) {
  if (typeof state?.mode !== "string") return "unknown";
  const why = {
    MNEMIX_MODE: "set by MNEMIX_MODE",
    "runtime-mode file": "chosen for this one start under Settings",
    default: "the default",
  }[state.mode_source];
  return why ? `${state.mode} (${why})` : state.mode;
}

// Calls fn(state) at each report after this one.
export function onSidecarState(fn) {
  watchers.add(fn);
}

// Where the MCP server listens and where its token is, in one phrase.
export function mcpWhereabouts(state = current) {
  const url = state?.mcp_server?.url;
  if (!url) return "";
  const token = state?.descriptor ? `; its token is mcpToken in ${state.descriptor}` : "";
  return `${url}${token}`;
}

function render(state) {
  current = state && typeof state === "object" ? state : null;
  const notices = Array.isArray(current?.notices) ? current.notices.map(String) : [];
  const notice = $("sidecar-notice");
  notice.textContent = notices.join("\n");
  notice.hidden = notices.length === 0;
  $("status-engine-process").textContent =
    runningMode() === "docker"
      ? "none of this desktop's own: in the Docker mode the engine runs in the container stack"
      : String(current?.engine?.summary ?? "");
  const mcp = current?.mcp_server;
  const where = runningMode() === "docker" ? "" : mcpWhereabouts();
  $("status-mcp-server").textContent =
    runningMode() === "docker" ? "none: the desktop starts it only in the embedded mode"
      : [mcp?.summary, where].filter(Boolean).map(String).join(" · ");
  for (const fn of watchers) fn(current);
}

// Shows the state now and again on each change the desktop reports; resolves once the first report is in.
export function watchSidecars() {
  listen("sidecar-state", ({ payload }) => render(payload));
  // A host without the command (a test page) has no children to report.
  return invoke("sidecar_state").then(render, () => {});
}
