#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mnemix {
namespace {

TEST(FormatFloat, MatchesTheShortestRoundTripForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.75, "0.75"},
      {5e-05, "5e-05"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.0001, "0.0001"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {3.14e-10, "3.14e-10"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(DumpJson, DefaultFormSeparatorsEscapesAndKeyOrder) {
  Json obj = Json::object();
  obj["z"] = 1;
  obj["a"] = Json::array({"x", 2.0, nullptr, true});
  obj["text"] = "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ \n\t\x01";
  EXPECT_EQ(dump_json(obj),
            R"({"z": 1, "a": ["x", 2.0, null, true], "text": "caf\u00e9 \ud83d\ude00 \"q\" \\ \n\t\u0001"})");
  EXPECT_EQ(dump_json_compact(obj),
            R"({"z":1,"a":["x",2.0,null,true],"text":"caf\u00e9 \ud83d\ude00 \"q\" \\ \n\t\u0001"})");
  EXPECT_EQ(dump_json_compact(Json{{"k", "é"}}, false), "{\"k\":\"\xc3\xa9\"}");
  // DEL is outside space to tilde: escaped in the ASCII forms, raw in the UTF-8 form.
  EXPECT_EQ(dump_json(Json("a\x7f")), R"("a\u007f")");
  EXPECT_EQ(dump_json_compact(Json("a\x7f")), R"("a\u007f")");
  EXPECT_EQ(dump_json_compact(Json("a\x7f"), false), "\"a\x7f\"");
  EXPECT_EQ(dump_json(Json::array()), "[]");
  EXPECT_EQ(dump_json(Json::object()), "{}");
  EXPECT_EQ(dump_json(Json{{"b", 1}, {"a", 2}}, {.compact = true, .sort_keys = true}), R"({"a":2,"b":1})");
  EXPECT_EQ(dump_json(Json(std::numeric_limits<double>::quiet_NaN())), "NaN");
}

TEST(DumpJson, RoundTripsThroughTheParser) {
  Json v = parse_json(R"({"b": [1, 2.5, "\u00e9"], "a": {"n": null}})");
  EXPECT_EQ(dump_json(v), R"({"b": [1, 2.5, "\u00e9"], "a": {"n": null}})");
  EXPECT_THROW(parse_json("{nope"), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace mnemix
