#include "zavro_agent/actions/system/windows_wts_code.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <set>

#include "zavro_agent/utils/clock.h"

namespace zavro_agent::actions::system_actions::windows_wts_code {

namespace {

constexpr int CONSOLE_PROTOCOL_TYPE = 0;

// A line for the log and the reporter's output.
void report(GenericStatusUpdate& status, spdlog::level::level_enum level, const std::string& line) {
  spdlog::log(level, "{}", line);
  status.append_stdout(line + "\n");
}

// A session id given by the server: a whole number from 0 up, as a number or a text of digits.
std::optional<int> session_id_of(const json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto n = value.get<unsigned long long>();
      if (n <= static_cast<unsigned long long>(std::numeric_limits<int>::max())) return static_cast<int>(n);
      return std::nullopt;
    }
    const auto n = value.get<long long>();
    if (n >= 0 && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    int n = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (!text.empty() && ec == std::errc() && ptr == end && n >= 0) return n;
  }
  return std::nullopt;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string ids_text(const std::vector<int>& ids) { return fmt::format("{}", fmt::join(ids, ", ")); }

// The requested sessions (in the server's order, each once); invalid ones get a line.
std::vector<int> requested_ids(const std::vector<json>& session_ids, GenericStatusUpdate& status) {
  std::vector<int> ids;
  for (const json& value : session_ids) {
    const auto id = session_id_of(value);
    if (!id) {
      report(status, spdlog::level::err, "Ignoring invalid session id " + value.dump());
      continue;
    }
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

// Why a session may never be logged off, or nothing.
std::optional<std::string> never_logged_off(const platform::TerminalSession& session) {
  if (session.session_id == platform::SERVICES_SESSION_ID) return "is the services' session";
  if (session.state == platform::SESSION_STATE_LISTEN) return "waits for remote connections";
  return std::nullopt;
}

}  // namespace

std::vector<ChosenSession> choose_sessions(platform::TerminalSessions& sessions,
                                           const std::vector<platform::TerminalSession>& listed,
                                           const std::string& mode, const std::vector<json>& session_ids,
                                           GenericStatusUpdate& status) {
  std::vector<ChosenSession> chosen;
  if (mode == LOGOFF_MODE_SESSION_ID) {
    for (const int id : requested_ids(session_ids, status)) {
      const auto it = std::find_if(listed.begin(), listed.end(),
                                   [id](const platform::TerminalSession& s) { return s.session_id == id; });
      if (it == listed.end()) {
        report(status, spdlog::level::warn, fmt::format("Session {} not found", id));
        continue;
      }
      if (const auto reason = never_logged_off(*it)) {
        report(status, spdlog::level::warn, fmt::format("Session {} {}, it is not logged off", id, *reason));
        continue;
      }
      std::string user;
      try {
        user = text_of(sessions.query(id, "WTSUserName"));
      } catch (const std::exception& e) {
        spdlog::warn("user of session {} unknown: {}", id, e.what());
      }
      chosen.push_back({id, user});
    }
    return chosen;
  }
  if (mode != LOGOFF_MODE_ALL && mode != LOGOFF_MODE_REMOTE) {
    report(status, spdlog::level::err, "Error: Invalid logoff mode: " + mode);
    return chosen;
  }
  const bool remote_only = mode == LOGOFF_MODE_REMOTE;
  for (const platform::TerminalSession& session : listed) {
    const int id = session.session_id;
    if (const auto reason = never_logged_off(session)) {
      spdlog::debug("session {} {}, skipped", id, *reason);
      continue;
    }
    try {
      const std::string user = text_of(sessions.query(id, "WTSUserName"));
      if (user.empty()) {
        spdlog::debug("session {} ({}) has no user, skipped", id, session.win_station_name);
        continue;
      }
      if (remote_only) {
        const json protocol = sessions.query(id, "WTSClientProtocolType");
        if (!protocol.is_number_integer()) {
          report(status, spdlog::level::warn,
                 fmt::format("Session {} of {}: client protocol unknown ({}), left alone", id, user, protocol.dump()));
          continue;
        }
        if (protocol.get<long long>() == CONSOLE_PROTOCOL_TYPE) {
          spdlog::debug("session {} of {} is local, skipped", id, user);
          continue;
        }
      }
      chosen.push_back({id, user});
    } catch (const std::exception& e) {
      report(status, spdlog::level::err, fmt::format("Unable to read session {}: {}, left alone", id, e.what()));
    }
  }
  return chosen;
}

LogoffOutcome logoff_users(platform::TerminalSessions& sessions, GenericStatusUpdate& status, int max_wait_seconds,
                           int wait_between_seconds, const std::string& mode, const std::vector<json>& session_ids) {
  LogoffOutcome outcome;
  std::vector<platform::TerminalSession> listed;
  try {
    listed = sessions.enumerate();
  } catch (const std::exception& e) {
    report(status, spdlog::level::err, fmt::format("Unable to list the sessions: {}", e.what()));
    return outcome;
  }
  outcome.listed = true;
  spdlog::info("logoff mode {}: {} sessions listed", mode, listed.size());

  for (const ChosenSession& session : choose_sessions(sessions, listed, mode, session_ids, status)) {
    const std::string who = session.user.empty() ? "" : " (" + session.user + ")";
    report(status, spdlog::level::info, fmt::format("Logging off session {}{}", session.session_id, who));
    try {
      sessions.logoff(session.session_id);
      outcome.requested.push_back(session.session_id);
    } catch (const std::exception& e) {
      report(status, spdlog::level::err,
             fmt::format("Unable to log off session {}{}: {}", session.session_id, who, e.what()));
      outcome.refused.push_back(session.session_id);
    }
  }
  if (outcome.requested.empty()) {
    report(status, spdlog::level::info, "No session to log off");
    return outcome;
  }

  // Wait for the sessions to go, looking again after each pause; the last
  // pause is cut to end at the longest wait.
  auto& clock = utils::clock();
  const auto wait_limit = utils::Seconds(std::max(0, max_wait_seconds));
  const auto pause = utils::Seconds(std::max(1, wait_between_seconds));
  const auto started = clock.steady_now();
  std::vector<int> pending = outcome.requested;
  report(status, spdlog::level::info,
         fmt::format("Waiting up to {} seconds for {} session(s) to end", wait_limit.count(), pending.size()));
  while (!pending.empty()) {
    const auto waited = std::chrono::duration_cast<utils::Seconds>(clock.steady_now() - started);
    if (waited >= wait_limit) break;
    if (status.got_kill_from_server()) {
      report(status, spdlog::level::warn, "Stopped waiting for the logoff: kill from server");
      break;
    }
    clock.sleep_for(std::min(pause, wait_limit - waited));
    try {
      std::set<int> present;
      for (const platform::TerminalSession& s : sessions.enumerate()) present.insert(s.session_id);
      std::vector<int> still;
      for (const int id : pending) {
        if (present.count(id)) {
          still.push_back(id);
        } else {
          report(status, spdlog::level::info, fmt::format("Session {} ended", id));
          outcome.ended.push_back(id);
        }
      }
      pending = std::move(still);
    } catch (const std::exception& e) {
      report(status, spdlog::level::err, fmt::format("Unable to list the sessions: {}", e.what()));
    }
  }
  outcome.remaining = pending;
  if (pending.empty()) {
    report(status, spdlog::level::info, fmt::format("All {} session(s) logged off", outcome.requested.size()));
  } else {
    report(status, spdlog::level::warn,
           fmt::format("Session(s) still present after {} seconds: {}",
                       std::chrono::duration_cast<utils::Seconds>(clock.steady_now() - started).count(),
                       ids_text(pending)));
  }
  return outcome;
}

LogoffOutcome logoff_all_users(platform::TerminalSessions& sessions, GenericStatusUpdate& status,
                               int max_wait_seconds, int wait_between_seconds) {
  return logoff_users(sessions, status, max_wait_seconds, wait_between_seconds, LOGOFF_MODE_ALL);
}

}  // namespace zavro_agent::actions::system_actions::windows_wts_code
