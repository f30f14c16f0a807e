// The copy of the memory vectors beside the database: read back at the next start unless the table changed
// without it, in step with the writes made while it loads, back after its files could not be written, and
// no larger than the rows it holds.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/logging.hpp"
#include "fixture.hpp"
#include "services/litevectors/copy_files.hpp"
#include "services/litevectors/vector_copy.hpp"
#include "support/processes.hpp"

namespace mnemix::testing {
namespace {

using namespace std::chrono_literals;

class LitevectorsMemoryCopy : public VectorStoreTest {
 protected:
  void SetUp() override { set_meta("embedding_dimensions", "8"); }
  void TearDown() override { litevectors::ExactRows::fail_writes_for_testing(0); }

  void add(int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string id = "m" + std::to_string(i);
      add_memory({.id = id});
      upsert(id, fixed_embedding(id));
    }
  }
  // The store's answers are sqlite-vec's, for a few queries and stored vectors.
  void expect_as_the_table() {
    for (int q = 0; q < 4; ++q) {
      const MemorySearchOptions search{.vector = fixed_embedding("query " + std::to_string(q)), .limit = 7};
      EXPECT_EQ(ids_of(store().search_memory_embeddings(search)),
                ids_of(reference().search_memory_embeddings(search)))
          << "query " << q;
    }
    for (const char* id : {"m1", "m2", "m3", "m4", "late"})
      EXPECT_EQ(store().get_memory_embedding(id), reference().get_memory_embedding(id)) << id;
  }
  uintmax_t size_of(const std::string& name) { return std::filesystem::file_size(dir_.file(name)); }
};

TEST_F(LitevectorsMemoryCopy, IsReadBackAtTheNextStartUnlessTheTableChangedWithoutIt) {
  add(0, 60);
  LogCapture logs;
  EXPECT_TRUE(store().wait_for_memory_copy());
  EXPECT_TRUE(logs.contains("memory vectors loaded: 60 of width 8"));
  EXPECT_FALSE(logs.contains("read back"));
  upsert("m3", axis(2));
  store().delete_memory_embeddings({"m4"});

  logs.clear();
  reopen();
  expect_as_the_table();
  EXPECT_TRUE(logs.contains("memory vectors loaded: 59 of width 8"));
  EXPECT_TRUE(logs.contains("read back from their copy beside the database"));

  // Another writer of the table (a store without the copy, as an engine whose ceiling keeps none, or one
  // killed between its commit and its copy): the copy is read from the table again.
  store_.reset();
  add_memory({.id = "late"});
  reference().upsert_memory_embedding({.memory_id = "late", .vector = axis(5)});
  reference().delete_memory_embeddings({"m1"});
  logs.clear();
  expect_as_the_table();
  EXPECT_TRUE(logs.contains("memory vectors loaded: 59 of width 8"));
  EXPECT_FALSE(logs.contains("read back"));
  EXPECT_EQ(ids_of(store().search_memory_embeddings({.vector = axis(5), .limit = 1})),
            std::vector<std::string>{"late"});

  // Files that hold no whole copy (either cut short) are read from the table too.
  for (const char* name : {"mnemix.db.vectors-index", "mnemix.db.vectors"}) {
    store_.reset();
    std::filesystem::resize_file(dir_.file(name), std::filesystem::file_size(dir_.file(name)) - 10);
    logs.clear();
    expect_as_the_table();
    EXPECT_FALSE(logs.contains("read back")) << name;
  }
}

// Ids too long for a record's field are kept after the records: the files are read back all the same, and
// the long ids move and go with their rows.
TEST_F(LitevectorsMemoryCopy, IdsOfAnyLengthAreReadBackWithTheirRows) {
  add(0, 30);
  const std::vector<std::string> long_ids = {std::string(48, 'a'), std::string(67, 'b'),
                                             std::string(300, 'c')};
  for (const auto& id : long_ids) {
    add_memory({.id = id});
    upsert(id, fixed_embedding(id));
  }
  ASSERT_TRUE(store().wait_for_memory_copy());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A removal moves the last row (a long id, the first time) into the freed slot.
    store().delete_memory_embeddings({round == 0 ? "m3" : long_ids[0]});
    LogCapture logs;
    reopen();
    for (const auto& id : long_ids) {
      const MemorySearchOptions search{.vector = fixed_embedding(id), .limit = 3};
      EXPECT_EQ(ids_of(store().search_memory_embeddings(search)),
                ids_of(reference().search_memory_embeddings(search)));
    }
    EXPECT_TRUE(logs.contains("read back from their copy beside the database"));
  }
}

// Writes never wait for the load: those made while it runs are kept and replayed on the copy.
TEST_F(LitevectorsMemoryCopy, WritesMadeWhileItLoadsAreInTheCopy) {
  add(0, 40);
  store().wait_for_memory_copy();
  bool wrote = false;
  reopen().set_copy_load_hook_for_testing([&] {
    if (wrote) return;
    wrote = true;
    add_memory({.id = "late"});
    upsert("late", axis(3));
    upsert("m2", axis(6));
    store().upsert_memory_embeddings(
        {{.memory_id = "m3", .vector = axis(1)}, {.memory_id = "m5", .vector = axis(4)}});
    store().delete_memory_embeddings({"m4", "m5"});
  });
  EXPECT_TRUE(store().wait_for_memory_copy());
  EXPECT_TRUE(wrote);
  expect_as_the_table();
  EXPECT_FALSE(store().get_memory_embedding("m5").has_value());
  // And the files hold them: the next start reads back what the table holds.
  LogCapture logs;
  reopen();
  expect_as_the_table();
  EXPECT_TRUE(logs.contains("read back from their copy beside the database"));
}

// A load from the table too large to be waited for: once its rows are in memory they answer the searches,
// with the writes made since the load began, as the table answers them; and those writes are all in the copy
// it brings into use.
TEST_F(LitevectorsMemoryCopy, SearchesWhileItLoadsAnswerAsTheTableWithTheWritesMadeMeanwhile) {
  add(0, 40);
  ASSERT_TRUE(store().wait_for_memory_copy());
  store_.reset();
  std::filesystem::remove(dir_.file("mnemix.db.vectors"));
  std::filesystem::remove(dir_.file("mnemix.db.vectors-index"));
  store().set_quick_copy_load_floats_for_testing(0);
  auto expect_answers_as_the_table = [&](const char* when) {
    for (const auto& query : {fixed_embedding("query 0"), fixed_embedding("m7"), axis(3), axis(6)}) {
      for (const int64_t limit : {1, 7, 60}) {
        const MemorySearchOptions search{.vector = query, .limit = limit};
        const auto mine = store().search_memory_embeddings(search);
        const auto theirs = reference().search_memory_embeddings(search);
        ASSERT_EQ(ids_of(mine), ids_of(theirs)) << when << ", limit " << limit;
        for (size_t i = 0; i < mine.size(); ++i) EXPECT_NEAR(mine[i].similarity, theirs[i].similarity, 1e-6);
      }
    }
  };
  bool checked = false;
  store().set_copy_load_hook_for_testing([&] {
    if (checked) return;
    checked = true;
    expect_answers_as_the_table("before any write");
    add_memory({.id = "late"});
    upsert("late", axis(3));
    upsert("m2", axis(6));
    store().delete_memory_embeddings({"m4"});
    upsert("m5", axis(5));
    store().delete_memory_embeddings({"m5"});
    upsert("m5", fixed_embedding("m5"));
    expect_answers_as_the_table("after the writes");
    // A near-duplicate of a memory written during the load finds it, first and whole.
    const auto hits = store().search_memory_embeddings({.vector = axis(3), .limit = 1});
    ASSERT_EQ(ids_of(hits), std::vector<std::string>{"late"});
    EXPECT_NEAR(hits[0].similarity, 1.0, 1e-6);
  });
  EXPECT_TRUE(store().wait_for_memory_copy());
  ASSERT_TRUE(checked);
  expect_answers_as_the_table("loaded");
  expect_as_the_table();
  LogCapture logs;
  reopen();
  expect_as_the_table();
  EXPECT_TRUE(logs.contains("read back from their copy beside the database"));
}

// A full disk under the copy's files: searches go to sqlite-vec, right, and the copy comes back by itself
// once its files can be written with room to spare, without a restart. The files lie on a small tmpfs of
// their own (bound in beside the database, where they stay regular files) that is filled up; where none can
// be mounted, their writes are made to fail as the full disk fails them.
TEST_F(LitevectorsMemoryCopy, ComesBackOnceItsFilesCanBeWrittenAgain) {
  TempDir mount_point;
  const bool mounted = ::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  std::vector<std::filesystem::path> bound;
  struct Unmount {
    const std::filesystem::path& at;
    bool mounted;
    const std::vector<std::filesystem::path>& bound;
    ~Unmount() {
      for (const auto& file : bound) ::umount2(file.c_str(), MNT_DETACH);
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{mount_point.path(), mounted, bound};
  const std::filesystem::path filler = mount_point.path() / "filler";
  auto mount_room = [&] { return litevectors::CopyFiles::room_at(mount_point.path()).value(); };
  for (const char* name : {"mnemix.db.vectors", "mnemix.db.vectors-index"}) {
    if (!mounted) break;
    std::ofstream(mount_point.path() / name).flush();
    std::ofstream(dir_.file(name)).flush();
    ASSERT_EQ(
        ::mount((mount_point.path() / name).c_str(), dir_.file(name).c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    bound.push_back(dir_.file(name));
  }
  set_meta("embedding_dimensions", "1024");  // a page of the exact file a row
  auto row = [](const std::string& id) { return fixed_embedding(id, "model-a", 1024); };
  std::vector<MemoryEmbeddingUpsert> rows;
  for (int i = 0; i < 30; ++i) {
    add_memory({.id = "m" + std::to_string(i)});
    rows.push_back({.memory_id = "m" + std::to_string(i), .vector = row("m" + std::to_string(i))});
  }
  store().upsert_memory_embeddings(rows);
  ASSERT_TRUE(store().wait_for_memory_copy());

  LogCapture logs;
  if (mounted) {
    std::ofstream out(filler, std::ios::binary);
    const std::string chunk(4096, 'x');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) out.flush();
  } else {
    litevectors::ExactRows::fail_writes_for_testing(ENOSPC);
  }
  add_memory({.id = "late"});
  upsert("late", row("late"));  // stored in the table all the same
  EXPECT_TRUE(logs.contains("memory vectors dropped from memory until their copy can be written again"));
  EXPECT_TRUE(logs.contains("No space left on device"));
  store().delete_memory_embeddings({"m2"});
  for (const char* id : {"late", "m1", "m2"}) {
    const MemorySearchOptions search{.vector = row(id), .limit = 3};
    EXPECT_EQ(ids_of(store().search_memory_embeddings(search)),
              ids_of(reference().search_memory_embeddings(search)));
    EXPECT_EQ(store().get_memory_embedding(id), reference().get_memory_embedding(id)) << id;
  }
  EXPECT_FALSE(store().wait_for_memory_copy());

  logs.clear();
  if (mounted) {
    // It waits for room for its files and, beside them, a sixteenth of this small file system (16 MiB of a
    // larger one) for the database's own writes: room for the files alone keeps it in the table.
    const uint64_t spare = mount_room().total / 16;
    const uint64_t held = size_of("mnemix.db.vectors") + size_of("mnemix.db.vectors-index");
    const uint64_t needed = litevectors::VectorCopy::file_bytes_for(31, 1024, false);
    auto leave_free = [&](uint64_t bytes) {
      const uint64_t free = mount_room().free;
      if (bytes > free)
        std::filesystem::resize_file(
            filler, std::filesystem::file_size(filler) - (bytes - free + 4095) / 4096 * 4096);
    };
    leave_free(needed + spare - 12 * 1024 - held);
    std::this_thread::sleep_for(5s);  // the room is looked at every 2 s
    EXPECT_FALSE(logs.contains("memory vectors loaded"));
    EXPECT_FALSE(store().wait_for_memory_copy());
    leave_free(needed + spare + 12 * 1024 - held);
  } else {
    litevectors::ExactRows::fail_writes_for_testing(0);
  }
  EXPECT_TRUE(eventually([&] { return logs.contains("memory vectors loaded: 30 of width 1024"); }, 30s));
  EXPECT_TRUE(store().wait_for_memory_copy());
  EXPECT_EQ(ids_of(store().search_memory_embeddings({.vector = row("late"), .limit = 1})),
            std::vector<std::string>{"late"});
}

// In either form: 300 rows of 256 at full width, 1,100 at 8 bits under a ceiling of 1 MiB.
TEST_F(LitevectorsMemoryCopy, ItsFilesGiveBackWhatRemovedRowsHeld) {
  set_meta("embedding_dimensions", "256");
  settings_->vector_memory_mb = 1;
  int written = 0;
  for (const int rows : {300, 1100}) {
    SCOPED_TRACE(rows);
    std::vector<MemoryEmbeddingUpsert> more;
    for (; written < rows; ++written) {
      const std::string id = "m" + std::to_string(written);
      add_memory({.id = id});
      more.push_back({.memory_id = id, .vector = fixed_embedding(id, "model-a", 256)});
    }
    store().upsert_memory_embeddings(more);
    LogCapture logs;
    ASSERT_TRUE(reopen().wait_for_memory_copy());
    EXPECT_EQ(logs.contains("8 bits a value"), rows > 1000);
    // Read back, before its exact rows are known to be in the page cache, it answers as the table does.
    for (const char* near : {"m3", "m8"}) {
      const MemorySearchOptions search{.vector = fixed_embedding(near, "model-a", 256), .limit = 5};
      EXPECT_EQ(ids_of(store().search_memory_embeddings(search)),
                ids_of(reference().search_memory_embeddings(search)));
    }
    const uintmax_t header = litevectors::CopyFiles::ROWS_AT;
    EXPECT_EQ(size_of("mnemix.db.vectors"), header + static_cast<uintmax_t>(rows) * 1024);
    const uintmax_t index_before = size_of("mnemix.db.vectors-index");
    std::vector<std::string> gone;
    for (int i = 0; i < rows; i += 2) gone.push_back("m" + std::to_string(i));
    store().delete_memory_embeddings(gone);
    EXPECT_EQ(size_of("mnemix.db.vectors"),
              header + static_cast<uintmax_t>(rows - static_cast<int>(gone.size())) * 1024);
    EXPECT_LT(size_of("mnemix.db.vectors-index"), index_before * 6 / 10);
    std::vector<MemoryEmbeddingUpsert> back;
    for (const auto& id : gone)
      back.push_back({.memory_id = id, .vector = fixed_embedding(id, "model-a", 256)});
    store().upsert_memory_embeddings(back);
  }
}

}  // namespace
}  // namespace mnemix::testing
