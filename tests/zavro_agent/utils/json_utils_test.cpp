#include "zavro_agent/utils/json_utils.h"

#include <gtest/gtest.h>

namespace {

using namespace zavro_agent::utils::json_utils;

TEST(JsonUtilsTest, NestingDepthSkipsBracketsInStrings) {
  struct Case {
    std::string text;
    size_t depth;
  } cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[[", "\"[[", {"k":"]]]"}])", 2},
      {"]]]][", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(nesting_depth(c.text), c.depth) << c.text;
}

TEST(JsonUtilsTest, DeepNestingIsRefusedBeforeParsing) {
  const std::string at_limit = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
  EXPECT_NO_THROW(parse_json(at_limit));

  // 100,000 nested arrays: the recursive parser would run out of stack.
  const std::string hostile = std::string(100000, '[') + std::string(100000, ']');
  std::string error;
  EXPECT_FALSE(try_parse_json(hostile, &error));
  EXPECT_NE(error.find("nested more than 256 levels"), std::string::npos) << error;
  EXPECT_THROW(parse_json(std::string(100000, '{')), JsonParseError);
}

TEST(JsonUtilsTest, InvalidTextGivesAClearError) {
  std::string error;
  EXPECT_FALSE(try_parse_json("{\"a\":", &error));
  EXPECT_NE(error.find("invalid JSON"), std::string::npos);
  EXPECT_EQ(parse_json(R"({"b":2,"a":1})").dump(), R"({"b":2,"a":1})");
}

}  // namespace
