// The reader of markers that every corpus test relies on: it must see each way a redaction can spoil a text,
// or the corpora would pass a redactor that does.
#include <gtest/gtest.h>

#include <string>

#include "support/redaction_markers.hpp"

namespace mnemix::testing {
namespace {

const std::string M = "[REDACTED:github_token#0a1b2c3d]";
const std::string P = "[REDACTED:password#9f8e7d6c]";

TEST(RedactionMarkers, EachWayARedactionSpoilsATextIsSeen) {
  const std::string token = "ghp_Q7rTzX2mKpL9vNcW4bYd8sHf3jGa6uEo1iNm";
  const std::string url = "https://" + token + "@github.com/acme/app.git";
  struct Case {
    const char* what;
    std::string input, output;
    SecretExpectation expected;
    std::string problem;  // a piece of one of the problems expected, or empty for none
  } cases[] = {
      {"a whole marker in the secret's place",
       "push with " + token + " now",
       "push with " + M + " now",
       {{token}, {}, "github_token"},
       ""},
      {"two markers, text between them kept",
       "a=" + token + " b=" + token,
       "a=" + M + " b=" + M,
       {{token}},
       ""},
      {"a marker the input already held", "see " + M + " above", "see " + M + " above", {}, ""},
      {"a marker inside a marker",
       url,
       "https://[REDACTED:" + P + "@github.com/acme/app.git",
       {{token}},
       "not whole"},
      {"a tag cut short", "key " + token, "key [REDACTED:github_token#0a1b]", {}, "not whole"},
      {"a tag in capitals", "key " + token, "key [REDACTED:github_token#0A1B2C3D]", {}, "not whole"},
      {"the host and path lost",
       url,
       "https://" + M,
       {{token}, {"@github.com/acme/app.git"}},
       "lost '@github"},
      {"the line after the secret taken",
       "TOKEN=" + token + "\nHOST=db",
       "TOKEN=" + M,
       {{token}},
       "more than the secret"},
      {"the line after the secret cut",
       "TOKEN=" + token + "\nHOST=db",
       "TOKEN=" + M + "\nHOST=",
       {{token}},
       "not the input's"},
      {"a change without a marker", "HOST=db.internal", "HOST=db", {}, "no marker"},
      {"a marker for nothing", "ab", "a" + M + "b", {}, "not the input's"},
      {"the secret's name taken with it", "password=" + token, P, {{token}}, "more than the secret"},
      {"an ordinary word taken",
       "use " + token + " for deploys",
       "use " + M + " deploys",
       {{token}},
       "more than the secret"},
      {"quotes taken with the value", "token: \"" + token + "\"", "token: " + M, {{token}}, ""},
      {"another kind than the secret's",
       "https://x:" + token + "@github.com/a",
       "https://x:" + P + "@github.com/a",
       {{token}, {"@github.com/a"}, "github_token"},
       "names 'password'"},
      {"the secret split over two markers",
       "k=" + token,
       "k=" + M.substr(0, 10) + "x#01234567]" + M,
       {{token}},
       "not inside one marker"},
  };
  for (const Case& c : cases) {
    const auto problems = secret_marker_problems(c.input, c.output, c.expected);
    std::string all;
    for (const auto& p : problems) all += p + "; ";
    if (c.problem.empty())
      EXPECT_TRUE(problems.empty()) << c.what << ": " << all;
    else
      EXPECT_NE(all.find(c.problem), std::string::npos) << c.what << ": " << (all.empty() ? "none" : all);
  }
}

TEST(RedactionMarkers, SpansNameTheCharactersEachMarkerTook) {
  const std::string input = "user=admin password=Tr0ub4dor9X host=db";
  const auto r = read_markers(input, "user=admin password=" + P + " host=db");
  ASSERT_TRUE(r.problems.empty()) << r.problems[0];
  ASSERT_EQ(r.spans.size(), 1u);
  EXPECT_EQ(input.substr(r.spans[0].begin, r.spans[0].end - r.spans[0].begin), "Tr0ub4dor9X");
  EXPECT_EQ(r.spans[0].kind, "password");
}

}  // namespace
}  // namespace mnemix::testing
