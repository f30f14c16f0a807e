/*
 * Exercises LinkrollStore against a real SQLite file. It covers lazy creation of the store's one
 * table in WAL mode, opening and closing, the rule that probe writes don't replace pinned or
 * manual rows, how manifests are stored, listing order, pruning of stale probe rows, and rollback
 * when a prune fails. Registry pairs a TempDir, a file path and a store on that file. Its raw()
 * opens a second connection so tests can inspect or alter rows as another process could.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"
#include "services/linkroll/linkroll.hpp"
#include "support/temp_dir.hpp"

namespace mnemix {
namespace {

using testing::TempDir;

SettingsPtr settings_at(const std::filesystem::path& file) {
  auto s = std::make_shared<MnemixEngineSettings>();
  s->connections_db_path = file;
  return s;
}

// Both timestamps are fixed so that a row read back compares equal to the one written.
LinkrollEntry entry(std::string id, std::string source, std::optional<Json> manifest = std::nullopt,
                    std::string url = "http://127.0.0.1:1") {
  return LinkrollEntry{.connection_id = std::move(id),
                       .base_url = std::move(url),
                       .source = std::move(source),
                       .last_seen_at = "2025-01-01T00:00:00+00:00",
                       .updated_at = "2025-01-01T00:00:00+00:00",
                       .manifest = std::move(manifest)};
}

struct Registry {
  TempDir dir;
  // Declared between dir and store, so the members initialise in that order and the store is built
  // with this path.
  std::filesystem::path file = dir.file("connections.db");
  LinkrollStore store{settings_at(file)};
  // A connection of its own, as another process would hold.
  sql::Database raw() { return sql::Database(file.string()); }
};

// The store opens nothing when constructed; list() then creates the file and table, which the raw
// connection below inspects.
TEST(LinkrollStore, CreatesOnlyItsTableInWalModeOnFirstUse) {
  Registry r;
  EXPECT_FALSE(r.store.is_open());
  EXPECT_FALSE(std::filesystem::exists(r.file));
  EXPECT_TRUE(r.store.list().empty());
  EXPECT_TRUE(r.store.is_ready());

  auto db = r.raw();
  auto st = db.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  std::vector<std::string> objects;
  std::string table_sql;
  while (st.step()) {
    objects.push_back(st.get_text(0) + ":" + st.get_text(1));
    if (st.get_text(1) == "linkroll") table_sql = st.get_text(2);
  }
  // The primary key's own index is SQLite's; nothing else is created.
  EXPECT_EQ(objects, (std::vector<std::string>{"table:linkroll", "index:sqlite_autoindex_linkroll_1"}));
  // The stored DDL is compared verbatim, indentation included, so any change to the CREATE
  // statement shows up here.
  EXPECT_EQ(table_sql,
            "CREATE TABLE linkroll (\n"
            "    connection_id TEXT PRIMARY KEY,\n"
            "    base_url TEXT NOT NULL,\n"
            "    source TEXT NOT NULL DEFAULT 'pinned',\n"
            "    last_seen_at TEXT,\n"
            "    updated_at TEXT NOT NULL,\n"
            "    manifest_json TEXT\n"
            ")");
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.get_text(0), "wal");
}

TEST(LinkrollStore, OpeningFailuresAndLifecycle) {
  TempDir dir;
  LinkrollStore missing_folder(settings_at(dir.file("absent") / "connections.db"));
  // The missing parent folder is not created; the open fails with SqliteError.
  EXPECT_THROW(missing_folder.list(), sql::SqliteError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));

  // A default settings object has no path; SQLite would otherwise open a temporary database.
  LinkrollStore unnamed;
  EXPECT_THROW(unnamed.connect(), std::invalid_argument);
  EXPECT_THROW(unnamed.upsert(entry("a", "manual")), std::invalid_argument);

  Registry r;
  // close() does nothing harmful on a never-opened or already-closed store, and any later call
  // reopens it.
  r.store.close();  // never opened
  r.store.upsert(entry("a", "manual"));
  r.store.close();
  r.store.close();
  EXPECT_FALSE(r.store.is_open());
  ASSERT_TRUE(r.store.get("a"));  // reopens
  EXPECT_TRUE(r.store.is_open());
  // An unknown id gives an empty optional.
  EXPECT_FALSE(r.store.get("unknown"));
}

// Protection needs an exact lowercase match. A stored pinned or manual row survives an incoming
// probe, but a stored Pinned or an incoming PROBE does not count as such. Pinned and manual writes
// replace any row.
TEST(LinkrollStore, UpsertProtectsPinnedAndManualRowsFromProbes) {
  const Json stored_manifest = Json::parse(R"({"z": 1, "a": [true, null]})");
  const Json new_manifest = Json::parse(R"({"connectionId": "x"})");
  struct Case {
    const char* stored;
    const char* incoming;
    std::optional<Json> incoming_manifest;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"pinned", "probe", new_manifest, false}, {"manual", "probe", new_manifest, false},
      {"probe", "probe", new_manifest, true},   {"Pinned", "probe", new_manifest, true},
      {"other", "probe", std::nullopt, true},   {"pinned", "manual", new_manifest, true},
      {"manual", "pinned", std::nullopt, true}, {"probe", "pinned", new_manifest, true},
      {"pinned", "pinned", std::nullopt, true}, {"manual", "PROBE", new_manifest, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " <- " + c.incoming);
    // Each case gets a fresh database so earlier rows can't leak in.
    Registry r;
    auto before = entry("peer", c.stored, stored_manifest, "http://127.0.0.1:1");
    r.store.upsert(before);
    auto incoming = entry("peer", c.incoming, c.incoming_manifest, "http://127.0.0.1:2");
    // The incoming entry differs in URL, timestamps and manifest, so a replaced row can be told
    // apart from a kept one field by field.
    incoming.last_seen_at = std::nullopt;
    incoming.updated_at = "2025-06-01T00:00:00+00:00";
    r.store.upsert(incoming);
    auto after = r.store.get("peer");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, c.replaced ? incoming : before);
    auto db = r.raw();
    auto st = db.prepare("SELECT manifest_json FROM linkroll");
    ASSERT_TRUE(st.step());
    // A kept row must still hold the stored manifest's exact text, not merely an equal JSON value.
    const auto& expected = c.replaced ? c.incoming_manifest : std::optional<Json>(stored_manifest);
    if (expected)
      EXPECT_EQ(st.get_text(0), dump_json(*expected));  // ", " and ": ", key order kept
    else
      EXPECT_TRUE(st.is_null(0));
  }
}

TEST(LinkrollStore, StoredManifestForms) {
  Registry r;
  r.store.upsert(entry("a", "manual", Json::object()));
  r.store.upsert(entry("b", "manual", Json::parse(R"({"name": "caf\u00e9"})")));
  {
    auto db = r.raw();
    // An empty manifest_json text reads back as no manifest.
    EXPECT_EQ(db.execute("UPDATE linkroll SET manifest_json = '' WHERE connection_id = 'a'"), 1);
    auto st = db.prepare("SELECT manifest_json FROM linkroll WHERE connection_id = 'b'");
    ASSERT_TRUE(st.step());
    // Non-ASCII text is stored escaped.
    EXPECT_EQ(st.get_text(0), "{\"name\": \"caf\\u00e9\"}");
  }
  EXPECT_FALSE(r.store.get("a")->manifest);
  EXPECT_EQ(r.store.get("b")->manifest->at("name"), "caf\u00e9");

  // Only objects are accepted as manifests; an array is refused before any row is written.
  EXPECT_THROW(r.store.upsert(entry("c", "manual", Json::array())), std::invalid_argument);
  EXPECT_FALSE(r.store.get("c"));

  auto db = r.raw();
  db.execute("UPDATE linkroll SET manifest_json = '[1]' WHERE connection_id = 'a'");
  // A stored array is refused on read as well, while unparseable text raises the JSON library's
  // parse_error through list().
  EXPECT_THROW(r.store.get("a"), std::invalid_argument);
  db.execute("UPDATE linkroll SET manifest_json = '{broken' WHERE connection_id = 'a'");
  EXPECT_THROW(r.store.list(), nlohmann::json::parse_error);
}

// Binary order puts uppercase ASCII before lowercase, and ids starting with a multibyte UTF-8
// character after all ASCII.
TEST(LinkrollStore, ListsInByteOrder) {
  Registry r;
  for (const char* id : {"beta", "Zeta", "alpha", "\xc3\xa9t\xc3\xa9", "Alpha"})
    r.store.upsert(entry(id, "probe"));
  std::vector<std::string> ids;
  for (const auto& e : r.store.list()) ids.push_back(e.connection_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Alpha", "Zeta", "alpha", "beta", "\xc3\xa9t\xc3\xa9"}));
}

TEST(LinkrollStore, PrunesOnlyProbeRowsOlderThanTheCutoff) {
  const TimePoint now = parse_iso8601_utc("2025-03-01T12:00:00+00:00");
  struct Case {
    const char* id;
    const char* source;
    std::optional<std::string> last_seen;
    bool kept;
  };
  // max_age 60 s: the cutoff is 11:59:00.
  const std::vector<Case> cases = {
      {"at-cutoff", "probe", "2025-03-01T11:59:00+00:00", true},
      {"just-before", "probe", "2025-03-01T11:58:59.999999+00:00", false},
      {"just-after", "probe", "2025-03-01T11:59:00.000001Z", true},
      {"offset-old", "probe", "2025-03-01T13:58:00+02:00", false},
      {"naive-is-utc", "probe", "2025-03-01T11:58:30", false},
      {"naive-recent", "probe", "2025-03-01T11:59:30", true},
      {"null", "probe", std::nullopt, true},
      {"empty", "probe", "", true},
      {"not-a-time", "probe", "yesterday", true},
      {"pinned-old", "pinned", "2000-01-01T00:00:00+00:00", true},
      {"manual-old", "manual", "2000-01-01T00:00:00+00:00", true},
      {"Probe-old", "Probe", "2000-01-01T00:00:00+00:00", true},
  };
  Registry r;
  for (const auto& c : cases) {
    auto e = entry(c.id, c.source);
    e.last_seen_at = c.last_seen;
    r.store.upsert(e);
  }
  // Removal is strictly older than the cutoff, so at-cutoff stays. Offset times are compared in
  // UTC: 13:58 at +02:00 is 11:58 and goes. Null, empty and unparseable times stay, and only the
  // exact source probe is pruned.
  r.store.prune_stale_probes(60, now);
  for (const auto& c : cases) EXPECT_EQ(r.store.get(c.id).has_value(), c.kept) << c.id;

  // Fractions count, and 0 removes every probe row seen before the call.
  r.store.prune_stale_probes(0.5, parse_iso8601_utc("2025-03-01T11:59:00.5Z"));
  // With 0.5 s the cutoff lands exactly on at-cutoff's time, so it stays; one microsecond later
  // the cutoff passes it and it goes.
  EXPECT_TRUE(r.store.get("at-cutoff"));
  r.store.prune_stale_probes(0.5, parse_iso8601_utc("2025-03-01T11:59:00.500001Z"));
  EXPECT_FALSE(r.store.get("at-cutoff"));
  // With an age of zero the cutoff is `now` itself, but a probe row with no time is still kept.
  r.store.prune_stale_probes(0, now);
  EXPECT_FALSE(r.store.get("just-after"));
  EXPECT_FALSE(r.store.get("naive-recent"));
  EXPECT_TRUE(r.store.get("null"));
  // A NaN age is refused rather than compared.
  EXPECT_THROW(r.store.prune_stale_probes(std::nan("")), std::invalid_argument);
}

TEST(LinkrollStore, FailedPruneRollsBackEveryDeletion) {
  Registry r;
  for (const char* id : {"a", "b", "c"}) r.store.upsert(entry(id, "probe"));
  {
    auto db = r.raw();
    db.exec(
        "CREATE TRIGGER refuse_b BEFORE DELETE ON linkroll WHEN old.connection_id = 'b' "
        "BEGIN SELECT RAISE(ABORT, 'b stays'); END");
  }
  // The trigger aborts only the deletion of b, yet the whole prune is undone, so a and c remain as
  // well.
  EXPECT_THROW(r.store.prune_stale_probes(0), sql::SqliteError);
  EXPECT_EQ(r.store.list().size(), 3u);
  // Nothing is left pending for the next write to commit.
  r.store.upsert(entry("d", "manual"));
  auto db = r.raw();
  // Four rows means the upsert committed only itself, not the deletions that were rolled back.
  EXPECT_EQ(db.query_int("SELECT count(*) FROM linkroll"), 4);
}

TEST(LinkrollStore, RacingPinNeverLosesToAProbe) {
  // A prober keeps refreshing one id while another store (a connection of its own) pins it. Whatever the
  // interleaving, once the pin is written no probe may replace it.
  Registry r;
  // A second store on the same file, and so a SQLite connection of its own.
  LinkrollStore pinner(settings_at(r.file));
  constexpr int IDS = 10;
  for (int i = 0; i < IDS; ++i) {
    const std::string id = "peer-" + std::to_string(i);
    // Fresh flags for each id; the thread captures them by reference and is joined before they go
    // out of scope.
    std::atomic<bool> stop{false};
    std::atomic<int> probes{0};
    std::thread prober([&] {
      while (!stop) {
        r.store.upsert(entry(id, "probe"));
        ++probes;
        // A short pause lets the pinner's busy wait find the lock free.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    while (probes < 2) std::this_thread::yield();
    pinner.upsert(entry(id, "pinned"));
    // Waiting for three more probe writes after the pin shows that later probes ran and still
    // lost.
    const int after_pin = probes;
    while (probes < after_pin + 3) std::this_thread::yield();
    stop = true;
    prober.join();
    EXPECT_EQ(r.store.get(id)->source, "pinned") << id;
  }
}

TEST(LinkrollEntry, JsonAndTextForms) {
  auto e = entry("tarnbeck", "probe", Json::parse(R"({"b": "it's", "a": {"n": 1.5}})"));
  e.last_seen_at = std::nullopt;
  // to_json keeps the manifest's key order and writes a missing last_seen_at as null.
  EXPECT_EQ(
      dump_json_compact(e.to_json()),
      R"({"connection_id":"tarnbeck","base_url":"http://127.0.0.1:1","source":"probe",)"
      R"("last_seen_at":null,"updated_at":"2025-01-01T00:00:00+00:00","manifest":{"b":"it's","a":{"n":1.5}}})");
  // repr quotes strings with single quotes and writes missing values as None.
  EXPECT_EQ(e.repr(),
            "LinkrollEntry(connection_id='tarnbeck', base_url='http://127.0.0.1:1', source='probe', "
            "last_seen_at=None, updated_at='2025-01-01T00:00:00+00:00', "
            "manifest={\"b\":\"it's\",\"a\":{\"n\":1.5}})");
  e.manifest = std::nullopt;
  e.connection_id = "o'brien";
  EXPECT_EQ(e.to_json()["manifest"], nullptr);
  // A single quote inside a string is escaped with a backslash in repr.
  EXPECT_NE(e.repr().find("connection_id='o\\'brien'"), std::string::npos);
  EXPECT_NE(e.repr().find("manifest=None)"), std::string::npos);
}

}  // namespace
}  // namespace mnemix
