// Drives the MCP server stand-in with the SDK's own client against the real engine and the Loomwright stand-in:
// initialize, tools/list, remember then recall, and 401 without the MCP token.
//   node standin_test.mjs <mnemix-engine> <loomwright-standin>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { request } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [engineBinary, loomwrightBinary] = process.argv.slice(2);
const serverScript = join(dirname(fileURLToPath(import.meta.url)), "index.mjs");
const children = [];
const dataDir = mkdtempSync(join(tmpdir(), "mnemix-mcp-test-"));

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

  const client = new Client({ name: "mnemix-test", version: "1.0.0" });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(mcpUrl), {
      requestInit: { headers: { Authorization: `Bearer ${secret}` } },
    }),
  );
  assert.equal(client.getServerVersion()?.name, "mnemix");

  const tools = (await client.listTools()).tools.map((t) => t.name).sort();
  assert.deepEqual(tools, ["recall", "remember"]);

  const remembered = await client.callTool({
    name: "remember",
    arguments: { content: "Run the migrations before deploying the API", memory_type: "pattern", project: "demo" },
  });
  assert.ok(!remembered.isError, JSON.stringify(remembered));
  const { memory_id } = JSON.parse(remembered.content[0].text);
  assert.match(memory_id, /^[0-9a-f-]{36}$/);

  const recalled = await client.callTool({ name: "recall", arguments: { query: "deploy migrations", project: "demo" } });
  assert.ok(!recalled.isError, JSON.stringify(recalled));
  const found = JSON.parse(recalled.content[0].text).memories.map((m) => m.id);
  assert.ok(found.includes(memory_id), JSON.stringify(found));

  const invalid = await client.callTool({ name: "remember", arguments: { content: "" } });
  assert.ok(invalid.isError);
  await client.close();

  assert.ok(!printed.includes(secret) && !printed.includes(engineToken), "a token was printed");
  console.log("mcp stand-in: all checks passed");
}

let failed = false;
try {
  await main();
} catch (error) {
  console.error(error);
  failed = true;
} finally {
  for (const c of children) c.kill("SIGTERM");
  rmSync(dataDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
