#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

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
  // Whole values up to 1e15 keep the fixed form with ".0", and from 1e16 the exponent form is
  // used. Small values switch likewise: 0.0001 stays fixed, while 5e-05 uses an exponent.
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
  // Passing false keeps UTF-8 bytes unescaped in the output.
  EXPECT_EQ(dump_json_compact(Json{{"k", "é"}}, false), "{\"k\":\"\xc3\xa9\"}");
  // DEL is outside space to tilde: escaped in the ASCII forms, raw in the UTF-8 form.
  EXPECT_EQ(dump_json(Json("a\x7f")), R"("a\u007f")");
  EXPECT_EQ(dump_json_compact(Json("a\x7f")), R"("a\u007f")");
  EXPECT_EQ(dump_json_compact(Json("a\x7f"), false), "\"a\x7f\"");
  EXPECT_EQ(dump_json(Json::array()), "[]");
  EXPECT_EQ(dump_json(Json::object()), "{}");
  // With sort_keys the members are written in key order, whatever order they were inserted in.
  EXPECT_EQ(dump_json(Json{{"b", 1}, {"a", 2}}, {.compact = true, .sort_keys = true}), R"({"a":2,"b":1})");
  // NaN is written as the bare word NaN, not refused.
  EXPECT_EQ(dump_json(Json(std::numeric_limits<double>::quiet_NaN())), "NaN");
}

TEST(DumpJson, RoundTripsThroughTheParser) {
  Json v = parse_json(R"({"b": [1, 2.5, "\u00e9"], "a": {"n": null}})");
  EXPECT_EQ(dump_json(v), R"({"b": [1, 2.5, "\u00e9"], "a": {"n": null}})");
  EXPECT_THROW(parse_json("{nope"), nlohmann::json::parse_error);
}

// `levels` containers, arrays or objects, around a number.
std::string nested(size_t levels, bool objects = false) {
  std::string out;
  // For example, two levels with objects give {"k": {"k": 1}}, and two levels without objects give
  // [[1]].
  for (size_t i = 0; i < levels; ++i) out += objects ? "{\"k\": " : "[";
  out += "1";
  for (size_t i = 0; i < levels; ++i) out += objects ? "}" : "]";
  return out;
}

TEST(ParseJson, RefusesNestingDeeperThanTheLimitWhileReading) {
  // The deepest accepted value copies and writes out like any other.
  for (bool objects : {false, true}) {
    // MAX_JSON_DEPTH levels parse and write back unchanged. 65 and 100000 levels fail with a parse
    // error that json_nested_too_deep recognizes and whose message names the 64-level limit.
    Json deepest = parse_json(nested(MAX_JSON_DEPTH, objects));
    Json copy = deepest;
    EXPECT_EQ(dump_json(copy), nested(MAX_JSON_DEPTH, objects));
    for (size_t levels : {size_t{65}, size_t{100000}}) {
      try {
        parse_json(nested(levels, objects));
        ADD_FAILURE() << levels << " levels were read";
      } catch (const nlohmann::json::parse_error& e) {
        EXPECT_TRUE(json_nested_too_deep(e)) << e.what();
        EXPECT_NE(std::string(e.what()).find("nested deeper than 64 levels"), std::string::npos) << e.what();
      }
    }
  }
  // Brackets inside texts are no nesting; a lower limit is the caller's choice.
  EXPECT_EQ(parse_json("[\"" + std::string(1000, '[') + "\"]")[0].get<std::string>().size(), 1000u);
  // With max_depth 2, three levels fail and two levels parse.
  EXPECT_THROW(parse_json(nested(3), {.max_depth = 2}), nlohmann::json::parse_error);
  EXPECT_EQ(parse_json(nested(2), {.max_depth = 2}), Json::parse("[[1]]"));
  try {
    parse_json("{nope");
  } catch (const nlohmann::json::parse_error& e) {
    // An ordinary syntax error is not reported as too deep.
    EXPECT_FALSE(json_nested_too_deep(e));
  }

  // Keys are seen with the nesting of their object.
  std::vector<std::pair<int, std::string>> keys;
  parse_json(R"({"a": {"b": 1}, "c": [{"d": 2}]})",
             {.on_key = [&](int depth, const std::string& key) { keys.emplace_back(depth, key); }});
  // The depth counts every container: "d" sits in an object inside an array inside the top object,
  // so it is seen at 3.
  EXPECT_EQ(keys, (std::vector<std::pair<int, std::string>>{{1, "a"}, {2, "b"}, {1, "c"}, {3, "d"}}));
}

// The reader builds what the library's own reader builds, member order and repeated keys included (the first
// place, the last value), for objects small and large (its time per key is bench_json_read's).
TEST(ParseJson, BuildsWhatTheLibraryBuildsForObjectsSmallAndLarge) {
  // Key i is "k" followed by (i*7)%distinct, so when distinct is smaller than keys, some names
  // repeat. Each value holds null, true, a float and the largest unsigned 64-bit number.
  const auto object = [](int keys, int distinct) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i)
      text += (i ? ", \"k" : "\"k") + std::to_string((i * 7) % distinct) + "\": [" + std::to_string(i) +
              ", {\"n\": null, \"t\": true, \"f\": 1.5e-3, \"u\": 18446744073709551615}]";
    return text + "}";
  };
  for (const auto& [keys, distinct] : {std::pair{5, 5}, {5, 2}, {40, 40}, {40, 17}, {1000, 300}}) {
    const std::string text = object(keys, distinct);
    // Comparing with Json::parse checks that repeated keys keep their first place and their last
    // value.
    EXPECT_EQ(parse_json(text), Json::parse(text)) << keys << " keys, " << distinct << " distinct";
  }
  std::string many = "{";
  for (int i = 0; i < 200000; ++i) many += (i ? ", \"" : "\"") + std::to_string(i) + "\": 1";
  many += "}";
  // 200000 distinct keys check that a large object is built in full.
  EXPECT_EQ(parse_json(many).size(), 200000u);
}

TEST(ParseJsonStrict, AllowsOnlyWhiteSpaceAroundOneValueWithoutRepeatedKeys) {
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"object", R"({"a": [1, {"b": 2}]})", true},
      {"white space around", " \t\r\n{\"a\": 1}\n ", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\": 1}", false},
      {"byte-order mark after white space", " \xEF\xBB\xBF{\"a\": 1}", false},
      {"repeated key", R"({"a": 1, "a": 2})", false},
      {"repeated nested key", R"({"a": {"b": 1, "b": 1}})", false},
      {"same key in two objects", R"([{"a": 1}, {"a": 2}])", true},
      {"trailing text", R"({"a": 1} x)", false},
      {"64 levels", nested(64), true},
      {"65 levels", nested(65), false},
      {"empty", "", false},
  };
  // Strict reading refuses a byte-order mark, a key repeated within one object at any depth,
  // trailing text, empty input and 65 levels. The same key in two separate objects is allowed.
  for (const auto& c : cases) EXPECT_EQ(parse_json_strict(c.text).has_value(), c.read) << c.name;
  // The second argument lowers the depth limit, so three levels fail at 2.
  EXPECT_FALSE(parse_json_strict(nested(3), 2));
}

}  // namespace
}  // namespace mnemix
