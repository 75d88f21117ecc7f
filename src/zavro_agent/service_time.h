// Date-times with an offset, as the login messages and the job records carry them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zavro_agent::zavro_service {

using TimePoint = std::chrono::system_clock::time_point;

// UTC as ISO 8601 with its offset: 2026-12-17T10:11:12+00:00, with
// microseconds (.123456) when they are not zero.
std::string utc_iso_with_offset(TimePoint t);

// Local time with the local offset: 2026-12-17T11:11:12+01:00 (microseconds as above).
std::string local_iso_with_offset(TimePoint t);

// Reads an ISO 8601 date-time: a date, "T" or a blank, hours and minutes,
// optional seconds and fraction, and an optional offset ("Z", "+HH:MM",
// "+HHMM", "+HH"). A text without offset counts as UTC. Anything else gives nothing.
std::optional<TimePoint> parse_iso8601(const std::string& text);

// The computer's start as local time with offset; nothing when the uptime is unknown.
std::optional<std::string> computer_startup_timestamp();

}  // namespace zavro_agent::zavro_service
