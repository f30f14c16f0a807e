// The desktop's children: while one of them has ended, a notice above every screen says which and why, and
// Status shows how each of them is.
import { invoke, listen } from "./bridge.js";

const $ = (id) => document.getElementById(id);
let engineState = "";

// True once the desktop has seen its own engine end: whatever answers on the engine's port then is not it.
export function engineEnded() {
  return engineState === "exited";
}

function render(state) {
  engineState = String(state?.engine?.state ?? "");
  const notices = Array.isArray(state?.notices) ? state.notices.map(String) : [];
  const notice = $("sidecar-notice");
  notice.textContent = notices.join("\n");
  notice.hidden = notices.length === 0;
  $("status-engine-process").textContent = String(state?.engine?.summary ?? "");
  const mcp = state?.mcp_server;
  $("status-mcp-server").textContent = [mcp?.summary, mcp?.url].filter(Boolean).map(String).join(" · ");
}

// Shows the state now and again on each change the desktop reports.
export function watchSidecars() {
  listen("sidecar-state", ({ payload }) => render(payload));
  // A host without the command (a test page) has no children to report.
  invoke("sidecar_state").then(render, () => {});
}
