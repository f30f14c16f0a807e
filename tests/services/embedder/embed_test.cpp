/*
 * Tests how answers become embedding vectors and how one client caches them. The first test passes
 * parsed JSON straight to embedding_vector and checks either the vector or the exact
 * LoomwrightClientError message. The EmbedTest fixture points one client at the standin server and
 * logs every model name the client reports through its observer. The tests compare
 * standin.request_count(EMBED_PATH) before and after calls to tell cache hits from misses. They
 * cover repeats, eviction at 512 entries, vectors dropped when the reported model changes, and
 * failing or refused answers that leave the cached state as it was.
 */
#include <cmath>
#include <thread>

#include "common/fs.hpp"
#include "embedder_fixture.hpp"
#include "host/tasks.hpp"
#include "tools/loomwright/standin_model.hpp"

namespace mnemix::testing {
namespace {

using embedder::embedding_vector;
using loomwright::CAPABILITIES_PATH;
using loomwright::EMBED_PATH;

// Only the first inner array is read, so the trailing [9] in the second answer is ignored.
// Booleans become 1 and 0, and a numeric string with spaces around it parses, so " 2.5 " gives
// 2.5.
TEST(EmbeddingVector, AnswerShapes) {
  EXPECT_EQ(embedding_vector(parse_json(R"({"embeddings": [[1, 2]], "dimensions": 2})")),
            (Embedding{1.0, 2.0}));
  EXPECT_EQ(embedding_vector(parse_json(R"({"embeddings": [[0.5, true, false, " 2.5 "], [9]]})")),
            (Embedding{0.5, 1.0, 0.0, 2.5}));
  // The reported width is compared with the vector length only when it is an integer, so the
  // string "7" passes unchecked against a one-value vector.
  EXPECT_EQ(embedding_vector(parse_json(R"({"embeddings": [[1]], "dimensions": "7"})")), (Embedding{1.0}))
      << "a width that is not an integer is not compared";

  // Each case pairs an answer body with the exact message its LoomwrightClientError must carry.
  struct Case {
    const char* answer;
    std::string message;
  };
  const std::string no_vector = "Loomwright embed response did not include an embedding vector";
  const std::string not_finite =
      "Loomwright embed response held a vector value that is not a finite 32-bit number";
  // The last three cases complete this prefix with a reason in parentheses.
  const std::string no_length =
      "Loomwright embed response returned a vector whose length cannot be compared (";
  // Only plain decimal or special-value text counts as a number, so "-0x10" and "nan(1)" are not
  // numbers. "NaN" and "-Infinity" do parse, and are then refused as not finite, as is 1e39, which
  // is beyond the 32-bit float range. A non-array or empty outer list, and a first element that is
  // not an array, all count as no vector.
  const Case cases[] = {
      {R"({})", no_vector},
      {R"({"embeddings": []})", no_vector},
      {R"({"embeddings": [1, 2]})", no_vector},
      {R"({"embeddings": "x"})", no_vector},
      {R"({"embeddings": [[]]})", "Loomwright embed response returned an empty embedding vector"},
      {R"({"embeddings": [[1, 2]], "dimensions": 3})",
       "Loomwright reported 3 embedding dimensions but returned 2 values"},
      {R"({"embeddings": [[1, null]]})",
       "Loomwright embed response held a vector value that is not a number"},
      {R"({"embeddings": [[1, "one"]]})",
       "Loomwright embed response held a vector value that is not a number"},
      {R"({"embeddings": [[[1]]]})", "Loomwright embed response held a vector value that is not a number"},
      {R"({"embeddings": [[1, "-0x10"]]})",
       "Loomwright embed response held a vector value that is not a number"},
      {R"j({"embeddings": [[1, "nan(1)"]]})j",
       "Loomwright embed response held a vector value that is not a number"},
      // Vectors that are stored as 32-bit floats and compared by their cosine, and would never be found.
      {R"({"embeddings": [[1, "NaN"]]})", not_finite},
      {R"({"embeddings": [["-Infinity", 1]]})", not_finite},
      {R"({"embeddings": [[1e39, 1]]})", not_finite},
      {R"({"embeddings": [[0, 0, false]], "dimensions": 3})", no_length + "every value is zero)"},
      {R"({"embeddings": [[1e-30, 1e-30]]})", no_length + "its values are too large or too small)"},
      {R"({"embeddings": [[1e20, 1]]})", no_length + "its values are too large or too small)"},
  };
  // A case that throws nothing is reported as a failure. An exception of any other type is not
  // caught here and fails the test.
  for (const auto& c : cases) {
    try {
      embedding_vector(parse_json(c.answer));
      ADD_FAILURE() << "no error for " << c.answer;
    } catch (const LoomwrightClientError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.answer;
    }
  }
}

// One direct client per test, plus a log of every model name that client reports, guarded by a
// mutex.
class EmbedTest : public EmbedderTest {
 protected:
  void SetUp() override {
    EmbedderTest::SetUp();
    client = direct_client();
    // The client calls its observer without holding its own lock, so concurrent embeds report at once.
    client->set_model_observer([this](const std::string& model) {
      std::lock_guard lock(observed_mu);
      observed.push_back(model);
    });
  }
  std::unique_ptr<LoomwrightClient> client;
  std::mutex observed_mu;
  // Model names in the order they were reported. The tests read this log only after their embed
  // calls have returned.
  std::vector<std::string> observed;
};

// Vectors are handed out as copies, so editing one leaves the cached entry unchanged. Three embeds
// of one text cost one POST, the observer runs once, and the 768 values of the first answer are
// kept as the known width.
TEST_F(EmbedTest, RepeatedTextIsServedFromTheCache) {
  Embedding first = client->embed("hello");
  ASSERT_EQ(first.size(), 768u);
  first[0] = 42.0;  // the caller's own copy
  Embedding second = client->embed("hello");
  EXPECT_NE(second[0], 42.0);
  EXPECT_EQ(second, client->embed("hello"));
  EXPECT_EQ(standin.request_count(EMBED_PATH), 1u);
  EXPECT_EQ(observed, std::vector<std::string>{"nomic-embed-text"});
  EXPECT_EQ(client->embedding_dimensions(), std::optional<size_t>(768));

  // The key is the exact text, so a leading space gives a new entry, and so does the empty string,
  // with no shortcut for empty input.
  client->embed(" hello");
  client->embed("");
  EXPECT_EQ(standin.request_count(EMBED_PATH), 3u) << "the exact text is the key";
  EXPECT_EQ(parse_json(standin.requests().back().body)["text"], "")
      << "the empty text is sent like any other";

  // Clearing empties the cache, so "hello" is posted again as the fourth request, but the routing
  // learnt earlier is kept.
  client->clear_embedding_cache();
  EXPECT_EQ(client->embedding_cache_size(), 0u);
  client->embed("hello");
  EXPECT_EQ(standin.request_count(EMBED_PATH), 4u);
  EXPECT_EQ(client->embed_routing(), std::optional<std::string>("task")) << "clearing keeps the routing";
}

// Capacity is 512. Touching "text 1" after the fill makes "text 2" the oldest entry, so adding
// "text 513" evicts "text 2" and the size stays 512.
TEST_F(EmbedTest, LeastRecentlyUsedEntryIsEvicted) {
  for (int i = 1; i <= 512; ++i) client->embed("text " + std::to_string(i));
  EXPECT_EQ(client->embedding_cache_size(), 512u);
  client->embed("text 1");  // now the most recent
  // 512 POSTs so far, which shows the second embed of "text 1" was a hit.
  size_t posts = standin.request_count(EMBED_PATH);
  EXPECT_EQ(posts, 512u);
  client->embed("text 513");
  EXPECT_EQ(client->embedding_cache_size(), 512u);
  client->embed("text 1");
  EXPECT_EQ(standin.request_count(EMBED_PATH), posts + 1) << "text 1 is still cached";
  client->embed("text 2");
  EXPECT_EQ(standin.request_count(EMBED_PATH), posts + 2) << "text 2 was evicted";
}

// After the standin switches model, the first uncached text reveals the new name and a width of
// 1024. From then on the 768-wide vector cached for "shared text" is not served, and that text is
// fetched again. The observer sees the new name on each of the two new POSTs.
TEST_F(EmbedTest, VectorsOfAnOldModelAreNotServedAfterTheModelChanges) {
  Embedding old_vector = client->embed("shared text");
  standin.set_model("bge-m3", 1024);
  Embedding other = client->embed("something new");  // reveals the new model
  EXPECT_EQ(other.size(), 1024u);
  Embedding again = client->embed("shared text");
  EXPECT_EQ(again.size(), 1024u);
  EXPECT_NE(again, old_vector);
  EXPECT_EQ(standin.request_count(EMBED_PATH), 3u);
  EXPECT_EQ(observed, (std::vector<std::string>{"nomic-embed-text", "bge-m3", "bge-m3"}));
  client->embed("shared text");
  EXPECT_EQ(standin.request_count(EMBED_PATH), 3u) << "the new model's vectors are cached again";
}

// None of these answers gives a model name the client reads: one has no field, one has a bare
// string, one has an object with an empty id. Each vector is still cached and its width of 2
// recorded, but the observer never runs.
TEST_F(EmbedTest, AnswersWithoutAModelSkipTheObserver) {
  for (const char* body : {R"({"embeddings": [[1, 2]]})", R"({"embeddings": [[1, 2]], "model": "m"})",
                           R"({"embeddings": [[1, 2]], "model": {"id": ""}})"}) {
    standin.set_fault(EMBED_PATH, 200, body);
    // A distinct text for each body makes every iteration miss the cache exactly once.
    std::string text = std::string("t-") + body;
    EXPECT_EQ(client->embed(text), (Embedding{1.0, 2.0}));
    size_t posts = standin.request_count(EMBED_PATH);
    client->embed(text);
    EXPECT_EQ(standin.request_count(EMBED_PATH), posts) << "still cached: " << body;
  }
  EXPECT_TRUE(observed.empty());
  EXPECT_EQ(client->embedding_dimensions(), std::optional<size_t>(2));
}

// An observer that throws refuses the new model. That answer is neither cached nor counted, so the
// repeated "second" posts again, three POSTs in all, and the known width stays at the first
// model's 768.
TEST_F(EmbedTest, RefusedModelIsNeitherCachedNorCounted) {
  client->embed("first");
  standin.set_model("other-model");
  client->set_model_observer([](const std::string& model) {
    throw EmbedModelMismatch("index holds nomic-embed-text, not " + model);
  });
  EXPECT_THROW(client->embed("second"), EmbedModelMismatch);
  EXPECT_THROW(client->embed("second"), EmbedModelMismatch);
  EXPECT_EQ(standin.request_count(EMBED_PATH), 3u);
  EXPECT_EQ(client->embedding_dimensions(), std::optional<size_t>(768));
  // Once a different model has been reported, the entry cached under the old one is not returned
  // either, and the call fails the same way.
  EXPECT_THROW(client->embed("first"), EmbedModelMismatch) << "the old model's vector is not served either";
}

// A width mismatch and a 500 answer both throw without adding "new" to the cache or touching the
// known width.
TEST_F(EmbedTest, FailuresLeaveTheCacheAsItWas) {
  client->embed("kept");
  standin.set_fault(EMBED_PATH, 200, R"({"embeddings": [[1, 2]], "dimensions": 3})");
  EXPECT_EQ(client_error([&] { client->embed("new"); }),
            "Loomwright reported 3 embedding dimensions but returned 2 values");
  standin.set_fault(EMBED_PATH, 500, R"({"error": "boom"})");
  EXPECT_EQ(client_error([&] { client->embed("new"); }),
            std::string("Loomwright request to ") + EMBED_PATH + " failed with 500: boom");
  EXPECT_EQ(client->embedding_cache_size(), 1u);
  EXPECT_EQ(client->embedding_dimensions(), std::optional<size_t>(768));
}

// The settings give only an endpoint file, which is read when a request must be sent. After the
// file is deleted, a cached text is still answered. An uncached text fails with the not-running
// message for that file.
TEST_F(EmbedTest, CacheHitNeedsNoLoomwright) {
  auto s = direct_settings();
  s->loomwright_base_url = "";
  s->loomwright_endpoint_file = dir.file("loomwright-endpoint.json").string();
  standin.write_endpoint_file(s->loomwright_endpoint_file);
  LoomwrightClient c(s);
  Embedding v = c.embed("cached");
  std::filesystem::remove(s->loomwright_endpoint_file);
  EXPECT_EQ(c.embed("cached"), v);
  EXPECT_EQ(client_error([&] { c.embed("not cached"); }), not_running(s->loomwright_endpoint_file));
}

// A model id that is empty or only spaces is refused before any request. A real id is sent exactly
// as given, spaces included. No capabilities look-up, observer call, width record or cache entry
// follows, so the later embed("x") still posts.
TEST_F(EmbedTest, EmbedWithModelBypassesRoutingCacheAndObserver) {
  standin.add_model("  spaced  ", 16);
  EXPECT_EQ(client_error([&] { client->embed_with_model("   ", "x"); }),
            "A target embedding model id is required");
  EXPECT_EQ(client_error([&] { client->embed_with_model("", "x"); }),
            "A target embedding model id is required");

  Embedding v = client->embed_with_model("  spaced  ", "x");
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(parse_json(standin.requests().back().body), (Json{{"modelId", "  spaced  "}, {"text", "x"}}));
  EXPECT_EQ(standin.request_count(CAPABILITIES_PATH), 0u);
  EXPECT_TRUE(observed.empty());
  EXPECT_EQ(client->embedding_dimensions(), std::nullopt);
  EXPECT_EQ(client->embedding_cache_size(), 0u);
  client->embed("x");
  EXPECT_EQ(standin.request_count(EMBED_PATH), 2u) << "embed_with_model filled no cache";

  // The standin answers an unregistered model with a 404 and a failure category, and both end up
  // in the client's message.
  EXPECT_EQ(client_error([&] { client->embed_with_model("unknown", "x"); }),
            std::string("Loomwright request to ") + EMBED_PATH +
                " failed with 404: Model unknown is not registered (failureCategory=model_not_found)");
}

// Eight threads each embed 40 times over 30 distinct texts, with a generate call mixed in every
// tenth step. Each vector is compared with the standin's vector for that text, and the test
// expects no mismatch and exactly 30 cache entries.
TEST_F(EmbedTest, ConcurrentCallersShareOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // (i * 7 + t) % 30 makes threads hit the same keys at different steps. For example t = 0,
        // i = 1 and t = 7, i = 0 both give "text 7".
        std::string text = "text " + std::to_string((i * 7 + t) % 30);
        if (client->embed(text) != loomwright::standin_embedding(text, "nomic-embed-text")) ++wrong;
        if (i % 10 == 0) client->generate(TASK_CONTEXT_SUMMARY, text);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(client->embedding_cache_size(), 30u);
}

}  // namespace
}  // namespace mnemix::testing
