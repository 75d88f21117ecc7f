// wait_for_webhook_call: opens a small HTTP listener for the length of one
// action and succeeds at the first GET whose request target (path and query,
// as sent) matches the action's regular expression at its start.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/actions/handler_result.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::agent_webhook {

using json = nlohmann::ordered_json;
using utils::zavro_api_service::ZavroApiService;

// Action keys: `url` (pattern, default ".*"), `port` (number or text of
// digits, default 8080), `timeout` (default `maxRuntime`, else 60 s), `bind`
// (default "0.0.0.0"). (true) after a match; (false, none, ACTION_TIMEOUT)
// when none came in time; bind failures give ACTION_WEBHOOK_PORT_IN_USAGE,
// ACTION_WEBHOOK_PERMISSION_DENIED or ACTION_UNKNOWN_EXCEPTION; a bad port or
// pattern gives ACTION_UNKNOWN_EXCEPTION at once.
SuccessMessageError wait_for_webhook_call(ZavroApiService& api, json& action_config);

// The longest pattern the listener takes: the regex compiler descends once per
// nesting level of the pattern, and the matcher's work per character of a
// path grows with the pattern's size.
inline constexpr std::size_t MAX_URL_PATTERN_LENGTH = 1024;
// The longest request target matched against the pattern; a longer one
// matches nothing (the request header limit keeps targets shorter anyway).
inline constexpr std::size_t MAX_MATCHED_TARGET_LENGTH = 8 * 1024;

// The action's pattern as the listener runs it: ECMAScript syntax, executed
// in polynomial time with a stack bounded by the pattern's size whatever the
// length of the path (back-references are therefore refused). Throws
// std::regex_error for a pattern it cannot take, also for one longer than
// MAX_URL_PATTERN_LENGTH.
std::regex compile_url_pattern(const std::string& url);

// Whether a request target matches the pattern at its start; false for a
// target longer than MAX_MATCHED_TARGET_LENGTH. Throws std::regex_error when
// the matcher gives up.
bool target_matches(const std::string& target, const std::regex& url_regexp);

// Bounds on what one request may cost the listener.
struct RequestLimits {
  std::chrono::milliseconds read_timeout{10000};  // to read the whole request
  std::size_t max_header_bytes = 8 * 1024;        // request line and headers
  std::size_t max_body_bytes = 64 * 1024;
};

// The listener: HTTP/1.0 answers, one connection at a time, the address
// reusable at once after an earlier listener. GET requests whose target
// matches get 200 "Webhook received" and set the match event, others 404;
// other methods get 501. A request that is too slow or too large is dropped.
class CustomHTTPServer {
 public:
  // Binds and listens; throws std::system_error (code: the operating
  // system's error number) when that fails. url_regexp comes from compile_url_pattern.
  CustomHTTPServer(const std::string& bind_address, unsigned short port, std::regex url_regexp,
                   RequestLimits limits = {});
  ~CustomHTTPServer();  // shuts down
  CustomHTTPServer(const CustomHTTPServer&) = delete;
  CustomHTTPServer& operator=(const CustomHTTPServer&) = delete;

  unsigned short port() const;
  // Starts answering requests on a thread of its own.
  void serve_in_background();
  // Waits (through the agent's clock) at most the given time for a match.
  bool wait_for_match(utils::Seconds timeout);
  // Stops answering, waits for the thread and closes the socket.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the listener takes calls from every network (bind "0.0.0.0" or
// "::") and the pattern matches every path (it matches the empty text at
// the start), so any caller that reaches the port ends the wait.
bool accepts_any_caller(const std::string& bind_address, const std::regex& url_regexp);

// Log text of untrusted bytes: control characters, DEL and non-ASCII bytes
// written as \xNN, backslashes doubled.
std::string escape_for_log(std::string_view text);

}  // namespace zavro_agent::actions::agent_webhook
