// A management server for tests: HTTPS on the loopback address, answering the
// agent's API paths with the records the agent expects, signing every answer
// (the upload's excepted) with the build's test key set, checking the agent's
// message signatures, issuing bearer tokens, handing out scripted jobs and
// recording every request. Fault switches make it misbehave on purpose.
//
// Used in-process by the unit tests (port 0, then port()) and by the
// standalone program zavro_test_server.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zavro_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// One request as the agent sent it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // before "?", still percent-encoded
  std::string query;   // after "?", still percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  // The API path's last fixed word ("jwt_nonce", "getNextJob", "upload", ...),
  // "register_legacy", or "" for any other path.
  std::string endpoint;
  std::string org_uuid;    // the {org_uuid} segment of an API path
  std::string agent_uuid;  // the {agent_uuid} segment of an API path
  // The checks of the agent's signatures (nonce, login, register) and of the
  // join key's signature (register); nothing where no check applies.
  std::optional<bool> agent_signature_ok;
  std::optional<bool> join_key_signature_ok;

  std::optional<std::string> header(std::string_view name) const;  // first match, any case
  std::vector<std::pair<std::string, std::string>> query_params() const;  // percent-decoded, in order
  std::optional<std::string> query_param(std::string_view name) const;
  std::string decoded_path() const;
  json json_body() const;  // throws when the body is not JSON
};

enum class Fault {
  kNone,
  kNotSigned,       // answers without the three signature headers
  kUnpinnedKey,     // signs with a key the agent does not pin
  kWrongHash,       // X-MYHASH-B64 of other bytes (the signature itself is valid)
  kBadSignature,    // the signature bytes altered
  kStatus,          // answers with the status of set_fault_status (signed)
  kNoAnswer,        // reads the request and never answers
  kDropConnection,  // reads the request and closes the connection
};

// An answer given in place of the normal one.
struct CannedResponse {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  bool sign = true;  // add the signature headers (with the current signing key and faults)
};

struct TestServerOptions {
  std::string bind_address = "127.0.0.1";
  unsigned short port = 0;  // 0: any free port
  // The API host named in the tokens' audience; empty: "127.0.0.1:<port>".
  std::string api_host{};
  // Directory with server_key_1.pem .. server_key_3.pem (the private halves
  // of the pinned keys); empty: the build's test key set.
  std::string keys_dir{};
  std::chrono::seconds token_lifetime{3600};
  int idle_wait_seconds = 10;  // due time of the "nothing todo" answer when no job is queued
  bool require_token = true;   // /api/ paths answer 401 without a valid bearer token
  // Called (on the server's thread) after each API request with the answer's
  // status, 0 when the server did not answer.
  std::function<void(const RecordedRequest&, int status)> on_request{};
};

// What write_agent_root puts into an agent root.
struct AgentRootOptions {
  bool armoured = false;  // connection file as base32 of zlib instead of plain INI
  bool with_join_key = true;
  std::string cert_store = "certifi";
  std::string verify = "True";
  // The wake-up host; empty: the server itself (its wake-up channel, same port).
  // The connection file's domain is the common ending of both host names.
  std::string ws_server{};
};

class FileServer;  // support/test_server_files.h
class WebSocketEndpoint;  // test_server_websocket.h

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const;
  std::string host() const;  // "127.0.0.1:<port>"
  std::string api_host() const;
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  const std::string& ca_pem() const;
  // True when the private halves of the pinned keys are at hand (not so in a
  // build whose keys came from ZAVRO_SERVER_KEYS_FILE).
  bool has_pinned_keys() const;

  // The organisation the connection file names.
  const std::string& org_uuid() const;
  const std::string& org_password() const;
  // Writes the connection file, https_config.ini and the CA file into the root.
  void write_agent_root(const fs::path& agent_root, const AgentRootOptions& options = {}) const;

  // Fault switches. times < 0: until changed; otherwise for that many requests.
  void set_fault(Fault fault, int times = -1);
  void set_fault_status(int status);
  void set_untrusted_certificate(bool untrusted);  // new connections get a certificate of an unknown CA
  void set_compress_answers(bool gzip);            // answer bodies gzip-encoded (signed before encoding)
  void set_signing_key(int index);                 // 1, 2 or 3: which pinned key signs
  void queue_response(CannedResponse response);    // answers the next request, whatever its path

  // Script. Words for the next_step of the next answers of an endpoint
  // ("jwt_nonce", "jwt_login", "register"); a word for the login means no
  // token. Overrides are merged into the next answers of any endpoint.
  void script_next_steps(const std::string& endpoint, const std::vector<std::string>& words);
  void script_answer(const std::string& endpoint, const json& overrides);
  // Queues a job; returns its JobKey. Keys missing in the actions are filled
  // (ids, actionId, stackPosition, serverTime). encrypted_keys of every action
  // are moved into an encrypted payload for the agent's registered key.
  json add_job(const std::vector<json>& actions, const std::vector<std::string>& encrypted_keys = {});
  // Answers of the next status updates (default {"kill": false}).
  void script_status_replies(const std::vector<json>& replies);
  void set_latest_version(const json& info);
  // Registers an agent key without the registration request (DER SubjectPublicKeyInfo).
  void set_agent_public_key(const std::string& agent_uuid, const std::string& public_key_der);

  // Tokens as the login issues them.
  json token_claims(const std::string& agent_uuid) const;
  std::string issue_token(const json& claims);

  // Signature headers of a body, as the server sends them.
  std::vector<std::pair<std::string, std::string>> signature_headers(const std::string& body, int key_index) const;

  std::vector<RecordedRequest> requests() const;
  // TCP connections the server accepted so far (a kept-alive connection counts once).
  size_t accepted_connections() const;
  std::vector<RecordedRequest> requests_to(const std::string& endpoint) const;
  // Waits (really) until at least count requests arrived.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // Waits (really) until a "stop" control command arrived.
  bool wait_for_stop_request(std::chrono::milliseconds timeout) const;

  // The files served under /files/ (folder, in-memory files, redirects, faults).
  FileServer& files();
  // The wake-up channel (WebSocket) on the same port.
  WebSocketEndpoint& websocket();

  // Applies one control command of the standalone program (see test_server_main.cpp).
  json control(const std::string& command, const json& argument);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavro_test
