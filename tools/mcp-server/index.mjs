// A local stand-in for the MCP server that the desktop starts next to the engine. It serves the MCP streamable
// HTTP transport at http://127.0.0.1:$MCP_PORT/mcp (Bearer $MCP_SECRET) with two tools, remember and recall,
// which call the engine at $MNEMIX_ENGINE_URL with $MNEMIX_API_KEY. With $MNEMIX_ENGINE_PID (the engine the desktop
// started) the tools answer that the engine is not running once that process has ended, instead of asking
// whatever now holds the port, and a call made before that engine listens waits for it (up to 30 s). A body over 4 MiB is answered 413 with a JSON-RPC error once the rest of it has
// been read and dropped. GET /health needs no token. A request without the token is told that the token changes
// at every start of the desktop and where the current one is published ($MNEMIX_ENDPOINT_FILE). It exits on
// SIGTERM or SIGINT, and when the process $MNEMIX_PARENT_PID is gone (checked every 5 seconds). Tokens are never
// printed; what went wrong with a request is. A recall hands over a bounded part of each memory and of all of
// them together, saying what it left out. It runs on every Node.js from 18 on.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { randomUUID, timingSafeEqual, webcrypto } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

// Node 18 has the Web Crypto global only in CommonJS; the SDK calls crypto.randomUUID() for every request
// stream, so without it every initialize is answered with a parse error.
globalThis.crypto ??= webcrypto;

const USAGE = `Usage: node index.mjs
The MCP server that the Mnemix desktop starts beside its engine: the MCP streamable HTTP transport at
http://127.0.0.1:$MCP_PORT/mcp (3100 unless MCP_PORT says otherwise), Bearer $MCP_SECRET, with the tools
remember and recall, which call the engine at $MNEMIX_ENGINE_URL with $MNEMIX_API_KEY. Its settings come from
the environment only (also MNEMIX_ENGINE_PID, MNEMIX_PARENT_PID, MNEMIX_ENDPOINT_FILE).
  --help, -h  show this text
`;
{
  const [first] = process.argv.slice(2);
  if (first === "--help" || first === "-h") {
    process.stdout.write(USAGE);
    process.exit(0);
  }
  if (first !== undefined) {
    const near = first.length >= 3 && editDistance(first.toLowerCase(), "--help") <= 2;
    const guess = near ? " (did you mean '--help'?)" : "";
    console.error(`mcp-server: unknown argument '${first}'${guess}; it takes none but --help (-h)`);
    process.exit(2);
  }
}

const MEMORY_TYPES = ["decision", "error", "pattern", "entity", "preference", "context", "fact"];

function port() {
  const text = process.env.MCP_PORT ?? "";
  const value = /^\+?[0-9]+$/.test(text) ? Number(text.replace("+", "")) : NaN;
  return value > 0 && value <= 65535 ? value : 3100;
}

const engineUrl = (process.env.MNEMIX_ENGINE_URL || "http://127.0.0.1:9090").replace(/\/+$/, "");
const engineToken = process.env.MNEMIX_API_KEY ?? "";
const secret = Buffer.from(process.env.MCP_SECRET ?? "", "utf8");

// The token an agent saved belongs to the start of the desktop it was read at.
const UNAUTHORIZED =
  "unauthorized: send the MCP token of the running Mnemix desktop (Authorization: Bearer <token>). The token " +
  "changes at every start of the desktop, so an entry saved before its last start no longer works; the current " +
  `one is mcpToken in ${process.env.MNEMIX_ENDPOINT_FILE || "the desktop's endpoint descriptor, mnemix-endpoint.json"}` +
  ".";

function authorized(header) {
  if (secret.length === 0 || typeof header !== "string" || !header.startsWith("Bearer ")) return false;
  const given = Buffer.from(header.slice(7), "utf8");
  return given.length === secret.length && timingSafeEqual(given, secret);
}

const refused = (error) =>
  [error?.cause, ...(error?.cause?.errors ?? [])].some((cause) => cause?.code === "ECONNREFUSED");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The desktop publishes its endpoint file as it starts the engine, so an agent that calls at once can come
// before the engine listens: while the engine the desktop started is alive, a refused connection is tried
// again every 200 ms for up to 30 s.
async function fetchEngine(url, options) {
  const deadline = Date.now() + 30_000;
  for (;;) {
    try {
      return await fetch(url, { ...options, signal: AbortSignal.timeout(60_000) });
    } catch (error) {
      if (!refused(error) || !(enginePid > 0) || engineGone() || Date.now() >= deadline) throw error;
      await sleep(200);
    }
  }
}

// One engine request: the parsed answer, or the tool result that reports its failure.
async function callEngine(method, path, body) {
  const response = await fetchEngine(engineUrl + path, {
    method,
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${engineToken}` },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {}
  if (!response.ok) {
    const message = json && typeof json.error === "string" ? json.error : text;
    return { failed: textResult(`engine answered ${response.status}: ${message}`, true) };
  }
  return { json, text };
}

function textResult(text, isError = false) {
  return isError ? { content: [{ type: "text", text }], isError } : { content: [{ type: "text", text }] };
}

// The desktop leaves its ended engine unreaped until it exits itself, so the pid cannot pass to another
// process meanwhile: a zombie or a missing process means this server's engine is gone.
const enginePid = Number(process.env.MNEMIX_ENGINE_PID ?? "");
function engineGone() {
  if (!Number.isInteger(enginePid) || enginePid <= 0) return false;
  try {
    const stat = readFileSync(`/proc/${enginePid}/stat`, "utf8");
    const state = stat.charAt(stat.lastIndexOf(")") + 2);
    return state === "Z" || state === "X";
  } catch {
    try {
      process.kill(enginePid, 0);
      return false;
    } catch (error) {
      return error.code === "ESRCH";
    }
  }
}

const ENGINE_NOT_RUNNING =
  "Mnemix engine is not running: the engine process that the desktop started has exited. " +
  "The desktop's Status screen and the engine's log say why.";

async function guarded(fn) {
  // Never ask whatever holds the port once the engine is gone: it is not ours, and it would get our token.
  if (engineGone()) return textResult(ENGINE_NOT_RUNNING, true);
  let answer;
  try {
    answer = await fn();
  } catch (error) {
    answer = textResult(`engine not reachable: ${error.message}`, true);
  }
  // An engine that ended during the call leaves a refused connection or another engine's refusal.
  return answer.isError && engineGone() ? textResult(ENGINE_NOT_RUNNING, true) : answer;
}

const given = (text) => typeof text === "string" && text.trim() !== "";

// The projects as the engine lists them ({id, name}, the default project last); null when the list cannot be had.
async function listProjects() {
  try {
    const { failed, json } = await callEngine("GET", "/api/v1/projects");
    if (failed || !Array.isArray(json?.projects)) return null;
    return json.projects.map((p) => ({ id: String(p.id), name: String(p.name) }));
  } catch {
    return null;
  }
}

const namesById = (projects) => new Map((projects ?? []).map((p) => [p.id, p.name]));

// The project that an id or a name (trimmed, as the engine takes it) names, or null.
function findProject(projects, wanted) {
  const text = wanted.trim();
  return projects.find((p) => p.id === text || p.name === text) ?? null;
}

// Edit distance over code points, for names that are nearly the one asked for.
function editDistance(a, b) {
  const x = [...a];
  const y = [...b];
  let row = Array.from({ length: y.length + 1 }, (_, j) => j);
  for (let i = 1; i <= x.length; i++) {
    const next = [i];
    for (let j = 1; j <= y.length; j++)
      next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (x[i - 1] === y[j - 1] ? 0 : 1));
    row = next;
  }
  return row[y.length];
}

// Up to five of `names` close to `wanted`, the closest first: the same letters in another case, a few letters
// apart, or one holding the other.
function closeNames(wanted, names) {
  const w = wanted.trim().toLowerCase();
  const scored = [];
  for (const name of new Set(names)) {
    const n = name.toLowerCase();
    if (name === wanted.trim()) continue;
    // Names far longer than any that is typed are compared by holding only: the distance costs their product.
    const distance = w.length > MAX_QUERY_ECHO || n.length > MAX_QUERY_ECHO ? Infinity : editDistance(w, n);
    const holds = w.length >= 3 && (n.includes(w) || w.includes(n));
    if (distance <= Math.max(1, Math.floor(Math.max(w.length, n.length) / 4)) || holds)
      scored.push([holds && distance > 2 ? 2.5 : distance, name]);
  }
  scored.sort((a, b) => a[0] - b[0] || (a[1] < b[1] ? -1 : 1));
  return scored.slice(0, 5).map(([, name]) => name);
}

const quoted = (list) => list.map((n) => `"${echoed(n)}"`).join(", ");

// The sentence about a project name that names no project, with the close ones to choose from.
function noSuchProject(wanted, projects, close) {
  let text = `no project is named "${echoed(wanted.trim())}" (project names are exact, case included)`;
  if (close.length) text += `; close names: ${quoted(close)}`;
  else if (projects.length) {
    const some = projects.slice(0, 10).map((p) => p.name);
    const more = projects.length - some.length;
    text += `; the projects are ${quoted(some)}${more > 0 ? ` and ${more} more` : ""}`;
  }
  return text;
}

const PROJECT_NAMES_ARE_EXACT = "A project's exact name (case included) or its id.";

// What each tool takes, as the listing shows it. A call is checked against the same names before the SDK
// sees it (argumentProblem), so that a refusal is one sentence that names the argument.
const REMEMBER_ARGUMENTS = z
  .object({
    content: z.string().regex(/\S/).describe("The text to remember."),
    memory_type: z.enum(MEMORY_TYPES).default("context"),
    project: z
      .string()
      .regex(/\S/)
      .optional()
      .describe(`${PROJECT_NAMES_ARE_EXACT} A new name creates the project; left out: the default project.`),
    tags: z.array(z.string().regex(/\S/)).optional(),
    importance: z.number().min(0).max(1).optional(),
    source_agent: z.string().optional().describe("Who writes it; left out: this client's own name."),
  })
  .strict();
const RECALL_ARGUMENTS = z
  .object({
    query: z.string(),
    limit: z.number().int().min(1).max(100).optional(),
    project: z
      .string()
      .regex(/\S/)
      .optional()
      .describe(`${PROJECT_NAMES_ARE_EXACT} Left out: every project.`),
  })
  .strict();
const TOOL_ARGUMENTS = {
  remember: Object.keys(REMEMBER_ARGUMENTS.shape),
  recall: Object.keys(RECALL_ARGUMENTS.shape),
};
const REFUSED = { remember: "Not stored", recall: "Not recalled" };
const WITHOUT_PROJECT = {
  remember: "leave 'project' out to store in the default project",
  recall: "leave 'project' out to recall from every project",
};

function kindOf(value) {
  if (value === null) return "null";
  if (Array.isArray(value)) return "a list";
  return typeof value === "object" ? "an object" : `a ${typeof value}`;
}

// What is wrong with the arguments of a call of one of this server's tools, in one line, or null.
function argumentProblem(tool, args) {
  const known = TOOL_ARGUMENTS[tool];
  if (!known) return null;
  const a = args ?? {};
  for (const key of Object.keys(a)) {
    if (known.includes(key)) continue;
    const like = closeNames(key, known);
    const guess = like.length ? ` (did you mean '${like[0]}'?)` : "";
    return `${tool} takes no argument '${key}'${guess}; its arguments are ${known.join(", ")}`;
  }
  const string = (key, required, purpose) => {
    if (!(key in a)) return required ? `'${key}' is missing: ${purpose}` : null;
    return typeof a[key] === "string" ? null : `'${key}' must be a string, not ${kindOf(a[key])}`;
  };
  const first = (...problems) => problems.find((p) => p) ?? null;
  const project = () => {
    const problem = string("project", false);
    if (problem) return problem;
    if ("project" in a && !given(a.project))
      return `'project' is blank: give a project's name or id, or ${WITHOUT_PROJECT[tool]}`;
    return null;
  };
  if (tool === "recall") {
    return first(string("query", true, "give the words to recall by (a blank query lists the most recent memories)"),
      "limit" in a && !(Number.isInteger(a.limit) && a.limit >= 1 && a.limit <= 100)
        ? `'limit' must be a whole number from 1 to 100, not ${JSON.stringify(a.limit)}`
        : null,
      project());
  }
  const tags = () => {
    if (!("tags" in a)) return null;
    if (!Array.isArray(a.tags)) return `'tags' must be a list of strings, not ${kindOf(a.tags)}`;
    for (const [i, tag] of a.tags.entries()) {
      if (typeof tag !== "string") return `'tags' item ${i + 1} must be a string, not ${kindOf(tag)}`;
      if (!given(tag)) return `'tags' item ${i + 1} is empty: give each tag some text, or leave it out`;
    }
    return null;
  };
  return first(
    string("content", true, "give the text to remember"),
    "content" in a && !given(a.content) ? "'content' is blank: give the text to remember" : null,
    "memory_type" in a && !MEMORY_TYPES.includes(a.memory_type)
      ? `'memory_type' must be one of ${MEMORY_TYPES.join(", ")}, not ${JSON.stringify(a.memory_type)}`
      : null,
    project(),
    tags(),
    "importance" in a && !(typeof a.importance === "number" && a.importance >= 0 && a.importance <= 1)
      ? `'importance' must be a number from 0 to 1, not ${JSON.stringify(a.importance)}`
      : null,
    string("source_agent", false),
  );
}

const recalledMemory = z.object({
  rank: z.number().int(),
  id: z.string(),
  memory_type: z.string(),
  project_id: z.string(),
  project: z.string(),
  similarity: z.number(),
  score: z.number(),
  importance: z.number(),
  tags: z.array(z.string()),
  source_agent: z.string(),
  created_at: z.string(),
  content: z.string(),
  content_length: z.number().int(),
  content_cut: z.boolean(),
});

const countOf = (n) => (n === 1 ? "1 memory" : `${n} memories`);

// What one recall hands an agent is bounded, so that a memory of megabytes cannot fill its context: each
// memory's text up to MAX_MEMORY_CHARS characters, all of them together up to MAX_ANSWER_CHARS (the memories
// past that are counted, not shown), and the query as echoed up to MAX_QUERY_ECHO.
const MAX_MEMORY_CHARS = 2000;
const MAX_ANSWER_CHARS = 16000;
const MAX_QUERY_ECHO = 200;
// A memory is shown only when at least this much of its text still fits.
const MIN_MEMORY_CHARS = 200;

// The first `limit` characters of a text (code points, so no character is split in two), how many that is and
// how many the whole text has.
function cutText(text, limit) {
  let length = 0;
  let end = 0;
  for (const ch of text) {
    if (length < limit) end += ch.length;
    ++length;
  }
  return { shown: text.slice(0, end), shownLength: Math.min(length, limit), length };
}

const grouped = (n) => n.toLocaleString("en-US");

// A text the answer repeats beside the memories (the query, a project's name, an author), as it repeats it: a
// long one is cut, so that no name carries a line, or the answer, past its bounds.
function echoed(text) {
  const { shown, length } = cutText(text, MAX_QUERY_ECHO);
  return length > MAX_QUERY_ECHO ? `${shown}... (${grouped(length)} characters)` : shown;
}

// The agent reads the text: what was searched, in which projects, how many memories it gave, and for each its
// author and time beside its rank; a program takes the same from the structured content.
function recallResult(answer, names, asked) {
  const found = Array.isArray(answer.memories) ? answer.memories : [];
  const memories = [];
  const shownLengths = [];
  let budget = MAX_ANSWER_CHARS;
  for (const [i, m] of found.entries()) {
    if (budget < MIN_MEMORY_CHARS) break;
    const { shown, shownLength, length } = cutText(String(m.content ?? ""), Math.min(MAX_MEMORY_CHARS, budget));
    budget -= shownLength;
    memories.push({
      rank: i + 1,
      id: String(m.id),
      memory_type: String(m.memory_type),
      project_id: String(m.project_id),
      project: echoed(names.get(String(m.project_id)) ?? String(m.project_id)),
      similarity: Number(m.similarity ?? 0),
      score: Number(m.score ?? 0),
      importance: Number(m.importance ?? 0),
      tags: Array.isArray(m.tags) ? m.tags.map(String) : [],
      source_agent: echoed(String(m.source_agent ?? "")),
      created_at: String(m.created_at ?? ""),
      content: shown,
      content_length: length,
      content_cut: shownLength < length,
    });
    shownLengths.push(shownLength);
  }
  const omitted = found.length - memories.length;
  const mode = String(answer.retrieval_mode ?? "semantic");
  const query = echoed(asked.query.trim());
  const searched = query === "" ? "nothing" : mode === "keyword" ? "keywords" : "meaning";
  const where = asked.project === undefined ? "every project" : `project ${echoed(asked.projectName)}`;
  const n = found.length;
  let head;
  if (searched === "nothing")
    head = n
      ? `The ${countOf(n)} most recently written in ${where} (the query is blank, so nothing was searched):`
      : `No memories in ${where} (the query is blank, so nothing was searched).`;
  else if (searched === "meaning")
    head = n
      ? `${countOf(n)} recalled by meaning for "${query}" from ${where}, the best first:`
      : `No memories recalled by meaning for "${query}" from ${where}.`;
  else
    head =
      (n
        ? `${countOf(n)} matching the words of "${query}" in ${where}`
        : `No memory in ${where} matches the words of "${query}"`) +
      " (keyword search: the model service did not answer, so nothing was ranked by meaning)" +
      (n ? ":" : ".");
  const lines = [head];
  for (const [i, m] of memories.entries()) {
    // Similarity means something only where the query was embedded.
    let ranking = `score ${m.score.toFixed(2)}`;
    if (searched === "meaning") ranking += ` · similarity ${m.similarity.toFixed(2)}`;
    const author = m.source_agent || "(no agent named)";
    lines.push(`${m.rank}. [${m.memory_type}] ${m.project} · by ${author} · ${m.created_at} · ${ranking}`);
    lines.push(`   ${m.content.replaceAll("\n", "\n   ")}`);
    if (m.content_cut)
      lines.push(
        `   [cut: ${grouped(m.content_length - shownLengths[i])} more characters of memory ${m.id} are not ` +
          `shown (${grouped(m.content_length)} in all)]`,
      );
  }
  if (omitted > 0)
    lines.push(
      `[${omitted} more ${omitted === 1 ? "memory" : "memories"} not shown: one recall shows at most ` +
        `${grouped(MAX_ANSWER_CHARS)} characters of ` +
        "memory text; a narrower query or a smaller limit shows the rest]",
    );
  return {
    content: [{ type: "text", text: lines.join("\n") }],
    structuredContent: {
      query: echoed(asked.query),
      project: asked.project === undefined ? null : echoed(asked.project),
      project_exists: true,
      close_projects: [],
      searched,
      matched: n,
      omitted,
      retrieval_mode: mode,
      memories,
    },
  };
}

const DEFAULT_PROJECT_ID = "00000000-0000-4000-a000-000000000001";

// The engine's write answer in one line to read, with the same answer and the project that holds the memory as
// structured content. Only the exact text is a repeat; a text is held once in the whole store, so a repeat may
// sit in another project than the writer's, where a recall in the writer's project cannot find it: the line
// says so plainly. A name that no project had before creates one, which the line says, naming the close names
// that the writer may have meant.
async function rememberResult(answer, asked, before) {
  const memoryId = String(answer.memory_id ?? "");
  const duplicate = answer.duplicate === true;
  const secretsStripped = answer.secrets_stripped === true;
  const names = namesById(await listProjects());
  let projectId = "";
  try {
    const { json } = await callEngine("GET", `/api/v1/memories/${encodeURIComponent(memoryId)}`);
    projectId = String(json?.project_id ?? "");
  } catch {}
  const project = echoed(names.get(projectId) ?? projectId);
  // The writer's project as the engine takes it: a name or an id, none for the default project.
  const wanted = given(asked) ? asked.trim() : DEFAULT_PROJECT_ID;
  const same = projectId !== "" && (wanted === projectId || names.get(projectId) === wanted);
  const writer = echoed(names.get(wanted) ?? (given(asked) ? wanted : "default"));
  let line;
  if (!duplicate) {
    line = `Stored as memory ${memoryId} in project ${project || writer}`;
    // New when the project that holds the memory was not there before: the engine stores a name without its
    // secrets, so the name as asked may not be the name as stored.
    if (before && given(asked) && projectId !== "" && !before.some((p) => p.id === projectId)) {
      const close = closeNames(asked, before.map((p) => p.name));
      const hint = close.length ? `; close names: ${quoted(close)}` : "";
      line += `, a new project that this write created (project names are exact, case included${hint})`;
    }
    line += ".";
  } else if (same)
    line = `Not stored again: project ${project} already holds exactly this text, as memory ${memoryId}.`;
  else
    line = `Not stored in project ${writer}: project ${project || "(unknown)"} already holds this text as memory ` +
      `${memoryId}, and a text is held only once, so a recall in ${writer} will not find it.`;
  if (!secretsStripped) line += " No secrets were stripped.";
  else if (duplicate) line += " Secrets were stripped from the text.";
  else line += " Secrets were stripped from it before it was stored.";
  return {
    content: [{ type: "text", text: line }],
    structuredContent: {
      memory_id: memoryId,
      duplicate,
      secrets_stripped: secretsStripped,
      project_id: projectId,
      project,
      in_requested_project: !duplicate || same,
    },
  };
}

// Each session has a server of its own, which keeps the client's initialize request: `remember` takes the
// client's own name from it when no source_agent is given.
function buildServer() {
  const server = new McpServer({ name: "mnemix", version: "0.1.0" });
  server.registerTool(
    "remember",
    {
      description:
        "Store something worth remembering in the shared Mnemix memory. Only an exact repeat of a stored text " +
        "is a duplicate: a text that differs in case, spaces or punctuation is stored as a new memory.",
      inputSchema: REMEMBER_ARGUMENTS,
      outputSchema: {
        memory_id: z.string(),
        duplicate: z.boolean(),
        secrets_stripped: z.boolean(),
        project_id: z.string(),
        project: z.string(),
        in_requested_project: z.boolean(),
      },
    },
    (args) =>
      guarded(async () => {
        const body = { ...args };
        delete body.source_agent;
        const client = server.server.getClientVersion()?.name;
        if (given(args.source_agent)) body.source_agent = args.source_agent;
        else if (given(client)) body.source_agent = client;
        const before = given(args.project) ? await listProjects() : null;
        const { failed, json } = await callEngine("POST", "/api/v1/memories", body);
        return failed ?? rememberResult(json ?? {}, args.project, before);
      }),
  );
  server.registerTool(
    "recall",
    {
      description:
        "Recall memories by meaning from the shared Mnemix memory: a list ranked by score, each memory with its " +
        "type, project, author (source_agent), time written (created_at), score and similarity. A blank query " +
        "lists the most recently written memories.",
      inputSchema: RECALL_ARGUMENTS,
      outputSchema: {
        query: z.string(),
        project: z.string().nullable(),
        project_exists: z.boolean(),
        close_projects: z.array(z.string()),
        searched: z.enum(["meaning", "keywords", "nothing"]),
        matched: z.number().int(),
        omitted: z.number().int(),
        retrieval_mode: z.string(),
        memories: z.array(recalledMemory),
      },
    },
    (args) =>
      guarded(async () => {
        const projects = await listProjects();
        const asked = { query: args.query, project: args.project };
        if (args.project !== undefined && projects) {
          const found = findProject(projects, args.project);
          if (!found) {
            const close = closeNames(args.project, projects.map((p) => p.name));
            return {
              content: [{ type: "text", text: `Nothing recalled: ${noSuchProject(args.project, projects, close)}.` }],
              structuredContent: {
                query: echoed(args.query),
                project: echoed(args.project),
                project_exists: false,
                close_projects: close.map(echoed),
                searched: "nothing",
                matched: 0,
                omitted: 0,
                retrieval_mode: "semantic",
                memories: [],
              },
            };
          }
          asked.projectName = found.name;
        }
        asked.projectName ??= args.project?.trim();
        const { failed, json } = await callEngine("POST", "/api/v1/memories/recall", args);
        if (failed) return failed;
        return recallResult(json ?? {}, namesById(projects), asked);
      }),
  );
  return server;
}

// Pages on other sites can reach a loopback port through a name they rebind to 127.0.0.1; their requests carry
// that name as Host, so only the server's own loopback names (with no port or with its own) are served, written
// as browsers write them; the SDK's transport checks the same list again.
const LOOPBACK_NAMES = ["127.0.0.1", "localhost", "[::1]"];
function allowedHosts(listenPort) {
  return LOOPBACK_NAMES.flatMap((name) => [name, `${name}:${listenPort}`]);
}
function loopbackHost(header, listenPort) {
  return typeof header === "string" && allowedHosts(listenPort).includes(header);
}

function reply(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
}

function rpcError(code, message, id = null) {
  return { jsonrpc: "2.0", error: { code, message }, id };
}

// The largest body taken, and how much more of a larger one is read and dropped before the answer: many
// clients send their whole body before they read, and a connection closed under them would lose the answer.
const MAX_BODY_BYTES = 4 * 1024 * 1024;
const DRAIN_BYTES = 16 * 1024 * 1024;

// The body as text, or null when it is over the limit (then read to its end, or cut off past DRAIN_BYTES).
function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let received = 0;
    req.on("data", (chunk) => {
      received += chunk.length;
      if (received <= MAX_BODY_BYTES) chunks.push(chunk);
      else if (received > MAX_BODY_BYTES + DRAIN_BYTES) resolve(null);
      else chunks.length = 0;
    });
    req.on("end", () => resolve(received > MAX_BODY_BYTES ? null : Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

const isObject = (value) => typeof value === "object" && value !== null && !Array.isArray(value);

// What is wrong with the params of a tools/call, in one line, or null. The SDK's own check would answer an
// internal error carrying its validator's report.
function toolCallProblem(message) {
  if (!isObject(message) || message.method !== "tools/call") return null;
  const { params } = message;
  if (!isObject(params)) return "'params' must be an object";
  if (typeof params.name !== "string") return "'name' must be a string";
  if (params.arguments !== undefined && !isObject(params.arguments)) {
    const kind = params.arguments === null ? "null" : Array.isArray(params.arguments) ? "an array" : `a ${typeof params.arguments}`;
    return `'arguments' must be an object, not ${kind}`;
  }
  return null;
}

// Whatever went wrong with a request goes to the log, which the desktop names when the server does not
// answer: the SDK's own refusals in one line, anything else with where it happened.
function logRequestError(error) {
  const plain = error instanceof Error && error.constructor === Error;
  console.error(`mcp-server: a request failed: ${plain ? error.message : (error?.stack ?? String(error))}`);
}

// Sessions by id, the least recently used first. A session lives until its client ends it (DELETE) or, past
// MAX_SESSIONS, until it is the oldest unused one; a client whose session is gone is told 404 and starts anew.
const MAX_SESSIONS = 256;
const sessions = new Map();

function touchSession(id, transport) {
  sessions.delete(id);
  sessions.set(id, transport);
  while (sessions.size > MAX_SESSIONS) {
    const [oldest, stale] = sessions.entries().next().value;
    sessions.delete(oldest);
    stale.close();
  }
}

// A request without a session id opens one; the transport accepts only an initialize request there.
async function openSession(req, res, body) {
  const server = buildServer();
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    enableDnsRebindingProtection: true,
    allowedHosts: allowedHosts(listenPort),
    onsessioninitialized: (id) => touchSession(id, transport),
    onsessionclosed: (id) => sessions.delete(id),
  });
  transport.onerror = logRequestError;
  server.server.onerror = logRequestError;
  transport.onclose = () => {
    if (transport.sessionId) sessions.delete(transport.sessionId);
    server.close();
  };
  // A request that opened no session leaves nothing behind.
  res.on("close", () => {
    if (!transport.sessionId || !sessions.has(transport.sessionId)) transport.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
}

const http = createServer(async (req, res) => {
  if (!loopbackHost(req.headers.host, listenPort)) return reply(res, 403, { error: "host not allowed" });
  const path = (req.url ?? "").split("?")[0];
  if (path === "/health" && req.method === "GET") return reply(res, 200, { status: "ok" });
  if (path !== "/mcp") return reply(res, 404, { error: "not found" });
  if (!authorized(req.headers.authorization)) return reply(res, 401, { error: UNAUTHORIZED });
  // No stream of its own to offer: everything the server says answers a POST.
  if (req.method !== "POST" && req.method !== "DELETE") {
    return reply(res, 405, { jsonrpc: "2.0", error: { code: -32000, message: "Method not allowed." }, id: null });
  }
  try {
    let body;
    if (req.method === "POST") {
      const text = await readBody(req);
      if (text === null) {
        res.setHeader("Connection", "close");
        return reply(res, 413, rpcError(-32600, `Request body is larger than ${MAX_BODY_BYTES} bytes`));
      }
      try {
        body = JSON.parse(text);
      } catch {
        return reply(res, 400, rpcError(-32700, "Parse error: Invalid JSON"));
      }
    }
    const id = req.headers["mcp-session-id"];
    if (id === undefined) return await openSession(req, res, body);
    const transport = sessions.get(id);
    if (!transport) return reply(res, 404, rpcError(-32001, "Session not found"));
    touchSession(id, transport);
    const problem = toolCallProblem(body);
    if (problem) return reply(res, 200, rpcError(-32602, `Invalid params: ${problem}`, body.id ?? null));
    // Arguments a tool refuses are answered as that tool's error, which the agent reads and can act on.
    const refusal =
      isObject(body) && body.method === "tools/call" ? argumentProblem(body.params.name, body.params.arguments) : null;
    if (refusal) {
      const text = `${REFUSED[body.params.name]}: ${refusal}.`;
      return reply(res, 200, { jsonrpc: "2.0", id: body.id ?? null, result: textResult(text, true) });
    }
    await transport.handleRequest(req, res, body);
  } catch (error) {
    logRequestError(error);
    if (!res.headersSent) {
      reply(res, 500, { jsonrpc: "2.0", error: { code: -32603, message: "Internal error" }, id: null });
    }
  }
});

function stop() {
  http.close();
  process.exit(0);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);

const parent = Number(process.env.MNEMIX_PARENT_PID ?? "");
if (Number.isInteger(parent) && parent > 0) {
  setInterval(() => {
    try {
      process.kill(parent, 0);
    } catch (error) {
      if (error.code === "ESRCH") stop();
    }
  }, 5000).unref();
}

const listenPort = port();
http.listen(listenPort, "127.0.0.1", () => {
  console.log(`mcp-server listening on http://127.0.0.1:${listenPort}/mcp (engine ${engineUrl})`);
});
http.on("error", (error) => {
  console.error(`mcp-server cannot listen on 127.0.0.1:${listenPort}: ${error.message}`);
  process.exit(1);
});
