#include "consumers/ingest/memory_ingest.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <thread>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "consumers/ingest/fixture.hpp"
#include "contracts/bus.hpp"
#include "redact/redact.hpp"
#include "services/redis/redis_hotcache.hpp"

namespace mnemix::testing {
namespace {

const std::string SECRET_TEXT = "Deploy with sk-proj-abcdefghijklmnopqrstuvwx1234 as the key";
// Taken when a test needs it: the markers' tags depend on the process's key.
std::string cleaned_secret_text() {
  return redact_sensitive_content(SECRET_TEXT).text;
}

// Decides by the candidate's id from a script; candidates without a script are "distinct".
class ScriptedResolver : public ConflictResolver {
 public:
  ConflictDecision resolve(const StoredMemoryRecord& existing, const std::string& proposed_content,
                           double similarity) override {
    asked.push_back({existing.id, proposed_content, similarity});
    if (fail) fail();
    auto it = decisions.find(existing.id);
    return it == decisions.end() ? ConflictDecision{"distinct", "scripted"} : it->second;
  }
  struct Ask {
    std::string id, proposed;
    double similarity;
  };
  std::map<std::string, ConflictDecision> decisions;
  std::vector<Ask> asked;
  std::function<void()> fail;
};

class MemoryIngestTest : public IngestFixture {
 protected:
  MemoryIngestConsumer make(std::shared_ptr<ConflictResolver> resolver = nullptr) {
    return MemoryIngestConsumer(options(std::move(resolver)));
  }
  // Stores a memory through a write of its own, with its vector.
  std::string seed(const std::string& content, const Embedding& vector,
                   Json metadata = Json{{"memory_type", "fact"}}) {
    embeddings.vectors[content] = vector;
    auto consumer = make(std::make_shared<ScriptedResolver>());
    auto result = consumer.process_event(write_event(content, std::move(metadata)));
    EXPECT_FALSE(result.duplicate);
    return result.memory_id;
  }
  void forget_calls() {
    cache->cached.clear();
    cache->recent.clear();
    published.clear();
    vectors->upserts.clear();
    vectors->searches.clear();
    vectors->archived.clear();
    embeddings.embedded.clear();
  }
  double stored_similarity(const Embedding& query, const std::string& id) {
    for (const auto& hit : sqlite_vectors->search_memory_embeddings(
             {.vector = query, .limit = 10, .query_filter = std::nullopt}))
      if (hit.id == id) return hit.similarity;
    ADD_FAILURE() << "no hit for " << id;
    return 0.0;
  }
};

TEST_F(MemoryIngestTest, ANewMemoryIsStoredWithItsVectorAndCachedWithDefaults) {
  LogCapture logs;
  auto consumer = make();
  auto result = consumer.process_event(write_event("Use WAL mode for SQLite"));
  EXPECT_EQ(result.memory_id, "00000000-0000-4000-8000-000000000001");
  EXPECT_FALSE(result.duplicate);
  EXPECT_FALSE(result.secrets_stripped);

  auto record = stored(result.memory_id);
  EXPECT_EQ(record.content, "Use WAL mode for SQLite");
  EXPECT_EQ(record.content_hash, sha256_hex("Use WAL mode for SQLite"));
  EXPECT_EQ(record.memory_type, "fact");
  EXPECT_EQ(record.importance, 0.5);
  EXPECT_EQ(record.source_agent, "claude-code");
  EXPECT_EQ(record.source_session, std::nullopt);
  EXPECT_EQ(record.project_id, "default");
  EXPECT_EQ(record.embedding_id, result.memory_id);
  EXPECT_EQ(record.supersedes, std::nullopt);
  EXPECT_TRUE(record.tags.empty());
  EXPECT_EQ(record.created_at, "2025-06-01T10:00:00Z");
  EXPECT_EQ(record.updated_at, "2025-06-01T10:00:00Z");
  EXPECT_EQ(record.access_count, 0);
  EXPECT_FALSE(record.is_archived);

  ASSERT_EQ(vectors->upserts.size(), 1u);
  EXPECT_EQ(vectors->upserts[0].memory_id, result.memory_id);
  EXPECT_EQ(
      dump_json(vectors->upserts[0].payload),
      R"({"memory_type": "fact", "project_id": "default", "source_agent": "claude-code", "importance": 0.5, )"
      R"("created_at": "2025-06-01T10:00:00+00:00", "is_archived": false, "supersedes": null, "tags": []})");
  EXPECT_TRUE(sqlite_vectors->get_memory_embedding(result.memory_id).has_value());

  ASSERT_EQ(cache->cached.size(), 1u);
  EXPECT_EQ(cache->cached[0].project_id, "default");
  EXPECT_EQ(cache->cached[0].ttl_seconds, settings->redis_memory_ttl_seconds);
  EXPECT_EQ(cache->cached[0].memory["id"], result.memory_id);
  EXPECT_EQ(cache->cached[0].memory["created_at"], "2025-06-01T10:00:00+00:00");
  EXPECT_EQ(cache->cached[0].memory.begin().key(), "id");
  ASSERT_EQ(cache->recent.size(), 1u);
  EXPECT_EQ(cache->recent[0].memory_id, result.memory_id);
  EXPECT_EQ(cache->recent[0].timestamp, "2025-06-01T10:00:00+00:00");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(MemoryIngestTest, MetadataFieldsAreStoredAsGiven) {
  auto consumer = make();
  auto result = consumer.process_event(
      write_event("Ports are fixed", {{"memory_type", "decision"},
                                      {"importance", 0.9},
                                      {"project", "mnemix"},
                                      {"source_session", "s-1"},
                                      {"tags", {"ports", "config"}},
                                      {"supersedes", "11111111-1111-4111-8111-111111111111"},
                                      {"source_event_id", "x"}}));
  auto record = stored(result.memory_id);
  EXPECT_EQ(record.memory_type, "decision");
  EXPECT_EQ(record.importance, 0.9);
  EXPECT_EQ(record.project_id, "mnemix");
  EXPECT_EQ(record.source_session, "s-1");
  EXPECT_EQ(record.tags, (std::vector<std::string>{"ports", "config"}));
  EXPECT_EQ(record.supersedes, "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(cache->recent[0].project_id, "mnemix");
}

TEST_F(MemoryIngestTest, InvalidMetadataFailsAfterTheLookupWithNothingWritten) {
  auto consumer = make();
  const std::vector<Json> invalid = {
      Json::object(),
      {{"memory_type", nullptr}},
      {{"memory_type", 3}},
      {{"memory_type", "fact"}, {"importance", nullptr}},
      {{"memory_type", "fact"}, {"importance", "high"}},
      {{"memory_type", "fact"}, {"project", nullptr}},
      {{"memory_type", "fact"}, {"tags", nullptr}},
      {{"memory_type", "fact"}, {"tags", {1}}},
      {{"memory_type", "fact"}, {"source_session", 5}},
  };
  for (const auto& metadata : invalid)
    EXPECT_THROW(consumer.process_event(write_event("some text", metadata)), RecordError) << metadata.dump();
  EXPECT_TRUE(embeddings.embedded.empty());
  EXPECT_TRUE(vectors->upserts.empty());
  EXPECT_FALSE(sqlite_memories->find_by_hash(sha256_hex("some text")).has_value());

  // None is accepted where the field may be empty.
  auto ok = consumer.process_event(write_event(
      "some text", {{"memory_type", "fact"}, {"source_session", nullptr}, {"supersedes", nullptr}}));
  EXPECT_FALSE(ok.duplicate);
}

TEST_F(MemoryIngestTest, AnExactRepeatIsADuplicateWithoutAnyOtherCall) {
  auto consumer = make();
  auto first = consumer.process_event(write_event("Tabs, not spaces"));
  forget_calls();
  auto calls_before = memories->calls().size();
  // Even metadata that would not validate is never read for a repeat.
  auto again = consumer.process_event(write_event("Tabs, not spaces", Json::object()));
  EXPECT_EQ(again.memory_id, first.memory_id);
  EXPECT_TRUE(again.duplicate);
  EXPECT_FALSE(again.secrets_stripped);
  EXPECT_EQ(memories->calls().size(), calls_before + 1);
  EXPECT_EQ(memories->calls().back(), "find_by_hash");
  EXPECT_TRUE(embeddings.embedded.empty());
  EXPECT_TRUE(vectors->searches.empty());
  EXPECT_TRUE(cache->cached.empty());
}

TEST_F(MemoryIngestTest, AnArchivedRepeatIsRestoredWithAFreshTime) {
  auto consumer = make();
  auto first = consumer.process_event(write_event("Retry twice"));
  ASSERT_TRUE(sqlite_memories->archive_memory(first.memory_id, "2025-06-02T00:00:00+00:00"));
  clock = {"2025-06-03T08:30:00.250000+00:00"};
  auto again = consumer.process_event(write_event("Retry twice"));
  EXPECT_EQ(again.memory_id, first.memory_id);
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(memories->restored_at, (std::vector<std::string>{"2025-06-03T08:30:00.250000+00:00"}));
  EXPECT_EQ(vectors->restored, (std::vector<std::string>{first.memory_id}));
  auto record = stored(first.memory_id);
  EXPECT_FALSE(record.is_archived);
  EXPECT_EQ(parse_iso8601_utc(record.updated_at), parse_iso8601_utc("2025-06-03T08:30:00.25Z"));

  // A memory that the store does not restore (it is not archived any more) has its vector left alone.
  vectors->restored.clear();
  ASSERT_TRUE(sqlite_memories->archive_memory(first.memory_id, "2025-06-04T00:00:00+00:00"));
  ASSERT_TRUE(sqlite_memories->restore_memory(first.memory_id, "2025-06-04T00:00:01+00:00"));
  EXPECT_TRUE(consumer.process_event(write_event("Retry twice")).duplicate);
  EXPECT_TRUE(vectors->restored.empty());
}

TEST_F(MemoryIngestTest, ARepeatOfAMemoryThatLostItsVectorGivesItOne) {
  auto consumer = make();
  // A row without its vector (as an engine that wrote rows first left it after a crash between the two).
  StoredMemoryRecord lost;
  lost.id = "00000000-0000-4000-8000-00000000abcd";
  lost.content = "Pin the compiler version";
  lost.content_hash = sha256_hex(lost.content);
  lost.memory_type = "fact";
  lost.source_agent = "claude-code";
  lost.project_id = "default";
  lost.created_at = lost.updated_at = "2025-06-01T10:00:00Z";
  sqlite_memories->insert_memory(lost);
  auto orphan = sqlite_memories->find_by_hash(sha256_hex("Pin the compiler version"));
  ASSERT_TRUE(orphan);
  ASSERT_FALSE(sqlite_vectors->has_memory_embedding(orphan->id));

  // While the model service is down the repeat fails as the write would, and nothing changes.
  embeddings.hook = [](const std::string&) { throw LoomwrightClientError("Loomwright is not running"); };
  EXPECT_THROW(consumer.process_event(write_event("Pin the compiler version")), LoomwrightClientError);
  EXPECT_FALSE(sqlite_vectors->has_memory_embedding(orphan->id));

  embeddings.hook = nullptr;
  auto again = consumer.process_event(write_event("Pin the compiler version"));
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(again.memory_id, orphan->id);
  EXPECT_TRUE(sqlite_vectors->has_memory_embedding(orphan->id));
  // Once it has its vector, a further repeat embeds nothing.
  embeddings.embedded.clear();
  EXPECT_TRUE(consumer.process_event(write_event("Pin the compiler version")).duplicate);
  EXPECT_TRUE(embeddings.embedded.empty());
}

TEST_F(MemoryIngestTest, TagsAgentAndSessionAreRedactedLikeTheContent) {
  auto consumer = make();
  const std::string token = "ghp_" + std::string(36, 'a');
  auto result = consumer.process_event(write_event("Plain content",
                                                   Json{{"memory_type", "fact"},
                                                        {"tags", {"token=" + token, "ci"}},
                                                        {"source_session", "password=hunter22"}},
                                                   "agent AKIAIOSFODNN7EXAMPLE"));
  EXPECT_TRUE(result.secrets_stripped);
  auto record = stored(result.memory_id);
  EXPECT_EQ(record.content, "Plain content");
  EXPECT_EQ(without_redaction_tags(record.tags.at(0)), "token=[REDACTED:github_token]");
  EXPECT_EQ(record.tags.at(1), "ci");
  EXPECT_EQ(without_redaction_tags(record.source_agent), "agent [REDACTED:aws_access_key]");
  EXPECT_EQ(without_redaction_tags(record.source_session.value_or("")), "password=[REDACTED:secret]");
}

TEST_F(MemoryIngestTest, TheHashIsComputedFromTheContentNeverTakenFromTheEvent) {
  auto consumer = make();
  auto first = consumer.process_event(write_event("Alpha service owns billing"));
  // An event that carries the first memory's hash but another text is a new memory, not a duplicate of it.
  auto lying = write_event("Beta service owns search");
  lying.content_hash = sha256_hex("Alpha service owns billing");
  auto second = consumer.process_event(lying);
  EXPECT_FALSE(second.duplicate);
  EXPECT_NE(second.memory_id, first.memory_id);
  EXPECT_EQ(stored(second.memory_id).content_hash, sha256_hex("Beta service owns search"));
  // An event with the first text and a wrong hash is still recognised as its repeat.
  auto repeat = write_event("Alpha service owns billing");
  repeat.content_hash = sha256_hex("something else");
  EXPECT_EQ(consumer.process_event(repeat).memory_id, first.memory_id);
}

TEST_F(MemoryIngestTest, SecretsAreRemovedBeforeHashingEmbeddingAndStoring) {
  auto consumer = make();
  auto result = consumer.process_event(write_event(SECRET_TEXT));
  EXPECT_FALSE(result.duplicate);
  EXPECT_TRUE(result.secrets_stripped);
  auto record = stored(result.memory_id);
  EXPECT_EQ(record.content, cleaned_secret_text());
  // No digest of the secret is kept: the stored hash is the stored text's.
  EXPECT_EQ(record.content_hash, sha256_hex(cleaned_secret_text()));
  EXPECT_FALSE(sqlite_memories->find_by_hash(sha256_hex(SECRET_TEXT)).has_value());
  EXPECT_EQ(embeddings.embedded, (std::vector<std::string>{cleaned_secret_text()}));
  EXPECT_EQ(cache->cached[0].memory["content"], cleaned_secret_text());
  // The same text received again is a repeat.
  auto again = consumer.process_event(write_event(SECRET_TEXT));
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(again.memory_id, result.memory_id);
}

// Texts that differ only in a value the redactor takes out embed alike and clean to the same words; they
// are still two memories, while the same text again is a repeat. Settings that merely look like secrets are
// stored as written.
TEST_F(MemoryIngestTest, TextsThatDifferOnlyInTheirSecretsAreNeverMerged) {
  auto consumer = make();
  auto small = consumer.process_event(write_event("Set max_tokens=4096 for the summarizer"));
  auto large = consumer.process_event(write_event("Set max_tokens=8192 for the summarizer"));
  EXPECT_FALSE(large.duplicate);
  EXPECT_EQ(stored(small.memory_id).content, "Set max_tokens=4096 for the summarizer");
  EXPECT_EQ(stored(large.memory_id).content, "Set max_tokens=8192 for the summarizer");

  struct Case {
    std::string first, second, second_secret;
  } cases[] = {
      {"Set password=Sunrise-4096 for the summarizer", "Set password=Sunrise-8192 for the summarizer",
       "Sunrise-8192"},
      {"cache at redis://:Qz7-first@cache:6379/0", "cache at redis://:Qz7-second@cache:6379/0", "Qz7-second"},
  };
  settings->write_dedup_threshold = 0.5;
  size_t own_axis = 100;
  for (const auto& c : cases) {
    ++own_axis;
    for (const auto& text : {c.first, c.second})
      embeddings.vectors[redact_sensitive_content(text).text] = axis(own_axis);
    auto a = consumer.process_event(write_event(c.first));
    auto b = consumer.process_event(write_event(c.second));
    auto again = consumer.process_event(write_event(c.second));
    EXPECT_FALSE(a.duplicate) << c.first;
    EXPECT_FALSE(b.duplicate) << c.second;
    EXPECT_TRUE(b.secrets_stripped) << c.second;
    EXPECT_NE(a.memory_id, b.memory_id) << c.second;
    EXPECT_TRUE(again.duplicate) << c.second;
    EXPECT_EQ(again.memory_id, b.memory_id) << c.second;
    EXPECT_EQ(stored(b.memory_id).content.find(c.second_secret), std::string::npos);
  }
}

TEST_F(MemoryIngestTest, WithoutAResolverANearIdenticalMemoryOfTheProjectMakesADuplicate) {
  const std::string existing =
      seed("Builds run on CI", direction(0.0), {{"memory_type", "fact"}, {"project", "p1"}});
  const Embedding close = direction(0.3);
  const double similarity = stored_similarity(close, existing);
  embeddings.vectors[SECRET_TEXT] = close;  // the cleaned text is what gets embedded
  embeddings.vectors[cleaned_secret_text()] = close;
  auto consumer = make();
  forget_calls();

  settings->write_dedup_threshold = similarity;  // equal counts as a duplicate
  auto dup = consumer.process_event(write_event(SECRET_TEXT, {{"memory_type", "error"}, {"project", "p1"}}));
  EXPECT_EQ(dup.memory_id, existing);
  EXPECT_TRUE(dup.duplicate);
  EXPECT_TRUE(dup.secrets_stripped);
  ASSERT_EQ(vectors->searches.back().limit, 1);
  EXPECT_TRUE(cache->cached.empty());
  EXPECT_TRUE(vectors->upserts.empty());

  settings->write_dedup_threshold = std::nextafter(similarity, 2.0);  // just above: stored
  auto fresh =
      consumer.process_event(write_event(SECRET_TEXT, {{"memory_type", "error"}, {"project", "p1"}}));
  EXPECT_FALSE(fresh.duplicate);
  EXPECT_FALSE(stored(existing).is_archived);
}

TEST_F(MemoryIngestTest, OtherProjectsAndArchivedMemoriesNeverMakeADuplicateButAnEmptyProjectMatchesAll) {
  const std::string other =
      seed("Cache for an hour", direction(0.0), {{"memory_type", "fact"}, {"project", "p2"}});
  const std::string archived =
      seed("Cache for a day", direction(0.01), {{"memory_type", "fact"}, {"project", "p1"}});
  ASSERT_TRUE(sqlite_memories->archive_memory(archived, "2025-06-01T11:00:00+00:00"));
  settings->write_dedup_threshold = 0.5;
  embeddings.vectors["Cache for two hours"] = direction(0.02);
  auto consumer = make();
  auto result = consumer.process_event(
      write_event("Cache for two hours", {{"memory_type", "fact"}, {"project", "p1"}}));
  EXPECT_FALSE(result.duplicate);

  embeddings.vectors["Cache for three hours"] = direction(0.0);
  auto anywhere = consumer.process_event(
      write_event("Cache for three hours", {{"memory_type", "fact"}, {"project", ""}}));
  EXPECT_TRUE(anywhere.duplicate);
  EXPECT_EQ(anywhere.memory_id, other);

  embeddings.vectors["Unrelated but empty project"] = axis(500);
  auto empty_project = consumer.process_event(
      write_event("Unrelated but empty project", {{"memory_type", "fact"}, {"project", ""}}));
  EXPECT_FALSE(empty_project.duplicate);
  EXPECT_EQ(stored(empty_project.memory_id).project_id, "");
}

TEST_F(MemoryIngestTest, WithAResolverSimilarityAloneNeverMakesADuplicate) {
  const std::string existing = seed("Use pnpm", direction(0.0));
  embeddings.vectors["Use pnpm everywhere"] = direction(0.0);
  auto resolver = std::make_shared<ScriptedResolver>();
  auto consumer = make(resolver);
  auto result = consumer.process_event(write_event("Use pnpm everywhere"));
  EXPECT_FALSE(result.duplicate);
  ASSERT_EQ(resolver->asked.size(), 1u);
  EXPECT_EQ(resolver->asked[0].id, existing);
  EXPECT_EQ(resolver->asked[0].proposed, "Use pnpm everywhere");
  EXPECT_NEAR(resolver->asked[0].similarity, 1.0, 1e-6);
  ASSERT_EQ(vectors->searches.back().limit, 5);
  EXPECT_TRUE(published.empty());
}

TEST_F(MemoryIngestTest, TheFirstConflictIsPublishedAndTheMemoryStoredBesideIt) {
  const std::string nearest = seed("Port is 3000", direction(0.0));
  const std::string second = seed("Port is 3001", direction(0.2));
  const std::string other_type = seed("Port is 3002", direction(0.0), {{"memory_type", "decision"}});
  embeddings.vectors["Port is 4000"] = direction(0.05);
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->decisions[second] = {"conflict", "contradicting port numbers"};
  auto consumer = make(resolver);
  forget_calls();
  auto result = consumer.process_event(write_event(
      "Port is 4000", {{"memory_type", "fact"}, {"supersedes", "99999999-9999-4999-8999-999999999999"}}));
  EXPECT_FALSE(result.duplicate);

  ASSERT_EQ(resolver->asked.size(), 2u);  // the other memory type is never a candidate
  EXPECT_EQ(resolver->asked[0].id, nearest);
  EXPECT_EQ(resolver->asked[1].id, second);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].subject, "mnemix.memory.conflict");
  const Json& e = published[0].event;
  EXPECT_EQ(e["id"], "00000000-0000-4000-8000-000000000005");  // drawn after the memory's id
  EXPECT_EQ(e["source"], "claude-code");
  EXPECT_EQ(e["event_type"], "memory_conflict");
  EXPECT_EQ(e["content"], "Port is 4000");
  EXPECT_EQ(e["content_hash"], sha256_hex("Port is 4000"));
  EXPECT_EQ(e["token_count"], 7);
  EXPECT_EQ(e["timestamp"], "2025-06-01T10:00:00+00:00");
  std::vector<std::string> keys;
  for (auto it = e["metadata"].begin(); it != e["metadata"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"existing_memory_id", "proposed_memory_id", "outcome", "reason",
                                            "similarity"}));
  EXPECT_EQ(e["metadata"]["existing_memory_id"], second);
  EXPECT_EQ(e["metadata"]["proposed_memory_id"], result.memory_id);
  EXPECT_EQ(e["metadata"]["outcome"], "conflict");
  EXPECT_EQ(e["metadata"]["reason"], "contradicting port numbers");
  EXPECT_DOUBLE_EQ(e["metadata"]["similarity"].get<double>(), resolver->asked[1].similarity);
  // The published object is a valid event.
  EXPECT_EQ(MnemixEventModel::from_json(e).metadata, e["metadata"]);

  EXPECT_EQ(stored(result.memory_id).supersedes, "99999999-9999-4999-8999-999999999999");
  EXPECT_FALSE(stored(second).is_archived);
  EXPECT_TRUE(vectors->archived.empty());
  (void)other_type;
}

TEST_F(MemoryIngestTest, ASupersessionArchivesTheOldMemoryOnceTheNewOneIsStored) {
  const std::string old_memory = seed("Node v18 everywhere", direction(0.0));
  const std::string later = seed("Node runs the tools", direction(0.3));
  embeddings.vectors["Node v20 everywhere now"] = direction(0.01);
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->decisions[old_memory] = {"supersedes", "version_update"};
  resolver->decisions[later] = {"conflict", "never asked"};
  auto consumer = make(resolver);
  forget_calls();
  clock = {"2025-06-05T12:00:00+00:00"};
  auto result = consumer.process_event(
      write_event("Node v20 everywhere now", {{"memory_type", "fact"}, {"supersedes", "ignored-id"}}));

  EXPECT_EQ(resolver->asked.size(), 1u);
  auto old_record = stored(old_memory);
  EXPECT_TRUE(old_record.is_archived);
  EXPECT_EQ(old_record.updated_at, "2025-06-05T12:00:00Z");
  EXPECT_EQ(vectors->archived, (std::vector<std::string>{old_memory}));
  EXPECT_EQ(stored(result.memory_id).supersedes, old_memory);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].event["metadata"]["outcome"], "supersedes");
  EXPECT_EQ(published[0].event["timestamp"], "2025-06-05T12:00:00+00:00");
  // The archive goes in with the new memory's row, in one call, after its vector.
  auto calls = memories->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "insert_replacing_memories"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "archive_memory"), 0);
  EXPECT_EQ(vectors->upserts.size(), 1u);
}

// Wherever a write fails, the memory it would supersede stays as it was, nothing is published or cached, and
// the new memory has neither its row nor its vector; a vector whose removal fails too is found by no search,
// having no row.
TEST_F(MemoryIngestTest, AFailedWriteStoresNeitherRowNorVectorAndLeavesTheSupersededMemory) {
  const std::string old_memory = seed("Deploy on Fridays", direction(0.0));
  const std::string text = "Deploy on Mondays instead";
  embeddings.vectors[text] = direction(0.01);
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->decisions[old_memory] = {"supersedes", "explicit_replacement"};
  auto consumer = make(resolver);
  struct Case {
    const char* failing;
    bool upsert = false, insert = false, remove = false, archive = false;
  } cases[] = {
      {"the vector", true},
      {"the row", false, true},
      {"the row and the vector's removal", false, true, true},
      {"the archive of the superseded memory", false, false, false, true},
      {"the archive and the vector's removal", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    forget_calls();
    vectors->fail_upsert = c.upsert;
    memories->fail_insert = c.insert;
    vectors->fail_delete = c.remove;
    memories->fail_archive = c.archive;
    EXPECT_THROW(consumer.process_event(write_event(text)), std::runtime_error);
    vectors->fail_upsert = memories->fail_insert = vectors->fail_delete = memories->fail_archive = false;
    EXPECT_FALSE(sqlite_memories->find_by_hash(sha256_hex(text)));
    EXPECT_FALSE(stored(old_memory).is_archived);
    EXPECT_TRUE(vectors->archived.empty());
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(cache->cached.empty());
    ASSERT_EQ(vectors->upserts.size(), 1u);
    const std::string attempted = vectors->upserts[0].memory_id;
    EXPECT_EQ(sqlite_vectors->has_memory_embedding(attempted), c.remove);
    for (const auto& hit : sqlite_vectors->search_memory_embeddings(
             {.vector = direction(0.01), .limit = 5, .query_filter = std::nullopt}))
      EXPECT_NE(hit.id, attempted);
  }
  // Without a fault the same write stores the memory and archives the one it supersedes.
  auto result = consumer.process_event(write_event(text));
  EXPECT_FALSE(result.duplicate);
  EXPECT_TRUE(sqlite_vectors->has_memory_embedding(result.memory_id));
  EXPECT_TRUE(stored(old_memory).is_archived);
}

TEST_F(MemoryIngestTest, UnavailableModelAndMissingPublisherAndUnknownSimilarity) {
  const std::string a = seed("Logs go to stderr", direction(0.0));
  const std::string b = seed("Logs rotate daily", direction(0.1));
  embeddings.vectors["Logs go to a file"] = direction(0.02);
  auto resolver = std::make_shared<ScriptedResolver>();
  resolver->fail = [] { throw LoomwrightClientError("Loomwright is not running"); };
  auto consumer = make(resolver);
  forget_calls();
  auto stored_anyway = consumer.process_event(write_event("Logs go to a file"));
  EXPECT_FALSE(stored_anyway.duplicate);
  EXPECT_EQ(resolver->asked.size(), 2u);
  EXPECT_TRUE(published.empty());
  EXPECT_FALSE(stored(a).is_archived);
  EXPECT_FALSE(stored(b).is_archived);

  // Other errors of the resolver end the write.
  resolver->fail = [] { throw std::runtime_error("resolver broke"); };
  embeddings.vectors["Logs go to syslog"] = direction(0.03);
  EXPECT_THROW(consumer.process_event(write_event("Logs go to syslog")), std::runtime_error);
  EXPECT_FALSE(sqlite_memories->find_by_hash(sha256_hex("Logs go to syslog")).has_value());

  // Without a publisher a supersession is still acted on; a candidate no hit names has similarity 0.0.
  resolver->fail = nullptr;
  StoredMemoryRecord stray = stored(b);
  stray.id = "stray";
  stray.content_hash = "stray-hash";
  memories->extra_candidates = {stray};
  resolver->decisions["stray"] = {"supersedes", "llm"};
  auto opts = options(resolver);
  opts.publish_conflict_event = nullptr;
  MemoryIngestConsumer quiet(std::move(opts));
  embeddings.vectors["Logs go to journald"] = direction(1.2);
  auto result = quiet.process_event(write_event("Logs go to journald"));
  EXPECT_EQ(resolver->asked.back().id, "stray");
  EXPECT_EQ(resolver->asked.back().similarity, 0.0);
  EXPECT_EQ(stored(result.memory_id).supersedes, "stray");
  EXPECT_TRUE(published.empty());
}

TEST_F(MemoryIngestTest, CandidatesWithTheWritesOwnHashOrArchivedAreSkipped) {
  const std::string archived = seed("Use yarn", direction(0.0));
  ASSERT_TRUE(sqlite_memories->archive_memory(archived, "2025-06-01T11:00:00+00:00"));
  vectors->ignore_filter = true;  // archived memories come back as hits
  StoredMemoryRecord same_hash = stored(archived);
  same_hash.id = "same-hash";
  same_hash.is_archived = false;
  same_hash.content_hash = sha256_hex("Use yarn berry");
  memories->extra_candidates = {same_hash};
  embeddings.vectors["Use yarn berry"] = direction(0.01);
  auto resolver = std::make_shared<ScriptedResolver>();
  auto consumer = make(resolver);
  resolver->asked.clear();
  auto result = consumer.process_event(write_event("Use yarn berry"));
  EXPECT_FALSE(result.duplicate);
  EXPECT_TRUE(resolver->asked.empty());
}

TEST_F(MemoryIngestTest, TwoWritesOfOneTextAtOnceGiveOneMemoryAndOneDuplicate) {
  // Both writes pass the hash lookup before either stores: they meet inside the embedding.
  std::barrier both_embedding(2);
  embeddings.hook = [&](const std::string&) { both_embedding.arrive_and_wait(); };
  auto consumer = make();
  IngestResult results[2];
  {
    std::jthread a([&] { results[0] = consumer.process_event(write_event("Pin the toolchain")); });
    std::jthread b([&] { results[1] = consumer.process_event(write_event("Pin the toolchain")); });
  }
  EXPECT_NE(results[0].duplicate, results[1].duplicate);
  const auto& winner = results[0].duplicate ? results[1] : results[0];
  const auto& loser = results[0].duplicate ? results[0] : results[1];
  EXPECT_EQ(loser.memory_id, winner.memory_id);
  EXPECT_EQ(sqlite_memories->find_by_hash(sha256_hex("Pin the toolchain"))->id, winner.memory_id);
  // The refused write left no vector and no cache entry behind.
  EXPECT_EQ(cache->cached.size(), 1u);
  EXPECT_EQ(sqlite_vectors->count_vectors(), 1);
}

TEST_F(MemoryIngestTest, ConstructionAndTheConflictPublisherOfABus) {
  auto opts = options();
  opts.cache_store = nullptr;
  EXPECT_THROW(MemoryIngestConsumer{opts}, std::invalid_argument);

  auto defaults = options();
  defaults.generate_id = nullptr;
  defaults.now_iso = nullptr;
  defaults.settings = nullptr;
  MemoryIngestConsumer consumer(defaults);
  EXPECT_NE(consumer.settings, nullptr);
  EXPECT_EQ(consumer.generate_id().size(), 36u);
  EXPECT_TRUE(consumer.now_iso().ends_with("+00:00"));

  std::vector<MnemixEventModel> sent;
  auto publish = conflict_publisher([&](const std::string& subject, const MnemixEventModel& e) {
    EXPECT_EQ(subject, "mnemix.memory.conflict");
    sent.push_back(e);
  });
  publish("mnemix.memory.conflict", Json{{"id", "e1"},
                                         {"source", "s"},
                                         {"event_type", "memory_conflict"},
                                         {"content", "c"},
                                         {"content_hash", "h"},
                                         {"token_count", 2},
                                         {"timestamp", "2025-01-01T00:00:00+00:00"},
                                         {"metadata", {{"k", 1}}}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event_type, "memory_conflict");
  EXPECT_EQ(sent[0].content_hash, "h");

  // A bus that refuses the notice (the memory is already stored) gives a warning, not a failed write.
  LogCapture log;
  auto refusing = conflict_publisher([](const std::string&, const MnemixEventModel&) {
    throw BusUnavailableError("the NATS stream did not store the event: timeout");
  });
  EXPECT_NO_THROW(refusing(
      "mnemix.memory.conflict",
      Json{{"id", "e2"}, {"source", "s"}, {"event_type", "memory_conflict"}, {"content", "secret words"}}));
  EXPECT_TRUE(log.contains("Conflict notice memory_conflict e2 was not published: the NATS stream"));
  EXPECT_FALSE(log.contains("secret words"));
}

// A server on loopback that takes connections and never answers: a hung Redis.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          held_.push_back(c);
          ++accepted;
        }
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port = 0;
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

TEST_F(MemoryIngestTest, ARecentCacheThatIsDownOrHungNeverFailsAStoredWrite) {
  SilentServer hung;
  struct Case {
    const char* name;
    int port;
  };
  for (const Case c : {Case{"down", free_port()}, Case{"hung", hung.port}}) {
    SCOPED_TRACE(c.name);
    settings->redis_url = "redis://127.0.0.1:" + std::to_string(c.port) + "/0";
    auto opts = options();
    opts.cache_store = std::make_shared<RedisHotcache>(settings);
    MemoryIngestConsumer consumer(std::move(opts));
    // Four writes at once: each is stored and answered as new; the cache costs each at most one failure.
    constexpr int WRITERS = 4;
    std::vector<IngestResult> results(WRITERS);
    std::vector<std::thread> writers;
    for (int i = 0; i < WRITERS; ++i)
      writers.emplace_back([&, i] {
        results[i] =
            consumer.process_event(write_event(std::string(c.name) + " cache, write " + std::to_string(i)));
      });
    for (auto& w : writers) w.join();
    for (const auto& r : results) {
      EXPECT_FALSE(r.duplicate);
      EXPECT_EQ(stored(r.memory_id).content.find(c.name), 0u);
      EXPECT_TRUE(sqlite_vectors->get_memory_embedding(r.memory_id));
    }
    EXPECT_EQ(consumer.recent_cache_failures(), WRITERS);
    // Once the server failed, the other writes left it alone instead of each waiting for it in turn.
    if (c.port == hung.port) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (hung.accepted.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(hung.accepted.load(), 1);
    }
    // A memory archived by a later write is taken out as well, and that failure too is only counted.
    consumer.forget_recent(stored(results[0].memory_id));
    EXPECT_EQ(consumer.recent_cache_failures(), WRITERS + 1);
  }
}

}  // namespace
}  // namespace mnemix::testing
