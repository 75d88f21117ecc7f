#include "zavro_agent/utils/url_utils.h"

#include <gtest/gtest.h>

namespace uu = zavro_agent::utils::url_utils;

TEST(UrlUtils, PercentEncodeTable) {
  struct Case {
    std::string value, keep;
    bool keep_escapes;
    std::string expected;
  };
  const Case cases[] = {
      {"abc-._~XYZ09", "", false, "abc-._~XYZ09"},
      {"a/b?c#d", "", false, "a%2Fb%3Fc%23d"},
      {"a/b?c", "/", false, "a/b%3Fc"},
      {"100%", "", false, "100%25"},
      {"x%41y%zz", "", true, "x%41y%25zz"},
      {"x%4", "", true, "x%254"},
      {"caf\xc3\xa9 \n", "", false, "caf%C3%A9%20%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(uu::percent_encode(c.value, c.keep, c.keep_escapes), c.expected) << c.value;
}

TEST(UrlUtils, PercentDecodeLeavesBrokenEscapes) {
  EXPECT_EQ(uu::percent_decode("a%2Fb%2fc%C3%A9"), "a/b/c\xc3\xa9");
  EXPECT_EQ(uu::percent_decode("100%"), "100%");
  EXPECT_EQ(uu::percent_decode("%4"), "%4");
  EXPECT_EQ(uu::percent_decode("%zz%41"), "%zzA");
  EXPECT_EQ(uu::percent_decode("%00x"), std::string("\0x", 2));
  EXPECT_EQ(uu::percent_decode("a+b"), "a+b");
  EXPECT_EQ(uu::percent_decode("a+b%2B", true), "a b+");
}

TEST(UrlUtils, FormEncodeWritesBlanksAsPlus) {
  EXPECT_EQ(uu::form_encode("a b+c&d=e"), "a+b%2Bc%26d%3De");
}

TEST(UrlUtils, LoggableUrlHidesCredentialsAndQueryValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://host.example/a/b", "https://host.example/a/b"},
      {"https://user:pw@host.example:8443/a", "https://***@host.example:8443/a"},
      {"https://a@b@host.example/", "https://***@host.example/"},
      {"https://host.example/put?X-Amz-Signature=abc&X-Amz-Credential=k%2Fx&plain",
       "https://host.example/put?X-Amz-Signature=***&X-Amz-Credential=***&***"},
      {"https://host.example?sig=1#frag", "https://host.example?sig=***#***"},
      {"https://host.example/p#token=abc", "https://host.example/p#***"},
      {"https://host.example/p?", "https://host.example/p?"},
      {"/relative/path?k=v", "/relative/path?k=***"},
      {"", ""},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(uu::loggable_url(url), expected) << url;
}
