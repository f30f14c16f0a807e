/*
 * Tests the backup service's import path: archives made by the engine's own export, by the
 * fixture's `pack` and `make_targz` helpers, or by hand with zlib and libarchive are fed to
 * `import_bytes` or `import_archive`, and the counts, errors and stored rows are checked. Lines
 * that cannot be read become per-line errors, while damaged or out-of-bounds archives are refused
 * with a `BackupError` and leave `dump()` and the backup temp directory unchanged. Memories are
 * deduplicated by the hash of their text, projects by name, and runs by id. `MixedImport` and
 * `ImportWithTheVectorsDown` build a shared scenario that writes vectors in batches of three. The
 * later tests use that scenario to check that a failure or a crash in any write phase is either
 * undone or finished, immediately or by `recover_temp_dir` at the next start.
 */
#include <zlib.h>

#include <filesystem>

#include "fixture.hpp"
#include "services/backup/import_journal.hpp"

namespace mnemix::backup_test {
namespace {

namespace fs = std::filesystem;

// A corpus with a link to a later memory, an archived memory, one without vector, a project and a run.
void fill_source(Engine& e) {
  // The project is written first so that the audit run below can name `p1` as its project.
  e.store->upsert_project({.id = "p1", .name = "alpha", .path = "/src/alpha"});
  auto a = memory("m1", "first");
  a.supersedes = "m3";  // a memory that comes later in the archive
  a.source_session = "s";
  // The fractional seconds and the access count are later compared through `to_json`, so the round
  // trip must carry them unchanged.
  a.last_accessed_at = "2026-01-05T00:00:00.250000Z";
  a.access_count = 4;
  e.add(a, vec(1.0));
  auto b = memory("m2", "second, archived");
  b.created_at = b.updated_at = "2026-01-02T00:00:00Z";
  b.is_archived = true;
  e.add(b, vec(-1.0));
  auto c = memory("m3", "third, no vector");
  c.created_at = c.updated_at = "2026-01-03T00:00:00Z";
  // No vector is passed, so the source holds two vectors for three memories, which matches the
  // `"vectors": 2` expected below.
  e.add(c);
  e.store->save_audit_run({.run_id = "r1",
                           .scope = "project",
                           .project_id = "p1",
                           .findings = Json::array({{{"category", "gap"}}}),
                           .memories_analyzed = 3,
                           .run_at = "2026-01-04T00:00:00Z"});
}

TEST(BackupImport, RoundTripIntoAnEmptyEngineAndBackIntoTheSameOne) {
  Engine source, target;
  fill_source(source);
  // The archive is sealed with the passphrase "pw", and each import of it below must pass the same
  // passphrase.
  const std::string archive = source.export_bytes({}, "pw");

  auto r = target.import_bytes(archive, ImportMode::APPLY, "pw");
  EXPECT_EQ(r.to_json(), Json::parse(R"({"mode": "apply",
      "inserted": {"memories": 3, "projects": 1, "audit_runs": 1, "vectors": 2},
      "skipped": {"memories": 0, "projects": 0, "audit_runs": 0}, "errors": [], "errors_omitted": 0})"));
  // The full JSON is compared per id, so every field survives, including `is_archived`, access
  // data and timestamps.
  for (const char* id : {"m1", "m2", "m3"})
    EXPECT_EQ(target.store->find_memory_by_id(id)->to_json(), source.store->find_memory_by_id(id)->to_json())
        << id;
  // m1 is read before m3 in the archive, so the link must still resolve once m3 arrives later in
  // the same import.
  EXPECT_EQ(target.store->find_memory_by_id("m1")->supersedes, "m3");
  EXPECT_EQ(target.dump(), source.dump());
  EXPECT_EQ(target.store->get_audit_run("r1")->to_json(), source.store->get_audit_run("r1")->to_json());
  // A successful import leaves no working files behind in the backup temp directory.
  EXPECT_TRUE(fs::is_empty(backup_temp_dir(target.dir.path())));

  // Into the engine that exported it: nothing new, every vector written again and counted.
  const std::string before = source.dump();
  // Every row already exists, so all of them are skipped, yet both vectors are written again and
  // counted as inserted.
  auto again = source.import_bytes(archive, ImportMode::APPLY, "pw");
  EXPECT_EQ(again.to_json()["inserted"],
            Json::parse(R"({"memories": 0, "projects": 0, "audit_runs": 0, "vectors": 2})"));
  EXPECT_EQ(again.to_json()["skipped"], Json::parse(R"({"memories": 3, "projects": 1, "audit_runs": 1})"));
  EXPECT_EQ(source.dump(), before);

  // A plain archive opens whatever passphrase comes with it.
  Engine third;
  // The plain export carries no envelope, so the passphrase given is not used, and all three
  // memories import.
  EXPECT_EQ(third.import_bytes(source.export_bytes(), ImportMode::APPLY, "ignored").inserted_memories, 3);
}

TEST(BackupImport, ADryRunReportsWhatTheImportThenDoesAndWritesNothing) {
  Engine e;
  e.add(memory("held", "held text"), vec(0.1));
  e.store->upsert_project({.id = "p1", .name = "alpha"});
  // n1 and n2 share a text, so only the first one read can be kept and the second counts as a
  // skipped duplicate.
  const std::string twice = memory_line(memory("n1", "same text")) + memory_line(memory("n2", "same text"));
  const std::string run =
      R"({"id": "r1", "scope": "global", "project_id": null, "findings": [], )"
      R"("memories_analyzed": 1, "suppressed_count": 0, "run_at": "2026-01-04T00:00:00Z"})"
      "\n";
  // The arguments are, in order: memories, projects, audit runs and vectors. Against the held
  // state, held and n2 are skipped (1 inserted, 2 skipped), p1 is held and p2 appears twice (1
  // inserted, 2 skipped), r1 appears twice (1 and 1), and all three vector lines are written.
  const std::string archive = pack(
      memory_line(memory("held", "held text")) + twice,
      "{\"id\": \"p1\", \"name\": \"alpha\"}\n{\"id\": \"p2\", \"name\": "
      "\"beta\"}\n{\"id\": \"p2\", \"name\": "
      "\"beta\"}\n",
      run + run, vector_line("n1", vec(0.3)) + vector_line("n2", vec(0.4)) + vector_line("held", vec(0.125)));
  const std::string before = e.dump();
  // The dry run must produce the same report as the apply below, while leaving both the stores and
  // the temp directory as they were.
  auto dry = e.import_bytes(archive, ImportMode::DRY_RUN);
  EXPECT_EQ(dry.to_json()["mode"], "dry_run");
  EXPECT_EQ(e.dump(), before);
  EXPECT_TRUE(fs::is_empty(backup_temp_dir(e.dir.path())));

  // The real import keeps the first of two equal texts, project ids or run ids, as the dry run said.
  auto real = e.import_bytes(archive);
  EXPECT_EQ(real.to_json()["inserted"],
            Json::parse(R"({"memories": 1, "projects": 1, "audit_runs": 1, "vectors": 3})"));
  EXPECT_EQ(real.to_json()["skipped"], Json::parse(R"({"memories": 2, "projects": 2, "audit_runs": 1})"));
  EXPECT_EQ(dry.to_json()["inserted"], real.to_json()["inserted"]);
  EXPECT_EQ(dry.to_json()["skipped"], real.to_json()["skipped"]);
  EXPECT_TRUE(e.store->find_memory_by_id("n1"));
  EXPECT_FALSE(e.store->find_memory_by_id("n2"));
  // The archive's vector replaces the one held for `held`. 0.125 is exact in a float, so the
  // stored value compares equal.
  EXPECT_EQ(e.vectors->get_memory_embedding("held"), vec(0.125));

  // Into the engine that made an archive, too.
  const std::string own = e.export_bytes();
  // The export holds vectors only for n1 and held, so re-importing it writes two vectors and
  // inserts nothing, and the dry run predicts exactly that.
  auto dry_again = e.import_bytes(own, ImportMode::DRY_RUN);
  auto again = e.import_bytes(own);
  EXPECT_EQ(dry_again.to_json()["inserted"],
            Json::parse(R"({"memories": 0, "projects": 0, "audit_runs": 0, "vectors": 2})"));
  EXPECT_EQ(dry_again.to_json()["inserted"], again.to_json()["inserted"]);
  EXPECT_EQ(dry_again.to_json()["skipped"], again.to_json()["skipped"]);
}

TEST(BackupImport, DuplicatesLinksHashesAndProjectNames) {
  Engine e;
  e.store->upsert_project({.id = "local-p", .name = "shared name"});
  // `kept` belongs to `local-p`, whose name the archive's `remote-p` also uses.
  e.add(memory("kept", "known text", "local-p"), vec(0.9));
  auto lost_link = memory("same-id", "lost its link");
  e.add(lost_link);
  auto with_link = memory("linked", "has a link");
  with_link.supersedes = "kept";
  e.add(with_link);

  // This line has the same text as `kept` under another id and project, so it is skipped as a
  // duplicate of `kept`.
  auto dup = memory("archive-id", "known text", "remote-p");
  // This line has the same id as the held `same-id`, which has no link, but it carries a link to
  // `kept`.
  auto relinked = lost_link;
  relinked.supersedes = "kept";
  // This line is held as `linked` with a link to `kept`, and the archive's copy points somewhere
  // else.
  auto other_link = with_link;
  other_link.supersedes = "archive-id";
  auto forged = memory("forged", "its own text", "remote-p");
  // The hash in the line is made to disagree with the text, to show that the import recomputes it.
  forged.content_hash = sha256_hex("a later text");
  auto run = Json{{"id", "r9"},
                  {"scope", "project"},
                  {"project_id", "remote-p"},
                  {"findings", Json::array()},
                  {"memories_analyzed", 1},
                  {"suppressed_count", 0},
                  {"run_at", "2026-02-01T00:00:00Z"}};
  auto r = e.import_bytes(
      pack(memory_line(dup) + memory_line(relinked) + memory_line(other_link) + memory_line(forged),
           "{\"id\": \"remote-p\", \"name\": \"shared name\", \"path\": null}\n", dump_json(run) + "\n",
           vector_line("archive-id", vec(0.375))));
  // Only `forged` is new, so one memory is inserted. `dup`, `relinked` and `other_link` are the
  // three skipped memories. `remote-p` is skipped through its name, and the run r9 is new.
  EXPECT_EQ(r.to_json()["inserted"],
            Json::parse(R"({"memories": 1, "projects": 0, "audit_runs": 1, "vectors": 1})"));
  EXPECT_EQ(r.to_json()["skipped"], Json::parse(R"({"memories": 3, "projects": 1, "audit_runs": 0})"));
  // The duplicate's vector goes to the memory that is kept.
  EXPECT_EQ(e.vectors->get_memory_embedding("kept"), vec(0.375));
  // No row `archive-id` exists after the import, so no vector may be stored under that id.
  EXPECT_FALSE(e.vectors->get_memory_embedding("archive-id"));
  // A held memory of the same id that lost its link gets it back; one with a link keeps its own.
  EXPECT_EQ(e.store->find_memory_by_id("same-id")->supersedes, "kept");
  EXPECT_EQ(e.store->find_memory_by_id("linked")->supersedes, "kept");
  // A line's hash is not trusted: the memory is filed under the hash of its text, so the later text is new.
  EXPECT_EQ(e.store->find_memory_by_id("forged")->content_hash, sha256_hex("its own text"));
  EXPECT_FALSE(e.store->find_by_hash(sha256_hex("a later text")));
  // A project of a held name is not added: its memories and runs join the held project.
  EXPECT_FALSE(e.store->get_project("remote-p") && e.store->get_project("remote-p")->id == "remote-p");
  EXPECT_EQ(e.store->find_memory_by_id("forged")->project_id, "local-p");
  // The run named `remote-p` in the archive, and is remapped through the name match just like the
  // memory.
  EXPECT_EQ(e.store->get_audit_run("r9")->project_id, "local-p");
}

TEST(BackupImport, UnparsableLinesBecomeErrorsAndTheRestImports) {
  Engine e;
  // Brackets 65 deep exceed the parser's depth limit of 64 by one, so this line must be refused.
  std::string deep = std::string(65, '[') + std::string(65, ']');
  // The lone carriage return must end the `nonsense` line, or `ok` could not import. The `\r\n`
  // and whitespace-only lines produce no errors, which keeps the total at six.
  std::string memories =
      "not json\r\n\r\n   \n" + deep + "\n" +
      "{\"id\": \"x\", \"content\": \"c\", \"content_hash\": \"h\", \"memory_type\": \"nonsense\"}\r" +
      memory_line(memory("ok", "fine"));
  // The error order shows that vector lines are reported first, then projects, then memories in
  // file order, then audit runs. The vector line fails because it has no `memory_id`.
  auto r = e.import_bytes(pack(memories, "{\"id\": \n", "[\n", "{\"vector\": [1]}\n"));
  EXPECT_EQ(r.inserted_memories, 1);
  ASSERT_EQ(r.errors.size(), 6u);
  // `rfind` with position 0 returns 0 only when the error starts with that prefix.
  EXPECT_EQ(r.errors[0].rfind("vector parse error: ", 0), 0u) << r.errors[0];
  EXPECT_NE(r.errors[0].find("memory_id"), std::string::npos);
  EXPECT_EQ(r.errors[1].rfind("project parse error: ", 0), 0u);
  EXPECT_EQ(r.errors[2].rfind("memory parse error: ", 0), 0u);
  EXPECT_NE(r.errors[3].find("nested deeper than 64"), std::string::npos) << r.errors[3];
  EXPECT_NE(r.errors[4].find("memory_type"), std::string::npos);
  EXPECT_EQ(r.errors[5].rfind("audit run parse error: ", 0), 0u);

  // At most a thousand texts; the rest are counted.
  std::string many;
  // There are 1005 unreadable lines: the first 1000 messages are kept and the remaining 5 are only
  // counted.
  for (int i = 0; i < 1005; ++i) many += "x\n";
  auto flood = e.import_bytes(pack(many));
  EXPECT_EQ(flood.errors.size(), 1000u);
  EXPECT_EQ(flood.errors_omitted, 5);
}

TEST(BackupImport, VectorLinesInEveryJsonFormReadAsTheParserReadsThem) {
  // Forms another writer may use (spacing, key order, escapes, integer and exponent numbers, extra keys)
  // import the same components; lines that are not a vector of width 8 are refused with their reason.
  const std::string eight = "0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25";
  struct Case {
    std::string line;
    std::string outcome;  // the stored vector, or the error
  };
  // An empty `outcome` is not compared. Results are collected into `got` and matched against the
  // single expected text below, one line per case.
  const std::vector<Case> cases = {
      {"{\"memory_id\": \"m\", \"vector\": [0.5, " + eight + "]}", ""},
      {"{\"vector\":[1,2,3,4,5,6,7,-0],\"memory_id\":\"m\"}", ""},
      {" {\t\"memory_id\" :\"\\u006d\" , \"vector\" : [ -0.0 ,1E2,1e-2,-12.5e+1,0.1,3,4 , 5] , \"x\": {}} ",
       ""},
      {"{\"memory_id\": \"m\", \"vector\": [0.30000000000000004, 1.0000000000000002, 5e-324, "
       "1.7976931348623157e308, "
       "3.4028235677973366e+38, 1, 1, 1]}",
       ""},
      {"{\"memory_id\": \"m\", \"vector\": [1e400, " + eight + "]}", ""},
      {"{\"memory_id\": \"m\", \"vector\": [01, " + eight + "]}", ""},
      {"{\"memory_id\": \"m\", \"vector\": [.5, " + eight + "]}", ""},
      {"{\"memory_id\": \"m\", \"vector\": [0.5, " + eight + ", 1]}", ""},
      {"{\"memory_id\": \"m\", \"vector\": [\"0.5\", " + eight + "]}", ""},
      {"{\"memory_id\": \"m\", \"vector\": [null, " + eight + "]}", ""},
      {"{\"memory_id\": \"m\", \"memory_id\": \"m\", \"vector\": [0.5, " + eight + "]}", ""},
      {"{\"memory_id\": \"m\", \"vector\": [0.5, " + eight + "]} x", ""},
      {"{\"memory_id\": 7, \"vector\": [0.5, " + eight + "]}", ""},
      {"{\"memory_id\": \"m\", \"vector\": {}}", ""},
      {"[0.5, " + eight + "]", ""},
  };
  std::string got;
  for (const auto& c : cases) {
    // A fresh engine per case keeps one case's stored vector out of the next case's result.
    Engine e;
    std::string outcome;
    try {
      // Only the vectors argument varies between cases. The memory line always creates `m`, so a
      // vector line that is accepted has a memory to attach to.
      auto r = e.import_bytes(pack(memory_line(memory("m", "text")), "", "", c.line + "\n"));
      for (const auto& err : r.errors) outcome += err + ";";
      // Stored components are floats, which is why 1e-2 reads back as 0.009999999776482582 and 0.1
      // as 0.10000000149011612 in the expected text.
      if (auto v = e.vectors->get_memory_embedding("m")) outcome += dump_json(Json(*v));
    } catch (const std::exception& err) {
      // A line that parses but breaks a rule on its vector aborts the whole import with an
      // exception, while a JSON parse failure only adds a per-line error.
      outcome = std::string("refused: ") + err.what();
    }
    got += outcome + "\n";
  }
  // Case by case: integer -0 becomes 0.0 but -0.0 keeps its sign. 1.797…e308 parses as a double
  // but exceeds the float range and is refused. 1e400 overflows the parser itself. A leading zero
  // or a leading dot is a syntax error. Nine components, text or null are refused. A repeated key
  // still imports. Trailing text, a numeric id or a top-level array are parse errors.
  EXPECT_EQ(
      got,
      "[0.5, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25]\n"
      "[1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 0.0]\n"
      "[-0.0, 100.0, 0.009999999776482582, -125.0, 0.10000000149011612, 3.0, 4.0, 5.0]\n"
      "refused: vector of memory m holds a component outside the range of a float\n"
      "vector parse error: [json.exception.out_of_range.406] number overflow parsing '1e400';\n"
      "vector parse error: [json.exception.parse_error.101] parse error at line 1, column 32: syntax error "
      "while parsing array - unexpected number literal; expected ']';\n"
      "vector parse error: [json.exception.parse_error.101] parse error at line 1, column 31: syntax error "
      "while parsing value - invalid literal; last read: '\"vector\": [.';\n"
      "refused: vector of memory m has 9 components, the index 8\n"
      "refused: vector of memory m holds a text, not only numbers\n"
      "refused: vector of memory m holds null, not only numbers\n"
      "[0.5, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25]\n"
      "vector parse error: [json.exception.parse_error.101] parse error at line 1, column 79: syntax error "
      "while parsing value - invalid literal; last read: '0.25]} x'; expected end of input;\n"
      "vector parse error: memory_id must be a text;\n"
      "refused: vector of memory m is an object, not a list of numbers\n"
      "vector parse error: a vector line must be a JSON object;\n");
}

std::string gzip_raw(const std::string& data) {
  std::string out;
  // libarchive's raw format writes one entry's bytes without any tar structure, so the result is a
  // valid gzip stream that holds no tar.
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  // The write callback appends each chunk to `out` and reports every byte as written. No open or
  // close callbacks are supplied.
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  archive_entry* entry = archive_entry_new();
  // The raw writer still needs a header with a regular file type and the data size before
  // `archive_write_data`.
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, entry);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(entry);
  // Closing flushes the gzip trailer into `out`. Only after this is the string complete.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// One gzip member of `data`; with `fields`, its header carries a name, an extra field and a comment.
std::string gzip_member(const std::string& data, bool fields) {
  z_stream z{};
  // Adding 16 to a window of 15 makes zlib write a gzip wrapper instead of a zlib one. Level 6 and
  // memory level 8 are zlib's usual settings.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // These bytes are passed unchanged as the header's extra field.
  unsigned char extra[] = {'M', 'x', 2, 0, 'h', 'i'};
  char name[] = "part.tar", comment[] = "second part";
  gz_header header{};
  header.extra = extra;
  header.extra_len = sizeof extra;
  header.name = reinterpret_cast<Bytef*>(name);
  header.comment = reinterpret_cast<Bytef*>(comment);
  // A nonzero `hcrc` makes zlib add a header CRC, one more optional field for the reader to skip.
  header.hcrc = 1;
  // The header is set only when `fields` is true. Otherwise zlib writes its plain default gzip
  // header.
  if (fields) deflateSetHeader(&z, &header);
  // The buffer is sized so that a single `Z_FINISH` call can write the whole member, header and
  // trailer included.
  std::string out(deflateBound(&z, data.size()) + 256, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // `avail_out` is what deflate left unused, so subtracting it trims `out` to the member's actual
  // length.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// A gzip stream may come in several members, with the optional header fields, and be followed by zero bytes.
TEST(BackupImport, GzipInSeveralMembersWithZeroPaddingIsOneArchive) {
  // The tar of a one-memory pack is taken out of its gzip so that it can be split across new gzip
  // members.
  const std::string tar = gunzip(pack(memory_line(memory("new", "new text"))));
  // The tar must exceed 2000 bytes so that the cut at 700 falls strictly inside it.
  ASSERT_GT(tar.size(), 2000u);
  // The cuts place the boundary after the first byte, in the middle, and before the last byte.
  for (size_t cut : {size_t{1}, size_t{700}, tar.size() - 1}) {
    SCOPED_TRACE(cut);
    Engine e;
    // An empty member with header fields and 1024 zero bytes follow the data. Unlike the "data
    // after zero bytes" case below, no non-zero byte comes after the padding.
    const std::string stream = gzip_member(tar.substr(0, cut), false) + gzip_member(tar.substr(cut), true) +
                               gzip_member("", true) + std::string(1024, '\0');
    auto r = e.import_bytes(stream);
    EXPECT_EQ(r.inserted_memories, 1);
  }
}

TEST(BackupImport, HostileArchivesAreRefusedWithoutAnyChange) {
  Engine e;
  e.add(memory("held", "held text"), vec(0.5));
  e.store->upsert_project({.id = "p1", .name = "alpha"});
  const std::string good_memories = memory_line(memory("new", "new text"));
  const std::string good = pack(good_memories);
  // Renaming the first entry of a pack must leave the archive without its manifest, as every
  // expected message for this helper shows.
  auto renamed = [](std::string name) {
    auto entries = pack_entries("");
    entries[0].name = std::move(name);
    return make_targz(entries);
  };
  // The first entry keeps a manifest name but becomes a directory, a symbolic link or a hard link
  // that points at the memories member. Each must count as no manifest at all.
  auto manifest_as = [](int type, bool hardlink = false) {
    auto entries = pack_entries("");
    entries[0].type = type;
    entries[0].hardlink = hardlink;
    entries[0].link = type == AE_IFLNK || hardlink ? "mnemixpack/memories.jsonl" : "";
    return make_targz(entries);
  };
  // `list` replaces the checksum member. The manifest stays the default one because the next
  // argument is not passed.
  auto with_checksums = [&](std::string list) {
    return make_targz(pack_entries(good_memories, "", "", "", list));
  };
  auto with_manifest = [&](std::string manifest) {
    return make_targz(pack_entries(good_memories, "", "", "", std::nullopt, manifest));
  };
  auto with_vector = [&](std::string line) {
    return pack(good_memories, "", "", "{\"memory_id\": \"new\", \"vector\": " + line + "}\n");
  };
  // A single bit is flipped at `at`, so the archive stays the same length but is damaged in
  // exactly one place.
  auto flipped = [&](size_t at) {
    std::string bad = good;
    bad[at] ^= 1;
    return bad;
  };
  std::vector<Entry> crowd = pack_entries(good_memories);
  // The 995 junk entries, added to the pack's own entries, reach the 1001 that the case is named
  // after.
  for (int i = 0; i < 995; ++i) crowd.push_back({"junk/" + std::to_string(i), "x"});
  std::vector<Entry> bomb = pack_entries(good_memories);
  // The padding is (64 << 20) + 1 = 67,108,865 bytes, one byte past 64 MiB once expanded.
  bomb.push_back({"mnemixpack/padding", std::string((64u << 20) + 1, '\0')});
  std::string digest = sha256_hex(good_memories);
  // This is the correct digest in uppercase. The case below shows that digests are compared
  // case-sensitively.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // These are digests of the empty projects and runs members, so the cases that use `rest` differ
  // only in the line for `memories.jsonl`.
  std::string rest = sha256_hex("") + "  projects.jsonl\n" + sha256_hex("") + "  audit_runs.jsonl\n";
  std::string magic_flipped = _encrypt_envelope(good, "pw");
  // With its first byte changed, the sealed archive is no longer recognised as sealed. It is read
  // as plain bytes and fails the gzip check, even though a passphrase is given.
  magic_flipped[0] = 'm';

  // An unset `passphrase` imports without one. `message` only has to appear somewhere in the
  // error.
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // a part of it
    std::optional<std::string> passphrase = std::nullopt;
  } cases[] = {
      {"not gzip", "plain text, not an archive", "not a gzip-compressed tar"},
      {"empty", "", "not a gzip-compressed tar"},
      {"cut stream", good.substr(0, good.size() / 2), "cut short"},
      {"cut gzip trailer", good.substr(0, good.size() - 4), "cut short"},
      {"data after the stream", good + "junk", "data after its gzip stream"},
      {"data after zero bytes", good + std::string(600, '\0') + "x", "data after its gzip stream"},
      {"a second member cut short", good + good.substr(0, 30), "cut short"},
      {"a second member's header cut short", good + good.substr(0, 5), "cut short"},
      {"gzip checksum wrong", flipped(good.size() - 8), "incorrect data check"},
      {"gzip length wrong", flipped(good.size() - 4), "incorrect length check"},
      {"deflate data damaged",
       [&] {
         std::string bad = good;
         // Bytes 40 to 59 lie past the gzip header, so setting them all to 0xff damages the
         // deflate data itself.
         for (size_t i = 40; i < 60; ++i) bad[i] = static_cast<char>(0xff);
         return bad;
       }(),
       "damaged"},
      {"gzip of a non-tar", gzip_raw(std::string(2000, 'z')), "not a gzip-compressed tar"},
      {"no folder", renamed("manifest.json"), "archive missing manifest.json"},
      {"directory named like a member", manifest_as(AE_IFDIR), "archive missing manifest.json"},
      {"symbolic link named like a member", manifest_as(AE_IFLNK), "archive missing manifest.json"},
      {"hard link named like a member", manifest_as(AE_IFREG, true), "archive missing manifest.json"},
      {"traversal", renamed("../manifest.json"), "archive missing manifest.json"},
      {"absolute", renamed("/mnemixpack/manifest.json"), "archive missing manifest.json"},
      {"dot slash", renamed("./mnemixpack/manifest.json"), "archive missing manifest.json"},
      {"1001 entries", make_targz(crowd), "more than 1000 entries"},
      {"bomb", make_targz(bomb), "expand beyond 64 MiB"},
      {"bomb in two gzip members",
       [&] {
         // The bomb is split over two members, to show that the 64 MiB limit counts the total
         // expanded size and not each member separately.
         const std::string tar = gunzip(make_targz(bomb));
         return gzip_member(tar.substr(0, tar.size() / 2), false) +
                gzip_member(tar.substr(tar.size() / 2), true);
       }(),
       "expand beyond 64 MiB"},
      {"manifest not an object", with_manifest("[1]"), "not a JSON object"},
      {"manifest field of a wrong type", with_manifest(R"({"schema_version": "1"})"), "schema_version"},
      {"manifest nested 65 levels",
       with_manifest("{\"x\": " + std::string(64, '[') + std::string(64, ']') + "}"),
       "nested deeper than 64"},
      {"manifest over 1 MiB", with_manifest("{\"x\": \"" + std::string(1 << 20, 'a') + "\"}"),
       "larger than 1 MiB"},
      {"checksum list over 64 KiB", with_checksums(std::string(65 << 10, 'a') + "  x\n"),
       "larger than 64 KiB"},
      {"no checksum list", with_checksums(""), "checksum mismatch for memories.jsonl"},
      {"checksum list not UTF-8", with_checksums("\xff\xfe  memories.jsonl\n"), "not valid UTF-8"},
      {"line without two spaces", with_checksums(digest + " memories.jsonl\n" + rest), "two spaces"},
      {"uppercase digest", with_checksums(upper + "  memories.jsonl\n" + rest),
       "checksum mismatch for memories.jsonl"},
      {"wrong digest", with_checksums(sha256_hex("x") + "  memories.jsonl\n" + rest),
       "checksum mismatch for memories.jsonl"},
      {"wrong vectors digest",
       with_checksums(digest + "  memories.jsonl\n" + rest + sha256_hex("x") + "  vectors.jsonl\n"),
       "checksum mismatch for vectors.jsonl"},
      {"vector of another width", with_vector("[1, 2, 3]"), "has 3 components"},
      {"vector with a huge component", with_vector("[1e39, 0, 0, 0, 0, 0, 0, 0]"), "range of a float"},
      {"vector as text", with_vector("\"[1, 2]\""), "is a text"},
      {"projects line {}", pack(good_memories, "{}\n"), "missing key 'id'"},
      {"audit run without run_at",
       pack(good_memories, "",
            "{\"id\": \"r\", \"scope\": \"s\", \"findings\": [], "
            "\"memories_analyzed\": 1, \"suppressed_count\": 0}\n"),
       "missing key 'run_at'"},
      {"memory id held with other content", pack(memory_line(memory("held", "different text"))),
       "memory held"},
      {"memory with a bad time", pack(memory_line([] {
         auto m = memory("t", "t");
         m.updated_at = "yesterday";
         return m;
       }())),
       "updated_at"},
      {"sealed without passphrase", _encrypt_envelope(good, "pw"), PASSPHRASE_REQUIRED},
      {"sealed, wrong passphrase", _encrypt_envelope(good, "pw"), DECRYPT_FAILED, "pw "},
      {"magic flipped: read as plain", magic_flipped, "not a gzip-compressed tar", "pw"},
  };
  // A single snapshot serves every case, so each refusal must leave the stores exactly as they
  // were.
  const std::string before = e.dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      e.import_bytes(c.bytes, ImportMode::APPLY, c.passphrase);
      // This line is reached only if the import did not throw, which fails the case.
      ADD_FAILURE() << "imported";
    } catch (const BackupError& err) {
      EXPECT_NE(std::string(err.what()).find(c.message), std::string::npos) << err.what();
    }
    EXPECT_EQ(e.dump(), before);
    EXPECT_TRUE(fs::is_empty(backup_temp_dir(e.dir.path())));
  }
  // No manifest taken from a refused archive is left in the backups folder.
  EXPECT_FALSE(fs::exists(e.dir.path() / "backups" / "manifest.json"));

  // The source itself is bounded.
  auto options = e.options();
  // A limit one byte below the archive's size makes a service that would otherwise accept this
  // archive refuse it.
  options.max_archive_bytes = good.size() - 1;
  BackupService small(e.store, e.vectors, options);
  std::istringstream in(good);
  EXPECT_THROW(small.import_archive(in, {}), BackupError);
}

// Held memories (whose archived copies carry other vectors), five new ones (one linking to a held one) and a
// new project: eight vector writes, five memory rows, one project row and one link.
std::string mixed_archive(Engine& e) {
  e.store->upsert_project({.id = "p1", .name = "alpha"});
  // The held memories old0 to old3 get vec(0.0) to vec(0.3), values that the archive's 0.9 vectors
  // for dup0 to dup3 replace.
  for (int i = 0; i < 4; ++i)
    e.add(memory("old" + std::to_string(i), "old text " + std::to_string(i)), vec(0.1 * i));
  std::string memories, vectors;
  for (int i = 0; i < 4; ++i) {  // held memories whose archived vectors differ, and new ones
    // dupN has the same text as oldN, so it is skipped, and its vector lands on oldN.
    memories += memory_line(memory("dup" + std::to_string(i), "old text " + std::to_string(i)));
    vectors += vector_line("dup" + std::to_string(i), vec(0.9));
    memories += memory_line(memory("new" + std::to_string(i), "new text " + std::to_string(i)));
    vectors += vector_line("new" + std::to_string(i), vec(-0.9));
  }
  // `linker` has no vector line, so there are eight vectors: four for the duplicates and four for
  // new0 to new3.
  auto linked = memory("linker", "links to old0");
  linked.supersedes = "old0";
  memories += memory_line(linked);
  return pack(memories, "{\"id\": \"p2\", \"name\": \"beta\"}\n", "", vectors);
}

TEST(BackupImport, AFailureWhileWritingLeavesTheStoresAsTheyWere) {
  Engine e;
  const std::string archive = mixed_archive(e);
  const std::string before = e.dump();

  // Eight writes in batches of three give batches of 3, 3 and 2. Failing batch 0, 1 or 2 covers
  // the first, a middle and the last batch.
  for (int batch = 0; batch < 3; ++batch) {  // eight writes in batches of three
    SCOPED_TRACE("vector batch " + std::to_string(batch));
    auto flaky = std::make_shared<FlakyVectors>(e.vectors);
    flaky->fail_batch = batch;
    auto options = e.options();
    options.vector_batch = 3;
    BackupService service(e.store, flaky, options);
    std::istringstream in(archive);
    // `FlakyVectors` fails batch number `fail_batch` with an SQLite error. Every failure must be
    // undone down to the earlier dump.
    EXPECT_THROW(service.import_archive(in, {}), sql::SqliteError);
    EXPECT_EQ(e.dump(), before);
  }
  // Write 0 is the project, writes 1 to 5 are the five memories and write 6 is the link, so these
  // cover the first, the first and last memory, and the link.
  for (int write : {0, 1, 5, 6}) {  // a project, five memories, one link
    SCOPED_TRACE("row write " + std::to_string(write));
    auto flaky = std::make_shared<FlakyStore>(e.store);
    flaky->fail_row_write = write;
    BackupService service(flaky, e.vectors, e.options());
    std::istringstream in(archive);
    EXPECT_THROW(service.import_archive(in, {}), std::runtime_error);
    EXPECT_EQ(e.dump(), before);
    EXPECT_TRUE(fs::is_empty(backup_temp_dir(e.dir.path())));
  }
  // After all the failed attempts, a normal import still finds everything to do, which shows that
  // none of them left partial rows.
  auto done = e.import_bytes(archive);
  EXPECT_EQ(done.inserted_memories, 5);
  EXPECT_EQ(done.inserted_vectors, 8);
  EXPECT_EQ(e.store->find_memory_by_id("linker")->supersedes, "old0");
}

// An installation holding the held memories of the mixed archive, and the options of an import of it that
// writes its eight vectors in batches of three.
struct MixedImport {
  Engine e;
  // Members are initialised in declaration order: the engine first, then `mixed_archive`, which
  // also stores the held memories, then `before`, which snapshots that state.
  const std::string archive = mixed_archive(e);
  const std::string before = e.dump();
  BackupServiceOptions options = in_threes(e.options());

  static BackupServiceOptions in_threes(BackupServiceOptions o) {
    o.vector_batch = 3;
    return o;
  }
};

TEST(BackupImport, ACrashInTheVectorPhaseIsUndoneAtTheNextStart) {
  MixedImport m;
  Engine& e = m.e;
  // The files as a crash right after the second vector batch would leave them.
  mnemix::testing::TempDir crashed;
  m.options.after_vector_batch = [&](int64_t written) {
    // Six vectors written means the second batch of three has finished. The copy freezes the files
    // at that point, as a crash would leave them.
    if (written == 6) fs::copy(e.dir.path(), crashed.path(), fs::copy_options::recursive);
  };
  BackupService service(e.store, e.vectors, m.options);
  std::istringstream in(m.archive);
  // The live import finishes normally. Only the copy in `crashed` holds the half-done state.
  EXPECT_EQ(service.import_archive(in, {}).inserted_memories, 5);

  // The crash left held memories with the archive's vectors and vectors of memories that do not exist.
  Engine restarted(crashed.path());
  EXPECT_NE(restarted.dump(), m.before);
  // Before the start's recovery a client gives one held memory a vector of its own: it is kept.
  restarted.vectors->upsert_memory_embedding({.memory_id = "old1", .vector = vec(0.5, 0.5)});
  TempDirRecovery undone = restarted.service->recover_temp_dir();
  EXPECT_EQ(undone.imports_undone, 1);
  EXPECT_TRUE(undone.failures.empty());
  EXPECT_EQ(restarted.vectors->get_memory_embedding("old1"), vec(0.5, 0.5));
  // old1 is set back to its held value, vec(0.1) since i = 1, so that the dump can equal `before`
  // again.
  restarted.vectors->upsert_memory_embedding({.memory_id = "old1", .vector = vec(0.1)});
  EXPECT_EQ(restarted.dump(), m.before);
  EXPECT_TRUE(fs::is_empty(backup_temp_dir(restarted.dir.path())));
  // Recovery removed its journal, so a second run undoes nothing.
  EXPECT_EQ(restarted.service->recover_temp_dir().imports_undone, 0);
}

TEST(BackupImport, ACrashAfterTheRowsCommittedKeepsTheImport) {
  // An archive that inserts memories, and one that inserts none: only a project and new vectors for held
  // memories.
  struct Case {
    const char* name;
    bool inserts_memories;
  };
  for (const Case c : {Case{"with new memories", true}, Case{"without new memories", false}}) {
    SCOPED_TRACE(c.name);
    MixedImport m;
    Engine& e = m.e;
    std::string archive = m.archive;
    // This variant keeps only the duplicate lines and the project, so the rows committed are a
    // single project row while four vectors are still written.
    if (!c.inserts_memories) {
      std::string memories, vectors;
      for (int i = 0; i < 4; ++i) {
        memories += memory_line(memory("dup" + std::to_string(i), "old text " + std::to_string(i)));
        vectors += vector_line("dup" + std::to_string(i), vec(0.9));
      }
      archive = pack(memories, "{\"id\": \"p2\", \"name\": \"beta\"}\n", "", vectors);
    }
    mnemix::testing::TempDir crashed;
    // The copy is made once the rows have committed, so the copy holds committed rows and an
    // unfinished journal.
    m.options.after_rows_committed = [&] {
      fs::copy(e.dir.path(), crashed.path(), fs::copy_options::recursive);
    };
    BackupService service(e.store, e.vectors, m.options);
    std::istringstream in(archive);
    EXPECT_EQ(service.import_archive(in, {}).inserted_projects, 1);
    const std::string after = e.dump();

    Engine restarted(crashed.path());
    // After the rows have committed, recovery finishes the import rather than undoing it.
    TempDirRecovery finished = restarted.service->recover_temp_dir();
    EXPECT_EQ(finished.imports_finished, 1);
    EXPECT_EQ(finished.imports_undone, 0);
    EXPECT_EQ(restarted.dump(), after);
    EXPECT_TRUE(restarted.store->get_project("p2"));
    // `same_stored_vector` is used because 0.9 is not exact in a float, so a plain equality with
    // `vec(0.9)` could fail.
    EXPECT_TRUE(same_stored_vector(*restarted.vectors->get_memory_embedding("old2"), vec(0.9)));
    EXPECT_TRUE(fs::is_empty(backup_temp_dir(restarted.dir.path())));
    // What told the verdict goes with the journal.
    sql::Database raw(restarted.settings->sqlite_db_path.string());
    // The `backup_imports` table held what decided between finishing and undoing, and recovery
    // empties it along with the journal.
    EXPECT_EQ(raw.query_int("SELECT count(*) FROM backup_imports"), 0);
  }
}

// An import of the mixed archive whose second vector batch fails, the vector store staying down after it, so
// that putting the vectors back fails too.
struct ImportWithTheVectorsDown : MixedImport {
  std::shared_ptr<FlakyVectors> down = vectors_that_go_down(e);
  BackupService service{e.store, down, options};
  // Members initialise in order, so the failing import runs while the object is constructed, after
  // `down` and `service` exist. `error` keeps its message.
  const std::string error = import_error<std::runtime_error>(service, archive);

  static std::shared_ptr<FlakyVectors> vectors_that_go_down(Engine& e) {
    auto v = std::make_shared<FlakyVectors>(e.vectors);
    // Batch 1 is the second one. `down_after_failure` keeps the store failing, so the undo of the
    // first batch fails as well.
    v->fail_batch = 1;
    v->down_after_failure = true;
    return v;
  }
};

TEST(BackupImport, AnUndoThatFailsLeavesItsJournalForTheNextStart) {
  ImportWithTheVectorsDown m;
  Engine& e = m.e;
  const std::string& error = m.error;
  EXPECT_NE(error.find("putting the vectors back failed too, the next import or start does it"),
            std::string::npos)
      << error;
  // The undo did not happen, so the vectors of the first batch remain in place.
  EXPECT_NE(e.dump(), m.before);
  // The same engine is used without a restart: `recover_temp_dir` finds the journal left by the
  // failed undo and finishes it.
  TempDirRecovery next_start = e.service->recover_temp_dir();
  EXPECT_EQ(next_start.imports_undone, 1);
  EXPECT_EQ(e.dump(), m.before);
  EXPECT_TRUE(fs::is_empty(backup_temp_dir(e.dir.path())));
}

TEST(BackupImport, TheNextImportFinishesAnUndoThatFailedBeforeItWrites) {
  ImportWithTheVectorsDown m;
  Engine& e = m.e;
  BackupService& service = m.service;
  auto& down = m.down;

  // While the store is still down, an import is refused before it writes anything.
  EXPECT_NE(import_error<std::runtime_error>(service, m.archive)
                .find("an earlier import failed and its vectors could not be put back yet, "
                      "so nothing was imported"),
            std::string::npos);
  // Once it is back, the next import puts the vectors back first, then imports the same memories again; a
  // later start finds nothing to undo, so it cannot take this import's vectors for the failed one's.
  down->heal();
  // `heal` brings the vector store back. This import first undoes the earlier one and then runs in
  // full.
  std::istringstream in(m.archive);
  EXPECT_EQ(service.import_archive(in, {}).inserted_memories, 5);
  const std::string after = e.dump();
  EXPECT_TRUE(fs::is_empty(backup_temp_dir(e.dir.path())));
  EXPECT_EQ(e.service->recover_temp_dir().imports_undone, 0);
  EXPECT_EQ(e.dump(), after);
  // A fresh scenario imported once, with no failures, gives the reference state that the recovered
  // engine must match.
  MixedImport clean;
  clean.e.import_bytes(clean.archive);
  EXPECT_EQ(after, clean.e.dump());
}

TEST(BackupImport, ATextWrittenMeanwhileIsAConflictThatChangesNothing) {
  MixedImport m;
  // Into the engine that holds some of the archive, and into an empty one (which looks nothing up).
  Engine empty;
  const std::string empty_before = empty.dump();
  // In `empty`, nothing from the archive is held, so every memory line is new and no vector goes
  // to a held memory.
  for (Engine* e : {&m.e, &empty}) {
    SCOPED_TRACE(e == &empty ? "empty engine" : "engine holding some");
    // After the first vector batch a client stores the text of the last new memory under an id of its own.
    auto options = MixedImport::in_threes(e->options());
    options.after_vector_batch = [&](int64_t written) {
      // After three vectors, a client stores new3's text under its own id. The import must notice
      // this when it writes new3 and abort with a conflict.
      if (written == 3) e->store->insert_memory(memory("client", "new text 3"));
    };
    BackupService service(e->store, e->vectors, options);
    EXPECT_EQ(import_error<BackupConflictError>(service, m.archive),
              "memory new3: a memory with the same content was written while the import ran; nothing was "
              "imported, and importing again skips it");
    EXPECT_TRUE(fs::is_empty(backup_temp_dir(e->dir.path())));
    // The client's row is removed through SQL so that the remaining state can be compared with the
    // state before the import.
    sql::Database(e->settings->sqlite_db_path.string()).execute("DELETE FROM memories WHERE id = 'client'");
    EXPECT_EQ(e->dump(), e == &empty ? empty_before : m.before);
  }
}

TEST(BackupImport, TimesOutsideTheYearsOneTo9999InUtcAreRefusedNamingTheField) {
  Engine e;
  e.add(memory("held", "held text"), vec(0.1));
  const std::string before = e.dump();
  // Converted to UTC, early is 0000-12-31T23:30 (year 0) and late is 10000-01-01T00:30. The offset
  // pushes each one out of the years 1 to 9999.
  const std::string early = "0001-01-01T00:30:00+01:00", late = "9999-12-31T23:30:00-01:00";
  auto run_line = [](const std::string& run_at) {
    return R"({"id": "r1", "scope": "global", "project_id": null, "findings": [], "memories_analyzed": 1, )"
           R"("suppressed_count": 0, "run_at": ")" +
           run_at + "\"}\n";
  };
  struct Case {
    std::string field;
    std::string archive;
  };
  auto with = [](auto set) {
    auto m = memory("m1", "a time out of range");
    set(m);
    return memory_line(m);
  };
  const std::vector<Case> cases = {
      {"memory m1: created_at '" + early + "'", pack(with([&](auto& m) { m.created_at = early; }))},
      {"memory m1: updated_at '" + late + "'", pack(with([&](auto& m) { m.updated_at = late; }))},
      {"memory m1: last_accessed_at '" + late + "'", pack(with([&](auto& m) { m.last_accessed_at = late; }))},
      {"audit run r1: run_at '" + early + "'", pack("", "", run_line(early))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // The error names the record, the field and the time exactly as written, and nothing is
    // imported.
    EXPECT_EQ(import_error<BackupError>(*e.service, c.archive),
              c.field + " is not an ISO-8601 time of the years 1 to 9999 in UTC");
    EXPECT_EQ(e.dump(), before);
  }
  // The same times a second inside the range are taken, and the engine still exports.
  auto inside = memory("m2", "a time just inside");
  // In UTC, these are 0001-01-01T00:00:00 and 9999-12-31T23:59:59, the first and last second of
  // the range.
  inside.created_at = "0001-01-01T01:00:00+01:00";
  inside.updated_at = "9999-12-31T22:59:59-01:00";
  EXPECT_EQ(e.import_bytes(pack(memory_line(inside))).inserted_memories, 1);
  // The second member read back from a fresh export must contain m2's compact JSON line, so the
  // stored edge times do not break the export.
  EXPECT_EQ(read_members(e.export_bytes())[1].content.find("\"id\":\"m2\"") != std::string::npos, true);
}

TEST(BackupImport, LinesTheWriteRouteRefusesBecomeErrors) {
  std::string wide_tag;  // 256 characters, 512 bytes
  for (int i = 0; i < 256; ++i) wide_tag += "\u00e9";
  auto tagged = [](std::string id, std::string content, std::vector<std::string> tags) {
    auto m = memory(std::move(id), std::move(content));
    m.tags = std::move(tags);
    return m;
  };
  struct Case {
    StoredMemoryRecord line;
    std::string error;  // empty: imported
  } cases[] = {
      {tagged("many", "a", std::vector<std::string>(20000, "t")), "'tags' may hold at most 64 tags"},
      {tagged("65", "b", std::vector<std::string>(65, "t")), "'tags' may hold at most 64 tags"},
      {tagged("long", "c", {"ok", wide_tag + "e"}), "each of 'tags' may be at most 256 characters"},
      {tagged("empty", "", {}), "'content' must not be blank"},
      {tagged("blank", " \t\r\n ", {}), "'content' must not be blank"},
      {tagged("at-limits", "d", std::vector<std::string>(64, wide_tag)), ""},
  };
  // Every line, refused or not, has a vector. Only `at-limits`, with 64 tags of 256 characters
  // each, may keep one.
  std::string memories, vectors;
  std::vector<std::string> errors;
  for (const auto& c : cases) {
    memories += memory_line(c.line);
    vectors += vector_line(c.line.id, vec(0.5));
    // The expected message combines the parse-error prefix, the memory id and the rule that the
    // write route applies.
    if (!c.error.empty()) errors.push_back("memory parse error: memory " + c.line.id + ": " + c.error);
  }
  Engine e;
  const std::string archive = pack(memories, "", "", vectors);
  // The dry run and the apply must refuse the same five lines with the same messages.
  for (ImportMode mode : {ImportMode::DRY_RUN, ImportMode::APPLY}) {
    auto r = e.import_bytes(archive, mode);
    EXPECT_EQ(r.errors, errors);
    EXPECT_EQ(r.inserted_memories, 1);
  }
  EXPECT_EQ(e.store->find_memory_by_id("at-limits")->tags.size(), 64u);
  for (const auto& c : cases)
    if (!c.error.empty()) {
      EXPECT_FALSE(e.store->find_memory_by_id(c.line.id)) << c.line.id;
      EXPECT_FALSE(e.vectors->get_memory_embedding(c.line.id)) << c.line.id;
    }
  // The vector lines of refused memories are dropped, so only the vector of `at-limits` is stored.
  EXPECT_EQ(e.vectors->count_vectors(), 1);
}

}  // namespace
}  // namespace mnemix::backup_test
