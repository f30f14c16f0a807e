#!/usr/bin/env node
// hookwire: a local stand-in for the suite's agent-integration tool. It keeps which coding agents are connected
// to which suite applications in one JSON file of its own and never touches an agent's real configuration.
//
//   cli.mjs configure --client <ids> [--side both] [--json]
//   cli.mjs disconnect --app <ids> --client <ids> [--side both] [--json]
//   cli.mjs status|health|sides [--json]
//
// With --json the answer is one JSON line on standard output: {"result": ...} or {"error": "..."}. Every result
// of status, configure, disconnect and health carries "stand_in": true, so that a program showing it can say
// that no agent was connected.
// The state lives in $HOOKWIRE_STATE_DIR/state.json, else in <XDG data home>/hookwire/state.json.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const CLIENTS = ["claude", "codex"];
const APPS = ["mnemix", "loomwright", "shellwick"];
const STATE_VERSION = 1;

class UsageError extends Error {}

function stateDir() {
  const own = process.env.HOOKWIRE_STATE_DIR;
  if (own) return own;
  const xdg = process.env.XDG_DATA_HOME;
  const base = xdg && path.isAbsolute(xdg) ? xdg : path.join(os.homedir(), ".local", "share");
  return path.join(base, "hookwire");
}

const stateFile = () => path.join(stateDir(), "state.json");

function emptyState() {
  const clients = {};
  for (const c of CLIENTS) clients[c] = { apps: [], sides: [], updated_at: null };
  return { version: STATE_VERSION, clients };
}

function readState() {
  let text;
  try {
    text = fs.readFileSync(stateFile(), "utf8");
  } catch (error) {
    if (error.code === "ENOENT") return emptyState();
    throw new Error(`could not read ${stateFile()}: ${error.message}`);
  }
  let state;
  try {
    state = JSON.parse(text);
  } catch (error) {
    throw new Error(`the state file ${stateFile()} is damaged: ${error.message}`);
  }
  const fresh = emptyState();
  for (const c of CLIENTS) {
    const s = state && state.clients && state.clients[c];
    if (!s) continue;
    fresh.clients[c] = {
      apps: Array.isArray(s.apps) ? s.apps.filter((a) => APPS.includes(a)) : [],
      sides: Array.isArray(s.sides) ? s.sides.filter((x) => x === "native" || x === "wsl") : [],
      updated_at: typeof s.updated_at === "string" ? s.updated_at : null,
    };
  }
  return fresh;
}

// Whole-file write: a private temporary file renamed over the state file.
function writeState(state) {
  const dir = stateDir();
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const tmp = path.join(dir, `state.json.tmp-${process.pid}`);
  fs.writeFileSync(tmp, JSON.stringify(state, null, 2) + "\n", { mode: 0o600, flag: "w" });
  fs.renameSync(tmp, stateFile());
}

const USAGE = `Usage: hookwire COMMAND [options]
  configure --client <ids> [--side native|both] [--json]     connect the agents named (${CLIENTS.join(", ")})
  disconnect --app <ids> --client <ids> [--side ...] [--json] disconnect them from the apps named (${APPS.join(", ")})
  status|health|sides [--json]                              what is connected, whether it works, which sides exist
  --help, -h                                                show this text
A stand-in of the suite's agent-integration tool: it never touches an agent's own configuration.
`;
const OPTIONS = ["--client", "--app", "--side", "--json"];

// The command and its options; `help` when --help or -h stands among them (then the rest is not read).
function parseArgs(argv) {
  const [command, ...rest] = argv;
  const options = { json: false };
  for (let i = 0; i < rest.length; i++) {
    const arg = rest[i];
    if (arg === "--help" || arg === "-h") return { command, options, help: true };
    if (arg === "--json") options.json = true;
    else if (arg === "--client" || arg === "--app" || arg === "--side") {
      if (i + 1 >= rest.length) throw new UsageError(`${arg} needs a value`);
      options[arg.slice(2)] = rest[++i];
    } else throw new UsageError(`unknown argument: ${arg}; the options are ${OPTIONS.join(", ")}`);
  }
  return { command, options };
}

function idList(text, known, what) {
  if (text === undefined) throw new UsageError(`--${what} is required`);
  const ids = text.split(",").filter((s) => s !== "");
  if (ids.length === 0) throw new UsageError(`--${what} names nothing`);
  for (const id of ids) if (!known.includes(id)) throw new UsageError(`unknown ${what}: ${id}`);
  return [...new Set(ids)];
}

function sidesOf(options) {
  if (options.side === undefined) return ["native"];
  if (options.side === "both") return ["native", "wsl"];
  if (options.side === "native") return ["native"];
  throw new UsageError(`unknown side: ${options.side}`);
}

function report(state) {
  const clients = {};
  for (const c of CLIENTS) {
    const s = state.clients[c];
    clients[c] = { connected: s.apps.length > 0, apps: s.apps, sides: s.sides, updated_at: s.updated_at };
  }
  return { stand_in: true, state_file: stateFile(), clients };
}

const commands = {
  configure(options) {
    const clients = idList(options.client, CLIENTS, "client");
    const sides = sidesOf(options);
    const state = readState();
    const now = new Date().toISOString();
    for (const c of clients) state.clients[c] = { apps: [...APPS], sides, updated_at: now };
    writeState(state);
    return { configured: clients, sides, ...report(state) };
  },
  disconnect(options) {
    const apps = idList(options.app, APPS, "app");
    const clients = idList(options.client, CLIENTS, "client");
    sidesOf(options);
    const state = readState();
    const now = new Date().toISOString();
    for (const c of clients) {
      const s = state.clients[c];
      s.apps = s.apps.filter((a) => !apps.includes(a));
      if (s.apps.length === 0) s.sides = [];
      s.updated_at = now;
    }
    writeState(state);
    return { disconnected: clients, apps, ...report(state) };
  },
  status() {
    return report(readState());
  },
  health() {
    const problems = [];
    try {
      readState();
    } catch (error) {
      problems.push(error.message);
    }
    return { stand_in: true, ok: problems.length === 0, node: process.version, state_dir: stateDir(), problems };
  },
  sides() {
    return { native: { available: true, platform: process.platform }, wsl: { available: false } };
  },
};

function main() {
  if (process.argv[2] === "--help" || process.argv[2] === "-h") {
    process.stdout.write(USAGE);
    return;
  }
  let json = process.argv.includes("--json");
  let answer;
  try {
    // The command first: a word that names none is what is wrong, whatever follows it.
    const command = process.argv[2];
    const run = Object.hasOwn(commands, command ?? "") ? commands[command] : null;
    if (!run) {
      const names = Object.keys(commands).join(", ");
      throw new UsageError(`unknown command: ${command ?? "(none)"}; the commands are ${names} (--help shows how)`);
    }
    const { options, help } = parseArgs(process.argv.slice(2));
    if (help) {
      process.stdout.write(USAGE);
      return;
    }
    json = options.json;
    answer = { result: run(options) };
  } catch (error) {
    answer = { error: error.message };
    process.exitCode = error instanceof UsageError ? 2 : 1;
  }
  if (json) process.stdout.write(JSON.stringify(answer) + "\n");
  else if ("error" in answer) process.stderr.write(`hookwire: ${answer.error}\n`);
  else process.stdout.write(JSON.stringify(answer.result, null, 2) + "\n");
}

main();
