// The login handshake of the service: attempts of nonce, registration and
// login steps driven by the next-step word of each answer, the token renewal
// of the job threads and the first login loop with its trust-store toggle.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/constants/jwt_login_constants.h"
#include "zavro_agent/inventory/inventory_dump.h"
#include "zavro_agent/service_time.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/config_reader.h"
#include "zavro_agent/utils/http_utils.h"
#include "zavro_agent/utils/ini_parser.h"
#include "zavro_agent/utils/json_utils.h"
#include "zavro_agent/utils/time_utils.h"
#include "zavro_agent/zavro_service.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::zavro_service {

namespace cr = utils::config_reader;
namespace api = utils::zavro_api_service;
namespace jwt = utils::jwt_utils;
using namespace constants::jwt_login_constants;

namespace {

std::string word_text(const std::optional<std::string>& word) { return word.value_or("None"); }

// The next-step word of an answer; none when it has no text there.
std::optional<std::string> next_step_of(const json& answer) {
  auto it = answer.find("next_step");
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

using utils::json_access::value_or_null;

json parse_object(const api::RequestResult& result) {
  json answer = result.response->parse_json();
  if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object: " + answer.dump());
  return answer;
}

// The domain that the connection file's server names must end with; nothing
// when the file has none.
std::optional<std::string> connection_file_domain(const fs::path& agent_root) {
  const auto name = cr::get_config_filename(agent_root);
  if (!name) return std::nullopt;
  auto ini = cr::get_config_file_content(agent_root / *name);
  if (!ini) ini = cr::get_config_file_content_base64(agent_root / *name);
  if (!ini) return std::nullopt;
  return ini->get("Server", "domain");
}

}  // namespace

// ------------------------------------------------------------------ attempt

bool ZavroService::try_to_login(bool force) {
  utils::MutexLock lock(session.attempt_mutex);
  return login_attempt(force);
}

bool ZavroService::login_attempt(bool force) {
  session.next_step = std::optional<std::string>(NEXT_NONCE);
  session.server_time = std::nullopt;
  const int limit = force ? FORCED_LOGIN_STEPS : RENEWAL_LOGIN_STEPS;
  StepOutcome outcome;
  for (int count = 0; !outcome.attempt_over && count < limit; ++count) {
    spdlog::info("Step {}: {}", count + 1, word_text(session.next_step.get()));
    outcome = process_next_step();
  }
  const auto token = session.jwt_token.get();
  if (outcome.logged_in && token) {
    spdlog::info("Login successful, got jwt token");
    take_bearer_token(*token);
  } else {
    spdlog::error("Unable to set jwt token, got {}", word_text(session.next_step.get()));
  }
  return outcome.logged_in;
}

void ZavroService::take_bearer_token(const std::string& token) {
  apiService->set_bearer_token(token);
  apiService->set_server_config_value("agent_uuid", value_or_null(identity.agent_uuid));
  const auto hardware_id = apiService->get_hardware_id();
  spdlog::debug("Hardware ID: {}", hardware_id ? std::to_string(*hardware_id) : "None");
  const auto legacy = apiService->get_legacy_hardware_token();
  session.legacy_token = legacy;
  apiService->set_token(legacy);
  reset_sleep_progress_try_count();
  warn_when_api_host_outside_domain();
}

void ZavroService::warn_when_api_host_outside_domain() {
  const auto aud = apiService->jwt_token_aud();
  if (!aud) return;
  std::optional<std::string> domain;
  try {
    domain = connection_file_domain(agent_root_);
  } catch (const std::exception& ex) {
    spdlog::debug("unable to read the connection file's domain {}", ex.what());
  }
  if (!domain) return;
  // The test that the connection file's own server names pass (host, or host:port).
  if (!aud->ends_with(*domain))
    spdlog::warn("API host {} of the token is outside the domain {} of the connection file", *aud, *domain);
}

StepOutcome ZavroService::process_next_step() {
  const std::optional<std::string> previous = session.next_step.get();
  try {
    StepResult result{true, ""};
    if (previous == NEXT_REGISTER) {
      result = jwt_register_agent();
    } else if (previous == NEXT_NONCE) {
      result = update_nonce();
    } else if (previous == NEXT_LOGIN && session.nonce.get()) {
      result = login();
    }
    if (!result.ok) {
      spdlog::error("{}: got http error: {}, sleep now", word_text(session.next_step.get()), result.message);
      sleep_waiting_for_server_progressiv(60);
    }
  } catch (const cr::ConnectionFileRejected&) {
    throw;
  } catch (const std::exception& ex) {
    spdlog::error("Error in call_service: {}", ex.what());
    sleep_waiting_for_server_progressiv(60);
    return {};
  }
  const StepOutcome outcome = act_on_next_step(previous);
  if (outcome.attempt_over) return outcome;
  if (!isrunning) {
    spdlog::info("Agent got stop");
    stop();
    return {true, false};
  }
  return outcome;
}

StepOutcome ZavroService::act_on_next_step(const std::optional<std::string>& previous_word) {
  const std::optional<std::string> word = session.next_step.get();
  const StepOutcome stopped{true, false};
  if (word == NEXT_RUN) {
    spdlog::info("Agent is registered and should running");
    return {true, true};
  }
  if (word == NEXT_WAIT || word == NEXT_RETRY) {
    const bool wait = word == NEXT_WAIT;
    spdlog::info(wait ? "Agent is waiting for approval" : "Agent is retrying");
    sleep_waiting_for_server_progressiv(wait ? 60 : 10);
    session.next_step = previous_word;
    return {};
  }
  if (word == NEXT_STOP) {
    spdlog::info("Agent got stop");
  } else if (word == NEXT_SERVICE_RESTART) {
    spdlog::info("Agent got service restart");
    agent_restart();
  } else if (word == NEXT_SERVICE_DISABLE) {
    spdlog::info("Agent got service disable");
    agent_service_disable();
  } else if (word == NEXT_UNINSTALL) {
    spdlog::info("Agent got uninstall");
    delete_last_login_data();
    agent_uninstall();
  } else if (word == NEXT_RECREATE_CERTIFICATE) {
    spdlog::info("Agent got recreate certificate");
    delete_agent_uuid_and_cert();
    delete_last_login_data();
    agent_restart();
  } else if (word == NEXT_UPDATE_AGENT) {
    spdlog::info("Agent got update agent");
    agent_update();
    spdlog::critical(
        "Agent update has not worked? Installer should have restarted the agent with new version. STOP here");
  } else {
    return {};
  }
  stop();
  return stopped;
}

// -------------------------------------------------------------------- steps

std::string ZavroService::login_timestamp() {
  const auto now = utils::clock().now();
  const auto server_time = session.server_time.get();
  if (!server_time) return utc_iso_with_offset(now);
  spdlog::info("Using server time: {}, time on agent: {}", utc_iso_with_offset(*server_time), utc_iso_with_offset(now));
  return utc_iso_with_offset(*server_time);
}

LoginStepAnswer ZavroService::login_step_request(const std::string& path, const json& body) {
  api::ZavroApiService client(agent_root_);
  _update_server_config(client);
  api::RequestOptions options;
  options.json = body;
  options.host = identity.jwt_login_server;
  LoginStepAnswer answer{client.request("post", path, options), false};
  answer.transport_failure = client.ssl_error();
  return answer;
}

void ZavroService::_update_server_config(api::ZavroApiService& client) {
  client.set_server_config_values(json{{"agent_uuid", value_or_null(identity.agent_uuid)},
                                       {"host_name", host_name()},
                                       {"version", identity.agent_version},
                                       {"org_uuid", value_or_null(session.org_uuid.get())}});
}

namespace {
// The agent key's signature of the message; null when signing failed.
// Throws AgentKeyError when the identity is missing.
json agent_signature(const json& message, const ServiceIdentity& identity) {
  const auto& keys = identity.keys;
  auto signature = jwt::sign_message(message, keys ? keys->private_key.get() : nullptr,
                                     keys ? keys->certificate.get() : nullptr, keys ? keys->public_key.get() : nullptr,
                                     identity.agent_uuid.value_or(""));
  return signature ? json(signature->signature_b64) : json(nullptr);
}
}  // namespace

StepResult ZavroService::update_nonce() {
  const auto opt_uuid = value_or_null(identity.agent_uuid);
  json request{{"agentUuid", opt_uuid}, {"timestampUtcIsoString", login_timestamp()}};
  request["agentSignatureBase64"] = agent_signature(request, identity);
  request["agentVersion"] = identity.agent_version;
  if (const auto last = load_last_login_data()) {
    request["lastJwtLoginTimestamp"] = value_or_null(*last, "lastJwtLoginTimestamp");
    request["jwtLoginCount"] = value_or_null(*last, "jwtLoginCount");
    const json file_org = value_or_null(*last, "orgUuid");
    const auto current = session.org_uuid.get();
    if (file_org.is_string() && !file_org.get<std::string>().empty() && file_org.get<std::string>() != current) {
      spdlog::info("Updating orgUuid from {} to {}", current.value_or("None"), file_org.get<std::string>());
      session.org_uuid = std::optional<std::string>(file_org.get<std::string>());
    }
  }
  const LoginStepAnswer answer = login_step_request(api::ZAVRO_API_JWT_NONCE, request);
  if (!answer.result.ok) {
    const std::string message = answer.result.error.value_or("");
    spdlog::error("Update Nonce: {}", message);
    if (answer.transport_failure) session.ssl_error = true;
    return {false, message};
  }
  const json reply = parse_object(answer.result);
  spdlog::debug("nonce answer: {}", reply.dump());
  session.next_step = next_step_of(reply);
  session.nonce = reply;
  if (value_or_null(reply, "error_code") == ERROR_TIMESTAMP_ERROR) {
    const json value = value_or_null(reply, "serverTimeUtcIsoString");
    const auto parsed = value.is_string() ? parse_iso8601(value.get<std::string>()) : std::nullopt;
    if (parsed) {
      session.server_time = parsed;
      spdlog::info("Set Server Time: {}", utc_iso_with_offset(*parsed));
    } else {
      spdlog::error("unable to parse server time: {} {}", value.dump(), "not an ISO 8601 date-time");
    }
  }
  return {true, ""};
}

StepResult ZavroService::login() {
  const std::optional<json> nonce = session.nonce.get();
  if (!nonce) throw std::logic_error("login without a nonce answer");
  const json& held = *nonce;
  const auto opt_uuid = value_or_null(identity.agent_uuid);
  json request{{"agentUuid", opt_uuid},
               {"jwtLoginCount", value_or_null(held, "jwtLoginCount")},
               {"jwtSalt", value_or_null(held, "jwtSalt")},
               {"timestampUtcIsoString", login_timestamp()}};
  request["agentSignatureBase64"] = agent_signature(request, identity);
  request["serviceStartup"] = session.serviceStartup.load();
  const auto startup = computer_startup_timestamp();
  request["computerStartupTimestamp"] = value_or_null(startup);
  request["agentStartupTimestamp"] = utc_iso_with_offset(identity.startup_utc);
  request["agentVersion"] = identity.agent_version;

  const LoginStepAnswer answer = login_step_request(api::ZAVRO_API_JWT_LOGIN, request);
  if (!answer.result.ok) {
    const std::string message = answer.result.error.value_or("");
    spdlog::error("Error Login: {}", message);
    return {false, message};
  }
  const auto header = answer.result.response->header("Authorization");
  if (!header) {
    spdlog::error("Error Login: No Authorization header found");
    try {
      const json reply = answer.result.response->parse_json();
      session.next_step = reply.is_object() ? next_step_of(reply) : std::nullopt;
      spdlog::info("set Next Step: {}", word_text(session.next_step.get()));
    } catch (const std::exception& ex) {
      spdlog::error("Error Login: unable to parse response json {}", ex.what());
    }
    return {false, "No Authorization header found"};
  }
  const size_t blank = header->find(' ');
  if (blank == std::string::npos) throw std::runtime_error("the Authorization header has no blank");
  std::string token = header->substr(blank + 1);
  token = token.substr(0, token.find(' '));

  json claims;
  try {
    claims = api::decode_jwt_claims(token);
  } catch (const std::exception& ex) {
    spdlog::error("Error decoding token: {}", ex.what());
    return {false, std::string("Error decoding token: ") + ex.what()};
  }
  const json exp = value_or_null(claims, "exp");
  if (!exp.is_number()) {
    spdlog::error("Error decoding token: No exp field found");
    return {false, "Error decoding token: No exp field found"};
  }
  const double exp_seconds = exp.get<double>();
  const double now_seconds = std::chrono::duration<double>(utils::clock().now().time_since_epoch()).count();
  if (exp_seconds < now_seconds) {
    spdlog::error("Error decoding token: Token is expired");
    return {false, "Error decoding token: Token is expired"};
  }
  // Beyond what the clock counts, the expiry is shown as that end.
  const auto expiry = TimePoint(std::chrono::seconds(static_cast<long long>(std::min(exp_seconds, 9e9))));
  spdlog::info("Token is valid till {} UTC", utils::time_utils::utc_iso(expiry));
  spdlog::info("Hardware ID: {}", value_or_null(claims, "hardwareId").dump());
  const json claim_org = value_or_null(claims, "orgUUID");
  if (claim_org.is_string()) {
    session.org_uuid = std::optional<std::string>(claim_org.get<std::string>());
    apiService->set_server_config_value("org_uuid", claim_org);
  }
  const json reply = parse_object(answer.result);
  store_login_data(value_or_null(reply, "lastJwtLoginTimestamp"), value_or_null(reply, "jwtLoginCount"));
  session.jwt_token = std::optional<std::string>(token);
  session.next_step = std::optional<std::string>(NEXT_RUN);
  session.serviceStartup = false;
  return {true, ""};
}

StepResult ZavroService::jwt_register_agent() {
  if (!identity.agent_uuid) throw std::runtime_error("Agent UUID is not set");
  const auto& keys = identity.keys;
  if (!keys || !keys->certificate) throw std::runtime_error("Agent Cert is not set");
  if (!keys->private_key) throw std::runtime_error("Agent Private Key is not set");
  if (!keys->public_key) throw std::runtime_error("Agent Public Key is not set");

  const auto config = cr::get_config_with_key(agent_root_);
  if (!config.serverHost || !config.username || !config.password) {
    const std::string message =
        "Register Agent: server config not found or outdated. Please reinstall the ZAVRO Agent with a valid "
        "connection file.";
    spdlog::error(message);
    return {false, message};
  }
  if (!config.key) {
    const std::string message = fmt::format(
        "Register Agent: Outdated connection file zavro_agent_config.ini. Please download a new connection file "
        "from {}",
        MANAGEMENT_PORTAL_HOST);
    spdlog::error(message);
    return {false, message};
  }

  std::optional<std::string> inventory = get_register_json();
  bool usable = validate_register_json(inventory);
  for (int retries = 0; !usable && isrunning && retries < 3; ++retries) {
    spdlog::info("Unable to get register json: Sleep for the next try");
    sleep_waiting_for_server_progressiv(300);
    inventory = get_register_json();
    usable = validate_register_json(inventory);
  }
  if (!usable) {
    spdlog::critical("Unable to get register json. STOP here");
    delete_watchdog_file();
    log_error_msg_to_syslog("ZAVRO Agent is unable to get required data for registration. STOP here");
    return {false, "Unable to get register json"};
  }

  json request{{"username", *config.username},
               {"password", *config.password},
               {"agentUuid", *identity.agent_uuid},
               {"hostName", host_name()},
               {"timestampUtcIsoString", login_timestamp()},
               {"fullInventoryJson", *inventory}};
  const auto signature = jwt::sign_message(request, keys->private_key.get(), keys->certificate.get(),
                                           keys->public_key.get(), *identity.agent_uuid);
  if (!signature) {
    spdlog::error("Register Agent: Unable to sign message");
    return {false, "Register Agent: Unable to sign message"};
  }
  const auto server_signature = jwt::sign_message_server_key(request, *config.key);
  spdlog::debug("server signature: {}", server_signature.value_or("None"));
  request["agentPublicKeyBase64"] = signature->public_key_b64;
  request["agentSignatureBase64"] = signature->signature_b64;
  request["agentCertBase64"] = jwt::certificate_der_base64(keys->certificate.get());
  request["serverSignatureBase64"] = value_or_null(server_signature);

  const LoginStepAnswer answer = login_step_request(api::ZAVRO_API_JWT_REGISTER, request);
  if (!answer.result.ok) {
    const std::string message = answer.result.error.value_or("");
    spdlog::error("Register Agent: {}", message);
    return {false, message};
  }
  const json reply = parse_object(answer.result);
  spdlog::debug("register answer: {}", reply.dump());
  session.next_step = next_step_of(reply);
  if (value_or_null(reply, "ok") == true) return {true, ""};
  const json next = value_or_null(reply, "next");
  return {false, next.is_string() ? next.get<std::string>() : next.dump()};
}

bool ZavroService::validate_register_json(const std::optional<std::string>& register_json) {
  if (!register_json) {
    spdlog::error("Register json is empty");
    return false;
  }
  json first;
  try {
    const json inventory = utils::json_utils::parse_json(*register_json);
    if (!inventory.is_object() || !inventory.contains("hardwareList") || !inventory["hardwareList"].is_object())
      throw std::runtime_error("no hardwareList");
    const json& hardware = inventory["hardwareList"];
    const json systems =
        hardware.contains("Win32_ComputerSystem") ? hardware["Win32_ComputerSystem"] : json::array({json::object()});
    if (!systems.is_array() || systems.empty()) throw std::runtime_error("Win32_ComputerSystem is empty");
    first = systems.front();
  } catch (const std::exception& ex) {
    spdlog::error("register json corrupt. got {}", ex.what());
    spdlog::info("{}", inventory::loggable_inventory_text(*register_json));
    return false;
  }
  const json name = first.is_object() ? value_or_null(first, "DNSHostName") : json(nullptr);
  if (name.is_string() && !name.get<std::string>().empty()) return true;
  spdlog::error("Hostname is emtpy {}", name.dump());
  return false;
}

// ------------------------------------------------------------------- pauses

void ZavroService::sleep_waiting_for_server_progressiv(double minimumtime) {
  const int tries = session.register_try_count;
  const double base = tries > 100 ? 3600 : tries > 10 ? 600 : 60;
  sleep_till_event(std::max(base, minimumtime));
}

void ZavroService::reset_sleep_progress_try_count() {
  spdlog::debug("reset register try count");
  session.register_try_count = 0;
}

// ----------------------------------------------------- renewal, first login

void ZavroService::check_jwt_expired(long long min_remaining_time) {
  // One attempt at a time; the lifetime is read once this thread may start
  // one, so a renewal that another thread just made is seen.
  utils::MutexLock lock(session.attempt_mutex);
  const long long remaining = apiService->get_jwt_remaining_seconds();
  if (remaining >= min_remaining_time) {
    spdlog::debug("jwt token is still valid");
    return;
  }
  if (!login_attempt(remaining <= 0)) spdlog::warn("Unable to refresh jwt token, try with old one");
}

void ZavroService::first_login() {
  int transport_failures = 0;
  while (isrunning) {
    spdlog::info("try to login");
    if (try_to_login(true)) {
      loggedin = true;
      return;
    }
    if (!isrunning) return;
    spdlog::info("login failed, wait and retry");
    if (session.ssl_error) {
      ++transport_failures;
      spdlog::info("got ssl error");
      try {
        utils::http_utils::change_cert_store(agent_root_);
        if (transport_failures == 3) utils::http_utils::force_cert_store_update(agent_root_);
      } catch (const std::exception& ex) {
        spdlog::error("unable to change the trust store setting {}", ex.what());
      }
      // The service's own client reads the HTTPS settings when it is built:
      // a new one polls with the settings that the next login works with.
      apiService = std::make_unique<api::ZavroApiService>(agent_root_);
    } else {
      spdlog::info("no ssl error!!!");
    }
    session.ssl_error = false;
    sleep_waiting_for_server_progressiv(600);
  }
}

}  // namespace zavro_agent::zavro_service
