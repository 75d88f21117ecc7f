#include "zavro_agent/utils/json_access.h"

#include <gtest/gtest.h>

namespace {

namespace ja = zavro_agent::utils::json_access;
using json = ja::json;

// The truth table every "is it set" test of the agent relies on (the
// logging reduction, the kill answer, the settings of the waits, the data
// of a result).
TEST(JsonAccess, TruthinessTable) {
  const struct {
    json value;
    bool want;
  } cases[] = {
      {nullptr, false},         {false, false},        {true, true},           {0, false},
      {0u, false},              {0.0, false},          {-0.0, false},          {-1, true},
      {0.5, true},              {18446744073709551615u, true},                 {"", false},
      {"0", true},              {"false", true},       {json::array(), false}, {json::array({0}), true},
      {json::object(), false},  {{{"a", nullptr}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ja::truthy(c.value), c.want) << c.value.dump();
    EXPECT_EQ(ja::truthy(json{{"k", c.value}}, "k"), c.want) << c.value.dump();
  }
  // A missing key, and a record that is not an object, are not true.
  EXPECT_FALSE(ja::truthy(json{{"k", true}}, "other"));
  EXPECT_FALSE(ja::truthy(json::array({true}), "k"));
  EXPECT_FALSE(ja::truthy(json(nullptr), "k"));
}

TEST(JsonAccess, TextsAndValuesThatMayBeMissing) {
  const json record = {{"text", "a b"}, {"empty", ""}, {"number", 7}, {"list", {1, "x"}}, {"null", nullptr}};
  EXPECT_EQ(ja::optional_text(record, "text"), "a b");
  EXPECT_EQ(ja::optional_text(record, "empty"), "");
  EXPECT_EQ(ja::optional_text(record, "number"), "7");
  EXPECT_EQ(ja::optional_text(record, "list"), R"([1,"x"])");
  EXPECT_EQ(ja::optional_text(record, "null"), std::nullopt);
  EXPECT_EQ(ja::optional_text(record, "missing"), std::nullopt);
  EXPECT_EQ(ja::optional_text(json::array({1}), "text"), std::nullopt);
  EXPECT_EQ(ja::text_or_empty(record, "null"), "");
  EXPECT_EQ(ja::text_or_empty(record, "number"), "7");

  ASSERT_NE(ja::find_text(record, "text"), nullptr);
  EXPECT_EQ(*ja::find_text(record, "text"), "a b");
  EXPECT_EQ(ja::find_text(record, "number"), nullptr);
  EXPECT_EQ(ja::find_text(record, "missing"), nullptr);

  EXPECT_EQ(ja::value_or_null(record, "list"), json({1, "x"}));
  EXPECT_TRUE(ja::value_or_null(record, "missing").is_null());
  EXPECT_TRUE(ja::value_or_null(json("text"), "text").is_null());
  EXPECT_EQ(ja::value_or_null(std::optional<std::string>("x")), json("x"));
  EXPECT_TRUE(ja::value_or_null(std::optional<long long>()).is_null());
}

TEST(JsonAccess, IntegerValueTakesOnlyJsonIntegersThatFit) {
  const json record = {{"neg", -5},     {"zero", 0},         {"max", 9223372036854775807LL},
                       {"too_big", 9223372036854775808ULL}, {"fraction", 1.0}, {"text", "12"},
                       {"flag", true}};
  EXPECT_EQ(ja::integer_value(record, "neg"), -5);
  EXPECT_EQ(ja::integer_value(record, "zero"), 0);
  EXPECT_EQ(ja::integer_value(record, "max"), 9223372036854775807LL);
  for (const char* key : {"too_big", "fraction", "text", "flag", "missing"})
    EXPECT_EQ(ja::integer_value(record, key), std::nullopt) << key;
}

}  // namespace
