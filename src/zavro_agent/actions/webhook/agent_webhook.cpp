// wait_for_webhook_call: the action around the listener.
#include <charconv>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/handler_settings.h"
#include "zavro_agent/actions/wait_reporting.h"
#include "zavro_agent/actions/webhook/agent_webhook.h"
#include "zavro_agent/constants/error_codes.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::actions::agent_webhook {

namespace {

namespace error_codes = constants::error_codes;

constexpr unsigned short DEFAULT_PORT = 8080;
constexpr const char* DEFAULT_URL_PATTERN = ".*";
constexpr const char* DEFAULT_BIND = "0.0.0.0";

// A whole number or a text of digits, 1 to 65535; absent, null, 0 or empty: 8080.
unsigned short port_of(const json& action_config) {
  if (!utils::json_access::truthy(action_config, "port")) return DEFAULT_PORT;
  const json& v = action_config.at("port");
  long long port = -1;
  if (v.is_number_integer()) {
    port = v.get<long long>();
  } else if (v.is_string()) {
    const std::string text = v.get<std::string>();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) port = -1;
  }
  if (port == 0) return DEFAULT_PORT;
  if (port < 1 || port > 65535)
    throw std::invalid_argument("port must be a whole number from 1 to 65535, got " + v.dump());
  return static_cast<unsigned short>(port);
}

std::regex pattern_of(const std::string& url) {
  if (url.size() > MAX_URL_PATTERN_LENGTH)
    throw std::invalid_argument(fmt::format("url pattern is {} characters long, the listener takes at most {}",
                                            url.size(), MAX_URL_PATTERN_LENGTH));
  try {
    return compile_url_pattern(url);
  } catch (const std::regex_error& e) {
    throw std::invalid_argument(fmt::format("url is not a valid regular expression ({}): {}", e.what(), url));
  }
}

SuccessMessageError bind_failed(unsigned short port, const std::exception& error) {
  const auto* system_error = dynamic_cast<const std::system_error*>(&error);
  const int number = system_error ? system_error->code().value() : 0;
  const std::string text =
      system_error ? fmt::format("[Errno {}] {}", number, system_error->code().message()) : std::string(error.what());
  const std::string message = fmt::format("Failed to create server on port {}: {}", port, text);
  spdlog::error("{}", message);
  // Tested as numbers: 98 is "address in use" and 13 "permission denied" in Linux numbering.
  if (number == 98) {
    spdlog::error("Port {} is already in use.", port);
    return {false, message, error_codes::ACTION_WEBHOOK_PORT_IN_USAGE};
  }
  if (number == 13) {
    spdlog::error("Permission denied to bind to port {}.", port);
    return {false, message, error_codes::ACTION_WEBHOOK_PERMISSION_DENIED};
  }
  spdlog::error("Unexpected error occurred: {}", text);
  return {false, message, error_codes::ACTION_UNKNOWN_EXCEPTION};
}

// The regex compiler of GCC 12's library reads the number of a back-reference
// or of a repetition count without an overflow check. Back-references are
// refused by the polynomial matcher anyway, so they are refused here before
// their number is read; counts are limited to 9 digits.
void check_pattern_numbers(const std::string& url) {
  constexpr size_t MAX_COUNT_DIGITS = 9;
  const auto digits_at = [&](size_t i) {
    size_t n = 0;
    while (i + n < url.size() && url[i + n] >= '0' && url[i + n] <= '9') ++n;
    return n;
  };
  bool in_class = false;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '\\') {
      if (i + 1 < url.size() && url[i + 1] >= '1' && url[i + 1] <= '9')
        throw std::regex_error(std::regex_constants::error_backref);
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
    } else if (c == '{') {
      const size_t first = digits_at(i + 1);
      const size_t comma = i + 1 + first;
      if (first > MAX_COUNT_DIGITS || (comma < url.size() && url[comma] == ',' && digits_at(comma + 1) > MAX_COUNT_DIGITS))
        throw std::regex_error(std::regex_constants::error_badbrace);
    }
  }
}

}  // namespace

std::regex compile_url_pattern(const std::string& url) {
  if (url.size() > MAX_URL_PATTERN_LENGTH) throw std::regex_error(std::regex_constants::error_complexity);
  check_pattern_numbers(url);
  // The polynomial (breadth-first) matcher never recurses once per character
  // of the path, so a long path cannot exhaust the listener's stack.
  return std::regex(url, std::regex::ECMAScript | std::regex_constants::__polynomial);
}

bool target_matches(const std::string& target, const std::regex& url_regexp) {
  if (target.size() > MAX_MATCHED_TARGET_LENGTH) return false;
  return std::regex_search(target, url_regexp, std::regex_constants::match_continuous);
}

bool accepts_any_caller(const std::string& bind_address, const std::regex& url_regexp) {
  const bool all_interfaces = bind_address == "0.0.0.0" || bind_address == "::";
  return all_interfaces && target_matches(std::string(), url_regexp);
}

SuccessMessageError wait_for_webhook_call(ZavroApiService& api, json& action_config) {
  return handler_settings::guarded("wait_for_webhook_call", [&]() -> SuccessMessageError {
    const std::string url = handler_settings::text(action_config, "url").value_or(DEFAULT_URL_PATTERN);
    const unsigned short port = port_of(action_config);
    const double timeout = handler_settings::wait_limit(action_config);
    const std::string bind = handler_settings::text(action_config, "bind").value_or(DEFAULT_BIND);
    std::regex pattern = pattern_of(url);
    spdlog::info("Creating webserver on port {} and waiting for URL matching {}", port, url);
    if (accepts_any_caller(bind, pattern))
      spdlog::warn(
          "The webhook listener on port {} accepts calls from every network and its pattern {} matches "
          "every path: any caller that reaches the port ends the wait",
          port, url);

    std::optional<CustomHTTPServer> server;
    try {
      server.emplace(bind, port, std::move(pattern));
    } catch (const std::exception& e) {
      return bind_failed(port, e);
    }
    server->serve_in_background();

    bool matched = false;
    {
      wait_reporting::ReportingScope reporting(api, action_config);
      matched = server->wait_for_match(utils::Seconds(timeout));
      if (matched)
        spdlog::info("Matching webhook call received");
      else
        spdlog::warn("Timeout reached without receiving a matching webhook call");
      try {
        server->shutdown();
      } catch (const std::exception& e) {
        spdlog::error("Error shutting down server: {}", e.what());
      }
    }
    if (matched) return {true, std::nullopt, nullptr};
    return {false, std::nullopt, error_codes::ACTION_TIMEOUT};
  });
}

}  // namespace zavro_agent::actions::agent_webhook
