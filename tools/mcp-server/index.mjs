// A local stand-in for the MCP server that the desktop starts next to the engine. It serves the MCP streamable
// HTTP transport at http://127.0.0.1:$MCP_PORT/mcp (Bearer $MCP_SECRET) with two tools, remember and recall,
// which call the engine at $MNEMIX_ENGINE_URL with $MNEMIX_API_KEY. GET /health needs no token. It exits on
// SIGTERM or SIGINT, and when the process $MNEMIX_PARENT_PID is gone (checked every 5 seconds). Tokens are never
// printed.
import { createServer } from "node:http";
import { timingSafeEqual } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const MEMORY_TYPES = ["decision", "error", "pattern", "entity", "preference", "context", "fact"];

function port() {
  const text = process.env.MCP_PORT ?? "";
  const value = /^\+?[0-9]+$/.test(text) ? Number(text.replace("+", "")) : NaN;
  return value > 0 && value <= 65535 ? value : 3100;
}

const engineUrl = (process.env.MNEMIX_ENGINE_URL || "http://127.0.0.1:9090").replace(/\/+$/, "");
const engineToken = process.env.MNEMIX_API_KEY ?? "";
const secret = Buffer.from(process.env.MCP_SECRET ?? "", "utf8");

function authorized(header) {
  if (secret.length === 0 || typeof header !== "string" || !header.startsWith("Bearer ")) return false;
  const given = Buffer.from(header.slice(7), "utf8");
  return given.length === secret.length && timingSafeEqual(given, secret);
}

async function callEngine(path, body) {
  const response = await fetch(engineUrl + path, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${engineToken}` },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(60_000),
  });
  const text = await response.text();
  if (!response.ok) {
    let message = text;
    try {
      message = JSON.parse(text).error ?? text;
    } catch {}
    return { content: [{ type: "text", text: `engine answered ${response.status}: ${message}` }], isError: true };
  }
  return { content: [{ type: "text", text }] };
}

async function guarded(fn) {
  try {
    return await fn();
  } catch (error) {
    return { content: [{ type: "text", text: `engine not reachable: ${error.message}` }], isError: true };
  }
}

function buildServer() {
  const server = new McpServer({ name: "mnemix", version: "0.1.0" });
  server.registerTool(
    "remember",
    {
      description: "Store something worth remembering in the shared Mnemix memory.",
      inputSchema: {
        content: z.string().min(1),
        memory_type: z.enum(MEMORY_TYPES).default("context"),
        project: z.string().optional(),
        tags: z.array(z.string()).optional(),
        importance: z.number().min(0).max(1).optional(),
        source_agent: z.string().optional(),
      },
    },
    (args) => guarded(() => callEngine("/api/v1/memories", args)),
  );
  server.registerTool(
    "recall",
    {
      description: "Recall memories by meaning from the shared Mnemix memory.",
      inputSchema: {
        query: z.string().min(1),
        limit: z.number().int().min(1).max(100).optional(),
        project: z.string().optional(),
      },
    },
    (args) => guarded(() => callEngine("/api/v1/memories/recall", args)),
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

const http = createServer(async (req, res) => {
  if (!loopbackHost(req.headers.host, listenPort)) return reply(res, 403, { error: "host not allowed" });
  const path = (req.url ?? "").split("?")[0];
  if (path === "/health" && req.method === "GET") return reply(res, 200, { status: "ok" });
  if (path !== "/mcp") return reply(res, 404, { error: "not found" });
  if (!authorized(req.headers.authorization)) return reply(res, 401, { error: "unauthorized" });
  if (req.method !== "POST") {
    return reply(res, 405, { jsonrpc: "2.0", error: { code: -32000, message: "Method not allowed." }, id: null });
  }
  // Stateless: one server and transport per request.
  const server = buildServer();
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: undefined,
    enableDnsRebindingProtection: true,
    allowedHosts: allowedHosts(listenPort),
  });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  try {
    await server.connect(transport);
    await transport.handleRequest(req, res);
  } catch (error) {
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
