// The logon-event listener (Windows): a long-lived child process of the
// service that tells the server who logs on and off, which terminal
// sessions exist, and what happens to the network connections and the
// power supply. Four sinks subscribe to the system's event notification
// service and queue what they receive; every 10 seconds, when something came
// in, the queue is posted together with the session list to saveLogonInfo.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zavro_agent/platform/system_events.h"
#include "zavro_agent/platform/terminal_sessions.h"
#include "zavro_agent/utils/thread_annotations.h"
#include "zavro_agent/utils/wake_event.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::background_processes::logon_events {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using utils::zavro_api_service::RequestResult;

inline constexpr const char* LOG_NAME = "subprocess_event_listener";
inline constexpr const char* PROCESS_NAME = "zavro_event_listener";

inline constexpr const char* SENSGUID_PUBLISHER = "{5fee1bd6-5b9b-11d1-8dd2-00aa004abd5e}";
inline constexpr const char* SENSGUID_EVENTCLASS_LOGON = "{d5978630-5b9f-11d1-8dd2-00aa004abd5e}";
inline constexpr const char* SENSGUID_EVENTCLASS_NETWORK = "{d5978620-5b9f-11d1-8dd2-00aa004abd5e}";
inline constexpr const char* SENSGUID_EVENTCLASS_ONNOW = "{d5978640-5b9f-11d1-8dd2-00aa004abd5e}";
inline constexpr const char* SENSGUID_EVENTCLASS_LOGON2 = "{d5978650-5b9f-11d1-8dd2-00aa004abd5e}";
inline constexpr const char* IID_ISensLogon = "{d597bab3-5b9f-11d1-8dd2-00aa004abd5e}";
inline constexpr const char* IID_ISensLogon2 = "{d597bab4-5b9f-11d1-8dd2-00aa004abd5e}";
inline constexpr const char* IID_ISensNetwork = "{d597bab1-5b9f-11d1-8dd2-00aa004abd5e}";
inline constexpr const char* IID_ISensOnNow = "{d597bab2-5b9f-11d1-8dd2-00aa004abd5e}";
inline constexpr const char* PROGID_EventSystem = "EventSystem.EventSystem";
inline constexpr const char* PROGID_EventSubscription = "EventSystem.EventSubscription";

inline constexpr double DRAIN_INTERVAL_SECONDS = 10;
inline constexpr double PUMP_JOIN_SECONDS = 10;
inline constexpr double PAUSE_AFTER_RUN_SECONDS = 60;
inline constexpr long long TOKEN_MIN_REMAINING_SECONDS = 60;
inline constexpr int WTS_PROTOCOL_TYPE_CONSOLE = 0;

// The events the sinks received, oldest first; filled by the pump thread,
// emptied by the drain loop.
class EventQueue {
 public:
  void put(json event);
  std::vector<json> take_all();

 private:
  utils::Mutex mutex_;
  std::deque<json> events_ GUARDED_BY(mutex_);
};

// A sink records each event it receives as a LogonEvent in the queue.
class SensSink : public platform::EventSink {
 public:
  explicit SensSink(EventQueue& queue) : queue_(queue) {}

 protected:
  // Logs "<interface>: <word>", completes the record (event, createTimeISO,
  // then fields, then strEventType where the record names it) and queues it.
  void logevent(const std::string& word, json record);
  EventQueue& queue_;
};

class SensLogon : public SensSink {
 public:
  using SensSink::SensSink;
  const char* interface_name() const override { return "ISensLogon"; }
  void Logon(const std::string& user) { user_event("Logon", user); }
  void Logoff(const std::string& user) { user_event("Logoff", user); }
  void StartShell(const std::string& user) { user_event("StartShell", user); }
  void DisplayLock(const std::string& user) { user_event("DisplayLock", user); }
  void DisplayUnlock(const std::string& user) { user_event("DisplayUnlock", user); }
  void StartScreenSaver(const std::string& user) { user_event("StartScreenSaver", user); }
  void StopScreenSaver(const std::string& user) { user_event("StopScreenSaver", user); }

 private:
  void user_event(const std::string& word, const std::string& user);
};

// Session events are recorded with the words of the first sink's vocabulary.
class SensLogon2 : public SensSink {
 public:
  using SensSink::SensSink;
  const char* interface_name() const override { return "ISensLogon2"; }
  void Logon(const std::string& user, long session_id) { session_event("Logon", user, session_id); }
  void Logoff(const std::string& user, long session_id) { session_event("Logoff", user, session_id); }
  void PostShell(const std::string& user, long session_id) { session_event("StartShell", user, session_id); }
  void SessionDisconnect(const std::string& user, long session_id) {
    session_event("StartScreenSaver", user, session_id);
  }
  void SessionReconnect(const std::string& user, long session_id) {
    session_event("StopScreenSaver", user, session_id);
  }

 private:
  void session_event(const std::string& word, const std::string& user, long session_id);
};

class SensNetwork : public SensSink {
 public:
  using SensSink::SensSink;
  const char* interface_name() const override { return "ISensNetwork"; }
  // qoc_info: the quality-of-connection information, as the binding renders it.
  void ConnectionMade(const std::string& connection, unsigned long type, const json& qoc_info);
  void ConnectionMadeNoQOCInfo(const std::string& connection, unsigned long type);
  void ConnectionLost(const std::string& connection, unsigned long type);
  void DestinationReachable(const std::string& destination, const std::string& connection, unsigned long type,
                            const json& qoc_info);
  void DestinationReachableNoQOCInfo(const std::string& destination, const std::string& connection,
                                     unsigned long type);

 private:
  void network_event(const std::string& word, const std::string& connection, unsigned long type,
                     const json& destination, json event_args);
};

class SensOnNow : public SensSink {
 public:
  using SensSink::SensSink;
  const char* interface_name() const override { return "ISensOnNow"; }
  void OnACPower() { power_event("OnACPower", nullptr); }
  void OnBatteryPower(unsigned long battery_life_percent) { power_event("OnBatteryPower", battery_life_percent); }
  void BatteryLow(unsigned long battery_life_percent) { power_event("BatteryLow", battery_life_percent); }
  // An event word of the listener itself (its stop), recorded like a power event without a charge.
  void Record(const std::string& word) { power_event(word, nullptr); }

 private:
  void power_event(const std::string& word, const json& percent);
};

// The server requests of the listener.
struct LogonInfoApi {
  std::function<RequestResult(const json& container)> post;  // empty: no API client
  std::function<long long()> remaining_seconds;              // of the bearer token
};
// Posts to ZAVRO_API_LOGONINFO with the default time-out and the signature check.
LogonInfoApi api_logon_info(utils::zavro_api_service::ZavroApiService* api);

// One session as a LogonInfoItem, its keys in alphabetical order.
json logon_info_item(platform::TerminalSessions& sessions, const platform::TerminalSession& session);
// Every session that could be read (one that fails is logged and left out).
// A failure of the enumeration itself is thrown.
std::vector<json> enum_sessions(platform::TerminalSessions& sessions);

// Sends one LogonInfoContainer; false when there is no API client or fewer
// than 60 seconds of the token remain after the send.
bool send_logonInfo(const std::vector<json>& logon_events, const LogonInfoApi& api,
                    platform::TerminalSessions& sessions);

// The pump thread's body: subscribes the four sinks, runs the message loop
// until a quit is posted, records the listener's stop. Every subscription it
// stored is removed again before it returns, however it ends. thread_id is
// set (and ready set) once the thread can take a quit.
void register_sinks(EventQueue& queue, platform::SystemEventSource& source, std::uint64_t& thread_id,
                    utils::WakeEvent& ready);

// One listener run; false when the bearer token was found to be running out.
// An error of the drain loop is passed on after the pump thread was stopped.
bool start_listener(const LogonInfoApi& api, const std::shared_ptr<platform::SystemEventSource>& source,
                    platform::TerminalSessions& sessions);

// Listener runs until one reports the token running out; a run that ends
// with an error is logged and followed at once by the next. Returns whether
// the token was still valid at the end (always false today).
bool run_listener_runs(const LogonInfoApi& api, const std::shared_ptr<platform::SystemEventSource>& source,
                       platform::TerminalSessions& sessions);

// The ServerConfig for a log line: password and token masked.
json masked_server_config(const json& server_config);

// The child process's entry: logs, error reporting, API client, listener
// runs. Without server settings, or without the platform's event and
// session bindings, it logs why and returns.
void logon_event_listener_subprocess(const fs::path& agent_root, const std::string& server_config_json,
                                     const std::optional<std::string>& bearer_token);

}  // namespace zavro_agent::background_processes::logon_events
