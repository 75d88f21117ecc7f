#include "zavro_agent/service_time.h"

#include <ctime>
#include <regex>

#include <fmt/format.h>

#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/system_info.h"
#include "zavro_agent/utils/time_utils.h"

namespace zavro_agent::zavro_service {

namespace {

std::string offset_text(long seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const long magnitude = seconds < 0 ? -seconds : seconds;
  return fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, magnitude / 60 % 60);
}

// The system clock counts nanoseconds in 64 bits: about 292 years around 1970.
constexpr long long kMaxEpochSeconds = 9'000'000'000LL;

}  // namespace

std::string utc_iso_with_offset(TimePoint t) { return utils::time_utils::utc_iso(t) + "+00:00"; }

std::string local_iso_with_offset(TimePoint t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  return utils::time_utils::local_iso(t) + offset_text(tm.tm_gmtoff);
}

std::optional<TimePoint> parse_iso8601(const std::string& text) {
  // The longest text of the form, "2024-01-31T12:30:45.123456789+01:00": a
  // longer one is no time and never reaches the matcher, whose depth grows
  // with the subject.
  constexpr std::size_t kLongestText = 35;
  if (text.size() > kLongestText) return std::nullopt;
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?(Z|z|[+-]\d{2}(?::?\d{2})?)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  const int year = std::stoi(m[1]);
  const unsigned month = std::stoul(m[2]);
  const unsigned day = std::stoul(m[3]);
  const int hour = std::stoi(m[4]);
  const int minute = std::stoi(m[5]);
  const int second = m[6].matched ? std::stoi(m[6]) : 0;
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!date.ok()) return std::nullopt;
  long long micros = 0;
  if (m[7].matched) {
    std::string fraction = m[7].str().substr(0, 6);
    fraction.resize(6, '0');
    micros = std::stoll(fraction);
  }
  long long offset_seconds = 0;
  if (m[8].matched && m[8].str() != "Z" && m[8].str() != "z") {
    const std::string o = m[8].str();
    const int hours = std::stoi(o.substr(1, 2));
    std::string rest = o.substr(3);
    if (!rest.empty() && rest[0] == ':') rest.erase(0, 1);
    const int minutes = rest.empty() ? 0 : std::stoi(rest);
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset_seconds = (hours * 3600LL + minutes * 60LL) * (o[0] == '-' ? -1 : 1);
  }
  const long long seconds = std::chrono::sys_days(date).time_since_epoch().count() * 86400LL + hour * 3600LL +
                            minute * 60LL + second - offset_seconds;
  if (seconds > kMaxEpochSeconds || seconds < -kMaxEpochSeconds) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) +
                                                                   std::chrono::microseconds(micros)));
}

std::optional<std::string> computer_startup_timestamp() {
  const auto uptime = utils::system_info::uptime_seconds();
  if (!uptime) return std::nullopt;
  const auto boot = utils::clock().now() - std::chrono::duration_cast<TimePoint::duration>(utils::Seconds(*uptime));
  return local_iso_with_offset(boot);
}

}  // namespace zavro_agent::zavro_service
