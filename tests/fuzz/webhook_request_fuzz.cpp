// The webhook listener's handling of one request: the bytes a caller sends
// are read by the same HTTP request parser with the listener's limits, and a
// GET target is matched against the action's pattern and written to the log
// escaped. The input's first line is the pattern (empty: ".*"), the rest the
// request as it arrives on the socket.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <utility>  // before asio: its C++20 parts use std::exchange

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_support.h"
#include "zavro_agent/actions/webhook/agent_webhook.h"

namespace http = boost::beast::http;
namespace webhook = zavro_agent::actions::agent_webhook;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zavro_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  std::string pattern(input.substr(0, line_end));
  const std::string_view request = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  if (pattern.empty()) pattern = ".*";

  std::regex url_regexp;
  try {
    url_regexp = webhook::compile_url_pattern(pattern);
  } catch (const std::regex_error&) {
    return 0;
  }
  webhook::accepts_any_caller("0.0.0.0", url_regexp);

  const webhook::RequestLimits limits;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
  parser.eager(true);
  boost::beast::error_code ec;
  std::string_view rest = request;
  while (!rest.empty() && !parser.is_done()) {
    const size_t n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec == http::error::need_more) break;
    if (ec) return 0;
    if (n == 0) break;
    rest.remove_prefix(n);
  }
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }
  const auto& message = parser.get();
  const std::string target(message.target());
  if (message.method() == http::verb::get) {
    try {
      std::regex_search(target, url_regexp, std::regex_constants::match_continuous);
    } catch (const std::regex_error&) {
      // The listener drops the connection for a pattern that fails on the target.
    }
  }
  const std::string logged = webhook::escape_for_log(target);
  for (unsigned char c : logged)
    if (c < 0x20 || c >= 0x7f) zavro_fuzz::fail("unescaped byte in the log text");
  return 0;
}
