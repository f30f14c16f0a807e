#!/usr/bin/env python3
"""Runs README commands as written: "A first session with curl" against a started engine; the first section's
walk from a started desktop to an agent's MCP entry, with "Connecting Claude Code and Codex", against the
headless desktop and then its clean stop; and the removal of the desktop's log-in and link entries.

Every indented block of the session runs in one bash session, in order, with curl failing on any 4xx or 5xx.
A comment line after commands is the answer they must print: "..." stands for anything (the blanks around it
included), an id written as "a22ae04b-..." for any id, a decimal number or the value of "query_ms" for any
number; the rest is literal. The engine runs on a free port (the blocks' 127.0.0.1:9090 is rewritten to it)
with its data directory and a desktop endpoint descriptor in a temporary folder, and must take its token file
away when it stops. The MCP commands read the descriptor of a headless desktop started on free ports in
temporary XDG folders; `claude` and `codex` are stand-ins on PATH that record how they were called, which must be
with the descriptor's address and token, and those must open an MCP session. The removal runs in temporary XDG
folders after the entries were made as the desktop makes them.

    readme_commands_test.py <mnemix-engine> <loomwright-standin> <mnemix-headless> <README.md>
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

SECTION = "A first session with curl"
SETUP_SECTION = "On a fresh Debian 12 machine"
MCP_SECTION = "Connecting Claude Code and Codex"
ENTRIES_SECTION = "The desktop's entries"
# Stands in for `claude` and `codex`: appends its name, arguments and MNEMIX_MCP_TOKEN as one JSON line.
AGENT_STANDIN = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["README_AGENT_CALLS"], "a") as f:
    f.write(json.dumps([os.path.basename(sys.argv[0]), sys.argv[1:], os.environ.get("MNEMIX_MCP_TOKEN")]) + "\\n")
"""
MARKER = "__readme_segment_done__"


def code_blocks(section):
    """The indented code blocks of a Markdown section, without their indentation."""
    blocks, current = [], None
    for line in section.split("\n"):
        if line.startswith("    "):
            if current is None:
                current = []
                blocks.append(current)
            current.append(line[4:])
        elif line.strip() == "" and current is not None:
            current.append("")
        else:
            current = None
    return ["\n".join(b).strip("\n") for b in blocks]


def segments(block):
    """(commands, expected answer or None) in order: the commands before each group of comment lines."""
    out, commands, expected = [], [], []
    for line in block.split("\n") + [""]:
        if line.lstrip().startswith("#"):
            expected.append(line.lstrip()[1:].strip())
            continue
        if expected:
            out.append(("\n".join(commands), " ".join(expected)))
            commands, expected = [], []
        commands.append(line)
    if "".join(commands).strip():
        out.append(("\n".join(commands), None))
    return out


def answer_pattern(expected):
    parts, pos = [], 0
    token = re.compile(r'"?\b[0-9a-f]{8}-\.\.\."?|\s*\.\.\.\s*|(?<![\w.-])\d+\.\d+(?![\d.])|(?<="query_ms": )\d+')
    for m in token.finditer(expected):
        parts.append(re.escape(expected[pos:m.start()]))
        t = m.group(0)
        if t.endswith("-...") or t.endswith('-..."'):
            quote = '"' if t.startswith('"') else ""
            parts.append(quote + r"[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}" + quote)
        elif t.strip() == "...":
            parts.append(".*?")
        else:
            parts.append(r"-?\d+(?:\.\d+)?(?:e[-+]?\d+)?")
        pos = m.end()
    parts.append(re.escape(expected[pos:]))
    return re.compile("".join(parts), re.S)


def section_of(text, title):
    return text.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def check_entry_removal(text):
    """The desktop's autostart entry and link handler, made as the desktop makes them, then removed as written."""
    block = next(b for b in code_blocks(section_of(text, ENTRIES_SECTION)) if "mimeapps.list" in b)
    with tempfile.TemporaryDirectory(prefix="mnemix-readme-entries-") as root:
        config, data = os.path.join(root, "config"), os.path.join(root, "data")
        env = {k: v for k, v in os.environ.items() if k not in ("XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS")}
        env.update(HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=config, XDG_DATA_HOME=data)
        entries = [os.path.join(config, "autostart", "mnemix.desktop"),
                   os.path.join(data, "applications", "mnemix.desktop")]
        for path in entries:
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Mnemix\nExec=/opt/mnemix %u\n"
                        "MimeType=x-scheme-handler/mnemix;\n")
        query = ["xdg-mime", "query", "default", "x-scheme-handler/mnemix"]
        subprocess.run(["xdg-mime", "default", "mnemix.desktop", "x-scheme-handler/mnemix"], env=env, check=True)
        subprocess.run(["xdg-mime", "default", "other.desktop", "x-scheme-handler/other"], env=env, check=True)
        assert subprocess.run(query, env=env, capture_output=True, text=True).stdout == "mnemix.desktop\n"
        subprocess.run(["bash", "-euo", "pipefail", "-c", block], env=env, check=True)
        assert not any(os.path.exists(p) for p in entries), "an entry is left"
        assert subprocess.run(query, env=env, capture_output=True, text=True).stdout == "", "the handler is left"
        mimeapps = open(os.path.join(config, "mimeapps.list")).read()
        assert "x-scheme-handler/mnemix" not in mimeapps, mimeapps
        assert "x-scheme-handler/other=other.desktop" in mimeapps, mimeapps


def free_ports(n):
    """n distinct free loopback ports (held open together, so no two are the same)."""
    sockets = [socket.socket() for _ in range(n)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def run_steps(steps, env, cwd, replace=None):
    """Runs the steps in one bash session; exits naming the first command that fails or answers otherwise."""
    script = ["set -euo pipefail", 'curl() { command curl --fail-with-body "$@"; }']
    for commands, _ in steps:
        script.append(commands.replace(*replace) if replace else commands)
        script.append(f"printf '\\n%s\\n' {MARKER}")
    run = subprocess.run(["bash", "-c", "\n".join(script)], cwd=cwd, env=env, capture_output=True, text=True,
                         timeout=60)
    outputs = run.stdout.split(f"\n{MARKER}\n")
    if run.returncode != 0:
        done = len(outputs) - 1
        failed = steps[done][0] if done < len(steps) else "(after the last command)"
        sys.exit(f"README command failed (exit {run.returncode}):\n{failed}\noutput: {outputs[-1]}\n"
                 f"stderr: {run.stderr}")
    for (commands, expected), output in zip(steps, outputs):
        if expected and not answer_pattern(expected).fullmatch(output.strip()):
            sys.exit(f"README answer differs:\n{commands}\nREADME: {expected}\ngot: {output.strip()}")
    return sum(1 for _, e in steps if e)


def check_mcp_commands(text, headless_binary, standin_binary):
    """The first section's reading of the descriptor and the agents' entries as the README makes them, with a
    headless desktop and, as scripts/run desktop starts it, the Loomwright stand-in; the tools called by hand;
    then the desktop's clean stop."""
    blocks = [b for b in code_blocks(section_of(text, SETUP_SECTION)) if b.startswith("DESC=")]
    blocks += code_blocks(section_of(text, MCP_SECTION))
    steps = [s for block in blocks for s in segments(block)]
    assert sum(1 for _, e in steps if e) >= 1, f"no MCP answer found in the README: {steps}"
    with tempfile.TemporaryDirectory(prefix="mnemix-readme-mcp-") as root:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("MNEMIX_", "LOOMWRIGHT_", "XDG_")) and k != "MCP_PORT"}
        engine_port, mcp_port = free_ports(2)
        agents = os.path.join(root, "agents")
        os.makedirs(agents)
        for name in ("claude", "codex"):
            with open(os.path.join(agents, name), "w") as f:
                f.write(AGENT_STANDIN)
            os.chmod(os.path.join(agents, name), 0o755)
        calls = os.path.join(root, "agent-calls.jsonl")
        runtime = os.path.join(root, "runtime")
        os.makedirs(runtime, mode=0o700)
        env.update(HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "config"),
                   XDG_DATA_HOME=os.path.join(root, "data"), XDG_RUNTIME_DIR=runtime,
                   MNEMIX_ENGINE_PORT=str(engine_port),
                   MCP_PORT=str(mcp_port), PATH=agents + os.pathsep + env.get("PATH", ""),
                   README_AGENT_CALLS=calls)
        if "MNEMIX_SQLITE_VEC_PATH" in os.environ:
            env["MNEMIX_SQLITE_VEC_PATH"] = os.environ["MNEMIX_SQLITE_VEC_PATH"]
        standin = subprocess.Popen([standin_binary, "--port", "0"], stdout=subprocess.PIPE, text=True)
        env["LOOMWRIGHT_BASE_URL"] = standin.stdout.readline().strip()
        desktop = subprocess.Popen([headless_binary], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env,
                                   text=True)
        descriptor = os.path.join(root, "config", "kitefold", "mnemix-endpoint.json")
        try:
            mcp_health = None
            for _ in range(600):
                assert desktop.poll() is None, "the headless desktop ended"
                if mcp_health is None and os.path.exists(descriptor):
                    with open(descriptor) as f:
                        mcp_health = json.load(f)["mcpUrl"].rsplit("/mcp", 1)[0] + "/health"
                if mcp_health and subprocess.run(["curl", "-sf", mcp_health], capture_output=True).returncode == 0:
                    break
                time.sleep(0.1)
            else:
                sys.exit("the headless desktop's MCP server never answered")
            with open(descriptor) as f:
                published = json.load(f)
            answered = run_steps(steps, env, root)
            check_agent_calls(calls, published)
        finally:
            desktop.stdin.write('{"exit": 0}\n')
            desktop.stdin.close()
            stopped = desktop.wait(timeout=30)
            standin.kill()
            standin.wait()
        # The clean stop: the desktop ends well and takes its descriptor, tokens and all, away.
        assert stopped == 0, f"the headless desktop ended with {stopped}"
        assert not os.path.exists(descriptor), "the descriptor outlived the desktop"
    return answered


def check_agent_calls(calls, published):
    """The agents were called as the README says, with the address and token the desktop published, and that
    address and token open an MCP session."""
    url, token = published["mcpUrl"], published["mcpToken"]
    with open(calls) as f:
        made = [json.loads(line) for line in f]
    expected = [
        ["claude", ["mcp", "add", "--transport", "http", "mnemix", url, "--header", f"Authorization: Bearer {token}"],
         None],
        ["codex", ["mcp", "add", "mnemix", "--url", url, "--bearer-token-env-var", "MNEMIX_MCP_TOKEN"], None],
        ["codex", [], token],
    ]
    assert made == expected, f"the agents were called otherwise:\n{made}\nexpected:\n{expected}"
    initialize = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                        "clientInfo": {"name": "readme", "version": "1"}}})
    answer = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", url,
                             "-H", f"Authorization: Bearer {token}", "-H", "Content-Type: application/json",
                             "-H", "Accept: application/json, text/event-stream", "-d", initialize],
                            capture_output=True, text=True)
    assert answer.stdout == "200", f"the entry's address and token did not open a session: {answer.stdout}"


def main():
    engine_binary, standin_binary, headless_binary, readme = sys.argv[1:5]
    text = open(readme, encoding="utf-8").read()
    check_entry_removal(text)
    mcp_answers = check_mcp_commands(text, headless_binary, standin_binary)
    steps = [s for block in code_blocks(section_of(text, SECTION)) for s in segments(block)]
    assert sum(1 for _, e in steps if e) >= 5, f"too few answers found in the README: {steps}"

    tmp = tempfile.TemporaryDirectory(prefix="mnemix-readme-")
    root = tmp.name
    data_dir = os.path.join(root, "data")
    config = os.path.join(root, "config")
    work = os.path.join(root, "work")
    for d in (config + "/kitefold", work):
        os.makedirs(d)
    children = []
    try:
        standin = subprocess.Popen([standin_binary, "--port", "0"], stdout=subprocess.PIPE, text=True)
        children.append(standin)
        standin_url = standin.stdout.readline().strip()
        assert standin_url.startswith("http://127.0.0.1:"), standin_url

        env = {k: v for k, v in os.environ.items() if not k.startswith(("MNEMIX_", "LOOMWRIGHT_"))}
        env.update(MNEMIX_DATA_DIR=data_dir, LOOMWRIGHT_BASE_URL=standin_url, MNEMIX_ENGINE_PORT="0",
                   HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=config, XDG_DATA_HOME=os.path.join(root, "xdg"))
        if "MNEMIX_SQLITE_VEC_PATH" in os.environ:
            env["MNEMIX_SQLITE_VEC_PATH"] = os.environ["MNEMIX_SQLITE_VEC_PATH"]
        engine = subprocess.Popen([engine_binary], stdout=subprocess.PIPE, env=env, text=True)
        children.append(engine)
        listening = engine.stdout.readline().strip()
        m = re.fullmatch(r"mnemix-engine listening on (http://127\.0\.0\.1:(\d+))", listening)
        assert m, f"the engine did not start: {listening!r}"
        base_url = m.group(1)
        token_file = os.path.join(data_dir, "engine-token")
        assert engine.stdout.readline().strip() == f"engine token file: {token_file}"
        token = open(token_file).read().strip()
        # The desktop's descriptor, for the block that reads the token from it.
        with open(os.path.join(config, "kitefold", "mnemix-endpoint.json"), "w") as f:
            json.dump({"baseUrl": base_url, "token": token}, f)

        answered = run_steps(steps, env, work, ("http://127.0.0.1:9090", base_url))

        # A clean stop takes the token file away.
        engine.send_signal(signal.SIGTERM)
        assert engine.wait(timeout=30) == 0, "the engine did not stop cleanly"
        assert not os.path.exists(token_file), "the token file outlived its engine"
        print(f"README: entries removed; {mcp_answers} MCP and {answered} engine answers as written")
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
        tmp.cleanup()


if __name__ == "__main__":
    main()
