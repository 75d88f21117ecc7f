// Server-offered file names, the loggable forms of URLs and source records,
// and the first line of a checksum file.
#include "zavro_agent/actions/download/download_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zavro_agent/actions/download/download_transfer.h"

namespace zavro_agent::actions::download2 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SafeFileNameTest, KeepsTheLastComponentAndRefusesWhatIsNoName) {
  const struct {
    const char* offered;
    std::optional<std::string> expected;
  } cases[] = {
      {"x.bin", "x.bin"},
      {"../../etc/x.bin", "x.bin"},
      {"/etc/passwd", "passwd"},
      {"dir\\evil.exe", "evil.exe"},
      {"setup new.exe?x=1", "setup new.exe?x=1"},
      {"\"quoted.bin\"; size=3", "\"quoted.bin\"; size=3"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"dir/", std::nullopt},
      {"bad\nname", std::nullopt},
      {"tab\tname", std::nullopt},
      {"del\x7fname", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.offered), c.expected) << c.offered;
}

TEST(ServerFileNameTest, ContentDispositionAndUrlSegment) {
  EXPECT_EQ(content_disposition_file_name("attachment; filename=../../etc/x.bin"), "../../etc/x.bin");
  EXPECT_EQ(content_disposition_file_name("attachment; filename=\"a.bin\"; size=3"), "\"a.bin\"; size=3");
  EXPECT_EQ(content_disposition_file_name("attachment"), std::nullopt);
  EXPECT_EQ(url_file_name("https://h/get/setup%20new.exe?x=1"), "setup new.exe?x=1");
  EXPECT_EQ(url_file_name("https://h/get/"), std::nullopt);
  // A decoded separator is still a separator: the name is reduced afterwards.
  EXPECT_EQ(safe_file_name(*url_file_name("https://h/a%2F..%2F..%2Fetc%2Fshadow")), "shadow");
}

TEST(LoggableUrlTest, HidesUserInformationAndQuery) {
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://host/a.bin", "https://host/a.bin"},
      {"https://user:pw@host:8443/a.bin", "https://***@host:8443/a.bin"},
      {"https://user:p/w@host/a.bin", "https://***@host/a.bin"},
      {"https://host/a.bin?X-Amz-Signature=abc&X-Amz-Credential=k", "https://host/a.bin?X-Amz-Signature=***&X-Amz-Credential=***"},
      {"https://u:p@host/a?sig=1#frag", "https://***@host/a?sig=***#***"},
      {"https://host/a.bin#frag", "https://host/a.bin#***"},
      {"file:///var/tmp/a.bin", "file:///var/tmp/a.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_url(c.url), c.expected) << c.url;
}

TEST(LoggableRecordTest, NoPasswordsCredentialHeadersOrSignedUrlsAtAnyDepth) {
  const json source = {
      {"url", "https://u:urlsecret@h/a?sig=querysecret"},
      {"authentication", {{"username", "me"}, {"password", "authsecret"}}},
      {"extend_headers", {{"Authorization", "Bearer headersecret"}, {"X-Trace", "visible"}}},
      {"proxies", {{"https", "http://p:proxysecret@proxy:3128"}}},
      {"nested", json::array({{{"password", "deepsecret"}}})},
  };
  const std::string text = loggable_record({{"downloads", json::array({{{"sources", json::array({source})}}})}}).dump();
  for (const char* secret : {"urlsecret", "querysecret", "authsecret", "headersecret", "proxysecret", "deepsecret"})
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  EXPECT_THAT(text, HasSubstr("visible"));
  EXPECT_THAT(text, HasSubstr("\"username\":\"me\""));
  EXPECT_EQ(loggable_header_value("Set-Cookie", "session=1"), "***");
  EXPECT_EQ(loggable_header_value("Location", "https://h/x?token=1"), "https://h/x?token=***");
  EXPECT_EQ(loggable_header_value("ETag", "\"abc\""), "\"abc\"");
}

TEST(ChecksumFileTest, FirstLineGivesTheChecksum) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"AbC123 a.bin\nother 2\n", "AbC123"},          // two fields: the first as it stands
      {"ab:cd:EF  a.bin\n", "abcdef"},                // two blanks make three fields
      {"AB-CD\n", "abcd"},                            // one field
      {"abcd a.bin\r\n", "abcd"},                     // the carriage return stays in the second field
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(checksum_from_first_line(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace zavro_agent::actions::download2
