// The web UI: memories, search, recall, status and settings against the engine of this desktop program.
import { initialLink, invoke, listen } from "./bridge.js";
import { initSettings, loadSettings } from "./settings.js";
import { loadUpdates, setupUpdates } from "./updates.js";

const $ = (id) => document.getElementById(id);
let engineUrl = "";
let token = "";

function show(el, text) {
  el.textContent = text;
  el.hidden = !text;
}
const notice = (text) => show($("notice"), text);
const problem = (text) => show($("error"), text);

// `open` requests (the health check) go without the token, so that the browser needs no preflight for them.
async function api(path, options = {}, open = false) {
  const headers = open ? {} : { Authorization: `Bearer ${token}` };
  if (options.body) headers["Content-Type"] = "application/json";
  let res;
  try {
    res = await fetch(engineUrl + path, { ...options, headers });
  } catch (error) {
    throw Object.assign(new Error(`The engine is not reachable at ${engineUrl} (${error.message}).`), { unreachable: true });
  }
  let body = null;
  try {
    body = await res.json();
  } catch {}
  if (res.status === 401) throw new Error("The engine refused the token (401).");
  if (!res.ok) throw new Error(body && body.error ? String(body.error) : `The engine answered ${res.status}.`);
  return body;
}

function run(fn) {
  return async (...args) => {
    problem("");
    try {
      await fn(...args);
    } catch (error) {
      problem(error.message);
    }
  };
}

function memoryItem(m, extra = [], onDelete = null) {
  const li = document.createElement("li");
  li.dataset.id = m.id ?? "";
  const content = document.createElement("p");
  content.className = "content";
  content.textContent = m.content ?? "";
  const meta = document.createElement("p");
  meta.className = "meta";
  const tags = Array.isArray(m.tags) && m.tags.length ? ` · tags ${m.tags.join(", ")}` : "";
  meta.textContent = [m.memory_type, m.project_id && `project ${m.project_id}`, m.importance != null && `importance ${m.importance}`,
    m.created_at, ...extra].filter(Boolean).join(" · ") + tags;
  li.append(content, meta);
  if (onDelete) {
    const del = document.createElement("button");
    del.textContent = "Delete";
    del.className = "delete";
    del.addEventListener("click", run(async () => {
      if (!window.confirm("Delete this memory?")) return;
      await api(`/api/v1/memories/${encodeURIComponent(m.id)}`, { method: "DELETE" });
      await onDelete();
    }));
    li.append(del);
  }
  return li;
}

// Memories: one page at a time.
const memories = { offset: 0 };
async function loadMemories() {
  const limit = Number($("memories-limit").value);
  const page = await api(`/api/v1/memories?limit=${limit}&offset=${memories.offset}`);
  const list = page.memories ?? [];
  const total = Number(page.total ?? 0);
  // A page emptied by deletes: go back to the last page that still has memories.
  const last = Math.max(0, Math.floor((total - 1) / limit) * limit);
  if (!list.length && last < memories.offset) {
    memories.offset = last;
    return loadMemories();
  }
  $("memories-list").replaceChildren(...list.map((m) => memoryItem(m, [], loadMemories)));
  const first = list.length ? memories.offset + 1 : 0;
  $("memories-page").textContent = `${first}–${memories.offset + list.length} of ${total}`;
  $("memories-prev").disabled = memories.offset === 0;
  $("memories-next").disabled = memories.offset + list.length >= total;
}

// Search: pages of the engine's search.
const search = { page: 1 };
async function runSearch() {
  const query = $("search-query").value.trim();
  if (!query) return;
  const size = Number($("search-size").value) || 10;
  const params = new URLSearchParams({ query, page: String(search.page), page_size: String(size) });
  const answer = await api(`/api/v1/memories/search?${params}`);
  const list = answer.memories ?? answer.results ?? [];
  $("search-list").replaceChildren(...list.map((m) => memoryItem(m)));
  $("search-page").textContent = `page ${search.page}`;
  $("search-prev").disabled = search.page <= 1;
  $("search-next").disabled = list.length < size;
}

// Recall: ranked by the engine.
async function runRecall() {
  const body = { query: $("recall-query").value.trim(), limit: Number($("recall-limit").value) || 5 };
  const project = $("recall-project").value.trim();
  if (project) body.project = project;
  const answer = await api("/api/v1/memories/recall", { method: "POST", body: JSON.stringify(body) });
  const list = answer.memories ?? [];
  $("recall-mode").textContent = `${list.length} of ${answer.total ?? list.length} · retrieval mode ${answer.retrieval_mode}`;
  $("recall-list").replaceChildren(
    ...list.map((m, i) => memoryItem(m, [`#${i + 1}`, `similarity ${Number(m.similarity ?? 0).toFixed(3)}`, `score ${Number(m.score ?? 0).toFixed(3)}`])),
  );
}

async function loadStatus() {
  const about = await invoke("app_about");
  $("status-version").textContent = `${about.version} (${about.buildProfile})`;
  $("status-autostart").checked = await invoke("autostart_status");
  try {
    const health = await api("/health", {}, true);
    $("status-health").textContent = `${health.status} (${health.service ?? "engine"} ${health.version ?? ""})`;
  } catch (error) {
    $("status-health").textContent = error.message;
  }
  const stats = await api("/api/v1/stats");
  $("status-stats").textContent = Object.entries(stats)
    .filter(([, v]) => typeof v !== "object")
    .map(([k, v]) => `${k}: ${v}`)
    .join(" · ");
}

function select(screen) {
  for (const s of document.querySelectorAll(".screen")) s.hidden = s.id !== `screen-${screen}`;
  for (const b of document.querySelectorAll("nav button")) b.classList.toggle("active", b.dataset.screen === screen);
  if (screen === "memories") run(loadMemories)();
  if (screen === "status") run(loadStatus)();
  if (screen === "settings") loadSettings(run);
  if (screen === "updates") run(loadUpdates)();
}

function showLink(link) {
  if (typeof link === "string" && link) notice(`Opened with link: ${link}`);
}

async function start() {
  for (const b of document.querySelectorAll("nav button")) b.addEventListener("click", () => select(b.dataset.screen));
  $("memories-prev").addEventListener("click", run(async () => {
    memories.offset = Math.max(0, memories.offset - Number($("memories-limit").value));
    await loadMemories();
  }));
  $("memories-next").addEventListener("click", run(async () => {
    memories.offset += Number($("memories-limit").value);
    await loadMemories();
  }));
  $("memories-limit").addEventListener("change", run(async () => {
    memories.offset = 0;
    await loadMemories();
  }));
  $("memories-reload").addEventListener("click", run(loadMemories));
  $("search-form").addEventListener("submit", (e) => {
    e.preventDefault();
    search.page = 1;
    run(runSearch)();
  });
  $("search-prev").addEventListener("click", run(async () => {
    search.page = Math.max(1, search.page - 1);
    await runSearch();
  }));
  $("search-next").addEventListener("click", run(async () => {
    search.page += 1;
    await runSearch();
  }));
  $("recall-form").addEventListener("submit", (e) => {
    e.preventDefault();
    run(runRecall)();
  });
  $("status-autostart").addEventListener("change", run(async (e) => {
    try {
      e.target.checked = await invoke("autostart_set", { enabled: e.target.checked });
    } catch (error) {
      e.target.checked = await invoke("autostart_status"); // the switch keeps showing the entry as it is
      throw error;
    }
  }));
  $("status-reload").addEventListener("click", run(loadStatus));
  initSettings(run);
  setupUpdates(run);
  listen("deep-link://new-url", ({ payload }) => showLink(Array.isArray(payload) ? payload[0] : null));

  const config = await (await fetch("runtime-config.json")).json();
  engineUrl = String(config.engineUrl ?? "");
  token = await invoke("mnemix_engine_api_key");
  showLink(await initialLink());
  // The engine starts together with the window, so the first load may come before it listens.
  for (let tries = 1; ; tries++) {
    try {
      return await loadMemories();
    } catch (error) {
      if (!error.unreachable || tries >= 60) throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

run(start)();
