// The real engine with its data directory on a small tmpfs that fills up: writes answer 507 and say why,
// recall keeps answering, events are refused instead of being lost, a restart still starts, and once space
// returns everything works again with nothing acknowledged lost.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "host/settings.hpp"
#include "services/litestore/litestore.hpp"
#include "services/litevectors/sqlite_vector_store.hpp"
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {

using testing::EngineProcess;

constexpr const char* kFullAnswer = "the disk holding the data directory is full";
constexpr const char* kMarksSkipped = "recalls answer without recording their access marks";

// Writes `text` to a file of /proc; false when it is refused.
bool write_proc(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Lets this process mount a file system of its own. Root may. Anyone else enters a user and a mount namespace
// of the process's own, as root there, who may mount a tmpfs; the process must still have one thread (CTest
// runs each test in a program of its own), and a chroot refuses it. Empty when it may, else why not.
std::string own_mount_namespace() {
  if (::geteuid() == 0) return "";
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return std::string("no user and mount namespace of its own: ") + std::strerror(errno);
  if (!write_proc("/proc/self/setgroups", "deny") ||
      !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return std::string("cannot map the user into its namespace: ") + std::strerror(errno);
  // What is mounted here stays here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make the namespace's mounts private: ") + std::strerror(errno);
  return "";
}

// A tmpfs of its own, so filling it touches nothing else. `denied` says why this process may not mount one.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, const std::string& denied) : at_(at) {
    if (!denied.empty())
      error_ = denied;
    else if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=16m,mode=0700") == 0)
      mounted_ = true;
    else
      error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::filesystem::path filler() const { return at_ / "filler"; }

  // Writes one file until the file system has no page left, then gives `leave` bytes of it back.
  void fill(off_t leave = 0) const {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<char> chunk(64 * 1024, 'x');
    int err = 0;
    while (true) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        err = errno;
        break;
      }
    }
    ASSERT_EQ(err, ENOSPC) << std::strerror(err);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ASSERT_EQ(::ftruncate(fd, size > leave ? size - leave : 0), 0) << std::strerror(errno);
    ::close(fd);
  }
  void free_space() const { std::filesystem::remove(filler()); }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

std::unique_ptr<httplib::Client> client_for(int port, const std::string& token) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_read_timeout(20, 0);
  c->set_default_headers({{"Authorization", "Bearer " + token}});
  return c;
}

// The status and the parsed body (null when the body is not JSON) of one request.
std::pair<int, Json> call(httplib::Client& c, const std::string& method, const std::string& path,
                          const Json& body = Json()) {
  httplib::Result res = method == "GET" ? c.Get(path.c_str())
                        : method == "DELETE"
                            ? c.Delete(path.c_str())
                            : c.Post(path.c_str(), body.is_null() ? "" : dump_json(body), "application/json");
  if (!res) return {0, Json()};
  return {res->status, parse_json_strict(res->body).value_or(Json())};
}

std::string write(httplib::Client& c, const std::string& content) {
  auto [status, body] =
      call(c, "POST", "/api/v1/memories", {{"content", content}, {"memory_type", "decision"}});
  EXPECT_EQ(status, 201) << dump_json(body);
  return status == 201 ? body["memory_id"].get<std::string>() : "";
}

int64_t access_count(httplib::Client& c, const std::string& id) {
  auto [status, body] = call(c, "GET", "/api/v1/memories/" + id);
  EXPECT_EQ(status, 200);
  return status == 200 ? body["access_count"].get<int64_t>() : -1;
}

std::set<std::string> recalled(httplib::Client& c) {
  auto [status, body] =
      call(c, "POST", "/api/v1/memories/recall", {{"query", "deploy pipeline"}, {"limit", 10}});
  EXPECT_EQ(status, 200) << dump_json(body);
  std::set<std::string> ids;
  if (status == 200)
    for (const auto& m : body["memories"]) ids.insert(m["id"].get<std::string>());
  return ids;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string token_in(const std::filesystem::path& dir) {
  std::ifstream in(dir / "engine-token");
  std::string token;
  std::getline(in, token);
  return token;
}

constexpr const char* kNeeds = "the test needs root, or a user namespace of its own (which a chroot refuses)";

TEST(DiskFull, WritesAnswer507RecallAnswersEventsAreRefusedAndNothingAcknowledgedIsLost) {
  const std::string denied = own_mount_namespace();
  testing::TempDir mount_point, logs;
  SmallDisk disk(mount_point.path(), denied);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs to fill (" << disk.error() << "): " << kNeeds;
  loomwright::LoomwrightStandin standin;
  standin.start(0);
  const std::string data_dir = (mount_point.path() / "data").string();
  const int port = testing::free_port();
  // A per-launch token, written to the data directory as a user's engine does; no periodic checkpoint in
  // between the steps.
  const std::vector<std::string> env = {"MNEMIX_API_KEY=", "MNEMIX_WAL_CHECKPOINT_SECONDS=3600"};

  std::vector<std::string> acknowledged;
  std::string first_token;
  {
    EngineProcess engine(data_dir, port, standin.base_url(), env, (logs.path() / "first.log").string());
    ASSERT_TRUE(engine.wait_ready()) << engine.log();
    first_token = token_in(data_dir);
    auto c = client_for(port, first_token);
    for (const char* text : {"Deploy pipeline runs the migrations first", "Deploy pipeline tags every image",
                             "Deploy pipeline waits for the canary"})
      acknowledged.push_back(write(*c, text));
    // The log is emptied, then one large write waits in it: the next checkpoint must grow the database.
    EXPECT_EQ(call(*c, "POST", "/api/v1/maintenance/checkpoint").first, 200);
    acknowledged.push_back(write(*c, "Deploy pipeline notes: " + std::string(300 * 1024, 'n')));
    ASSERT_EQ(access_count(*c, acknowledged[0]), 0);

    disk.fill();
    // The write comes first: it is what finds the disk full.
    struct Case {
      const char* method;
      std::string path;
      Json body;
    };
    const Case refused[] = {
        {"POST",
         "/api/v1/memories",
         {{"content", "Written while the disk is full"}, {"memory_type", "decision"}}},
        {"POST",
         "/api/v1/events",
         {{"source", "disk-test"}, {"content", "user: we chose blue-green deploys"}}},
        {"DELETE", "/api/v1/memories/" + acknowledged[1], Json()},
        {"POST", "/api/v1/backup/export", Json::object()},
        {"POST", "/api/v1/maintenance/checkpoint", Json()},
    };
    for (const auto& r : refused) {
      auto [status, body] = call(*c, r.method, r.path, r.body);
      EXPECT_EQ(status, 507) << r.method << " " << r.path << " " << dump_json(body);
      EXPECT_EQ(body.value("error", ""), kFullAnswer) << r.method << " " << r.path;
    }
    // Recall answers; its access marks are skipped, with one warning for all of them.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(recalled(*c).size(), acknowledged.size());
    EXPECT_EQ(call(*c, "GET", "/api/v1/memories/search?query=deploy+pipeline").first, 200);
    EXPECT_EQ(access_count(*c, acknowledged[0]), 0);
    EXPECT_EQ(count_of(engine.log(), kMarksSkipped), 1u) << engine.log();
    engine.terminate();
  }

  // A restart on the full disk. Without the log's shared-memory file (a clean stop with space to spare
  // removes it) even reads need room; there is none for a second token file either, so the new token takes
  // the old file's place.
  std::filesystem::remove(data_dir + "/mnemix.db-shm");
  disk.fill();
  EngineProcess engine(data_dir, port, standin.base_url(), env, (logs.path() / "second.log").string());
  ASSERT_TRUE(engine.wait_ready()) << engine.log();
  const std::string token = token_in(data_dir);
  EXPECT_EQ(token.size(), first_token.size());
  EXPECT_NE(token, first_token);
  auto c = client_for(port, token);
  EXPECT_EQ(call(*c, "GET", "/api/v1/memories").second.value("error", ""), kFullAnswer);
  auto [status, body] =
      call(*c, "POST", "/api/v1/memories",
           {{"content", "Written after a restart on a full disk"}, {"memory_type", "decision"}});
  EXPECT_EQ(status, 507) << dump_json(body);
  EXPECT_EQ(
      call(*c, "POST", "/api/v1/events", {{"source", "disk-test"}, {"content", "user: still full"}}).first,
      507);

  // Space returns: events and writes are taken again, and recall marks what it returns.
  disk.free_space();
  EXPECT_EQ(
      call(*c, "POST", "/api/v1/events", {{"source", "disk-test"}, {"content", "user: space is back"}}).first,
      202);
  acknowledged.push_back(write(*c, "Deploy pipeline resumed after the disk was freed"));
  EXPECT_TRUE(recalled(*c).count(acknowledged[0]));
  EXPECT_EQ(access_count(*c, acknowledged[0]), 1);
  auto [listed_status, listed] = call(*c, "GET", "/api/v1/memories?limit=50");
  ASSERT_EQ(listed_status, 200);
  std::set<std::string> stored;
  for (const auto& m : listed["memories"]) stored.insert(m["id"].get<std::string>());
  for (const auto& id : acknowledged)
    EXPECT_TRUE(stored.count(id)) << "acknowledged memory " << id << " is lost";
  EXPECT_EQ(engine.terminate(), 0);
}

// A data directory whose vector table holds exactly one full chunk of sqlite-vec (1,024 vectors of the
// stand-in's width, 768) with their memories: the next vector needs a new chunk of 3 MiB.
void seed_one_full_chunk(const std::filesystem::path& data_dir) {
  auto settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::for_data_dir(data_dir));
  std::filesystem::create_directories(data_dir);
  SqliteMemoryStore memories(settings);
  SqliteVectorStore vectors(settings);
  std::vector<MemoryEmbeddingUpsert> upserts;
  for (int i = 0; i < 1024; ++i) {
    StoredMemoryRecord m;
    m.id = uuid4();
    m.content = "Seeded note " + std::to_string(i);
    m.content_hash = sha256_hex(m.content);
    m.memory_type = "fact";
    m.source_agent = "seed";
    m.project_id = DEFAULT_PROJECT_ID;
    m.embedding_id = m.id;
    m.created_at = m.updated_at = "2026-01-01T00:00:00Z";
    memories.insert_memory(m);
    Embedding v(768, 0.0);
    v[static_cast<size_t>(i) % 768] = 1.0;
    upserts.push_back({.memory_id = m.id, .vector = std::move(v)});
  }
  vectors.upsert_memory_embeddings(upserts);
  vectors.close();
  memories.close();
}

// A write whose vector needs a new sqlite-vec chunk on a full disk, whatever form the vectors are kept in
// memory: 507 with the full disk's answer, and neither its row nor its vector stored; once space returns the
// same write is stored and found by meaning.
TEST(DiskFull, AWriteThatNeedsANewVectorChunkStoresItsRowAndVectorOrNeither) {
  struct Case {
    const char* name;
    std::string vector_memory_mb;
  } cases[] = {
      {"float32 copy", "256"},
      {"8-bit copy", "2"},
      {"no copy", "0"},
  };
  // Before the stand-in starts its threads.
  const std::string denied = own_mount_namespace();
  loomwright::LoomwrightStandin standin;
  standin.start(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir mount_point;
    SmallDisk disk(mount_point.path(), denied);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs to fill (" << disk.error() << "): " << kNeeds;
    const std::filesystem::path data_dir = mount_point.path() / "data";
    seed_one_full_chunk(data_dir);
    const int port = testing::free_port();
    EngineProcess engine(
        data_dir.string(), port, standin.base_url(),
        {"MNEMIX_VECTOR_MEMORY_MB=" + c.vector_memory_mb, "MNEMIX_WAL_CHECKPOINT_SECONDS=3600"});
    ASSERT_TRUE(engine.wait_ready()) << engine.log();
    auto client = client_for(port, testing::kEngineToken);
    // The copy is loaded (or refused) by a search before the disk fills.
    ASSERT_EQ(call(*client, "POST", "/api/v1/memories/recall", {{"query", "seeded note"}}).first, 200);
    // Room for a row, not for a chunk of 3 MiB.
    disk.fill(1 << 20);
    const Json memory = {{"content", "The release train leaves every second Tuesday"},
                         {"memory_type", "decision"}};
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto [status, body] = call(*client, "POST", "/api/v1/memories", memory);
      EXPECT_EQ(status, 507) << dump_json(body);
      EXPECT_EQ(body.value("error", ""), kFullAnswer);
    }
    auto [index_status, index] = call(*client, "GET", "/api/v1/embedding/status");
    ASSERT_EQ(index_status, 200);
    EXPECT_EQ(index["memoryCount"], 1024);
    EXPECT_EQ(index["vectorCount"], 1024);

    disk.free_space();
    auto [status, written] = call(*client, "POST", "/api/v1/memories", memory);
    ASSERT_EQ(status, 201) << dump_json(written);
    EXPECT_FALSE(written["duplicate"].get<bool>());
    auto [recall_status, recall] = call(*client, "POST", "/api/v1/memories/recall",
                                        {{"query", "release train second Tuesday"}, {"limit", 3}});
    ASSERT_EQ(recall_status, 200);
    EXPECT_EQ(recall["retrieval_mode"], "semantic");
    ASSERT_FALSE(recall["memories"].empty());
    EXPECT_EQ(recall["memories"][0]["id"], written["memory_id"]);
    EXPECT_EQ(engine.terminate(), 0);
  }
}

}  // namespace
}  // namespace mnemix
