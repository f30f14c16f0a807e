/*
 * Drives the store against the local server in `standin` and checks, through its request log and
 * contents, what `connect()` and each later operation build, read and refuse. The first connect
 * creates the collections, aliases, payload indexes and metadata point. Later operations only read
 * the aliases and the metadata point, and they rebuild whatever has gone missing. The tests also
 * check that a recorded model differing from the configured or observed one blocks vector work.
 * The fixture's `reopen()` drops the store so the next `store()` call builds a fresh one from the
 * current `settings`.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/errors.hpp"
#include "tests/services/qdrant/fixture.hpp"

using namespace mnemix;
using namespace mnemix::qdrant_test;

// With an explicit model configured, the first connect must leave three collections, two `_active`
// aliases on the base collections, typed payload indexes on both data collections, and a metadata
// point recording the model, 768 dimensions and null `previous*` fields.
TEST_F(QdrantFixture, FirstConnectCreatesTheIndexAndLaterOnesOnlyRead) {
  settings->embed_model = "nomic-embed-text";
  settings->embed_model_explicit = true;
  store().connect();
  EXPECT_EQ(standin.collection_names(),
            (std::vector<std::string>{"mnemix_cache", "mnemix_embedding_index_metadata", "mnemix_memories"}));
  EXPECT_EQ(standin.aliases(),
            (std::map<std::string, std::string>{{"mnemix_cache_active", "mnemix_cache"},
                                                {"mnemix_memories_active", "mnemix_memories"}}));
  EXPECT_EQ(standin.payload_indexes("mnemix_memories"),
            (std::map<std::string, std::string>{{"created_at", "datetime"},
                                                {"importance", "float"},
                                                {"is_archived", "bool"},
                                                {"memory_type", "keyword"},
                                                {"project_id", "keyword"},
                                                {"source_agent", "keyword"},
                                                {"tags", "keyword"}}));
  EXPECT_EQ(standin.payload_indexes("mnemix_cache"),
            (std::map<std::string, std::string>{
                {"context_depth", "integer"}, {"expires_at_ts", "float"}, {"model", "keyword"}}));
  EXPECT_EQ(
      dump_json_compact(
          *standin.point_payload("mnemix_embedding_index_metadata", qdrant::INDEX_META_POINT_ID)),
      R"({"modelId":"nomic-embed-text","dimensions":768,"memoryCollection":"mnemix_memories",)"
      R"("cacheCollection":"mnemix_cache","previousMemoryCollection":null,"previousCacheCollection":null,)"
      R"("previousModelId":null,"previousDimensions":null,"previousSignature":null})");
  // The `points` check matches on the path alone, because the log keeps the query string in a
  // separate field; every point write must ask the server to wait.
  for (const auto& r : standin.requests())
    if (r.method == "PUT" && r.path.find("/points") != std::string::npos) EXPECT_EQ(r.query, "wait=true");

  // Against a complete server only the aliases and the metadata point are read again.
  size_t before = standin.requests().size();
  // The second connect runs on the same store object, so the two requests expected here come from
  // checking a server that is already complete.
  store().connect();
  std::vector<std::string> later;
  for (const auto& r : requests_since(before)) later.push_back(r.method + " " + r.path);
  EXPECT_EQ(later, (std::vector<std::string>{"GET /aliases",
                                             "POST /collections/mnemix_embedding_index_metadata/points"}));
  EXPECT_EQ(store().model_mismatch(), std::nullopt);

  // A deleted alias comes back at the next operation.
  ASSERT_NO_THROW(store().count_vectors());
  // `reset()` empties the whole server, so this count has to rebuild the collection and alias on
  // its own and then finds no points.
  standin.reset();
  EXPECT_EQ(store().count_vectors(), 0);
  EXPECT_TRUE(standin.has_collection("mnemix_memories"));
}

// Each case writes a metadata point naming `recorded`, reopens with `configured`, and checks
// whether connect flags a mismatch. Only the second case expects one: an explicit model of another
// identity. The same models give no mismatch when the setting is not explicit, or when a previous
// memory collection is recorded.
TEST_F(QdrantFixture, ModelCheckAtConnect) {
  struct Case {
    const char* recorded;
    const char* configured;
    bool explicit_model;
    const char* previous_collection;
    bool mismatch;
  };
  const Case cases[] = {
      {"nomic-embed-text", "Ollama-Nomic_Embed Text", true, nullptr, false},  // same identity
      {"nomic-embed-text", "mxbai-embed-large", true, nullptr, true},
      {"nomic-embed-text", "mxbai-embed-large", false, nullptr, false},
      {"nomic-embed-text", "mxbai-embed-large", true, "mnemix_memories_old", false},
      {"", "mxbai-embed-large", true, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.recorded) + " / " + c.configured);
    standin.reset();
    reopen();
    // The first connect runs with no explicit model, so the test rewrites the `modelId` itself
    // below instead of relying on what connect recorded.
    settings->embed_model_explicit = false;
    store().connect();  // writes the first metadata with no model
    Json meta = *standin.point_payload("mnemix_embedding_index_metadata", qdrant::INDEX_META_POINT_ID);
    meta["modelId"] = c.recorded;
    meta["previousMemoryCollection"] = c.previous_collection ? Json(c.previous_collection) : Json(nullptr);
    // Rewrite the point as an outside writer would.
    qdrant::QdrantClient client({.url = standin.base_url()});
    // The client writes the point straight to the server, bypassing the store, so the reopened
    // store can learn the new model only by reading it back.
    client.call(
        "upsert", "PUT", "/collections/mnemix_embedding_index_metadata/points?wait=true",
        Json{{"points", Json::array({Json{
                            {"id", qdrant::INDEX_META_POINT_ID}, {"vector", {0.0}}, {"payload", meta}}})}});
    settings->embed_model = c.configured;
    settings->embed_model_explicit = c.explicit_model;
    // Reopening forces the next connect to read the rewritten point with the case's settings.
    reopen();
    store().connect();
    if (c.mismatch) {
      EXPECT_EQ(store().model_mismatch(), std::string("Mnemix's memories were embedded with '") + c.recorded +
                                              "', but the embedding model is now '" + c.configured +
                                              "'. Restore that model or explicitly re-embed the index.");
      // A mismatch blocks only calls that carry a vector; the width 768 matches the index, so only
      // the model check can be what throws.
      EXPECT_THROW(store().upsert_memory_embedding({.memory_id = uid(1), .vector = axis_vector(768, 0)}),
                   EmbedModelMismatch);
      // Operations without a vector still run.
      EXPECT_NO_THROW(store().count_vectors());
    } else {
      EXPECT_EQ(store().model_mismatch(), std::nullopt);
    }
  }
  settings->embed_model_explicit = false;
}

// `observe_embed_model` records the first model it is given and accepts later reports of the same
// identity without writing. A different model throws, and the blocked state then outlasts the
// throw until the recorded model is reported again.
TEST_F(QdrantFixture, ModelObserverTransitions) {
  store().connect();
  store().observe_embed_model("nomic-embed-text");  // first report recorded
  EXPECT_EQ(store().recorded_embed_model(), "nomic-embed-text");
  size_t before = standin.requests().size();
  store().observe_embed_model("ollama-Nomic-Embed-Text");  // same identity: no write
  // No `PUT` at all may follow a same-identity report, which shows the metadata point is left
  // unwritten.
  for (const auto& r : requests_since(before)) EXPECT_NE(r.method, "PUT");
  try {
    store().observe_embed_model("mxbai-embed-large");
    FAIL();
  } catch (const EmbedModelMismatch& e) {
    EXPECT_STREQ(
        e.what(),
        "Mnemix's memories were embedded with 'nomic-embed-text', "
        "but Loomwright's embedding model is now 'mxbai-embed-large'. "
        "Set Loomwright's Embedding default back to 'nomic-embed-text' or explicitly re-embed the index.");
  }
  // The failed observation still leaves searches blocked even though the vector width is right.
  EXPECT_THROW(store().search_memory_embeddings({.vector = axis_vector(768, 0), .limit = 3}),
               EmbedModelMismatch);
  store().observe_embed_model("nomic-embed-text");
  EXPECT_NO_THROW(store().search_memory_embeddings({.vector = axis_vector(768, 0), .limit = 3}));
  EXPECT_THROW(
      {
        try {
          // Once the mismatch clears, the width check runs: a 384-wide query against the 768-wide
          // index throws `std::invalid_argument` with both widths in its message. The catch
          // rethrows so `EXPECT_THROW` can see the type.
          store().search_memory_embeddings({.vector = axis_vector(384, 0), .limit = 3});
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "embedding vector has 384 dimensions; index expects 768");
          throw;
        }
      },
      std::invalid_argument);
}

// A pre-existing memory collection is checked when connect runs. A foreign distance is refused
// with a `std::runtime_error` naming it. A single named vector is accepted and its width adopted,
// while two named vectors are refused by alias name. The test also covers a missing API key and a
// server that does not answer.
TEST_F(QdrantFixture, CollectionShapesAndServerFailures) {
  qdrant::QdrantClient client({.url = standin.base_url()});
  // A memory collection of another distance is refused, naming it.
  client.call("create", "PUT", "/collections/mnemix_memories",
              Json{{"vectors", Json{{"size", 768}, {"distance", "Dot"}}}});
  try {
    store().connect();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("mnemix_memories uses Dot distance"), std::string::npos) << e.what();
  }
  standin.reset();
  reopen();
  // One named vector is accepted with its width; two are not.
  client.call("create", "PUT", "/collections/mnemix_memories",
              Json{{"vectors", Json{{"text", Json{{"size", 384}, {"distance", "Cosine"}}}}}});
  store().connect();
  // The width comes from the named vector's `size` of 384, not from the 768 used elsewhere.
  EXPECT_EQ(store().embedding_dimensions(), 384);
  standin.reset();
  reopen();
  client.call("create", "PUT", "/collections/mnemix_memories",
              Json{{"vectors", Json{{"a", Json{{"size", 4}, {"distance", "Cosine"}}},
                                    {"b", Json{{"size", 4}, {"distance", "Cosine"}}}}}});
  try {
    store().connect();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Qdrant collection mnemix_memories_active must have a single unnamed embedding vector");
  }

  // The API key goes as a header and never into a message; without it Qdrant's refusal is the error.
  standin.reset();
  // Once the server demands a key, the store without one gets the server's refusal as
  // `QdrantError` with status 401.
  standin.set_api_key("k3y-s3cret");
  reopen();
  try {
    store().connect();
    FAIL();
  } catch (const qdrant::QdrantError& e) {
    EXPECT_EQ(e.status, 401);
    EXPECT_NE(std::string(e.what()).find("Must provide an API key"), std::string::npos);
  }
  // The key is set in `settings`, so only a store rebuilt by `reopen()` sends it.
  settings->qdrant_api_key = "k3y-s3cret";
  reopen();
  EXPECT_NO_THROW(store().connect());
  // Clearing the key keeps it from affecting any later request in this test.
  standin.set_api_key("");

  // Nobody listening: unavailable, and the URL stays out of the message.
  reopen();
  // The client is closed before the server stops; the URL then names the stopped server's port, so
  // nothing answers there, and the short timeout keeps the failure quick.
  client.close();
  standin.stop();
  settings->qdrant_url = "http://127.0.0.1:" + std::to_string(standin.port());
  settings->qdrant_timeout_seconds = 2;
  reopen();
  try {
    store().connect();
    FAIL();
  } catch (const qdrant::QdrantUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
  }
}

// Every operation on a complete server begins with the same two reads, `GET /aliases` and then a
// point fetch from the metadata collection. Operations that touch vectors then send exactly one
// request, addressed through the `mnemix_memories_active` alias rather than the collection itself.
// The index status sends a count.
TEST_F(QdrantFixture, EachOperationOnACompleteServerReadsOnlyAliasesAndMetadataFirst) {
  store().connect();
  store().observe_embed_model("nomic-embed-text");
  const std::string aliases = "GET /aliases";
  const std::string meta = "POST /collections/mnemix_embedding_index_metadata/points";
  const std::string memories = "/collections/mnemix_memories_active/points";
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {"connect", [&] { store().connect(); }, {aliases, meta}},
      {"upsert",
       [&] { store().upsert_memory_embedding({.memory_id = uid(1), .vector = axis_vector(768, 0)}); },
       {aliases, meta, "PUT " + memories}},
      {"search",
       [&] { store().search_memory_embeddings({.vector = axis_vector(768, 0), .limit = 3}); },
       {aliases, meta, "POST " + memories + "/query"}},
      {"count", [&] { store().count_vectors(); }, {aliases, meta, "POST " + memories + "/count"}},
      {"observe the recorded model",
       [&] { store().observe_embed_model("nomic-embed-text"); },
       {aliases, meta}},
      {"recorded model", [&] { store().recorded_embed_model(); }, {aliases, meta}},
      {"index status",
       [&] { store().embedding_index_status(); },
       {aliases, meta, "POST " + memories + "/count"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts only the requests it sent itself, measured from the log length just before
    // it runs.
    size_t before = standin.requests().size();
    c.run();
    std::vector<std::string> sent;
    for (const auto& r : requests_since(before)) sent.push_back(r.method + " " + r.path);
    EXPECT_EQ(sent, c.requests);
  }
}

// Changes made by another writer are not cached: the next count follows a moved alias, recreates a
// deleted collection, rejects a collection of another distance, and adopts a rewritten metadata
// point.
TEST_F(QdrantFixture, ChangesMadeOutsideAreSeenAtTheNextOperation) {
  // No `connect()` precedes this upsert, so the operation must set up the server on its own.
  store().upsert_memory_embedding({.memory_id = uid(1), .vector = axis_vector(768, 0)});
  EXPECT_EQ(store().count_vectors(), 1);
  qdrant::QdrantClient client({.url = standin.base_url()});
  // The delete and the create go in one action list, so the alias is moved in a single request.
  auto switch_alias = [&](const std::string& alias, const std::string& target) {
    client.call("aliases", "POST", "/collections/aliases",
                Json{{"actions", Json::array({Json{{"delete_alias", Json{{"alias_name", alias}}}},
                                              Json{{"create_alias", Json{{"collection_name", target},
                                                                         {"alias_name", alias}}}}})}});
  };
  auto rewrite_meta = [&](const std::function<void(Json&)>& change) {
    Json m = *standin.point_payload("mnemix_embedding_index_metadata", qdrant::INDEX_META_POINT_ID);
    change(m);
    client.call(
        "upsert", "PUT", "/collections/mnemix_embedding_index_metadata/points?wait=true",
        Json{{"points",
              Json::array({Json{{"id", qdrant::INDEX_META_POINT_ID}, {"vector", {0.0}}, {"payload", m}}})}});
  };

  // The memory alias moved to another collection: the next count reads that one.
  client.call("create", "PUT", "/collections/outside",
              Json{{"vectors", Json{{"size", 768}, {"distance", "Cosine"}}}});
  client.call("upsert", "PUT", "/collections/outside/points?wait=true",
              Json{{"points", Json::array({Json{{"id", uid(7)}, {"vector", axis_vector(768, 1)}},
                                           Json{{"id", uid(8)}, {"vector", axis_vector(768, 2)}}})}});
  switch_alias(qdrant::MEMORY_ALIAS, "outside");
  // The two points counted are the ones written into `outside`, which shows the count follows the
  // alias.
  EXPECT_EQ(store().count_vectors(), 2);

  // The base collection gone while the alias points elsewhere: made again, the alias left where it is.
  client.call("delete", "DELETE", "/collections/mnemix_memories");
  // The count still reads `outside` through the alias, while the missing base collection is
  // recreated empty.
  EXPECT_EQ(store().count_vectors(), 2);
  EXPECT_TRUE(standin.has_collection("mnemix_memories"));
  EXPECT_EQ(standin.aliases().at(qdrant::MEMORY_ALIAS), "outside");

  // The alias moved to a collection of another distance: refused at the next operation.
  client.call("create", "PUT", "/collections/dotted",
              Json{{"vectors", Json{{"size", 768}, {"distance", "Dot"}}}});
  switch_alias(qdrant::MEMORY_ALIAS, "dotted");
  // After the alias moves to `dotted`, the same distance check used at connect rejects the next
  // count.
  EXPECT_THROW(store().count_vectors(), std::runtime_error);
  switch_alias(qdrant::MEMORY_ALIAS, "mnemix_memories");
  // Back on the recreated base collection, which is empty, the count is zero.
  EXPECT_EQ(store().count_vectors(), 0);

  // The metadata point rewritten: its width and collection names win at the next operation.
  rewrite_meta([](Json& m) {
    // Neither value matches what the store created; both are read from the rewritten point at the
    // next operation.
    m["dimensions"] = 1024;
    m["cacheCollection"] = "cache_elsewhere";
  });
  EXPECT_EQ(store().count_vectors(), 0);
  EXPECT_EQ(store().embedding_dimensions(), 1024);
  EXPECT_EQ(store().cache_collection(), "cache_elsewhere");

  // The metadata collection gone: made again with a first metadata point.
  client.call("delete", "DELETE", "/collections/mnemix_embedding_index_metadata");
  // Deleting the metadata collection makes the next operation write a first point again, with the
  // base memory collection and a width of 768, instead of the 1024 read before.
  EXPECT_EQ(store().count_vectors(), 0);
  auto first = standin.point_payload("mnemix_embedding_index_metadata", qdrant::INDEX_META_POINT_ID);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["memoryCollection"], "mnemix_memories");
  EXPECT_EQ(store().embedding_dimensions(), 768);
}
