// Time stamps in the forms the agent writes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zavro_agent::utils::time_utils {

using TimePoint = std::chrono::system_clock::time_point;

// Local time as ISO 8601 without offset: 2026-12-17T10:11:12 or, when the
// microseconds are not zero, 2026-12-17T10:11:12.123456.
std::string local_iso(TimePoint t);
// UTC time in the same form.
std::string utc_iso(TimePoint t);
// Reads the form above (date, optional time, optional fraction) as local time.
// A text with an offset or any other form gives nothing.
std::optional<TimePoint> parse_local_iso(const std::string& text);
// Local time as the log lines carry it: 2026-12-17 10:11:12,123
std::string log_timestamp(TimePoint t);

}  // namespace zavro_agent::utils::time_utils
