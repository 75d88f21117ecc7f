#include "zavro_agent/utils/string_utils.h"

#include <gtest/gtest.h>

namespace zavro_agent::utils::string_utils {
namespace {

TEST(StringUtils, TrimTakesEveryKindOfWhiteSpaceFromTheEndsOnly) {
  EXPECT_EQ(trim(" \t\f\v\r\n a b \r\n"), "a b");
  EXPECT_EQ(trim_right(" a \t\n"), " a");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(trim_right(""), "");
  EXPECT_EQ(trim("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break spaces are not ASCII white space
}

TEST(StringUtils, CaseFoldingTouchesAsciiLettersOnly) {
  EXPECT_EQ(to_lower("Content-TYPE: \xc3\x84x"), "content-type: \xc3\x84x");
  EXPECT_EQ(to_upper("post\xc3\xa4"), "POST\xc3\xa4");
  EXPECT_TRUE(iequals("X-MyHash-B64", "x-myhash-b64"));
  EXPECT_FALSE(iequals("content-type", "content-typ"));
  EXPECT_FALSE(iequals("a", "b"));
}

}  // namespace
}  // namespace zavro_agent::utils::string_utils
