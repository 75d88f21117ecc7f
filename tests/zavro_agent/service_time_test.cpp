#include "zavro_agent/service_time.h"

#include <string>

#include <gtest/gtest.h>

namespace zavro_agent::zavro_service {
namespace {

TEST(ServiceTime, Iso8601FormsAndOffsets) {
  const TimePoint base = std::chrono::system_clock::from_time_t(1706704245);  // 2024-01-31T12:30:45Z
  EXPECT_EQ(parse_iso8601("2024-01-31T12:30:45Z"), base);
  EXPECT_EQ(parse_iso8601("2024-01-31 12:30:45"), base);
  EXPECT_EQ(parse_iso8601("2024-01-31T13:30:45+01:00"), base);
  EXPECT_EQ(parse_iso8601("2024-01-31T11:30:45-0100"), base);
  EXPECT_EQ(parse_iso8601("2024-01-31T12:30"), base - std::chrono::seconds(45));
  // The longest form, 35 characters; the fraction counts to microseconds.
  EXPECT_EQ(parse_iso8601("2024-01-31T13:30:45.123456789+01:00"), base + std::chrono::microseconds(123456));
  EXPECT_EQ(utc_iso_with_offset(base), "2024-01-31T12:30:45+00:00");
}

// Anything longer than the longest form is no time, also a text of a megabyte.
TEST(ServiceTime, Iso8601RefusesOtherTextsWhateverTheirLength) {
  for (const std::string& text :
       {std::string("2024-01-31T13:30:45.1234567890+01:00"), std::string("2024-01-31T13:30:45.123456789+01:00 "),
        std::string("2024-01-31"), std::string("2024-02-30T00:00"), std::string(""),
        "2024-01-31T12:30:45." + std::string(1 << 20, '1'), "2024-01-31T12:30" + std::string(1 << 20, ' ')})
    EXPECT_FALSE(parse_iso8601(text)) << text.substr(0, 40);
}

}  // namespace
}  // namespace zavro_agent::zavro_service
