// The web UI: memories, search, recall, status and settings against the engine of this desktop program.
import { initialLink, invoke, listen } from "./bridge.js";
import { initSettings, loadSettings } from "./settings.js";
import {
  dockerUnusable,
  engineEnded,
  modeText,
  onSidecarState,
  runningMode,
  sidecarState,
  watchSidecars,
} from "./sidecars.js";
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

const ENGINE_ENDED = "The memory engine of this window is not running (see the notice above).";

function unreachable(error) {
  let text = `The engine is not reachable at ${engineUrl} (${error.message}).`;
  if (runningMode() === "docker")
    text = `No engine answers at ${engineUrl}: in the Docker mode the engine runs in the container stack` +
      (dockerUnusable() ? ", which Docker cannot run now (see the notice above)." : "; is the stack up?");
  return Object.assign(new Error(text), { unreachable: true });
}

// Every request carries the engine token. Once this desktop's own engine has ended, whatever holds its port is
// another program, which must not be given the token: nothing is sent then.
async function api(path, options = {}) {
  if (engineEnded()) throw new Error(ENGINE_ENDED);
  const headers = { Authorization: `Bearer ${token}` };
  if (options.body) headers["Content-Type"] = "application/json";
  let res;
  try {
    res = await fetch(engineUrl + path, { ...options, headers });
  } catch (error) {
    if (engineEnded()) throw new Error(ENGINE_ENDED);
    throw unreachable(error);
  }
  let body = null;
  try {
    body = await res.json();
  } catch {}
  // Another program on the engine's port refuses our token; the notice above says why ours has ended.
  if (res.status === 401 && engineEnded()) throw new Error(ENGINE_ENDED);
  if (res.status === 401 && runningMode() === "docker")
    throw new Error(`The engine at ${engineUrl} refused this window's token: in the Docker mode the container ` +
      "stack's engine keeps a token of its own.");
  if (res.status === 401) throw new Error(`Another program holds ${engineUrl}: it refused this desktop's token (401).`);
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

// Project names by id, read once and again when a list shows a project not seen yet (written since, perhaps by
// an agent) or after the page's own writes. An id the engine names no project for is asked about once.
const projects = { names: new Map(), read: false, unnamed: new Set() };

async function loadProjects() {
  const answer = await api("/api/v1/projects");
  const list = Array.isArray(answer?.projects) ? answer.projects : [];
  projects.names = new Map(list.map((p) => [String(p.id), String(p.name)]));
  projects.read = true;
  for (const select of document.querySelectorAll("select.project-choice")) {
    const chosen = select.value;
    const options = list.map((p) => {
      const option = document.createElement("option");
      option.value = String(p.id);
      option.textContent = String(p.name);
      return option;
    });
    select.replaceChildren(select.options[0], ...options);
    select.value = options.some((o) => o.value === chosen) ? chosen : "";
  }
  const names = [...new Set(list.map((p) => String(p.name)))].map((name) => {
    const option = document.createElement("option");
    option.value = name;
    return option;
  });
  $("project-names").replaceChildren(...names);
}

async function knowProjects(list) {
  const unknown = list.map((m) => m.project_id).filter((id) => id && !projects.names.has(id) && !projects.unnamed.has(id));
  if (projects.read && !unknown.length) return;
  await loadProjects();
  for (const id of unknown) if (!projects.names.has(id)) projects.unnamed.add(id);
}

const projectName = (id) => projects.names.get(id) ?? id;

const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
function localTime(iso) {
  const when = new Date(iso);
  return Number.isNaN(when.getTime()) ? String(iso) : timeFormat.format(when);
}

// Deleting asks inside the item: the button gives way to the question and its two answers.
function deleteButton(li, m, onDelete) {
  const del = document.createElement("button");
  del.textContent = "Delete";
  del.className = "delete";
  del.addEventListener("click", () => {
    const ask = document.createElement("span");
    ask.className = "confirm";
    const question = document.createElement("span");
    question.textContent = "Delete this memory?";
    const yes = document.createElement("button");
    yes.textContent = "Delete";
    yes.className = "confirm-delete";
    const no = document.createElement("button");
    no.textContent = "Keep";
    no.className = "confirm-keep";
    no.addEventListener("click", () => ask.replaceWith(del));
    yes.addEventListener("click", run(async () => {
      yes.disabled = no.disabled = true;
      try {
        await api(`/api/v1/memories/${encodeURIComponent(m.id)}`, { method: "DELETE" });
      } catch (error) {
        ask.replaceWith(del);
        throw error;
      }
      await onDelete();
    }));
    ask.append(question, yes, no);
    del.replaceWith(ask);
    no.focus();
  });
  li.append(del);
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
  meta.textContent = [m.memory_type, m.project_id && `project ${projectName(m.project_id)}`,
    m.source_agent && `by ${m.source_agent}`, m.importance != null && `importance ${m.importance}`,
    m.created_at && localTime(m.created_at), ...extra]
    .filter(Boolean).join(" · ") + tags;
  li.append(content, meta);
  if (onDelete) deleteButton(li, m, onDelete);
  return li;
}

// Where a ranked memory stands: the order follows the score, which weighs the similarity with importance, type
// and recency, so the score comes first and the similarity beside it.
const ranked = (m, rank) =>
  [`#${rank}`, `score ${Number(m.score ?? 0).toFixed(3)}`, `similarity ${Number(m.similarity ?? 0).toFixed(3)}`];

// The filters of a screen as query parameters of the listing and search routes.
function filterParams(params, projectSelect, typeSelect) {
  if ($(projectSelect).value) params.set("project", $(projectSelect).value);
  if ($(typeSelect).value) params.set("memory_type", $(typeSelect).value);
  return params;
}

// Memories: one page at a time. With a type filter the engine answers the matching memories without a total.
const memories = { offset: 0 };
async function loadMemories() {
  const limit = Number($("memories-limit").value);
  const params = filterParams(new URLSearchParams({ limit: String(limit), offset: String(memories.offset) }),
    "memories-project", "memories-type");
  const page = await api(`/api/v1/memories?${params}`);
  const list = page.memories ?? [];
  const total = page.total == null ? null : Number(page.total);
  // A page emptied by deletes: go back to the last page that still has memories.
  const last = total == null ? Math.max(0, memories.offset - limit) : Math.max(0, Math.floor((total - 1) / limit) * limit);
  if (!list.length && memories.offset > 0 && last < memories.offset) {
    memories.offset = last;
    return loadMemories();
  }
  await knowProjects(list);
  $("memories-list").replaceChildren(...list.map((m) => memoryItem(m, [], afterDelete)));
  const first = list.length ? memories.offset + 1 : 0;
  const range = `${first}–${memories.offset + list.length}`;
  $("memories-page").textContent = total == null ? range : `${range} of ${total}`;
  $("memories-prev").disabled = memories.offset === 0;
  $("memories-next").disabled = total == null ? list.length < limit : memories.offset + list.length >= total;
}

async function afterDelete() {
  await loadProjects();
  await loadMemories();
}

// Search: pages of the engine's search.
const search = { page: 1 };
async function runSearch() {
  const query = $("search-query").value.trim();
  if (!query) return;
  const size = Number($("search-size").value) || 10;
  const params = filterParams(new URLSearchParams({ query, page: String(search.page), page_size: String(size) }),
    "search-project", "search-type");
  const answer = await api(`/api/v1/memories/search?${params}`);
  const list = answer.memories ?? answer.results ?? [];
  await knowProjects(list);
  $("search-list").replaceChildren(...list.map((m, i) => memoryItem(m, ranked(m, (search.page - 1) * size + i + 1))));
  $("search-page").textContent = `page ${search.page}`;
  $("search-prev").disabled = search.page <= 1;
  $("search-next").disabled = answer.has_more === undefined ? list.length < size : !answer.has_more;
}

// Recall: ranked by the engine.
async function runRecall() {
  const body = { query: $("recall-query").value.trim(), limit: Number($("recall-limit").value) || 5 };
  const project = $("recall-project").value.trim();
  if (project) body.project = project;
  const answer = await api("/api/v1/memories/recall", { method: "POST", body: JSON.stringify(body) });
  const list = answer.memories ?? [];
  await knowProjects(list);
  // The engine's total counts the candidates it ranked, not matches: the line says what was searched and how many
  // memories came back.
  const count = list.length === 1 ? "1 memory" : `${list.length} memories`;
  const what = !body.query
    ? `The ${count} most recently written (the query is blank, so nothing was searched)`
    : answer.retrieval_mode === "keyword"
      ? `${count} matching the words of the query (keyword search: the model service did not answer)`
      : `${count} recalled by meaning`;
  $("recall-mode").textContent = `${what} · retrieval mode ${answer.retrieval_mode}`;
  $("recall-list").replaceChildren(
    ...list.map((m, i) => memoryItem(m, ranked(m, i + 1))),
  );
}

// What answers the engine's open health route, in a few words ("mnemix-engine 0.1.0, embedded backend"), or
// null. It needs no token, so it is the only thing asked of a program that is not this desktop's engine.
async function openHealth() {
  try {
    const health = await (await fetch(engineUrl + "/health")).json();
    const name = [health.service ?? "an engine", health.version].filter(Boolean).map(String).join(" ");
    return health.backend ? `${name}, ${health.backend} backend` : name;
  } catch {
    return null;
  }
}

// The engine check: only this desktop's engine (or, in the Docker mode, the stack's) accepts the token, so a
// check with it tells that engine from another program on the port.
async function checkEngine() {
  const own = runningMode() !== "docker";
  const state = sidecarState();
  if (own && (engineEnded() || state?.engine?.state === "not started")) {
    const why = engineEnded() ? "this desktop's engine has ended" : "this desktop's engine was not started";
    const other = await openHealth();
    return other
      ? `not checked, as ${why}. Another program holds ${engineUrl}: it answers as ${other}, and it is not ` +
          "this desktop's engine, so this window asks it nothing."
      : `not checked, as ${why}; nothing answers at ${engineUrl}.`;
  }
  let res;
  try {
    res = await fetch(engineUrl + "/api/v1/services", { headers: { Authorization: `Bearer ${token}` } });
  } catch (error) {
    return unreachable(error).message;
  }
  if (res.status === 401) {
    const other = await openHealth();
    const as = other ? ` (it answers as ${other})` : "";
    return own
      ? `another program holds ${engineUrl}: it refused this desktop's token${as}, so it is not this desktop's engine.`
      : `the engine at ${engineUrl} refused this window's token${as}: in the Docker mode the container stack's ` +
          "engine keeps a token of its own.";
  }
  let body = null;
  try {
    body = await res.json();
  } catch {}
  const services = body?.services && typeof body.services === "object" ? Object.entries(body.services) : [];
  const down = services.filter(([, s]) => !s?.ok).map(([name, s]) => `${name} (${s?.error ?? "not answering"})`);
  const who = own ? "this desktop's engine" : "the container stack's engine";
  if (!res.ok && !down.length) return `${who} answered ${res.status}.`;
  const health = await openHealth();
  return `${down.length ? "not ok" : "ok"}: ${who}${health ? ` (${health})` : ""} accepts its token at ${engineUrl}` +
    (down.length ? `, but these do not answer: ${down.join(", ")}.` : ".");
}

// What the engine was given for embeddings and generation.
function modelService(state) {
  if (!state) return "";
  if (state.mode === "docker") return "the container stack's engine has settings of its own";
  const given = state.loomwright;
  if (!given) return "none: the engine was not started";
  let text = given.base_url.trim()
    ? `Loomwright at ${given.base_url} (LOOMWRIGHT_BASE_URL)`
    : given.endpoint_file
      ? `Loomwright, as its endpoint file ${given.endpoint_file} names it`
      : "none: writes and recall by meaning need Loomwright";
  if (state.startup_check?.name === "Loomwright") text += "; it did not answer when Mnemix started";
  return text;
}

async function loadStatus() {
  const about = await invoke("app_about");
  $("status-version").textContent = `${about.version} (${about.buildProfile})`;
  $("status-mode").textContent = modeText(sidecarState());
  $("status-model").textContent = modelService(sidecarState());
  $("status-autostart").checked = await invoke("autostart_status");
  $("status-health").textContent = "Checking…";
  $("status-health").textContent = await checkEngine();
  let stats;
  try {
    stats = await api("/api/v1/stats");
  } catch {
    // The engine check above says why there are no figures.
    return $("status-stats").tBodies[0].replaceChildren();
  }
  showStats(stats, runningMode());
}

const statLabels = {
  memory_count: "Memories",
  archived_memory_count: "Archived memories",
  project_count: "Named projects",
  source_agent_count: "Agents that wrote memories",
  agent_count: "Agents checked in (last 15 minutes)",
  cache_entry_count: "Cached answers",
  cache_hit_rate: "Cache hit rate",
  qdrant_vector_count: "Vectors in Qdrant",
  recent_cache_failures: "Recent-cache calls that failed",
  unreadable_memories: "Stored memories that cannot be read",
};

// One labelled row per figure, the known ones first; a figure this page has no label for keeps its key.
function showStats(stats, backend) {
  const rows = [];
  const keys = [...Object.keys(statLabels), ...Object.keys(stats).filter((k) => !(k in statLabels))];
  for (const key of keys) {
    const value = stats[key];
    if (value == null || typeof value === "object") continue;
    // Qdrant counts only in the container mode.
    if (key === "qdrant_vector_count" && backend !== "docker") continue;
    const row = document.createElement("tr");
    row.dataset.key = key;
    const label = document.createElement("th");
    label.textContent = statLabels[key] ?? key.replaceAll("_", " ");
    const cell = document.createElement("td");
    if (key === "cache_hit_rate" && typeof value === "number")
      cell.textContent = value.toLocaleString(undefined, { style: "percent", maximumFractionDigits: 1 });
    else cell.textContent = typeof value === "number" ? value.toLocaleString() : String(value);
    row.append(label, cell);
    rows.push(row);
  }
  $("status-stats").tBodies[0].replaceChildren(...rows);
}

function select(screen) {
  // A problem belongs to the screen it happened on.
  problem("");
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
  // Every screen tells by the desktop's report how this start runs, so it comes first.
  await watchSidecars();
  onSidecarState(() => {
    if (!$("screen-status").hidden) run(loadStatus)();
  });
  for (const b of document.querySelectorAll("nav button")) b.addEventListener("click", () => select(b.dataset.screen));
  $("memories-prev").addEventListener("click", run(async () => {
    memories.offset = Math.max(0, memories.offset - Number($("memories-limit").value));
    await loadMemories();
  }));
  $("memories-next").addEventListener("click", run(async () => {
    memories.offset += Number($("memories-limit").value);
    await loadMemories();
  }));
  for (const id of ["memories-limit", "memories-project", "memories-type"])
    $(id).addEventListener("change", run(async () => {
      memories.offset = 0;
      await loadMemories();
    }));
  $("memories-reload").addEventListener("click", run(async () => {
    await loadProjects();
    await loadMemories();
  }));
  $("search-form").addEventListener("submit", (e) => {
    e.preventDefault();
    search.page = 1;
    run(runSearch)();
  });
  for (const id of ["search-project", "search-type"])
    $(id).addEventListener("change", () => {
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
  // This desktop's engine starts together with the window, so the first load may come before it listens; in the
  // Docker mode the desktop starts none, and there is nothing to wait for.
  for (let tries = 1; ; tries++) {
    try {
      return await loadMemories();
    } catch (error) {
      if (!error.unreachable || tries >= 60 || runningMode() === "docker") throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

run(start)();
