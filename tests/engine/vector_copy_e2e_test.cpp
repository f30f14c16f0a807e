// The real engine starting on a copy of the memory vectors beside its database that does not hold the vector
// table as it stands (damaged, of another copy, of another moment, a link or a folder in its place): it never
// answers from it. Every case's recalls are those of the engine answering from the table itself, and the log
// says once why the files were not used; a file that is not the copy's own is left as it was.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/sqlite.hpp"
#include "services/backup/fixture.hpp"
#include "services/litevectors/copy_files.hpp"
#include "support/engine_process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {
namespace copy_e2e {

namespace fs = std::filesystem;
using litevectors::CopyFiles;
using namespace std::chrono_literals;
using testing::EngineProcess;

constexpr int kMemories = 400;
constexpr size_t kWidth = 768;
constexpr const char* kReadFromTable = "memory vectors read from the table";
constexpr const char* kNotKept = "the copy of the memory vectors is not kept beside the database";

std::string text_of(int i) {
  return "note " + std::to_string(i) + " on the " +
         std::vector<std::string>{"deploy", "cache", "schema", "billing", "search"}[i % 5] + " work, step " +
         std::to_string(i * 7 % 13);
}

// An engine on a data folder, with its log and a client.
class CopyEngine {
 public:
  CopyEngine(const fs::path& dir, const std::string& model_url, std::vector<std::string> env = {})
      : log_(dir.parent_path() / (dir.filename().string() + ".log")), port_(testing::free_port()) {
    process_ = std::make_unique<EngineProcess>(dir.string(), port_, model_url, std::move(env), log_.string());
    ready_ = process_->wait_ready();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30, 0);
    client_->set_default_headers({{"Authorization", std::string("Bearer ") + testing::kEngineToken}});
  }
  ~CopyEngine() { stop(); }
  bool ready() const { return ready_; }
  httplib::Client& client() { return *client_; }
  void stop() {
    if (process_) process_->terminate();
    process_.reset();
  }
  std::string log() const { return testing::file_bytes(log_); }
  std::string write(const std::string& content) {
    auto res =
        client_->Post("/api/v1/memories", dump_json(Json{{"content", content}, {"memory_type", "decision"}}),
                      "application/json");
    EXPECT_TRUE(res && res->status == 201) << (res ? res->body : "no answer");
    return res && res->status == 201 ? parse_json(res->body)["memory_id"].get<std::string>() : "";
  }
  void remove(const std::string& id) {
    auto res = client_->Delete(("/api/v1/memories/" + id).c_str());
    EXPECT_TRUE(res && res->status == 200);
  }
  // The ids and similarities of a recall, in its order.
  std::vector<std::pair<std::string, double>> recall(const std::string& query) {
    auto res = client_->Post("/api/v1/memories/recall", dump_json(Json{{"query", query}, {"limit", 10}}),
                             "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    std::vector<std::pair<std::string, double>> out;
    if (!res || res->status != 200) return out;
    const Json body = parse_json(res->body);
    for (const auto& m : body["memories"])
      out.emplace_back(m["id"].get<std::string>(), m["similarity"].get<double>());
    return out;
  }
  // Waits until the copy is loaded (its line is in the log).
  bool loaded() {
    return testing::eventually([&] { return log().find("memory vectors loaded") != std::string::npos; }, 30s);
  }

 private:
  fs::path log_;
  int port_;
  std::unique_ptr<EngineProcess> process_;
  std::unique_ptr<httplib::Client> client_;
  bool ready_ = false;
};

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from))
    if (entry.is_regular_file() && entry.path().filename() != "engine.lock")
      fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
}

std::string bytes_of(const fs::path& path, size_t at, size_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  std::string out(size, '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  return out;
}

void put_bytes(const fs::path& path, size_t at, const std::string& bytes) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(at));
  io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A data folder's copy as its files lay it out: each id's slot, and where rows and records lie.
struct Layout {
  CopyFiles::Header header;
  std::map<std::string, size_t> slot_of;
  fs::path index, rows;
  size_t row_at(size_t slot) const { return CopyFiles::ROWS_AT + slot * kWidth * sizeof(float); }
  size_t record_at(size_t slot) const { return CopyFiles::RECORDS_AT + slot * header.record_bytes; }
  // Where the first of the four values from the first clearly non-zero value of `id`'s row lies (the model's
  // vectors are mostly zero: damage elsewhere changes no similarity).
  size_t used_at(const std::string& id) const {
    const size_t row = row_at(slot_of.at(id));
    std::vector<float> values(kWidth);
    std::memcpy(values.data(), bytes_of(rows, row, kWidth * sizeof(float)).data(), kWidth * sizeof(float));
    size_t i = 0;
    while (i + 4 < kWidth && std::fabs(values[i]) < 0.01f) ++i;
    return row + i * sizeof(float);
  }
};

Layout layout_of(const fs::path& dir) {
  Layout layout;
  layout.index = dir / "mnemix.db.vectors-index";
  layout.rows = dir / "mnemix.db.vectors";
  auto files = CopyFiles::open(dir / "mnemix.db");
  EXPECT_TRUE(files);
  if (!files) return layout;
  layout.header = files->header().value_or(CopyFiles::Header{});
  for (size_t slot = 0; slot < layout.header.rows; ++slot) {
    const std::string field = bytes_of(layout.index, layout.record_at(slot) + CopyFiles::ID_AT, 48);
    layout.slot_of[field.substr(1, static_cast<unsigned char>(field[0]))] = slot;
  }
  return layout;
}

// A pristine data folder of kMemories memories with its copy in both forms, another moment of it, the
// engine's answers from the table for every query, and the model stand-in: made once for every case.
class VectorCopyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  struct World {
    testing::TempDir root;
    loomwright::LoomwrightStandin standin;
    fs::path plain, full, compact, later;  // no copy files; the copy at full width; at 8 bits; later rows
    std::vector<std::string> ids;
    std::vector<std::string> queries;
    std::map<std::string, std::vector<std::pair<std::string, double>>> answers;  // from the table

    World() {
      standin.start(0);
      full = root.path() / "full";
      {
        CopyEngine engine(full, standin.base_url());
        EXPECT_TRUE(engine.ready());
        for (int i = 0; i < kMemories; ++i) ids.push_back(engine.write(text_of(i)));
      }
      plain = root.path() / "plain";
      copy_folder(full, plain);
      fs::remove(plain / "mnemix.db.vectors");
      fs::remove(plain / "mnemix.db.vectors-index");
      compact = root.path() / "compact";
      copy_folder(plain, compact);
      {
        CopyEngine engine(compact, standin.base_url(), {"MNEMIX_VECTOR_MEMORY_MB=1"});
        EXPECT_TRUE(engine.ready());
        EXPECT_TRUE(engine.loaded());
        EXPECT_NE(engine.log().find("8 bits a value"), std::string::npos);
      }
      later = root.path() / "later";
      copy_folder(full, later);
      {
        CopyEngine engine(later, standin.base_url());
        EXPECT_TRUE(engine.ready());
        for (int i = 0; i < 20; ++i) engine.write("a later " + text_of(i));
        for (int i = 0; i < 5; ++i) engine.remove(ids[static_cast<size_t>(i) * 3]);
      }
      // Near the texts of memories, the damaged ones among them, and of none in particular.
      for (int i = 2; i < kMemories; i += 13) queries.push_back("about the " + text_of(i));
      for (const int i : {42, 256}) queries.push_back("about the " + text_of(i));
      queries.push_back("search work and billing schema");
      queries.push_back("deploy cache note");
      // The answers of the table itself: an engine without the files reads nothing else.
      const fs::path reference = root.path() / "reference";
      copy_folder(plain, reference);
      CopyEngine engine(reference, standin.base_url());
      EXPECT_TRUE(engine.ready());
      for (const auto& q : queries) answers[q] = engine.recall(q);
    }
  };
  static inline World* world_ = nullptr;

  // A case: a fresh folder made from `source` (full or compact), `damage` done to it, the engine started
  // there; every recall must be the table's, and the log must name `reason` in one line starting `line` (with
  // no reason, have no such line). With `table_changed`, the table's answers are those of an engine on the
  // damaged folder without the files. The files written again from the table are read back at the next
  // start, which answers as the table does too.
  void expect_table_answers(const fs::path& source, const std::function<void(const fs::path&)>& damage,
                            const std::string& line, const std::string& reason, bool table_changed = false) {
    static int cases = 0;
    const fs::path dir = world_->root.path() / ("case" + std::to_string(++cases));
    copy_folder(source, dir);
    damage(dir);
    auto answers = world_->answers;
    if (table_changed) {
      const fs::path reference = dir.string() + "-table";
      copy_folder(dir, reference);
      fs::remove(reference / "mnemix.db.vectors");
      fs::remove(reference / "mnemix.db.vectors-index");
      CopyEngine engine(reference, world_->standin.base_url());
      ASSERT_TRUE(engine.ready());
      for (const auto& q : world_->queries) answers[q] = engine.recall(q);
    }
    std::vector<std::string> env;
    if (source == world_->compact) env.push_back("MNEMIX_VECTOR_MEMORY_MB=1");
    auto expect_answers = [&](CopyEngine& engine) {
      for (const auto& q : world_->queries) {
        const auto answer = engine.recall(q);
        const auto& expected = answers.at(q);
        ASSERT_EQ(answer.size(), expected.size()) << q;
        for (size_t i = 0; i < answer.size(); ++i) {
          EXPECT_EQ(answer[i].first, expected[i].first) << q << " #" << i;
          EXPECT_NEAR(answer[i].second, expected[i].second, 1e-6) << q << " #" << i;
        }
      }
    };
    {
      CopyEngine engine(dir, world_->standin.base_url(), env);
      ASSERT_TRUE(engine.ready());
      expect_answers(engine);
      const std::string log = engine.log();
      size_t lines = 0;
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
      EXPECT_EQ(lines, reason.empty() ? 0u : 1u) << log;
      EXPECT_NE(log.find(reason), std::string::npos) << log;
      EXPECT_TRUE(engine.loaded()) << log;
    }
    if (line == kNotKept) return;  // no files to read back
    fs::remove(dir.parent_path() / (dir.filename().string() + ".log"));
    CopyEngine again(dir, world_->standin.base_url(), env);
    ASSERT_TRUE(again.ready());
    ASSERT_TRUE(again.loaded());
    EXPECT_NE(again.log().find("read back from their copy beside the database"), std::string::npos)
        << again.log();
    expect_answers(again);
  }

  std::string id(int i) const { return world_->ids[static_cast<size_t>(i)]; }
};

// Damage inside the files: rows, ids, norms, codes, the header's count.
TEST_F(VectorCopyFiles, DamagedContentsAreNeverServed) {
  struct Case {
    const char* name;
    bool compact;
    std::function<void(const Layout&)> damage;
    const char* line;
    const char* reason;
  };
  const std::string target = id(42);  // a memory one query is the text of
  const std::vector<Case> cases = {
      {"16 bytes of a row", false,
       [&](const Layout& l) { put_bytes(l.rows, l.used_at(target), std::string(16, '\x7f')); },
       kReadFromTable, "its rows file is damaged"},
      {"one bit of a row", false,
       [&](const Layout& l) {
         // The highest bit of the value's fraction, in its third byte (little-endian).
         const size_t at = l.used_at(target) + 2;
         put_bytes(l.rows, at, std::string(1, static_cast<char>(bytes_of(l.rows, at, 1)[0] ^ 0x40)));
       },
       kReadFromTable, "its rows file is damaged"},
      {"16 bytes of an 8-bit copy's exact row", true,
       [&](const Layout& l) { put_bytes(l.rows, l.used_at(target), std::string(16, '\x7f')); },
       "memory vectors read from the table again", "is not the vector its index names"},
      {"one character of an id", false,
       [&](const Layout& l) {
         put_bytes(l.index, l.record_at(l.slot_of.at(target)) + CopyFiles::ID_AT + 3, "Z");
       },
       kReadFromTable, "its index is damaged"},
      {"one byte of a norm", false,
       [&](const Layout& l) {
         put_bytes(l.index, l.record_at(l.slot_of.at(target)) + CopyFiles::NORM_AT + 2, "\x11");
       },
       kReadFromTable, "its index is damaged"},
      {"an 8-bit row's codes negated", true,
       [&](const Layout& l) {
         const size_t at = l.record_at(l.slot_of.at(target)) + CopyFiles::RECORD_HEAD + 2 * sizeof(float);
         std::string codes = bytes_of(l.index, at, kWidth);
         for (auto& c : codes) c = static_cast<char>(-static_cast<signed char>(c));
         put_bytes(l.index, at, codes);
       },
       kReadFromTable, "its index is damaged"},
      {"every norm doubled", false,
       [&](const Layout& l) {
         for (size_t slot = 0; slot < l.header.rows; ++slot) {
           float norm;
           std::memcpy(&norm, bytes_of(l.index, l.record_at(slot) + CopyFiles::NORM_AT, 4).data(), 4);
           norm *= 2;
           put_bytes(l.index, l.record_at(slot) + CopyFiles::NORM_AT,
                     std::string(reinterpret_cast<char*>(&norm), 4));
         }
       },
       kReadFromTable, "its index is damaged"},
      {"a header with one row fewer, its hash made anew", false,
       [&](const Layout& l) {
         auto files = CopyFiles::open(l.index.parent_path() / "mnemix.db");
         ASSERT_TRUE(files);
         CopyFiles::Header fewer = l.header;
         fewer.rows -= 1;
         files->write_header(fewer);
       },
       kReadFromTable, "its index is damaged"},
      {"a header whose order of entry ends before its last row's, its hash made anew", false,
       [&](const Layout& l) {
         auto files = CopyFiles::open(l.index.parent_path() / "mnemix.db");
         ASSERT_TRUE(files);
         CopyFiles::Header earlier = l.header;
         earlier.next_order -= 1;
         files->write_header(earlier);
       },
       kReadFromTable, "its index places a row past the order of entry"},
      {"a byte of the index's header", false, [&](const Layout& l) { put_bytes(l.index, 20, "\x55"); },
       kReadFromTable, "holds no whole copy"},
      {"a byte of the rows file's header", false, [&](const Layout& l) { put_bytes(l.rows, 20, "\x55"); },
       kReadFromTable, "its rows file has no header"},
      {"the rows file a row short", false,
       [&](const Layout& l) { fs::resize_file(l.rows, l.row_at(l.header.rows - 1)); }, kReadFromTable,
       "its rows file is cut short"},
      {"the index a record short", false,
       [&](const Layout& l) { fs::resize_file(l.index, l.record_at(l.header.rows - 1)); }, kReadFromTable,
       "its index is cut short"},
      {"the rows file deleted", false, [&](const Layout& l) { fs::remove(l.rows); }, kReadFromTable,
       "its rows file has no header"},
      // Deleting the files is how a user drops the copy: the table is read without a word.
      {"the index deleted", false, [&](const Layout& l) { fs::remove(l.index); }, kReadFromTable, ""},
      {"written since the last sync, read after a restart of the machine", false,
       [&](const Layout& l) {
         auto files = CopyFiles::open(l.index.parent_path() / "mnemix.db");
         ASSERT_TRUE(files);
         CopyFiles::Header unsynced = l.header;
         unsynced.synced = false;
         unsynced.boot = "another boot of the machine";
         files->write_header(unsynced);
       },
       kReadFromTable, "was not on the disk whole when the machine restarted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_table_answers(
        c.compact ? world_->compact : world_->full, [&](const fs::path& dir) { c.damage(layout_of(dir)); },
        c.line, c.reason);
  }
}

// Files of another copy, or of another moment of the table, and a table changed without them.
TEST_F(VectorCopyFiles, FilesOfAnotherCopyOrMomentAreNeverServed) {
  const fs::path other_rows = world_->compact / "mnemix.db.vectors";
  expect_table_answers(
      world_->full,
      [&](const fs::path& dir) {
        fs::copy_file(other_rows, dir / "mnemix.db.vectors", fs::copy_options::overwrite_existing);
      },
      kReadFromTable, "its rows file belongs to another copy");
  // The database and the index restored from a backup beside the rows file of a later moment.
  expect_table_answers(
      world_->full,
      [&](const fs::path& dir) {
        fs::copy_file(world_->later / "mnemix.db.vectors", dir / "mnemix.db.vectors",
                      fs::copy_options::overwrite_existing);
      },
      kReadFromTable, "its rows file holds another moment of the table");
  // Both files, or the index alone, of that later moment beside the database of this one.
  for (const bool both : {true, false})
    expect_table_answers(
        world_->full,
        [&](const fs::path& dir) {
          for (const char* name : {"mnemix.db.vectors-index", "mnemix.db.vectors"})
            if (both || std::string(name) == "mnemix.db.vectors-index")
              fs::copy_file(world_->later / name, dir / name, fs::copy_options::overwrite_existing);
        },
        kReadFromTable, "misses changes of the table since it was written");
  // Another program's writes that leave the stamp as it was and the memories and vectors paired (so the
  // start-up repair has nothing to do): a memory gone with its vector, then a memory and its vector under
  // another id.
  const std::string gone = id(256);
  expect_table_answers(
      world_->full,
      [&](const fs::path& dir) {
        sql::Database db((dir / "mnemix.db").string());
        sql::load_sqlite_vec(db);
        db.execute("DELETE FROM vec_memories WHERE id = ?", gone);
        db.execute("DELETE FROM memories WHERE id = ?", gone);
      },
      kReadFromTable, "holds 400 vectors, the table 399", true);
  expect_table_answers(
      world_->full,
      [&](const fs::path& dir) {
        sql::Database db((dir / "mnemix.db").string());
        sql::load_sqlite_vec(db);
        auto st = db.prepare("SELECT embedding FROM vec_memories WHERE id = ?");
        st.bind(1, gone);
        ASSERT_TRUE(st.step());
        const std::string vector = st.get_blob(0);
        const std::string moved = gone.substr(0, gone.size() - 4) + "beef";
        db.execute("DELETE FROM vec_memories WHERE id = ?", gone);
        db.execute("INSERT INTO vec_memories(id, embedding) VALUES (?, ?)", moved, sql::Blob{vector});
        db.execute("UPDATE memories SET id = ? WHERE id = ?", moved, gone);
      },
      kReadFromTable, "holds other ids than the table", true);
}

// Something other than the copy's own regular file in its place: it is left as it was, the copy lives in
// memory only, and the log says so once.
TEST_F(VectorCopyFiles, ALinkFolderOrReadOnlyFileInTheirPlaceIsLeftAlone) {
  const fs::path users = world_->root.path() / "someone-elses-file";
  const fs::path other_rows = world_->compact / "mnemix.db.vectors";
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> put;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a link to the user's file", "mnemix.db.vectors-index",
       [&](const fs::path& at) { fs::create_symlink(users, at); }, "is a symbolic link"},
      {"a link to another folder's rows", "mnemix.db.vectors",
       [&](const fs::path& at) { fs::create_symlink(other_rows, at); }, "is a symbolic link"},
      {"a hard link to the user's file", "mnemix.db.vectors",
       [&](const fs::path& at) { fs::create_hard_link(users, at); }, "has other names"},
      {"a folder", "mnemix.db.vectors-index", [&](const fs::path& at) { fs::create_directory(at); },
       "is a folder"},
      {"a read-only file", "mnemix.db.vectors",
       [&](const fs::path& at) {
         std::ofstream(at) << "read-only\n";
         fs::permissions(at, fs::perms::owner_read);
       },
       "is read-only"},
  };
  const std::string rows_before = testing::file_bytes(other_rows);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string theirs = std::string("a file of the user's: ") + c.name + "\n";
    std::ofstream(users, std::ios::trunc) << theirs;
    expect_table_answers(
        world_->full,
        [&](const fs::path& dir) {
          fs::remove(dir / c.file);
          c.put(dir / c.file);
        },
        kNotKept, c.reason);
    EXPECT_EQ(testing::file_bytes(users), theirs);
    EXPECT_EQ(testing::file_bytes(other_rows), rows_before);
  }
}

// Every byte as "%XX", the longest form a client may give a path segment.
std::string encoded(const std::string& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) out += {'%', hex[c >> 4], hex[c & 15]};
  return out;
}

// Every memory an import stores, whatever its id, can be read and deleted through the API, and its vector is
// kept in the copy's files; a line whose id no request can name is left out and named in the answer.
TEST(VectorCopyIds, EveryMemoryAnImportStoresCanBeReadAndDeleted) {
  testing::TempDir root;
  loomwright::LoomwrightStandin standin;
  standin.start(0);
  const fs::path data = root.path() / "data";
  const std::string uuid = "6a0c2b9e-1d4f-4c3a-9b8e-7f6a5d4c3b2a";
  std::string longest;
  while (longest.size() < 2048) longest += "é";
  const std::vector<std::string> kept = {
      uuid, uuid + "-imported-from-elsewhere-0123456789", "m1", "note 7", "50% ?#&=+", "ünïcode", longest};
  const std::vector<std::string> left_out = {"..", ".", "a/b", "a\\b", longest + "x"};
  std::string memories, vectors;
  int n = 0;
  for (const auto& id : kept) {
    memories +=
        backup_test::memory_line(backup_test::memory(id, "an imported note, number " + std::to_string(n)));
    Embedding v(kWidth, 0.0);
    v[static_cast<size_t>(n++)] = 1.0;
    vectors += backup_test::vector_line(id, v);
  }
  for (const auto& id : left_out)
    memories += backup_test::memory_line(backup_test::memory(id, "a note under the id " + id));
  {
    CopyEngine engine(data, standin.base_url());
    ASSERT_TRUE(engine.ready());
    auto res = engine.client().Post(
        "/api/v1/backup/import",
        httplib::MultipartFormDataItems{
            {"archive", backup_test::pack(memories, "", "", vectors), "a.mnemixpack", "application/gzip"}});
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    const Json answer = parse_json(res->body);
    EXPECT_EQ(answer["inserted"]["memories"], kept.size()) << res->body;
    const auto errors = answer["errors"].get<std::vector<std::string>>();
    for (const auto& id : left_out)
      EXPECT_EQ(
          std::count(errors.begin(), errors.end(),
                     "memory left out: memory " + id + ": no request can name its id, to read or delete it"),
          1)
          << id << " " << res->body;
    for (const auto& id : kept) {
      auto got = engine.client().Get(("/api/v1/memories/" + encoded(id)).c_str());
      ASSERT_TRUE(got);
      ASSERT_EQ(got->status, 200) << id << " " << got->body;
      EXPECT_EQ(parse_json(got->body)["id"], id);
    }
  }
  // The next start reads the copy back from its files, every id in it; then each memory can be deleted.
  CopyEngine engine(data, standin.base_url());
  ASSERT_TRUE(engine.ready());
  ASSERT_TRUE(engine.loaded());
  const std::string log = engine.log();
  EXPECT_NE(log.find("read back from their copy beside the database"), std::string::npos) << log;
  EXPECT_EQ(log.find(kNotKept), std::string::npos) << log;
  for (const auto& id : kept) {
    const std::string path = "/api/v1/memories/" + encoded(id);
    auto deleted = engine.client().Delete(path.c_str());
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200) << id << " " << deleted->body;
    auto gone = engine.client().Get(path.c_str());
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404) << id;
  }
}

}  // namespace copy_e2e
}  // namespace
}  // namespace mnemix
