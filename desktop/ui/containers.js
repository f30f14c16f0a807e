// The container stack on the Settings screen: the project's containers with their state and load, and one
// container's log on request. Docker being absent is an answer here, not an error of the page, so every
// failure is shown in this section, as a failure only in the Docker mode: the embedded mode needs no Docker.
// Texts from Docker go in with textContent.
import { invoke } from "./bridge.js";

const $ = (id) => document.getElementById(id);

// "mnemix-<service>-1" names the service's container.
function serviceOf(name) {
  const m = /^mnemix-(.+)-1$/.exec(String(name));
  return m ? m[1] : null;
}

function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = text;
  row.append(td);
  return td;
}

async function showLogs(service) {
  const lines = Math.max(0, Math.min(4294967295, Math.trunc(Number($("containers-lines").value) || 0)));
  $("containers-log-title").textContent = `Log of ${service} (last ${lines} lines)`;
  $("containers-log").textContent = "Reading…";
  $("containers-log-box").hidden = false;
  try {
    const text = await invoke("get_logs", { service, lines });
    $("containers-log").textContent = text || "(the log is empty)";
  } catch (error) {
    $("containers-log").textContent = error.message;
  }
}

let lastMode = null;

export async function loadContainers(mode = lastMode) {
  lastMode = mode;
  const result = $("containers-result");
  result.classList.remove("failed");
  result.textContent = "Asking Docker…";
  const rows = $("containers-rows");
  let list;
  try {
    list = await invoke("get_status");
  } catch (error) {
    rows.replaceChildren();
    $("containers-table").hidden = true;
    if (mode === "embedded")
      result.textContent = "This start runs in the embedded mode, which needs no containers, and Docker does not " +
        `answer here (${error.message}).`;
    else {
      result.classList.toggle("failed", mode === "docker");
      result.textContent = error.message;
    }
    return;
  }
  let usage = [];
  try {
    usage = await invoke("get_resource_usage");
  } catch {}
  const load = new Map(usage.map((u) => [u.name, u]));
  rows.replaceChildren();
  for (const c of list) {
    const row = document.createElement("tr");
    row.dataset.name = c.name;
    cell(row, c.name || "(no name)");
    cell(row, c.state);
    cell(row, c.health);
    cell(row, c.image);
    const u = load.get(c.name);
    cell(row, u ? `${Number(u.cpu_percent).toFixed(1)} %` : "");
    cell(row, u ? `${Number(u.memory_mb).toFixed(1)} MiB` : "");
    const actions = cell(row, "");
    const service = serviceOf(c.name);
    if (service !== null) {
      const button = document.createElement("button");
      button.className = "logs";
      button.textContent = "Logs";
      button.addEventListener("click", () => showLogs(service));
      actions.append(button);
    }
    rows.append(row);
  }
  $("containers-table").hidden = list.length === 0;
  const none = mode === "embedded" ? "No container of the stack exists; the embedded mode needs none."
    : "No container of the stack exists.";
  result.textContent = list.length ? "" : none;
}

export function initContainers() {
  $("containers-refresh").addEventListener("click", () => loadContainers());
}
