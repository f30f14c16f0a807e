/*
 * Checks that an export writes a gzip tar of six members under mnemixpack/, with exact bytes,
 * ownership, modes and checksums. The expected values are built from the corpus that the
 * BackupExport fixture stores in SetUp. Each test exports through Engine::export_bytes or through
 * its own BackupService over the fixture's stores. It then reads the archive back with
 * read_members and compares member contents as whole strings. The cases vary vector batch size,
 * vector store readiness delay, export scope, project filters, passphrases, an unreadable stored
 * time and a failing memory store.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include "fixture.hpp"

namespace mnemix::backup_test {
namespace {

// Rebuilds the expected checksums.sha256 body from members 1 to 4 in archive order: a hex digest,
// two spaces, the bare file name and a newline for each. It indexes m directly, so m must hold at
// least five members in the export's order.
std::string checksum_list(const std::vector<Member>& m) {
  return sha256_hex(m[1].content) + "  memories.jsonl\n" + sha256_hex(m[2].content) + "  projects.jsonl\n" +
         sha256_hex(m[3].content) + "  audit_runs.jsonl\n" + sha256_hex(m[4].content) + "  vectors.jsonl\n";
}

// A vector store that takes a while to get ready for reads: the export's groups of ids wait for it.
class SlowToPrepare final : public PassingVectors {
 public:
  using PassingVectors::PassingVectors;
  // Forwards the batch read to the wrapped store unchanged.
  std::vector<std::optional<Embedding>> get_memory_embeddings(const std::vector<std::string>& ids) override {
    return inner_->get_memory_embeddings(ids);
  }
  // The 200 ms sleep comes before the inner call, so the real store is prepared only after the
  // delay.
  void prepare_memory_reads() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    inner_->prepare_memory_reads();
  }
};

// Before each test, stores one project p1, three memories and one audit run. Every expected string
// in the tests below is derived from these rows.
class BackupExport : public ::testing::Test {
 protected:
  Engine engine;

  void SetUp() override {
    // The project name carries non-ASCII UTF-8 bytes, so the escaping used in projects.jsonl shows
    // in the expected text.
    engine.store->upsert_project({.id = "p1", .name = "Caf\xc3\xa9 \xe2\x98\x95", .path = "/src/cafe"});
    sql::Database raw(engine.settings->sqlite_db_path.string());
    // Writes created_at straight into SQLite with fractional seconds. The export is expected to
    // write it back as whole seconds with a Z suffix.
    raw.exec("UPDATE projects SET created_at = '2026-01-01T08:00:00.000000' WHERE id = 'p1'");
    auto first = memory("m1", "na\xc3\xafve \xe2\x86\x92 ok");
    first.source_session = "s1";
    // The components of m1's hand-picked vector, including exact zeros, must come back as the
    // exact text expected in vectors.jsonl.
    engine.add(first, Embedding{1.0, 0.5, -2.0, 3.0517578125e-05, 0, 0, 0, 0.25});
    auto archived = memory("m2", "archived one");
    archived.created_at = archived.updated_at = "2026-01-02T00:00:00Z";
    archived.is_archived = true;
    // m2 is archived and supersedes m1, so the export must keep archived rows and the supersedes
    // link.
    archived.supersedes = "m1";
    engine.add(archived, vec(0.5));
    auto bare = memory("m3", "no vector");
    bare.created_at = bare.updated_at = "2026-01-03T00:00:00Z";
    // m3 has no embedding, which is why vectors.jsonl holds two lines and counts.vectors is 2.
    engine.add(bare);
    engine.store->save_audit_run({.run_id = "r1",
                                  .scope = "project",
                                  .project_id = "p1",
                                  .findings = Json::array({{{"category", "gap"}, {"detail", "\xc3\xa9"}}}),
                                  .memories_analyzed = 3,
                                  .suppressed_count = 1,
                                  .run_at = "2026-01-04T00:00:00Z"});
  }
};

TEST_F(BackupExport, WritesTheSixMembersByteByByte) {
  ExportResult result;
  // An empty scope exports every kind of row. With no passphrase the archive stays plain gzip,
  // hence the two magic bytes checked next.
  const std::string bytes = engine.export_bytes({}, std::nullopt, &result);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b");
  // bytes_written and archive_sha256 describe the whole stream written to out, not any one member.
  EXPECT_EQ(result.bytes_written, bytes.size());
  EXPECT_EQ(result.archive_sha256, sha256_hex(bytes));

  auto members = read_members(bytes);
  ASSERT_EQ(members.size(), 6u);
  const char* names[] = {"manifest.json",    "memories.jsonl", "projects.jsonl",
                         "audit_runs.jsonl", "vectors.jsonl",  "checksums.sha256"};
  // Member mtimes must be within five seconds of the wall clock, so members are stamped at export
  // time rather than with row times.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(members[i].name, std::string("mnemixpack/") + names[i]);
    EXPECT_TRUE(members[i].regular);
    EXPECT_EQ(members[i].mode, 0644);
    EXPECT_EQ(members[i].uid, 0);
    EXPECT_EQ(members[i].gid, 0);
    EXPECT_EQ(members[i].uname, "");
    EXPECT_EQ(members[i].gname, "");
    EXPECT_LE(std::abs(members[i].mtime - now), 5);
  }
  // memories.jsonl is compact JSON that keeps raw UTF-8 bytes and writes null fields out rather
  // than omitting them. The memories appear in the order m1, m2, m3. embedding_id is null even for
  // m1 and m2, which do have vectors.
  EXPECT_EQ(
      members[1].content,
      "{\"id\":\"m1\",\"content\":\"na\xc3\xafve \xe2\x86\x92 ok\",\"content_hash\":\"" +
          sha256_hex("na\xc3\xafve \xe2\x86\x92 ok") +
          "\",\"memory_type\":\"fact\",\"importance\":0.5,\"source_agent\":\"claude\","
          "\"source_session\":\"s1\",\"project_id\":\"p1\",\"embedding_id\":null,\"supersedes\":null,"
          "\"tags\":[\"t1\"],\"created_at\":\"2026-01-01T00:00:00Z\",\"updated_at\":\"2026-01-01T00:00:00Z\","
          "\"last_accessed_at\":null,\"access_count\":0,\"is_archived\":false}\n"
          "{\"id\":\"m2\",\"content\":\"archived one\",\"content_hash\":\"" +
          sha256_hex("archived one") +
          "\",\"memory_type\":\"fact\",\"importance\":0.5,\"source_agent\":\"claude\","
          "\"source_session\":null,\"project_id\":\"p1\",\"embedding_id\":null,\"supersedes\":\"m1\","
          "\"tags\":[\"t1\"],\"created_at\":\"2026-01-02T00:00:00Z\",\"updated_at\":\"2026-01-02T00:00:00Z\","
          "\"last_accessed_at\":null,\"access_count\":0,\"is_archived\":true}\n"
          "{\"id\":\"m3\",\"content\":\"no vector\",\"content_hash\":\"" +
          sha256_hex("no vector") +
          "\",\"memory_type\":\"fact\",\"importance\":0.5,\"source_agent\":\"claude\","
          "\"source_session\":null,\"project_id\":\"p1\",\"embedding_id\":null,\"supersedes\":null,"
          "\"tags\":[\"t1\"],\"created_at\":\"2026-01-03T00:00:00Z\",\"updated_at\":\"2026-01-03T00:00:00Z\","
          "\"last_accessed_at\":null,\"access_count\":0,\"is_archived\":false}\n");
  EXPECT_EQ(members[2].content,
            "{\"id\": \"p1\", \"name\": \"Caf\\u00e9 \\u2615\", \"path\": \"/src/cafe\", "
            "\"created_at\": \"2026-01-01T08:00:00Z\"}\n");
  EXPECT_EQ(members[3].content,
            "{\"id\": \"r1\", \"scope\": \"project\", \"project_id\": \"p1\", "
            "\"findings\": [{\"category\": \"gap\", \"detail\": \"\\u00e9\"}], "
            "\"memories_analyzed\": 3, \"suppressed_count\": 1, \"run_at\": \"2026-01-04T00:00:00Z\"}\n");
  // Vectors print in shortest double form, with 0 written as 0.0. m2's line is vec(0.5): 0.5
  // followed by seven 0.25 values.
  EXPECT_EQ(members[4].content,
            "{\"memory_id\": \"m1\", \"vector\": [1.0, 0.5, -2.0, 3.0517578125e-05, 0.0, 0.0, 0.0, 0.25]}\n"
            "{\"memory_id\": \"m2\", \"vector\": [0.5, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25]}\n");
  EXPECT_EQ(members[5].content, checksum_list(members));

  // Vectors are read for a group of memories at a time; groups that split the memories write the same lines,
  // also when the groups wait for a store slow to get ready for the reads.
  for (bool slow : {false, true})
    for (size_t group : {1, 2}) {
      // Each of the four runs compares against the default export above.
      SCOPED_TRACE((slow ? "slow store, group of " : "group of ") + std::to_string(group));
      auto options = engine.options();
      options.vector_batch = group;
      // The slow wrapper wraps engine.vectors, so every run reads the same stored embeddings.
      std::shared_ptr<VectorBackupStore> vectors = engine.vectors;
      if (slow) vectors = std::make_shared<SlowToPrepare>(engine.vectors);
      // A fresh service per run, so vector_batch and the vector store are the only things that
      // change.
      BackupService grouped(engine.store, vectors, options);
      std::ostringstream out;
      // Only members 1 and 4 are compared, since the manifest holds a creation time that differs
      // between exports.
      grouped.export_archive(out, {}, {.mnemix_version = "0.1.0"});
      auto again = read_members(out.str());
      ASSERT_EQ(again.size(), 6u);
      EXPECT_EQ(again[1].content, members[1].content);
      EXPECT_EQ(again[4].content, members[4].content);
    }

  Json manifest = parse_json(members[0].content);
  EXPECT_EQ(members[0].content, dump_json_compact(manifest, false));  // compact, no line break
  EXPECT_EQ(manifest["schema_version"], 1);
  EXPECT_EQ(manifest["mnemix_version"], "0.1.0");
  // Only the trailing Z of created_at is checked, because its value depends on the clock.
  EXPECT_EQ(manifest["created_at"].get<std::string>().back(), 'Z');
  EXPECT_EQ(manifest["source"]["postgres_version"], "unknown");
  EXPECT_EQ(manifest["source"]["exporter"], "cli");
  EXPECT_EQ(manifest["scope"], ExportScope{}.to_json());
  EXPECT_TRUE(manifest["encryption"].is_null());
  // Three memories, one project, one run, and two vectors because m3 has none. The manifest and
  // the returned ExportResult must agree.
  Json counts = {{"memories", 3}, {"projects", 1}, {"audit_runs", 1}, {"vectors", 2}};
  EXPECT_EQ(manifest["counts"], counts);
  EXPECT_EQ(result.counts.to_json(), counts);
}

TEST(BackupExportVectors, EveryKindOfFloatKeepsItsText) {
  // Components on both sides of the switches to exponent notation, the float range's ends, a subnormal,
  // a negative zero and values with nine significant digits: stored as 32-bit floats, written back as the
  // shortest text of their double.
  Engine engine;
  // Each vector has WIDTH components, matching the width seeded in vec_meta.
  const std::vector<Embedding> vectors = {
      {1e-05, 9.99999974737875e-06, 0.0001, 123456789.0, 1e16, 9.999999e15, -0.0, 3.4028234663852886e+38},
      {1.401298464324817e-45, -1.1754943508222875e-38, 0.1, -0.3333333432674408, 2.0, 65504.0, 1e-4,
       -7.5e-3}};
  for (size_t i = 0; i < vectors.size(); ++i)
    engine.add(memory("m" + std::to_string(i), "text " + std::to_string(i)), vectors[i]);
  auto members = read_members(engine.export_bytes());
  ASSERT_EQ(members.size(), 6u);
  // Each input is rounded to the nearest 32-bit float, then printed as shortest double text. For
  // example, 1e-05 becomes 9.999999747378752e-06 and 123456789.0 becomes 123456792.0. Values
  // already exact as floats, such as 2.0, 65504.0 and -0.0, keep their text, sign included.
  EXPECT_EQ(members[4].content,
            R"({"memory_id": "m0", "vector": [9.999999747378752e-06, 9.999999747378752e-06, )"
            R"(9.999999747378752e-05, 123456792.0, 1.0000000272564224e+16, 9999999198822400.0, -0.0, )"
            R"(3.4028234663852886e+38]})"
            "\n"
            R"({"memory_id": "m1", "vector": [1.401298464324817e-45, -1.1754943508222875e-38, )"
            R"(0.10000000149011612, -0.3333333432674408, 2.0, 65504.0, 9.999999747378752e-05, )"
            R"(-0.007499999832361937]})"
            "\n");
  // A sealed archive holds the same lines.
  auto sealed = read_members(_decrypt_envelope(engine.export_bytes({}, "pass phrase"), "pass phrase"));
  // Sealing with a passphrase and opening it again must not change the vector lines.
  ASSERT_EQ(sealed.size(), 6u);
  EXPECT_EQ(sealed[4].content, members[4].content);
}

TEST_F(BackupExport, FlagsScopeAndEncryption) {
  // All flags false: six members, four of them empty, and the digest of no data four times.
  ExportScope none{.memories = false, .projects = false, .audit_runs = false};
  ExportResult result;
  auto members = read_members(engine.export_bytes(none, std::nullopt, &result));
  ASSERT_EQ(members.size(), 6u);
  for (size_t i = 1; i <= 4; ++i) EXPECT_EQ(members[i].content, "");
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(members[5].content, empty + "  memories.jsonl\n" + empty + "  projects.jsonl\n" + empty +
                                    "  audit_runs.jsonl\n" + empty + "  vectors.jsonl\n");
  // Counts report zero for every kind when nothing is exported.
  EXPECT_EQ(result.counts.to_json(),
            Json({{"memories", 0}, {"projects", 0}, {"audit_runs", 0}, {"vectors", 0}}));

  // Without memories no vector goes out; a project filter reaches the memory store, by id or by name, and
  // an entry that names no project is refused before anything is written.
  members = read_members(engine.export_bytes({.memories = false}));
  EXPECT_EQ(members[4].content, "");
  // p2 is added only now, so it has no memories. The unfiltered export on the next line gives the
  // baseline lines for p1.
  engine.store->upsert_project({.id = "p2", .name = "other"});
  const std::string p1_lines = read_members(engine.export_bytes())[1].content;
  struct FilterCase {
    std::vector<std::string> filter;
    bool p1;  // p1's memories exported
  };
  // A filter entry matches a project's id or its exact name, and a list selects a project when any
  // entry matches. projects.jsonl follows the filter too, holding p1 or p2.
  for (const auto& c : {FilterCase{{"other"}, false}, FilterCase{{"p2"}, false}, FilterCase{{"p1"}, true},
                        FilterCase{{"Caf\xc3\xa9 \xe2\x98\x95"}, true}, FilterCase{{"other", "p1"}, true}}) {
    SCOPED_TRACE(c.filter.back());
    members = read_members(engine.export_bytes({.project_filter = c.filter}));
    EXPECT_EQ(members[1].content, c.p1 ? p1_lines : "");
    EXPECT_NE(members[2].content.find(c.p1 ? "\"p1\"" : "\"p2\""), std::string::npos);
  }
  // Matching is exact: an empty entry, or one differing from p1's name only in letter case, is
  // refused like an unknown name. The error quotes the offending entry.
  for (const std::string unknown : {"no such project", "", "caf\xc3\xa9 \xe2\x98\x95"}) {
    std::ostringstream refused;
    try {
      engine.service->export_archive(refused, {.project_filter = std::vector<std::string>{"p1", unknown}},
                                     {.mnemix_version = "x"});
      ADD_FAILURE() << "exported";
    } catch (const BackupError& e) {
      EXPECT_EQ(std::string(e.what()), "scope.project_filter names no project: '" + unknown + "'");
    }
    // The refusal comes before any byte reaches the stream.
    EXPECT_EQ(refused.str(), "");
  }

  // Without a vector store the memories go out alone.
  BackupService plain(engine.store, nullptr, engine.options());
  std::ostringstream out;
  auto r = plain.export_archive(out, {}, {.mnemix_version = "x"});
  EXPECT_EQ(r.counts.vectors, 0);
  EXPECT_EQ(read_members(out.str())[4].content, "");

  // An empty passphrase writes the plain archive; a passphrase seals it, afresh each time.
  EXPECT_EQ(engine.export_bytes({}, "").substr(0, 2), "\x1f\x8b");
  ExportResult sealed_a, sealed_b;
  std::string a = engine.export_bytes({}, "pw", &sealed_a);
  std::string b = engine.export_bytes({}, "pw", &sealed_b);
  // A sealed archive starts with this ten-byte tag instead of the gzip magic. Its digest and size
  // describe the sealed bytes.
  EXPECT_EQ(a.substr(0, 10), "MNEMXPACK1");
  EXPECT_EQ(sealed_a.archive_sha256, sha256_hex(a));
  EXPECT_EQ(sealed_a.bytes_written, a.size());
  // Two seals of the same data with the same passphrase must differ.
  EXPECT_NE(sealed_a.archive_sha256, sealed_b.archive_sha256);
  auto opened = read_members(_decrypt_envelope(a, "pw"));
  ASSERT_EQ(opened.size(), 6u);
  // Once opened, the inner archive is a full six-member pack whose checksum list matches its
  // members.
  EXPECT_EQ(opened[5].content, checksum_list(opened));
}

TEST_F(BackupExport, AMemoryWhoseStoredTimeCannotBeReadIsLeftOutAndTheRestExported) {
  ExportResult clean;
  // Baseline memories.jsonl, taken before the bad row exists.
  const std::string all = read_members(engine.export_bytes({}, std::nullopt, &clean))[1].content;
  EXPECT_EQ(clean.unreadable_memories, 0);
  // A row as an older engine could store it: a time that left the years 1 to 9999 in UTC.
  engine.add(memory("bad", "a row with a time out of range"), vec(0.5));
  // Rewrites created_at with raw SQL, bypassing the memory store.
  sql::Database(engine.settings->sqlite_db_path.string())
      .exec("UPDATE memories SET created_at = '0000-12-31T23:30:00.000000' WHERE id = 'bad'");
  ExportResult result;
  auto members = read_members(engine.export_bytes({}, std::nullopt, &result));
  // The bad memory and its vector drop out while every other line stays identical. counts.memories
  // counts only the lines written, and the skipped row is reported separately.
  EXPECT_EQ(members[1].content, all);
  EXPECT_EQ(members[4].content.find("\"bad\""), std::string::npos);
  EXPECT_EQ(result.counts.memories, static_cast<int64_t>(std::count(all.begin(), all.end(), '\n')));
  EXPECT_EQ(result.unreadable_memories, 1);
}

TEST_F(BackupExport, AFailingStoreLeavesTheOutputUntouchedAndNoFilesBehind) {
  auto flaky = std::make_shared<FlakyStore>(engine.store);
  // Only iter_audit_runs fails; every other store call passes through.
  flaky->fail_audit_iteration = true;
  BackupService service(flaky, engine.vectors, engine.options());
  std::ostringstream out;
  EXPECT_THROW(service.export_archive(out, {}, {.mnemix_version = "x"}), sql::SqliteError);
  // After the failure, the output stream is empty and the temp directory holds no files.
  EXPECT_TRUE(out.str().empty());
  EXPECT_TRUE(std::filesystem::is_empty(backup_temp_dir(engine.dir.path())));
  // The temp directory's permission bits must be exactly owner read, write and execute, with
  // nothing for group or others.
  EXPECT_EQ(
      std::filesystem::status(backup_temp_dir(engine.dir.path())).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace mnemix::backup_test
