#include "zavro_agent/utils/time_utils.h"

#include <ctime>
#include <regex>

#include <fmt/format.h>

namespace zavro_agent::utils::time_utils {

namespace {
std::tm to_tm(std::time_t secs, bool local) {
  std::tm tm{};
  if (local)
    ::localtime_r(&secs, &tm);
  else
    ::gmtime_r(&secs, &tm);
  return tm;
}

std::string iso(TimePoint t, bool local) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm = to_tm(static_cast<std::time_t>(secs), local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) out += fmt::format(".{:06}", frac);
  return out;
}
}  // namespace

std::string local_iso(TimePoint t) { return iso(t, true); }
std::string utc_iso(TimePoint t) { return iso(t, false); }

std::optional<TimePoint> parse_local_iso(const std::string& text) {
  // The longest text of the form, "2024-01-31T12:30:45.123456": a longer one
  // is no time and never reaches the matcher, whose depth grows with the subject.
  constexpr std::size_t kLongestText = 26;
  if (text.size() > kLongestText) return std::nullopt;
  static const std::regex re(R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = m[4].matched ? std::stoi(m[4]) : 0;
  tm.tm_min = m[5].matched ? std::stoi(m[5]) : 0;
  tm.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
  tm.tm_isdst = -1;
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  std::time_t secs = ::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  long long us = 0;
  if (m[7].matched) {
    std::string f = m[7].str();
    f.resize(6, '0');
    us = std::stoll(f);
  }
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::microseconds(us);
}

std::string log_timestamp(TimePoint t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  long long secs = ms / 1000, frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm = to_tm(static_cast<std::time_t>(secs), true);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace zavro_agent::utils::time_utils
