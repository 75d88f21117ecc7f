#include "support/test_server_script.h"

#include <ctime>
#include <stdexcept>

#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/jwt_utils.h"

namespace zavro_test {

namespace crypto_utils = zavro_agent::utils::crypto_utils;
namespace jwt_utils = zavro_agent::utils::jwt_utils;
using Clock = std::chrono::system_clock;

namespace {

std::string iso_utc(Clock::time_point t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros % 1000000));
  return std::string(buf) + fraction + "+00:00";
}

long long epoch_seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string new_uuid() {
  std::string b = server_crypto::random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = zavro_agent::utils::crypto_utils::hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string text_of(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

void merge(json& answer, const json& overrides) {
  if (!overrides.is_object()) return;
  for (auto& [key, value] : overrides.items()) answer[key] = value;
}

// A payload in the right shape that no key opens.
json undecryptable_payload() {
  auto b64 = [](size_t n) { return crypto_utils::base64_encode(server_crypto::random_bytes(n)); };
  return {{"encrypted_b64", b64(16)}, {"iv_b64", b64(12)}, {"tag_b64", b64(16)},
          {"ephemeral_pub_b64", b64(91)}, {"salt_b64", b64(16)}, {"info_b64", b64(11)}};
}

const std::set<std::string> kAuthEndpoints = {"jwt_nonce", "jwt_login", "register", "register_legacy",
                                               "latest_version"};
const std::set<std::string> kApiEndpoints = {
    "getNextJob",     "getNextActionForJob", "action_statusupdate", "kestrupxml",         "upload",
    "sendLastActionResult", "saveLogonInfo", "fullInventory",       "fastInventory",      "bitlockerInventory",
    "shutdown",       "check_state"};

}  // namespace

Script::Script(ScriptOptions options)
    : options_(std::move(options)),
      org_uuid_(new_uuid()),
      org_password_(zavro_agent::utils::crypto_utils::hex_encode(server_crypto::random_bytes(12))),
      org_key_(server_crypto::generate_ec_key()),
      jwt_secret_(server_crypto::random_bytes(32)),
      latest_version_({{"latestVersion", "2.4.2.87"},
                       {"downloadUrl", ""},
                       {"checksum", ""},
                       {"updateRequired", false},
                       {"installerParams", nullptr}}) {}

std::string Script::join_key_hex() const { return zavro_agent::utils::crypto_utils::hex_encode(server_crypto::private_key_der(org_key_.get())); }

void Script::classify(RecordedRequest& record) const {
  const auto parts = split_path(record.decoded_path());
  // zavro-agent-api-jwt / rest / {org_uuid} / {agent_uuid} / api|auth / name ...
  if (parts.size() < 6 || parts[0] != "zavro-agent-api-jwt" || parts[1] != "rest") return;
  if (parts[4] != "api" && parts[4] != "auth") return;
  record.org_uuid = parts[2];
  record.agent_uuid = parts[3];
  const std::string& name = parts[5];
  if (parts[4] == "auth" && kAuthEndpoints.count(name)) record.endpoint = name;
  if (parts[4] == "api" && kApiEndpoints.count(name)) record.endpoint = name;
  if (record.endpoint == "register" && record.query_param("currentLegacyToken")) record.endpoint = "register_legacy";
}

ScriptAnswer Script::answer(RecordedRequest& record) {
  classify(record);
  const std::string& endpoint = record.endpoint;
  ScriptAnswer result;
  try {
    if (endpoint.empty()) {
      result.status = 404;
      result.body = json{{"error", "unknown path"}}.dump();
      return result;
    }
    if (kApiEndpoints.count(endpoint) && options_.require_token && !token_valid(record)) {
      result.status = 401;
      result.body = json{{"error", "missing or invalid bearer token"}}.dump();
      return result;
    }
    if (endpoint == "jwt_login") return answer_login(record);
    json body;
    if (endpoint == "jwt_nonce") {
      body = answer_nonce(record);
    } else if (endpoint == "register") {
      body = answer_register(record);
    } else if (endpoint == "register_legacy") {
      body = {{"ok", false}, {"next", "legacy registration is not supported"}, {"next_step", "register"}};
    } else if (endpoint == "latest_version") {
      body = latest_version_;
    } else if (endpoint == "getNextJob") {
      body = answer_get_next_job(record);
    } else if (endpoint == "getNextActionForJob") {
      body = answer_get_next_action(record);
    } else if (endpoint == "action_statusupdate") {
      body = json{{"kill", false}};
      if (!status_replies_.empty()) {
        body = status_replies_.front();
        status_replies_.pop_front();
      }
    } else {
      body = {{"ok", true}};
    }
    merge(body, take_override(endpoint));
    result.body = body.dump();
    result.sign = endpoint != "upload";
  } catch (const std::exception& e) {
    result.status = 400;
    result.body = json{{"error", e.what()}}.dump();
  }
  return result;
}

json Script::take_override(const std::string& endpoint) {
  auto& queue = overrides_[endpoint];
  if (queue.empty()) return json::object();
  json next = queue.front();
  queue.pop_front();
  return next;
}

bool Script::token_valid(const RecordedRequest& record) const {
  auto header = record.header("Authorization");
  const std::string prefix = "Bearer ";
  if (!header || !header->starts_with(prefix)) return false;
  auto it = tokens_.find(header->substr(prefix.size()));
  return it != tokens_.end() && it->second > Clock::now();
}

bool Script::verify_agent_signature(const std::string& public_key_der, const json& body,
                                    const std::vector<std::string>& keys) const {
  try {
    json signed_fields = json::object();
    for (const auto& key : keys) signed_fields[key] = body.contains(key) ? body[key] : json(nullptr);
    const std::string text = jwt_utils::canonical_signing_text(signed_fields);
    const std::string signature = crypto_utils::base64_decode(text_of(body, "agentSignatureBase64"));
    auto key = server_crypto::public_key_from_der(public_key_der);
    return server_crypto::ecdsa_verify_sha256(key.get(), text, signature);
  } catch (const std::exception&) {
    return false;
  }
}

json Script::answer_nonce(RecordedRequest& record) {
  const json body = record.json_body();
  const std::string agent = text_of(body, "agentUuid");
  json answer = {{"next_step", "register"},
                 {"error_code", "agent_not_registered"},
                 {"serverTimeUtcIsoString", iso_utc(Clock::now())},
                 {"jwtSalt", nullptr},
                 {"jwtLoginCount", nullptr}};
  auto key = agent_keys_.find(agent);
  if (key != agent_keys_.end()) {
    record.agent_signature_ok = verify_agent_signature(key->second, body, {"agentUuid", "timestampUtcIsoString"});
    if (*record.agent_signature_ok) {
      salts_[agent] = zavro_agent::utils::crypto_utils::hex_encode(server_crypto::random_bytes(16));
      answer["next_step"] = "login";
      answer["error_code"] = nullptr;
      answer["jwtSalt"] = salts_[agent];
      answer["jwtLoginCount"] = login_counts_[agent];
    } else {
      answer["next_step"] = "retry";
      answer["error_code"] = "signature_verification_failed";
    }
  }
  return answer;
}

ScriptAnswer Script::answer_login(RecordedRequest& record) {
  const json body = record.json_body();
  const std::string agent = text_of(body, "agentUuid");
  auto key = agent_keys_.find(agent);
  record.agent_signature_ok =
      key != agent_keys_.end() &&
      verify_agent_signature(key->second, body, {"agentUuid", "jwtLoginCount", "jwtSalt", "timestampUtcIsoString"});
  auto salt = salts_.find(agent);
  const bool salt_ok = salt != salts_.end() && salt->second == text_of(body, "jwtSalt");
  json overrides = take_override("jwt_login");
  ScriptAnswer result;
  json answer;
  if (overrides.contains("next_step")) {
    answer = json::object();
  } else if (*record.agent_signature_ok && salt_ok) {
    salts_.erase(salt);
    const long long count = ++login_counts_[agent];
    result.headers.emplace_back("Authorization", "Bearer " + issue_token(token_claims(agent)));
    answer = {{"lastJwtLoginTimestamp", iso_utc(Clock::now())}, {"jwtLoginCount", count}};
  } else {
    answer = {{"next_step", "nonce"},
              {"error_code", *record.agent_signature_ok ? "nonce_verification_failed" : "signature_verification_failed"}};
  }
  merge(answer, overrides);
  result.body = answer.dump();
  return result;
}

json Script::answer_register(RecordedRequest& record) {
  const json body = record.json_body();
  const std::vector<std::string> signed_keys = {"username", "password", "agentUuid", "hostName", "timestampUtcIsoString",
                                                "fullInventoryJson"};
  std::string reason;
  std::string public_key;
  try {
    public_key = crypto_utils::base64_decode(text_of(body, "agentPublicKeyBase64"));
    const std::string cert = crypto_utils::base64_decode(text_of(body, "agentCertBase64"));
    if (server_crypto::certificate_public_key_der(cert) != public_key) reason = "certificate does not hold the key";
  } catch (const std::exception& e) {
    reason = std::string("unreadable key or certificate: ") + e.what();
  }
  record.agent_signature_ok = reason.empty() && verify_agent_signature(public_key, body, signed_keys);
  json join_body = body;
  join_body["agentSignatureBase64"] = body.contains("serverSignatureBase64") ? body["serverSignatureBase64"] : json();
  record.join_key_signature_ok =
      verify_agent_signature(server_crypto::public_key_der(org_key_.get()), join_body, signed_keys);
  if (reason.empty() && !*record.agent_signature_ok) reason = "signature_verification_failed";
  if (reason.empty() && !*record.join_key_signature_ok) reason = "join key signature_verification_failed";
  if (reason.empty() && (text_of(body, "username") != org_uuid_ || text_of(body, "password") != org_password_))
    reason = "wrong_password";
  if (!reason.empty()) return {{"ok", false}, {"next", reason}, {"next_step", "retry"}};
  agent_keys_[text_of(body, "agentUuid")] = public_key;
  return {{"ok", true}, {"next", "registered"}, {"next_step", "nonce"}};
}

json Script::token_claims(const std::string& agent_uuid) const {
  const auto now = Clock::now();
  const std::string digest = zavro_agent::utils::crypto_utils::hex_encode(server_crypto::sha256(agent_uuid));
  return {{"sub", agent_uuid},
          {"iss", "zavro-test-server"},
          {"aud", json::array({options_.api_host})},
          {"exp", epoch_seconds(now + options_.token_lifetime)},
          {"iat", epoch_seconds(now)},
          {"groups", json::array({"agent"})},
          {"hardwareId", std::stoll(digest.substr(0, 6), nullptr, 16)},
          {"legacyHardwareToken", "lht-" + digest.substr(6, 24)},
          {"orgUUID", org_uuid_}};
}

std::string Script::issue_token(const json& claims) {
  std::string token = server_crypto::make_jwt(claims, jwt_secret_);
  auto exp = claims.find("exp");
  const double seconds = exp != claims.end() && exp->is_number() ? exp->get<double>() : 0;
  tokens_[token] = seconds > 0 && seconds < 253402300799.0  // up to year 9999
                       ? Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)))
                       : Clock::time_point::max();
  return token;
}

void Script::next_steps(const std::string& endpoint, const std::vector<std::string>& words) {
  for (const auto& word : words) overrides_[endpoint].push_back({{"next_step", word}});
}

void Script::answer_overrides(const std::string& endpoint, const json& overrides) {
  overrides_[endpoint].push_back(overrides);
}

void Script::status_replies(const std::vector<json>& replies) {
  status_replies_.insert(status_replies_.end(), replies.begin(), replies.end());
}

json Script::add_job(const std::vector<json>& actions, const std::vector<std::string>& encrypted_keys) {
  const long long n = next_job_number_++;
  Job job;
  job.key = {{"jobId", 1000 + n}, {"jobTaskId", 2000 + n}, {"jobTaskHardwareId", 3000 + n}};
  for (size_t i = 0; i < actions.size(); ++i) {
    json action = job.key;
    action["actionId"] = next_action_id_++;
    action["stackPosition"] = static_cast<long long>(i + 1);
    merge(action, actions[i]);
    job.actions.push_back(std::move(action));
  }
  job.encrypted_keys = encrypted_keys;
  jobs_.push_back(std::move(job));
  return jobs_.back().key;
}

json Script::hand_out(const Job& job, size_t index, const std::string& agent_uuid) {
  json action = job.actions[index];
  if (!action.contains("serverTime")) action["serverTime"] = iso_utc(Clock::now());
  json secret = json::object();
  for (const auto& key : job.encrypted_keys) {
    if (!action.contains(key)) continue;
    secret[key] = action[key];
    action.erase(key);
  }
  if (!secret.empty()) {
    auto known = agent_keys_.find(agent_uuid);
    if (known == agent_keys_.end()) {
      action["encrypted_payload"] = undecryptable_payload();
    } else {
      auto key = server_crypto::public_key_from_der(known->second);
      action["encrypted_payload"] = jwt_utils::encrypt_str(secret.dump(), key.get());
    }
  }
  return action;
}

json Script::answer_get_next_job(const RecordedRequest& record) {
  for (auto& job : jobs_) {
    if (job.taken || job.actions.empty()) continue;
    job.taken = true;
    job.next = 1;
    return hand_out(job, 0, record.agent_uuid);
  }
  const auto now = Clock::now();
  return {{"jobId", 0},
          {"jobTaskId", 0},
          {"jobTaskHardwareId", 0},
          {"actionId", 0},
          {"stackPosition", 0},
          {"actor", "service"},
          {"command", "nothing todo"},
          {"executeAt", iso_utc(now + std::chrono::seconds(options_.idle_wait_seconds))},
          {"serverTime", iso_utc(now)}};
}

json Script::answer_get_next_action(const RecordedRequest& record) {
  const auto parts = split_path(record.decoded_path());
  // ... / api / getNextActionForJob / {jobId} / {jobTaskId} / {jobTaskHardwareId}
  const std::vector<std::string> ids(parts.size() == 9 ? parts.begin() + 6 : parts.end(), parts.end());
  for (auto& job : jobs_) {
    if (ids.size() != 3 || job.key["jobId"].dump() != ids[0] || job.key["jobTaskHardwareId"].dump() != ids[2]) continue;
    if (job.next < job.actions.size()) return hand_out(job, job.next++, record.agent_uuid);
    json finish = job.key;
    merge(finish, {{"actionId", 0}, {"stackPosition", 0}, {"actor", "finish"}, {"command", "finish"}});
    return finish;
  }
  return {{"jobId", 0}, {"jobTaskId", 0}, {"jobTaskHardwareId", 0}, {"actionId", 0},
          {"stackPosition", 0}, {"actor", "finish"}, {"command", "finish"}};
}

}  // namespace zavro_test
