#include "zavro_agent/background_processes/logon_events.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/json_utils.h"
#include "zavro_agent/utils/thread_name.h"
#include "zavro_agent/utils/time_utils.h"

namespace zavro_agent::background_processes::logon_events {

namespace {

using platform::EventSubscription;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string create_time_iso() {
  return utils::time_utils::local_iso(
      std::chrono::time_point_cast<std::chrono::microseconds>(utils::clock().now()));
}

const char* protocol_word(long long type) {
  switch (type) {
    case 0:
      return "WTS_PROTOCOL_TYPE_CONSOLE";
    case 1:
      return "WTS_PROTOCOL_TYPE_ICA";
    case 2:
      return "WTS_PROTOCOL_TYPE_RDP";
    default:
      return "Unknown";
  }
}

// The entry of a structured answer, null when the answer is empty.
json entry_of(const json& answer, const char* key) {
  if (!answer.is_object() || answer.empty()) return nullptr;
  return answer.value(key, json(nullptr));
}

}  // namespace

// ---- queue and sinks ----

void EventQueue::put(json event) {
  utils::MutexLock lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<json> EventQueue::take_all() {
  utils::MutexLock lock(mutex_);
  std::vector<json> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

void SensSink::logevent(const std::string& word, json record) {
  spdlog::info("{}: {}", interface_name(), word);
  json event = json::object();
  event["event"] = interface_name();
  event["createTimeISO"] = create_time_iso();
  for (auto& [key, value] : record.items()) event[key] = key == "strEventType" ? json(word) : std::move(value);
  spdlog::debug("{}", dump(event));
  queue_.put(std::move(event));
}

void SensLogon::user_event(const std::string& word, const std::string& user) {
  logevent(word, {{"username", user}, {"strEventType", nullptr}, {"eventArgs", json::array()}});
}

void SensLogon2::session_event(const std::string& word, const std::string& user, long session_id) {
  logevent(word, {{"sessionId", session_id},
                  {"username", user},
                  {"strEventType", nullptr},
                  {"eventArgs", json::array()}});
}

void SensNetwork::network_event(const std::string& word, const std::string& connection, unsigned long type,
                                const json& destination, json event_args) {
  logevent(word, {{"strEventType", nullptr},
                  {"bstrConnection", connection},
                  {"ulType", type},
                  {"bstrDestination", destination},
                  {"eventArgs", std::move(event_args)}});
}

void SensNetwork::ConnectionMade(const std::string& connection, unsigned long type, const json& qoc_info) {
  network_event("ConnectionMade", connection, type, nullptr, json::array({qoc_info}));
}
void SensNetwork::ConnectionMadeNoQOCInfo(const std::string& connection, unsigned long type) {
  network_event("ConnectionMadeNoQOCInfo", connection, type, nullptr, json::array());
}
void SensNetwork::ConnectionLost(const std::string& connection, unsigned long type) {
  network_event("ConnectionLost", connection, type, nullptr, json::array());
}
void SensNetwork::DestinationReachable(const std::string& destination, const std::string& connection,
                                       unsigned long type, const json& qoc_info) {
  network_event("DestinationReachable", connection, type, destination, json::array({qoc_info}));
}
void SensNetwork::DestinationReachableNoQOCInfo(const std::string& destination, const std::string& connection,
                                                unsigned long type) {
  network_event("DestinationReachableNoQOCInfo", connection, type, destination, json::array());
}

void SensOnNow::power_event(const std::string& word, const json& percent) {
  logevent(word, {{"strEventType", nullptr}, {"dwBatteryLifePercent", percent}, {"eventArgs", json::array()}});
}

// ---- sessions and sending ----

LogonInfoApi api_logon_info(utils::zavro_api_service::ZavroApiService* api) {
  if (!api) return {};
  return {[api](const json& container) {
            utils::zavro_api_service::RequestOptions options;
            options.json = container;
            return api->request("post", utils::zavro_api_service::ZAVRO_API_LOGONINFO, options);
          },
          [api] { return api->get_jwt_remaining_seconds(); }};
}

json logon_info_item(platform::TerminalSessions& sessions, const platform::TerminalSession& session) {
  const int id = session.session_id;
  spdlog::info("SessionId: {}, state: {}, Activ: {}, WinStationName: {}", id, session.state,
               session.state == platform::SESSION_STATE_ACTIVE ? "True" : "False", session.win_station_name);
  const json user = sessions.query(id, "WTSUserName");
  const json domain = sessions.query(id, "WTSDomainName");
  const json protocol = sessions.query(id, "WTSClientProtocolType");
  spdlog::info("wts_username: {}", dump(user));
  spdlog::info("wts_domainame: {}", dump(domain));
  const long long protocol_type = protocol.is_number_integer() ? protocol.get<long long>() : -1;
  spdlog::info("wts_clientProtocolType: {}, {}", dump(protocol), protocol_word(protocol_type));
  const json address = sessions.query(id, "WTSClientAddress");
  const json display = sessions.query(id, "WTSClientDisplay");

  json item = json::object();
  item["clientAddress"] = entry_of(address, "value");
  item["clientBuildNumber"] = sessions.query(id, "WTSClientBuildNumber");
  item["clientColorDepth"] = entry_of(display, "ColorDepth");
  item["clientDomain"] = domain;
  item["clientHRes"] = entry_of(display, "HorizontalResolution");
  item["clientHardwareId"] = sessions.query(id, "WTSClientHardwareId");
  item["clientName"] = sessions.query(id, "WTSClientName");
  item["clientNetworkDeviceId"] = nullptr;
  item["clientProductId"] = sessions.query(id, "WTSClientProductId");
  item["clientUserName"] = nullptr;
  item["clientVRes"] = entry_of(display, "VerticalResolution");
  item["connectState"] = sessions.query(id, "WTSConnectState");
  item["connectTime"] = nullptr;
  item["currentTime"] = nullptr;
  item["disconnectTime"] = nullptr;
  item["domain"] = domain;
  item["isRemote"] = protocol_type != WTS_PROTOCOL_TYPE_CONSOLE;
  item["lastInputTime"] = nullptr;
  item["logonTime"] = nullptr;
  item["protocolType"] = nullptr;
  item["sessionFlags"] = nullptr;
  item["sessionId"] = id;
  item["userName"] = user;
  item["winStationName"] = sessions.query(id, "WTSWinStationName");
  return item;
}

std::vector<json> enum_sessions(platform::TerminalSessions& sessions) {
  const std::vector<platform::TerminalSession> list = sessions.enumerate();
  spdlog::info("sessions: {}", list.size());
  std::vector<json> items;
  for (const platform::TerminalSession& session : list) {
    try {
      items.push_back(logon_info_item(sessions, session));
    } catch (const std::exception& e) {
      spdlog::error("Unable to get Info for session {} {}", session.session_id, e.what());
    }
  }
  return items;
}

bool send_logonInfo(const std::vector<json>& logon_events, const LogonInfoApi& api,
                    platform::TerminalSessions& sessions) {
  json container = json::object();
  container["logonEvents"] = logon_events;
  container["logonInfoItems"] = enum_sessions(sessions);
  spdlog::info("Sending Events to server {}", dump(container));
  spdlog::info("send logon info to server");
  if (!api.post) {
    spdlog::error("No agentService - unable to send logon info");
    return false;
  }
  const RequestResult result = api.post(container);
  if (result.ok && result.response)
    spdlog::info("{}", result.response->body);
  else
    spdlog::error("Unable to send logon info, got {}", result.error.value_or("no response"));
  if (!api.remaining_seconds || api.remaining_seconds() < TOKEN_MIN_REMAINING_SECONDS) {
    spdlog::info("JWT token expired or about to expire, need to refresh");
    return false;
  }
  return true;
}

// ---- pump thread and runs ----

void register_sinks(EventQueue& queue, platform::SystemEventSource& source, std::uint64_t& thread_id,
                    utils::WakeEvent& ready) {
  spdlog::info("Queue:  {} events", 0);
  spdlog::info("CoInitialize com");
  source.begin_thread();
  thread_id = source.current_thread_id();
  ready.set();

  SensLogon logon(queue);
  SensLogon2 logon2(queue);
  SensNetwork network(queue);
  SensOnNow on_now(queue);
  struct Wanted {
    platform::EventSink& sink;
    const char* event_class;
    const char* name;
    const char* interface_id;
  };
  const Wanted wanted[] = {
      {logon, SENSGUID_EVENTCLASS_LOGON, "ZAVRO Logon subscription", IID_ISensLogon},
      {logon2, SENSGUID_EVENTCLASS_LOGON2, "ZAVRO Logon2 subscription", IID_ISensLogon2},
      {network, SENSGUID_EVENTCLASS_NETWORK, "ZAVRO Network subscription", IID_ISensNetwork},
      {on_now, SENSGUID_EVENTCLASS_ONNOW, "ZAVRO OnNow subscription", IID_ISensOnNow},
  };

  // Every subscription stored here is removed when the thread ends, however
  // it ends: a run must not leave sinks behind that point nowhere.
  std::vector<std::string> stored;
  const auto remove_stored = [&] {
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
      try {
        source.unsubscribe(*it);
      } catch (const std::exception& e) {
        spdlog::error("unable to remove the subscription {}: {}", *it, e.what());
      }
    }
    stored.clear();
  };
  try {
    spdlog::info("create SensLogon object");
    for (const Wanted& w : wanted) {
      spdlog::debug("subscribe {} as {}", w.sink.interface_name(), w.name);
      stored.push_back(source.subscribe({w.event_class, SENSGUID_PUBLISHER, w.name, w.interface_id}, w.sink));
    }
    spdlog::info("start PumpMessages");
    source.pump_messages();
    spdlog::info("PumpMessages finished");
    on_now.Record("ISensLogon stopped");
  } catch (const std::exception& e) {
    spdlog::error("listener thread failed: {}", e.what());
  }
  remove_stored();
  source.end_thread();
}

bool start_listener(const LogonInfoApi& api, const std::shared_ptr<platform::SystemEventSource>& source,
                    platform::TerminalSessions& sessions) {
  // The pump thread may outlive the run when it does not end in time: it
  // keeps what it uses alive itself.
  auto queue = std::make_shared<EventQueue>();
  auto ready = std::make_shared<utils::WakeEvent>();
  auto done = std::make_shared<utils::WakeEvent>();
  auto thread_id = std::make_shared<std::uint64_t>(0);
  std::thread pump([queue, ready, done, thread_id, source] {
    utils::set_current_thread_name("listener");
    try {
      register_sinks(*queue, *source, *thread_id, *ready);
    } catch (const std::exception& e) {
      spdlog::error("listener thread: {}", e.what());
    }
    ready->set();
    done->set();
  });

  utils::WakeEvent finish;
  bool token_valid = true;
  std::exception_ptr error;
  try {
    while (!finish.is_set() && token_valid) {
      finish.wait(utils::Seconds(DRAIN_INTERVAL_SECONDS));
      const std::vector<json> events = queue->take_all();
      if (events.empty()) continue;
      if (!send_logonInfo(events, api, sessions)) {
        spdlog::info("Bearer token no longer valid, exiting listener loop");
        token_valid = false;
        finish.set();
      }
    }
  } catch (...) {
    error = std::current_exception();
  }

  try {
    ready->wait(utils::Seconds(PUMP_JOIN_SECONDS));
    spdlog::info("send WM_QUIT to listener thread {}", *thread_id);
    source->post_quit(*thread_id);
  } catch (const std::exception& e) {
    spdlog::error("unable to stop the listener thread: {}", e.what());
  }
  spdlog::info("joining listener thread");
  if (done->wait(utils::Seconds(PUMP_JOIN_SECONDS))) {
    pump.join();
  } else {
    spdlog::error("the listener thread did not end within {} seconds", PUMP_JOIN_SECONDS);
    pump.detach();
  }
  spdlog::info("start_listener finished");
  if (error) std::rethrow_exception(error);
  return token_valid;
}

bool run_listener_runs(const LogonInfoApi& api, const std::shared_ptr<platform::SystemEventSource>& source,
                       platform::TerminalSessions& sessions) {
  bool token_valid = true;
  while (token_valid) {
    try {
      token_valid = start_listener(api, source, sessions);
      utils::clock().sleep_for(utils::Seconds(PAUSE_AFTER_RUN_SECONDS));
    } catch (const std::exception& e) {
      spdlog::info("{}", e.what());
      spdlog::error("listener run failed: {}", e.what());
    }
  }
  return token_valid;
}

json masked_server_config(const json& server_config) {
  json copy = server_config;
  if (!copy.is_object()) return copy;
  for (const char* key : {"password", "token"})
    if (copy.contains(key) && !copy[key].is_null()) copy[key] = "********";
  return copy;
}

void logon_event_listener_subprocess(const fs::path& agent_root, const std::string& server_config_json,
                                     const std::optional<std::string>& bearer_token) {
  utils::agent_utils::init_logging(agent_root, LOG_NAME);
  for (const char* line : {" #####  #######    #    ######  #######", "#     #    #      # #   #     #    #",
                           "#          #     #   #  #     #    #", " #####     #    #     # ######     #",
                           "      #    #    ####### #   #      #", "#     #    #    #     # #    #     #",
                           " #####     #    #     # #     #    #"})
    spdlog::info("{}", line);
  spdlog::info("Logon Event Listener Subprocess started. Process ID {}", ::getpid());

  const std::optional<json> server_config = utils::json_utils::try_parse_json(server_config_json);
  if (!server_config || !server_config->is_object()) {
    spdlog::error("logon_event_listener_subprocess: no server settings given, nothing to do; ending");
    return;
  }
  utils::agent_utils::init_sentry(agent_root);
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = server_config->find(key);
    return it != server_config->end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
  };
  utils::agent_utils::sentry_set_hardware_token(text("token"));
  utils::agent_utils::sentry_set_server(text("serverHost"));
  spdlog::info("server config: {}", dump(masked_server_config(*server_config)));

  const auto source = platform::system_event_source().find();
  const auto sessions = platform::terminal_sessions().find();
  if (!source || !sessions) {
    spdlog::error("logon_event_listener_subprocess: the system's event and session services are not available "
                  "in this program; ending");
    return;
  }
  utils::zavro_api_service::ZavroApiService api(agent_root, *server_config);
  api.set_bearer_token(bearer_token);
  spdlog::info("JWT remaining seconds: {}", api.get_jwt_remaining_seconds());
  const bool valid = run_listener_runs(api_logon_info(&api), source, *sessions);
  spdlog::info("end logon_event_listener_subprocess, bearer_token_still_valid={}", valid);
}

}  // namespace zavro_agent::background_processes::logon_events
