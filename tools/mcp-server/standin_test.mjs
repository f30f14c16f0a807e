// Drives the MCP server stand-in with the SDK's own client against the real engine and the Loomwright stand-in:
// initialize, tools/list, remember (named by the argument or by each client's own name; one line to read beside
// the engine's answer, saying plainly when the text is held by another project, that only an exact repeat is
// one, and when a name makes a new project) then recall (a readable list with each memory's author and time,
// saying what was searched and how many memories it gave, or that no project has the name asked for), sessions,
// 401 without the MCP token (saying where the current one is), refused tool arguments, named in one line, what
// one recall hands over (each memory's text and all of them bounded, the cuts said), bodies over the limit, and
// a call made before the engine listens.
//   node standin_test.mjs <mnemix-engine> <loomwright-standin>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { request } from "node:http";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [engineBinary, loomwrightBinary] = process.argv.slice(2);
// What an agent with the token of an earlier start of the desktop is told.
const UNAUTHORIZED =
  "unauthorized: send the MCP token of the running Mnemix desktop (Authorization: Bearer <token>). The token " +
  "changes at every start of the desktop, so an entry saved before its last start no longer works; the current " +
  "one is mcpToken in /run/kitefold/mnemix-endpoint.json.";
const serverScript = join(dirname(fileURLToPath(import.meta.url)), "index.mjs");
const children = [];
const dataDir = mkdtempSync(join(tmpdir(), "mnemix-mcp-test-"));
const lateDataDir = mkdtempSync(join(tmpdir(), "mnemix-mcp-test-late-"));

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The status of one request with a Host header of the test's choosing (fetch would send its own).
function statusWithHost(port, path, host, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, path, method: "POST", headers: { ...headers, Host: host } }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on("error", reject);
    req.end("{}");
  });
}

// Writes the whole request before reading, as many clients do, and returns what came back until the close.
function rawExchange(port, request) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, "127.0.0.1");
    let answer = "";
    socket.on("data", (chunk) => (answer += chunk));
    socket.on("error", (error) => reject(new Error(`${error.code} after ${JSON.stringify(answer.slice(0, 200))}`)));
    socket.on("close", () => resolve(answer));
    socket.end(request);
  });
}

function start(program, args, env) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "inherit"] });
  children.push(child);
  return child;
}

async function until(what, check) {
  for (let i = 0; i < 300; i++) {
    try {
      if (await check()) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} never became ready`);
}

function firstLine(child) {
  return new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.split("\n")[0].trim());
    });
    child.on("exit", () => reject(new Error("exited before printing its address")));
  });
}

async function main() {
  const loomwright = start(loomwrightBinary, ["--port", "0"], {});
  const loomwrightUrl = await firstLine(loomwright);

  const enginePort = await freePort();
  const engineToken = "e".repeat(64);
  const engine = start(engineBinary, [String(enginePort)], {
    MNEMIX_DATA_DIR: dataDir,
    MNEMIX_API_KEY: engineToken,
    LOOMWRIGHT_BASE_URL: loomwrightUrl,
  });
  engine.stdout.resume();
  const engineUrl = `http://127.0.0.1:${enginePort}`;
  // A free port can be taken by another test's server before ours binds it: only our engine knows our token.
  await until("the engine", async () =>
    (await fetch(`${engineUrl}/api/v1/stats`, { headers: { Authorization: `Bearer ${engineToken}` } })).ok,
  );

  const mcpPort = await freePort();
  const secret = "m".repeat(64);
  const mcp = start(process.execPath, [serverScript], {
    MNEMIX_ENGINE_URL: engineUrl,
    MNEMIX_API_KEY: engineToken,
    MCP_SECRET: secret,
    MCP_PORT: String(mcpPort),
    MNEMIX_PARENT_PID: String(process.pid),
    MNEMIX_ENDPOINT_FILE: "/run/kitefold/mnemix-endpoint.json",
  });
  let printed = "";
  mcp.stdout.on("data", (chunk) => (printed += chunk));
  const mcpUrl = `http://127.0.0.1:${mcpPort}/mcp`;
  // Its own line says it holds the port; a health answer alone could come from another test's server.
  await until(
    "the MCP server",
    async () => printed.includes(`listening on http://127.0.0.1:${mcpPort}/mcp`) && mcp.exitCode === null,
  );

  for (const authorization of [undefined, "Bearer wrong", `Basic ${secret}`, `Bearer ${secret}x`]) {
    const headers = { "Content-Type": "application/json", Accept: "application/json, text/event-stream" };
    if (authorization) headers.Authorization = authorization;
    const res = await fetch(mcpUrl, { method: "POST", headers, body: "{}" });
    assert.equal(res.status, 401, `authorization ${authorization}`);
    assert.deepEqual(await res.json(), { error: UNAUTHORIZED });
  }

  // Only its own loopback names are served, with the token or without, on every path.
  const mcpHeaders = {
    Authorization: `Bearer ${secret}`,
    "Content-Type": "application/json",
    Accept: "application/json, text/event-stream",
  };
  for (const [host, served] of [
    ["evil.example.com", false],
    [`evil.example.com:${mcpPort}`, false],
    [`localhost:${mcpPort + 1}`, false],
    [`127.0.0.1.evil.example.com:${mcpPort}`, false],
    [`localhost:${mcpPort}`, true],
    [`LOCALHOST:${mcpPort}`, false],
    [`[::1]:${mcpPort}`, true],
    ["127.0.0.1", true],
  ]) {
    const status = await statusWithHost(mcpPort, "/mcp", host, mcpHeaders);
    if (served) assert.notEqual(status, 403, `host ${host}`);
    else assert.equal(status, 403, `host ${host}`);
    if (!served) assert.equal(await statusWithHost(mcpPort, "/health", host), 403, `health, host ${host}`);
  }

  const connect = async (name, token = secret) => {
    const client = new Client({ name, version: "1.0.0" });
    const transport = new StreamableHTTPClientTransport(new URL(mcpUrl), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    });
    await client.connect(transport);
    return { client, transport };
  };
  const engineGet = async (path) =>
    (await fetch(engineUrl + path, { headers: { Authorization: `Bearer ${engineToken}` } })).json();

  // An entry saved at an earlier start: the SDK's error carries the server's words.
  await assert.rejects(connect("stale", "0".repeat(64)), (error) => error.message.includes(UNAUTHORIZED));

  // Two clients at once, each on a session of its own.
  const { client, transport } = await connect("mnemix-test");
  const { client: other } = await connect("claude-code");
  assert.equal(client.getServerVersion()?.name, "mnemix");
  assert.ok(transport.sessionId, "no session id");

  const listed = (await client.listTools()).tools;
  assert.deepEqual(listed.map((t) => t.name).sort(), ["recall", "remember"]);
  assert.equal(listed.find((t) => t.name === "recall").outputSchema?.type, "object");

  const remembered = await client.callTool({
    name: "remember",
    arguments: { content: "Run the migrations before deploying the API", memory_type: "pattern", project: "demo" },
  });
  assert.ok(!remembered.isError, JSON.stringify(remembered));
  const { memory_id } = remembered.structuredContent;
  assert.match(memory_id, /^[0-9a-f-]{36}$/);
  assert.equal(remembered.content.length, 1);
  assert.equal(
    remembered.content[0].text,
    `Stored as memory ${memory_id} in project demo, a new project that this write created (project names are ` +
      "exact, case included). No secrets were stripped.",
  );
  const demoId = remembered.structuredContent.project_id;
  assert.deepEqual(remembered.structuredContent, {
    memory_id,
    duplicate: false,
    secrets_stripped: false,
    project_id: demoId,
    project: "demo",
    in_requested_project: true,
  });

  // source_agent: the argument when given (blank counts as not given), else the client's own name.
  const sourceOf = async (c, args) => {
    const answer = await c.callTool({ name: "remember", arguments: { memory_type: "fact", ...args } });
    assert.ok(!answer.isError, JSON.stringify(answer));
    return (await engineGet(`/api/v1/memories/${answer.structuredContent.memory_id}`)).source_agent;
  };
  assert.equal((await engineGet(`/api/v1/memories/${memory_id}`)).source_agent, "mnemix-test");
  assert.equal(await sourceOf(other, { content: "The release train leaves every second Tuesday" }), "claude-code");
  assert.equal(
    await sourceOf(other, { content: "Staging resets its database every night", source_agent: "codex" }),
    "codex",
  );
  assert.equal(
    await sourceOf(client, { content: "Feature flags live in the settings service", source_agent: "  " }),
    "mnemix-test",
  );

  // recall: a short list to read, saying what was searched and how many memories it gave, each with its author
  // and time; the memories as structured content (which the SDK client checks against the tool's output
  // schema), project names instead of ids.
  const recalled = await client.callTool({ name: "recall", arguments: { query: "deploy migrations", limit: 3 } });
  assert.ok(!recalled.isError, JSON.stringify(recalled));
  const text = recalled.content[0].text;
  assert.equal(recalled.content.length, 1);
  const { memories, ...summary } = recalled.structuredContent;
  assert.deepEqual(summary, {
    query: "deploy migrations",
    project: null,
    project_exists: true,
    close_projects: [],
    searched: "meaning",
    matched: 3,
    omitted: 0,
    retrieval_mode: "semantic",
  });
  assert.equal(memories.length, 3);
  assert.equal(memories[0].id, memory_id);
  assert.deepEqual(
    memories.map((m) => m.rank),
    [1, 2, 3],
  );
  assert.equal(memories[0].project, "demo");
  assert.equal(memories[0].source_agent, "mnemix-test");
  assert.ok(memories.slice(1).every((m) => m.project === "default"), JSON.stringify(memories));
  const lines = text.split("\n");
  assert.equal(lines[0], '3 memories recalled by meaning for "deploy migrations" from every project, the best first:');
  const written = (await engineGet(`/api/v1/memories/${memory_id}`)).created_at;
  assert.match(written, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d/);
  assert.equal(memories[0].created_at, written);
  assert.equal(
    lines[1],
    `1. [pattern] demo · by mnemix-test · ${written} · score ${memories[0].score.toFixed(2)} · ` +
      `similarity ${memories[0].similarity.toFixed(2)}`,
  );
  // The text shows the score the order follows.
  for (let i = 1; i < memories.length; ++i) assert.ok(memories[i - 1].score >= memories[i].score, JSON.stringify(memories));
  assert.equal(lines[2], "   Run the migrations before deploying the API");
  for (const [i, m] of memories.entries())
    assert.match(
      lines[1 + 2 * i],
      new RegExp(`^${i + 1}\\. \\[\\w+\\] \\w+ · by ${m.source_agent} · ${m.created_at} · score [0-9.]+ · similarity [0-9.]+$`),
    );
  assert.equal(lines.length, 7);
  for (const raw of ["content_hash", "embedding_id", memory_id, "{", "of 20"]) assert.ok(!text.includes(raw), `${raw} in ${text}`);

  // A blank query searches nothing: the most recent memories, said so.
  const recent = await client.callTool({ name: "recall", arguments: { query: " ", limit: 2, project: "demo" } });
  assert.equal(recent.structuredContent.searched, "nothing");
  assert.equal(
    recent.content[0].text.split("\n")[0],
    "The 1 memory most recently written in project demo (the query is blank, so nothing was searched):",
  );
  assert.match(recent.content[0].text.split("\n")[1], /^1\. \[pattern\] demo · by mnemix-test · \S+ · score [0-9.]+$/);

  // Project names are exact strings: a name that no project has is said to be one, with the close names; a
  // write under such a name says that it made a new project.
  const tidepool = await client.callTool({
    name: "remember",
    arguments: { content: "Tide tables come from the harbour office", memory_type: "fact", project: "tidepool" },
  });
  assert.match(
    tidepool.content[0].text,
    new RegExp(
      "^Stored as memory [0-9a-f-]{36} in project tidepool, a new project that this write created \\(project " +
        "names are exact, case included\\)\\. No secrets were stripped\\.$",
    ),
  );
  for (const [project, said, close] of [
    ["Tidepool", 'close names: "tidepool"', ["tidepool"]],
    ["tidepol", 'close names: "tidepool"', ["tidepool"]],
    ["nowhere", 'the projects are "tidepool", "demo", "default"', []],
  ]) {
    const unknown = await client.callTool({ name: "recall", arguments: { query: "tide tables", project } });
    assert.ok(!unknown.isError, JSON.stringify(unknown));
    assert.equal(
      unknown.content[0].text,
      `Nothing recalled: no project is named "${project}" (project names are exact, case included); ${said}.`,
    );
    assert.deepEqual(unknown.structuredContent, {
      query: "tide tables",
      project,
      project_exists: false,
      close_projects: close,
      searched: "nothing",
      matched: 0,
      omitted: 0,
      retrieval_mode: "semantic",
      memories: [],
    });
  }

  // A project named with a secret is stored under the name without it: the second write into it makes no new
  // project, though the name as asked is not the name as stored.
  const secretName = `https://ci:ghp_${"K".repeat(30)}123456@github.com/acme/app`;
  const made = [];
  for (const content of ["The app deploys from the main branch", "The app's tests run on every push"]) {
    const wrote = await client.callTool({
      name: "remember",
      arguments: { content, memory_type: "fact", project: secretName },
    });
    assert.ok(!wrote.isError, JSON.stringify(wrote));
    made.push(wrote.content[0].text.includes("a new project that this write created"));
  }
  assert.deepEqual(made, [true, false]);
  const misnamed = await client.callTool({
    name: "remember",
    arguments: { content: "The harbour office opens at seven", memory_type: "fact", project: "Tidepool" },
  });
  assert.match(
    misnamed.content[0].text,
    new RegExp(
      "^Stored as memory [0-9a-f-]{36} in project Tidepool, a new project that this write created \\(project " +
        'names are exact, case included; close names: "tidepool"\\)\\. No secrets were stripped\\.$',
    ),
  );
  const found = await client.callTool({ name: "recall", arguments: { query: "tide tables", project: "tidepool" } });
  assert.equal(
    found.content[0].text.split("\n")[0],
    '1 memory recalled by meaning for "tide tables" from project tidepool, the best first:',
  );

  // The same text again: in its own project (by name or id) it is that memory; from another project the line
  // says plainly which project holds it, and a recall there indeed finds nothing.
  const again = async (project) =>
    client.callTool({
      name: "remember",
      arguments: { content: "Run the migrations before deploying the API", memory_type: "pattern", project },
    });
  for (const project of ["demo", ` ${demoId} `]) {
    const same = await again(project);
    assert.equal(
      same.content[0].text,
      `Not stored again: project demo already holds exactly this text, as memory ${memory_id}. ` +
        "No secrets were stripped.",
    );
    assert.equal(same.structuredContent.duplicate, true);
    assert.equal(same.structuredContent.in_requested_project, true);
  }
  for (const [project, writer] of [["elsewhere", "elsewhere"], [undefined, "default"]]) {
    const held = await again(project);
    assert.ok(!held.isError, JSON.stringify(held));
    assert.equal(
      held.content[0].text,
      `Not stored in project ${writer}: project demo already holds this text as memory ${memory_id}, and a text ` +
        `is held only once, so a recall in ${writer} will not find it. No secrets were stripped.`,
    );
    assert.deepEqual(held.structuredContent, {
      memory_id,
      duplicate: true,
      secrets_stripped: false,
      project_id: demoId,
      project: "demo",
      in_requested_project: false,
    });
  }
  const unseen = await client.callTool({
    name: "recall",
    arguments: { query: "deploy migrations", project: "elsewhere" },
  });
  assert.equal(
    unseen.content[0].text,
    'No memories recalled by meaning for "deploy migrations" from project elsewhere.',
  );

  // Only an exact repeat is one: the text in other letter case, with other spaces or a full stop is stored anew.
  for (const variant of [
    "run the migrations before deploying the API",
    "Run the migrations  before deploying the API",
    "Run the migrations before deploying the API.",
  ]) {
    const stored = await client.callTool({
      name: "remember",
      arguments: { content: variant, memory_type: "pattern", project: "demo" },
    });
    assert.equal(stored.structuredContent.duplicate, false, variant);
    assert.notEqual(stored.structuredContent.memory_id, memory_id, variant);
    assert.match(stored.content[0].text, /^Stored as memory [0-9a-f-]{36} in project demo\. /, variant);
  }

  // Arguments outside the schema are refused in one line that names the argument, and nothing is stored.
  const countBefore = (await engineGet("/api/v1/stats")).memory_count;
  for (const [tool, args, refusal] of [
    ["remember", { content: "x", projet: "demo" },
      "Not stored: remember takes no argument 'projet' (did you mean 'project'?); its arguments are content, " +
        "memory_type, project, tags, importance, source_agent."],
    ["remember", { content: "x", tags: ["ok", ""] },
      "Not stored: 'tags' item 2 is empty: give each tag some text, or leave it out."],
    ["remember", { content: "x", tags: ["  "] },
      "Not stored: 'tags' item 1 is empty: give each tag some text, or leave it out."],
    ["remember", { content: "x", tags: "deploy" }, "Not stored: 'tags' must be a list of strings, not a string."],
    ["remember", { content: "x", project: "" },
      "Not stored: 'project' is blank: give a project's name or id, or leave 'project' out to store in the " +
        "default project."],
    ["remember", { content: " \n" }, "Not stored: 'content' is blank: give the text to remember."],
    ["remember", {}, "Not stored: 'content' is missing: give the text to remember."],
    ["remember", { content: "x", memory_type: "note" },
      "Not stored: 'memory_type' must be one of decision, error, pattern, entity, preference, context, fact, " +
        'not "note".'],
    ["remember", { content: "x", importance: 2 }, "Not stored: 'importance' must be a number from 0 to 1, not 2."],
    ["recall", { query: "x", project: "  " },
      "Not recalled: 'project' is blank: give a project's name or id, or leave 'project' out to recall from " +
        "every project."],
    ["recall", { query: "x", top_k: 3 },
      "Not recalled: recall takes no argument 'top_k'; its arguments are query, limit, project."],
    ["recall", { query: "x", limit: 0 }, "Not recalled: 'limit' must be a whole number from 1 to 100, not 0."],
    ["recall", { limit: 3 },
      "Not recalled: 'query' is missing: give the words to recall by (a blank query lists the most recent memories)."],
  ]) {
    const answer = await client.callTool({ name: tool, arguments: args });
    assert.deepEqual(answer, { content: [{ type: "text", text: refusal }], isError: true }, JSON.stringify(args));
  }
  assert.equal((await engineGet("/api/v1/stats")).memory_count, countBefore);
  const schema = listed.find((t) => t.name === "remember").inputSchema;
  assert.equal(schema.additionalProperties, false);
  assert.deepEqual(schema.required, ["content"]);

  const secretive = await client.callTool({
    name: "remember",
    arguments: { content: "The staging deploy key is AKIAIOSFODNN7EXAMPLE", memory_type: "fact", project: "demo" },
  });
  assert.match(
    secretive.content[0].text,
    /^Stored as memory [0-9a-f-]{36} in project demo\. Secrets were stripped from it before it was stored\.$/,
  );
  assert.equal(secretive.structuredContent.secrets_stripped, true);

  // What one recall hands over is bounded: a memory's text is cut at 2000 characters (never inside one), with
  // how much more there is and the memory's id, and all texts together at 16000, past which the memories are
  // counted, not shown; a long query is not repeated whole.
  for (let i = 1; i <= 12; ++i) {
    const note = `Note ${i} of the bounded recall. `;
    const wrote = await client.callTool({
      name: "remember",
      arguments: { content: note + "x".repeat(1500 - note.length), project: "bounds" },
    });
    assert.ok(!wrote.isError, JSON.stringify(wrote));
  }
  const huge = "α".repeat(1999) + "😀" + "β".repeat(298_000);
  const big = await client.callTool({ name: "remember", arguments: { content: huge, project: "bounds" } });
  assert.ok(!big.isError, JSON.stringify(big));
  const bigId = big.structuredContent.memory_id;
  const bounded = await client.callTool({ name: "recall", arguments: { query: "", limit: 20, project: "bounds" } });
  const shown = bounded.structuredContent.memories;
  assert.equal(bounded.structuredContent.matched, 13);
  assert.equal(bounded.structuredContent.omitted, 2);
  assert.equal(shown.length, 11);
  assert.deepEqual(
    [shown[0].id, shown[0].content, shown[0].content_length, shown[0].content_cut],
    [bigId, "α".repeat(1999) + "😀", 300_000, true],
  );
  assert.deepEqual(
    shown.slice(1).map((m) => [m.content_length, m.content_cut, [...m.content].length]),
    [...Array(9).fill([1500, false, 1500]), [1500, true, 500]],
  );
  const boundedLines = bounded.content[0].text.split("\n");
  assert.equal(boundedLines[2], "   " + "α".repeat(1999) + "😀");
  assert.equal(boundedLines[3], `   [cut: 298,000 more characters of memory ${bigId} are not shown (300,000 in all)]`);
  assert.equal(
    boundedLines.at(-2),
    `   [cut: 1,000 more characters of memory ${shown[10].id} are not shown (1,500 in all)]`,
  );
  assert.equal(
    boundedLines.at(-1),
    "[2 more memories not shown: one recall shows at most 16,000 characters of memory text; a narrower query or " +
      "a smaller limit shows the rest]",
  );
  assert.ok(bounded.content[0].text.length < 18_000, `${bounded.content[0].text.length} characters`);
  const longQuery = await client.callTool({ name: "recall", arguments: { query: "q".repeat(1000), project: "bounds" } });
  assert.ok(longQuery.content[0].text.split("\n")[0].includes(`"${"q".repeat(200)}... (1,000 characters)"`));
  assert.equal(longQuery.structuredContent.query, `${"q".repeat(200)}... (1,000 characters)`);
  // The names an answer repeats are cut as the query is: a project's name, an author, a project asked for.
  const longName = "ħ".repeat(5000);
  for (let i = 1; i <= 3; ++i) {
    const wrote = await client.callTool({
      name: "remember",
      arguments: { content: `Long-named note ${i}`, project: longName, source_agent: "ŵ".repeat(60_000) },
    });
    assert.ok(!wrote.isError, JSON.stringify(wrote));
    assert.ok(wrote.content[0].text.length < 1000, `${wrote.content[0].text.length} characters`);
  }
  const cutName = `${"ħ".repeat(200)}... (5,000 characters)`;
  const named = await client.callTool({ name: "recall", arguments: { query: "", project: longName } });
  const namedLines = named.content[0].text.split("\n");
  assert.equal(namedLines.length, 7);
  for (const line of namedLines) assert.ok(line.length < 600, `a line of ${line.length} characters`);
  assert.equal(named.structuredContent.memories[0].project, cutName);
  assert.equal(named.structuredContent.memories[0].source_agent, `${"ŵ".repeat(200)}... (60,000 characters)`);
  const unknownLong = await client.callTool({ name: "recall", arguments: { query: "x", project: "ħ".repeat(100_000) } });
  assert.ok(unknownLong.content[0].text.length < 2000, `${unknownLong.content[0].text.length} characters`);
  assert.ok(JSON.stringify(unknownLong.structuredContent).length < 2000);

  // Sessions: a request without one must open one; an ended or unknown one is 404, and the other client goes on.
  const rpc = (headers, body) =>
    fetch(mcpUrl, { method: "POST", headers: { ...mcpHeaders, ...headers }, body: JSON.stringify(body) });
  const list = { jsonrpc: "2.0", id: 7, method: "tools/list", params: {} };
  assert.equal((await rpc({}, list)).status, 400);

  // `arguments` that are no object: invalid params, said in one line.
  const inSession = { "Mcp-Session-Id": transport.sessionId, "Mcp-Protocol-Version": "2025-06-18" };
  for (const [args, kind] of [['{"content": "x"}', "a string"], [5, "a number"], [null, "null"], [["x"], "an array"]]) {
    const res = await rpc(inSession, { jsonrpc: "2.0", id: 9, method: "tools/call", params: { name: "remember", arguments: args } });
    assert.deepEqual(await res.json(), {
      jsonrpc: "2.0",
      error: { code: -32602, message: `Invalid params: 'arguments' must be an object, not ${kind}` },
      id: 9,
    });
  }
  // A body over the limit, sent whole before the client reads, is answered with a JSON-RPC error.
  for (const framing of ["Content-Length: 8388608", "Transfer-Encoding: chunked"]) {
    const body = "x".repeat(8 * 1024 * 1024);
    const answer = await rawExchange(
      mcpPort,
      `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${secret}\r\nContent-Type: application/json\r\n` +
        `Accept: application/json, text/event-stream\r\n${framing}\r\n\r\n` +
        (framing.startsWith("Content-Length") ? body : `${body.length.toString(16)}\r\n${body}\r\n0\r\n\r\n`),
    );
    assert.match(answer, /^HTTP\/1\.1 413 /, `${framing}: ${answer.slice(0, 200)}`);
    const refusal = { jsonrpc: "2.0", error: { code: -32600, message: "Request body is larger than 4194304 bytes" }, id: null };
    assert.ok(answer.includes(JSON.stringify(refusal)), answer);
  }
  // Without the model service recall falls back to keywords, and says so.
  loomwright.kill("SIGTERM");
  await new Promise((resolve) => (loomwright.exitCode === null ? loomwright.on("exit", resolve) : resolve()));
  const byWords = await client.callTool({
    name: "recall",
    arguments: { query: "harbour office", project: "Tidepool" },
  });
  assert.equal(byWords.structuredContent.searched, "keywords");
  const wordLines = byWords.content[0].text.split("\n");
  assert.equal(
    wordLines[0],
    '1 memory matching the words of "harbour office" in project Tidepool (keyword search: the model service did ' +
      "not answer, so nothing was ranked by meaning):",
  );
  assert.match(wordLines[1], /^1\. \[fact\] Tidepool · by mnemix-test · \S+ · score [0-9.]+$/);

  const ended = transport.sessionId;
  await transport.terminateSession();
  assert.equal((await rpc({ "Mcp-Session-Id": ended, "Mcp-Protocol-Version": "2025-06-18" }, list)).status, 404);
  assert.equal((await rpc({ "Mcp-Session-Id": "not-a-session" }, list)).status, 404);
  assert.equal((await other.listTools()).tools.length, 2);
  await client.close();
  await other.close();

  assert.ok(!printed.includes(secret) && !printed.includes(engineToken), "a token was printed");
  await agentBeforeItsEngineListens(loomwrightUrl);
  console.log("mcp stand-in: all checks passed");
}

// The desktop publishes its endpoint file as it starts the engine: an agent that calls at once is answered once
// that engine listens, and told that it is not running when it ends before it ever listened.
async function agentBeforeItsEngineListens(loomwrightUrl) {
  const engineToken = "f".repeat(64);
  const secret = "n".repeat(64);
  for (const [startsAfter, listens] of [
    ["sleep 1.5; exec \"$0\" \"$1\"", true],
    ["sleep 0.5; exit 3", false],
  ]) {
    const enginePort = await freePort();
    const engine = start("sh", ["-c", startsAfter, engineBinary, String(enginePort)], {
      MNEMIX_DATA_DIR: lateDataDir,
      MNEMIX_API_KEY: engineToken,
      LOOMWRIGHT_BASE_URL: loomwrightUrl,
    });
    engine.stdout.resume();
    const mcpPort = await freePort();
    const mcp = start(process.execPath, [serverScript], {
      MNEMIX_ENGINE_URL: `http://127.0.0.1:${enginePort}`,
      MNEMIX_API_KEY: engineToken,
      MNEMIX_ENGINE_PID: String(engine.pid),
      MCP_SECRET: secret,
      MCP_PORT: String(mcpPort),
      MNEMIX_PARENT_PID: String(process.pid),
    });
    let printed = "";
    mcp.stdout.on("data", (chunk) => (printed += chunk));
    await until("the second MCP server", async () => printed.includes(`:${mcpPort}/mcp`) && mcp.exitCode === null);
    const client = new Client({ name: "early-agent", version: "1.0.0" });
    await client.connect(
      new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${mcpPort}/mcp`), {
        requestInit: { headers: { Authorization: `Bearer ${secret}` } },
      }),
    );
    const recalled = await client.callTool({ name: "recall", arguments: { query: "anything at all" } });
    const said = JSON.stringify(recalled);
    if (listens) assert.ok(!recalled.isError, said);
    else assert.match(recalled.content[0].text, /^Mnemix engine is not running/, said);
    await client.close();
  }
}

let failed = false;
try {
  await main();
} catch (error) {
  console.error(error);
  failed = true;
} finally {
  // The engine still writes its data folder while it shuts down: wait for every child to end before the
  // folder goes (a child that outstays ten seconds is killed).
  await Promise.all(
    children.map(
      (c) =>
        new Promise((resolve) => {
          if (c.exitCode !== null || c.signalCode !== null) return resolve();
          c.once("exit", resolve);
          c.kill("SIGTERM");
          setTimeout(() => c.kill("SIGKILL"), 10000).unref();
        }),
    ),
  );
  for (const dir of [dataDir, lateDataDir]) rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
