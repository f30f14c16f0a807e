// The Qdrant stand-in's answers and error shapes, and a conformance run with Qdrant's official REST client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "services/qdrant/qdrant_client.hpp"
#include "tools/qdrant/standin.hpp"

using namespace mnemix;
using mnemix::qdrant::QdrantClient;
using mnemix::qdrant::QdrantError;

namespace {

// The status of a refused call, or 200 when the call goes through; that is why the success cases
// below expect 200.
int status_of(QdrantClient& client, const std::string& method, const std::string& path, const Json& body) {
  try {
    client.call("t", method, path, body);
  } catch (const QdrantError& e) {
    return e.status;
  }
  return 200;
}

}  // namespace

TEST(QdrantStandin, AliasesAreCheckedWholeAndErrorsTakeQdrantsShape) {
  qdrant_standin::QdrantStandin standin;
  standin.start();
  QdrantClient client({.url = standin.base_url()});
  client.call("t", "PUT", "/collections/c", Json{{"vectors", Json{{"size", 2}, {"distance", "Cosine"}}}});
  client.call(
      "t", "POST", "/collections/aliases",
      Json{{"actions",
            Json::array({Json{{"create_alias", Json{{"collection_name", "c"}, {"alias_name", "a"}}}}})}});
  struct Case {
    const char* method;
    const char* path;
    Json body;
    int status;
  };
  // Expected statuses: creating a collection under an alias's name or an existing name is refused,
  // and a string id or a 3-wide vector in a size-2 collection is a bad request. A missing point
  // gives 404, as does a missing collection on read. A fractional match value is refused, while
  // deleting a missing collection still succeeds.
  const Case cases[] = {
      {"PUT", "/collections/a", Json{{"vectors", Json{{"size", 2}, {"distance", "Cosine"}}}},
       400},  // an alias's name
      {"PUT", "/collections/c", Json{{"vectors", Json{{"size", 2}, {"distance", "Cosine"}}}}, 409},
      {"GET", "/collections/missing", nullptr, 404},
      {"PUT", "/collections/a/points?wait=true",
       Json{{"points", Json::array({Json{{"id", "x"}, {"vector", {1, 0}}}})}}, 400},
      {"PUT", "/collections/a/points?wait=true",
       Json{{"points", Json::array({Json{{"id", 1}, {"vector", {1, 0, 0}}}})}}, 400},
      {"POST", "/collections/a/points/payload?wait=true", Json{{"payload", Json::object()}, {"points", {7}}},
       404},
      {"POST", "/collections/a/points/query", Json{{"query", 7}}, 404},
      {"POST", "/collections/a/points/count",
       Json{{"filter", Json{{"must", Json::array({Json{{"key", "n"}, {"match", Json{{"value", 1.5}}}}})}}}},
       400},
      {"DELETE", "/collections/missing", nullptr, 200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_of(client, c.method, c.path, c.body), c.status) << c.method << " " << c.path;

  // One bad action refuses the whole request: the first deletion did not happen.
  EXPECT_EQ(status_of(client, "POST", "/collections/aliases",
                      Json{{"actions", Json::array({Json{{"delete_alias", Json{{"alias_name", "a"}}}},
                                                    Json{{"create_alias", Json{{"collection_name", "c"},
                                                                               {"alias_name", "c"}}}}})}}),
            409);
  // The alias still points at c, which shows that the delete_alias action ahead of the refused
  // create_alias was not applied.
  EXPECT_EQ(standin.aliases().at("a"), "c");
  // Deleting a collection drops the aliases that name it.
  client.call("t", "DELETE", "/collections/c");
  EXPECT_TRUE(standin.aliases().empty());
  try {
    client.call("t", "GET", "/collections/c");
    FAIL();
  } catch (const QdrantError& e) {
    EXPECT_STREQ(e.what(), "t: Not found: Collection `c` doesn't exist!");
  }
}

TEST(QdrantStandin, OfficialRestClientConformance) {
  const std::filesystem::path dir = MNEMIX_CONFORMANCE_DIR;
  if (!std::filesystem::exists(dir / "node_modules" / "@qdrant" / "js-client-rest")) {
    // On CI a missing client fails the test instead of skipping it, so the conformance run can't
    // quietly drop out.
    if (std::getenv("CI")) FAIL() << "the conformance client is not installed (scripts/setup)";
    GTEST_SKIP() << "the conformance client is not installed (run scripts/setup)";
  }
  qdrant_standin::QdrantStandin standin;
  standin.start();
  std::string command = "node '" + (dir / "conformance.mjs").string() + "' " + standin.base_url();
  EXPECT_EQ(std::system(command.c_str()), 0);
}
