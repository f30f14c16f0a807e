/*
 * Runs secretlint's scan script over listed files in one `node` invocation and reads its JSON
 * answer back. The two path lists are first written into `work`, and the script's output is
 * redirected to a JSON file there. The answer's per-path flagged lines and rules, per-file timings
 * and the timed totals are copied into a SecretlintRun. Every early return leaves `ran` false, so
 * callers check it before reading the maps.
 */
#include "secretlint_run.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace mnemix::bench {

namespace fs = std::filesystem;

SecretlintRun run_secretlint(const fs::path& work, const std::vector<fs::path>& all,
                             const std::vector<fs::path>& timed) {
  SecretlintRun run;
  const fs::path tool = fs::path(MNEMIX_SOURCE_ROOT) / "bench/redact/secretlint";
  // The installed core package is taken as the sign that the tool is present; without it the run
  // is skipped instead of attempted.
  if (!fs::exists(tool / "node_modules/@secretlint/core")) return run;
  const fs::path list = work / "all.txt", timed_list = work / "timed.txt", out = work / "secretlint.json";
  {
    // Both streams close at the end of this block, so the lists are flushed before `node` opens
    // them.
    std::ofstream a(list), t(timed_list);
    for (const auto& p : all) a << p.string() << "\n";
    for (const auto& p : timed) t << p.string() << "\n";
  }
  // Paths are single-quoted so the shell takes a folder name with spaces as one argument.
  const std::string command = "node '" + (tool / "scan.mjs").string() + "' '" + list.string() + "' '" +
                              timed_list.string() + "' > '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) return run;
  std::ifstream in(out, std::ios::binary);
  const auto json = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  for (const auto& f : json["files"])
    run.by_path[f["path"].get<std::string>()] = {f["lines"].get<std::vector<int>>(),
                                                 f["rules"].get<std::vector<std::string>>()};
  // `timed_files` may be missing from the answer, and then file_ms stays empty; `timed_ms` and
  // `timed_bytes` are read unconditionally.
  for (const auto& f : json.value("timed_files", nlohmann::json::array()))
    run.file_ms[f["path"].get<std::string>()] = f["ms"].get<double>();
  run.timed_ms = json["timed_ms"].get<double>();
  run.timed_bytes = json["timed_bytes"].get<double>();
  run.ran = true;
  return run;
}

}  // namespace mnemix::bench
