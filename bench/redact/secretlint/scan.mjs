// Scans files with secretlint's recommended preset, in process: a first pass warms the rules, a second is
// timed. Prints one JSON object: {"files": [{"path", "lines": [...], "rules": [...]}], "timed_ms", "timed_bytes",
// "timed_files": [{"path", "ms"}]}.
//   node scan.mjs LIST TIMED_LIST   (each a file with one path a line)
import { readFileSync } from "node:fs";
import { lintSource } from "@secretlint/core";
import { creator as preset } from "@secretlint/secretlint-rule-preset-recommend";

const config = { rules: [{ id: "@secretlint/secretlint-rule-preset-recommend", rule: preset }] };
const paths = (file) => readFileSync(file, "utf8").split("\n").filter((p) => p !== "");

async function lint(path, content) {
  return lintSource({
    source: { content, filePath: path, contentType: "text" },
    options: { config, maskSecrets: true },
  });
}

const [listFile, timedFile] = process.argv.slice(2);
const files = [];
for (const path of paths(listFile)) {
  const content = readFileSync(path, "utf8");
  const result = await lint(path, content);
  const lines = new Set();
  const rules = new Set();
  for (const m of result.messages) {
    for (let l = m.loc.start.line; l <= m.loc.end.line; ++l) lines.add(l);
    rules.add(`${m.ruleId}:${m.messageId}`);
  }
  files.push({ path, lines: [...lines], rules: [...rules] });
}
let timedMs = 0;
let timedBytes = 0;
const timedFiles = [];
if (timedFile) {
  const timed = paths(timedFile).map((p) => [p, readFileSync(p, "utf8")]);
  for (const [p, c] of timed) await lint(p, c);
  const start = process.hrtime.bigint();
  for (const [p, c] of timed) {
    const fileStart = process.hrtime.bigint();
    await lint(p, c);
    timedFiles.push({ path: p, ms: Number(process.hrtime.bigint() - fileStart) / 1e6 });
    timedBytes += Buffer.byteLength(c);
  }
  timedMs = Number(process.hrtime.bigint() - start) / 1e6;
}
process.stdout.write(JSON.stringify({ files, timed_ms: timedMs, timed_bytes: timedBytes, timed_files: timedFiles }));
