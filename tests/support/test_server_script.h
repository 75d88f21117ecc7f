// The API behaviour of the test management server: which answer each path
// gets, the organisation and the registered agents, the login handshake with
// its signature checks, the bearer tokens and the queue of jobs. Not
// thread-safe: TestServer calls it under its lock.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/test_server.h"
#include "support/test_server_crypto.h"

namespace zavro_test {

struct ScriptOptions {
  std::string api_host;
  std::chrono::seconds token_lifetime{3600};
  int idle_wait_seconds = 10;
  bool require_token = true;
};

struct ScriptAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool sign = true;
};

class Script {
 public:
  explicit Script(ScriptOptions options);

  // Fills endpoint, org_uuid and agent_uuid of the record.
  void classify(RecordedRequest& record) const;
  // Classifies the record, checks the agent's signatures (recorded in it) and builds the answer.
  ScriptAnswer answer(RecordedRequest& record);

  const std::string& org_uuid() const { return org_uuid_; }
  const std::string& org_password() const { return org_password_; }
  std::string join_key_hex() const;

  void next_steps(const std::string& endpoint, const std::vector<std::string>& words);
  void answer_overrides(const std::string& endpoint, const json& overrides);
  json add_job(const std::vector<json>& actions, const std::vector<std::string>& encrypted_keys);
  void status_replies(const std::vector<json>& replies);
  void set_latest_version(const json& info) { latest_version_ = info; }
  void set_agent_public_key(const std::string& agent_uuid, const std::string& der) { agent_keys_[agent_uuid] = der; }

  json token_claims(const std::string& agent_uuid) const;
  std::string issue_token(const json& claims);

 private:
  struct Job {
    json key;
    std::vector<json> actions;
    std::vector<std::string> encrypted_keys;
    size_t next = 0;
    bool taken = false;
  };

  json answer_nonce(RecordedRequest& record);
  ScriptAnswer answer_login(RecordedRequest& record);
  json answer_register(RecordedRequest& record);
  json answer_get_next_job(const RecordedRequest& record);
  json answer_get_next_action(const RecordedRequest& record);
  json hand_out(const Job& job, size_t index, const std::string& agent_uuid);
  json take_override(const std::string& endpoint);
  bool token_valid(const RecordedRequest& record) const;
  bool verify_agent_signature(const std::string& public_key_der, const json& body,
                              const std::vector<std::string>& keys) const;

  ScriptOptions options_;
  std::string org_uuid_;
  std::string org_password_;
  server_crypto::KeyPtr org_key_;
  std::string jwt_secret_;
  std::map<std::string, std::string> agent_keys_;  // agent UUID -> DER SubjectPublicKeyInfo
  std::map<std::string, std::string> salts_;
  std::map<std::string, long long> login_counts_;
  std::map<std::string, std::chrono::system_clock::time_point> tokens_;
  std::map<std::string, std::deque<json>> overrides_;
  std::deque<json> status_replies_;
  json latest_version_;
  std::vector<Job> jobs_;
  long long next_job_number_ = 1;
  long long next_action_id_ = 5001;
};

}  // namespace zavro_test
