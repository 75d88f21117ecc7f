#include "zavro_agent/utils/time_utils.h"

#include <string>

#include <gtest/gtest.h>

namespace zavro_agent::utils::time_utils {
namespace {

TEST(TimeUtils, LocalIsoReadsBackWhatItWrites) {
  const TimePoint t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::microseconds(123456);
  EXPECT_EQ(parse_local_iso(local_iso(t)), t);
  const TimePoint whole = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_EQ(parse_local_iso(local_iso(whole)), whole);
}

// The longest form is 26 characters; anything longer is no time stamp, also
// a text of a megabyte.
TEST(TimeUtils, LocalIsoFormsAndLengths) {
  for (const char* text : {"2024-01-31", "2024-01-31 12:30", "2024-01-31T12:30:45", "2024-01-31T12:30:45.123456"})
    EXPECT_TRUE(parse_local_iso(text)) << text;
  for (const std::string& text :
       {std::string("2024-01-31T12:30:45.1234567"), std::string("2024-01-31T12:30:45.123456 "),
        std::string("2024-01-31T12:30:45+01:00"), std::string("2024-13-01"), std::string(""),
        "2024-01-31T12:30:45." + std::string(1 << 20, '1'), "2024-01-31" + std::string(1 << 20, ' ')})
    EXPECT_FALSE(parse_local_iso(text)) << text.substr(0, 40);
}

}  // namespace
}  // namespace zavro_agent::utils::time_utils
