#!/usr/bin/env python3
"""Runs README commands as written: "A first session with curl" against a started engine, and the removal of
the desktop's log-in and link entries.

Every indented block of that section runs in one bash session, in order, with curl failing on any 4xx or 5xx.
A comment line after commands is the answer they must print: "..." stands for anything, an id written as
"a22ae04b-..." for any id, a decimal number or the value of "query_ms" for any number; the rest is literal.
The engine runs on a free port (the blocks' 127.0.0.1:9090 is rewritten to it) with its data directory and a
desktop endpoint descriptor in a temporary folder, and must take its token file away when it stops. The
removal runs in temporary XDG folders after the entries were made as the desktop makes them.

    readme_commands_test.py <mnemix-engine> <loomwright-standin> <README.md>
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile

SECTION = "A first session with curl"
SETUP_SECTION = "On a fresh Debian 12 machine"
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
    token = re.compile(r'"[0-9a-f]+-\.\.\."|\.\.\.|(?<![\w.-])\d+\.\d+|(?<="query_ms": )\d+')
    for m in token.finditer(expected):
        parts.append(re.escape(expected[pos:m.start()]))
        t = m.group(0)
        if t.startswith('"'):
            parts.append(r'"[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}"')
        elif t == "...":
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
    block = next(b for b in code_blocks(section_of(text, SETUP_SECTION)) if "mimeapps.list" in b)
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


def main():
    engine_binary, standin_binary, readme = sys.argv[1:4]
    text = open(readme, encoding="utf-8").read()
    check_entry_removal(text)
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

        script = ["set -euo pipefail", 'curl() { command curl --fail-with-body "$@"; }']
        for commands, _ in steps:
            script.append(commands.replace("http://127.0.0.1:9090", base_url))
            script.append(f"printf '\\n%s\\n' {MARKER}")
        run = subprocess.run(["bash", "-c", "\n".join(script)], cwd=work, env=env, capture_output=True, text=True,
                             timeout=60)
        outputs = run.stdout.split(f"\n{MARKER}\n")
        done = len(outputs) - 1
        if run.returncode != 0:
            failed = steps[done][0] if done < len(steps) else "(after the last command)"
            sys.exit(f"README command failed (exit {run.returncode}):\n{failed}\noutput: {outputs[-1]}\n"
                     f"stderr: {run.stderr}")
        for (commands, expected), output in zip(steps, outputs):
            if expected and not answer_pattern(expected).fullmatch(output.strip()):
                sys.exit(f"README answer differs:\n{commands}\nREADME: {expected}\nengine: {output.strip()}")

        # A clean stop takes the token file away.
        engine.send_signal(signal.SIGTERM)
        assert engine.wait(timeout=30) == 0, "the engine did not stop cleanly"
        assert not os.path.exists(token_file), "the token file outlived its engine"
        print(f"README: entries removed; session of {len(steps)} steps, {sum(1 for _, e in steps if e)} answers as written")
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
        tmp.cleanup()


if __name__ == "__main__":
    main()
