// Archives against programs that share no code with ours: GNU tar, sha256sum and Debian's Python with its
// standard library and python3-cryptography.
#include <cstdio>
#include <fstream>
#include <random>

#include "fixture.hpp"
#include "services/backup/archive.hpp"

namespace mnemix::backup_test {
namespace {

namespace fs = std::filesystem;

// Interpreter used both for the cryptography import check in SetUp and for running interop.py; the
// tests expect it at this fixed path.
const char* PYTHON = "/usr/bin/python3";

// Runs a shell command; its standard output, and its exit status in `status`.
std::string run(const std::string& command, int* status) {
  std::string out;
  // popen runs the command through the shell and pipes back only its standard output, so callers
  // that also want error text append 2>&1 themselves.
  FILE* p = ::popen(command.c_str(), "r");
  // On a failed popen the result is empty and `status` is left as the caller set it.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command to end and returns its wait status; a normal exit gives its exit
  // code, and an end by signal gives -1.
  int rc = ::pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Single quotes make the shell pass the path as one word even when it holds spaces.
std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before anything reads it.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every test starts from one project, two memories and one audit run, and only m1 has a vector;
// the counts of 2, 1, 1 and 1 that the tests expect come from this fixture.
class BackupInterop : public ::testing::Test {
 protected:
  Engine engine;
  mnemix::testing::TempDir work;

  void SetUp() override {
    int status = 0;
    run(std::string(PYTHON) + " -c 'import cryptography' 2>&1", &status);
    // Without the module, a run where CI is set fails, so a build machine lacking it cannot pass
    // by skipping; elsewhere the test is skipped.
    if (status != 0) {
      if (!mnemix::testing::service_env("CI").empty()) FAIL() << "python3-cryptography is missing";
      GTEST_SKIP() << "python3-cryptography is not installed (scripts/setup installs it)";
    }
    engine.store->upsert_project({.id = "p1", .name = "Caf\xc3\xa9"});
    auto a = memory("m1", "caf\xc3\xa9 first");
    engine.add(a, vec(1.0));
    auto b = memory("m2", "second");
    b.created_at = b.updated_at = "2026-01-02T00:00:00Z";
    engine.add(b);
    engine.store->save_audit_run(
        {.run_id = "r1", .scope = "global", .findings = Json::array(), .run_at = "2026-01-03T00:00:00Z"});
  }
};

// Reads our plain export with tar's verbose listing, then extracts it and has sha256sum check the
// extracted members against the archive's own checksum file.
TEST_F(BackupInterop, GnuTarAndSha256sumReadOurArchive) {
  const fs::path file = work.file("plain.tar.gz");
  write_file(file, engine.export_bytes());
  int status = -1;
  // --numeric-owner makes tar print uid/gid as numbers, so the expected owner field is "0/0" and
  // not a user name.
  std::string listing = run("tar --numeric-owner -tvzf " + quoted(file), &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(listing);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, name;
    // Splitting on whitespace gives mode, owner, size, date, time and name; this holds because no
    // member name contains a space.
    fields >> mode >> owner >> size >> date >> time >> name;
    EXPECT_EQ(mode, "-rw-r--r--") << line;
    EXPECT_EQ(owner, "0/0") << line;
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"mnemixpack/manifest.json", "mnemixpack/memories.jsonl",
                                             "mnemixpack/projects.jsonl", "mnemixpack/audit_runs.jsonl",
                                             "mnemixpack/vectors.jsonl", "mnemixpack/checksums.sha256"}));
  run("tar -xzf " + quoted(file) + " -C " + quoted(work.path()), &status);
  ASSERT_EQ(status, 0);
  // sha256sum -c opens the listed names relative to the current directory, so the command first
  // changes into the extracted folder.
  std::string check =
      run("cd " + quoted(work.path() / "mnemixpack") + " && sha256sum -c checksums.sha256", &status);
  EXPECT_EQ(status, 0) << check;
  // An exit code of 0 alone would also pass if vectors.jsonl were absent from the checksum file;
  // this line requires that it was listed and matched.
  EXPECT_NE(check.find("vectors.jsonl: OK"), std::string::npos);
}

// A member long enough to be compressed in several blocks side by side reads back whole, byte for byte,
// with GNU gzip and tar; also when no thread can be had and the caller deflates every block itself.
TEST_F(BackupInterop, GnuTarReadsAMemberCompressedInManyBlocks) {
  std::string content;
  // Fixed seed, so every run compresses the same text; the extra 12345 bytes keep the length from
  // being a whole number of MiB.
  std::mt19937 rng(7);
  while (content.size() < (size_t{3} << 20) + 12345) content += std::to_string(rng() % 100000) + ", ";
  for (size_t threads : {backup::work_threads(), size_t{0}}) {
    SCOPED_TRACE(threads);
    // The thread count is part of the file name, so the two passes write separate archives.
    const fs::path file = work.file("big-" + std::to_string(threads) + ".tar.gz");
    {
      // The stream, pool and writer are destroyed at the end of this block, which flushes the file
      // before gzip and tar read it.
      std::ofstream out(file, std::ios::binary);
      backup::WorkPool pool(threads);
      backup::TarGzWriter tar(
          [&](std::string_view b) { out.write(b.data(), static_cast<std::streamsize>(b.size())); }, &pool);
      tar.add_bytes("mnemixpack/big.txt", content);
      tar.close();
    }
    int status = -1;
    // gzip -t inflates the whole stream and checks its trailer without writing anything.
    run("gzip -t " + quoted(file) + " 2>&1", &status);
    EXPECT_EQ(status, 0);
    // -O sends the member to standard output, so `run` returns its bytes.
    const std::string back = run("tar -xzOf " + quoted(file) + " mnemixpack/big.txt", &status);
    ASSERT_EQ(status, 0);
    // Comparing inside EXPECT_TRUE means a mismatch prints only the two sizes, not megabytes of
    // text.
    EXPECT_TRUE(back == content) << back.size() << " bytes back of " << content.size();
  }
}

TEST_F(BackupInterop, PythonOpensOurSealedArchiveAndWeImportItsOwn) {
  const fs::path sealed = work.file("sealed.mnemixpack");
  write_file(sealed, engine.export_bytes({}, "correct horse"));
  const fs::path script = fs::path(MNEMIX_BACKUP_TEST_DIR) / "interop.py";
  int status = -1;
  std::string out = run(
      std::string(PYTHON) + " " + quoted(script) + " read " + quoted(sealed) + " 'correct horse'", &status);
  ASSERT_EQ(status, 0) << out;
  // The script answers with one JSON object on standard output.
  Json seen = parse_json(out);
  EXPECT_EQ(seen["lines"], Json::parse(R"({"memories.jsonl": 2, "projects.jsonl": 1, "audit_runs.jsonl": 1,
                                           "vectors.jsonl": 1})"));
  EXPECT_TRUE(seen["verified"].get<bool>());
  EXPECT_EQ(seen["manifest"]["counts"],
            Json::parse(R"({"memories": 2, "projects": 1, "audit_runs": 1, "vectors": 1})"));
  ASSERT_EQ(seen["members"].size(), 6u);
  for (const auto& m : seen["members"]) {
    // 0644 is an octal literal, so it compares against decimal 420.
    EXPECT_EQ(m[2], 0644);
    EXPECT_EQ(m[3], 0);
    EXPECT_EQ(m[5], "");
    EXPECT_TRUE(m[7].get<bool>());
  }

  // Each phrase goes both to the script and to import_archive, so our import must open exactly
  // what the script built with that phrase.
  for (std::string phrase : {"", "from python"}) {
    SCOPED_TRACE(phrase);
    Engine target;
    // The phrase lengths of 0 and 11 give the two built files different names.
    const fs::path built = work.file("built-" + std::to_string(phrase.size()));
    run(std::string(PYTHON) + " " + quoted(script) + " build " + quoted(built) + " '" + phrase + "'",
        &status);
    ASSERT_EQ(status, 0);
    std::ifstream in(built, std::ios::binary);
    auto r = target.service->import_archive(in, {.passphrase = phrase});
    EXPECT_EQ(r.to_json()["inserted"],
              Json::parse(R"({"memories": 2, "projects": 1, "audit_runs": 1, "vectors": 1})"));
    EXPECT_TRUE(r.errors.empty());
    auto second = target.store->find_memory_by_id("py-1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->content, "zweite Erinnerung \xc3\xbc");
    EXPECT_EQ(second->supersedes, "py-0");
    // Every component is exactly representable in binary floating point, so the vector can pass
    // through text and still compare equal with ==.
    EXPECT_EQ(target.vectors->get_memory_embedding("py-0"), (Embedding{0.5, -0.25, 1.0, 0, 0, 0, 0, 2.0}));
  }
}

}  // namespace
}  // namespace mnemix::backup_test
