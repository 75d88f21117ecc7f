#include "support/test_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/connection_file.h"
#include "support/test_server_crypto.h"
#include "support/test_server_files.h"
#include "support/test_server_script.h"
#include "support/test_server_websocket.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/http_utils.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/url_utils.h"

namespace zavro_test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using server_crypto::KeyPtr;
using zavro_agent::utils::crypto_utils::base64_encode;

namespace {

using zavro_agent::utils::string_utils::iequals;

using zavro_agent::utils::url_utils::percent_decode;

ssl::context make_tls_context(const server_crypto::TlsIdentity& identity) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  ctx.use_certificate_chain(asio::buffer(identity.certificate_pem));
  ctx.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
  return ctx;
}

std::string default_keys_dir() {
#ifdef ZAVRO_TEST_SERVER_KEYS_DIR
  return ZAVRO_TEST_SERVER_KEYS_DIR;
#else
  return "";
#endif
}

// What the server does with one request.
struct Answer {
  enum class Kind { kReply, kNoAnswer, kDrop } kind = Kind::kReply;
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool sign = true;
};

}  // namespace

// ---------------------------------------------------------------------------
// RecordedRequest

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::query_params() const {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view item(query.data() + start, end - start);
    size_t eq = item.find('=');
    if (!item.empty())
      params.emplace_back(percent_decode(item.substr(0, eq), true),
                          eq == std::string_view::npos ? "" : percent_decode(item.substr(eq + 1), true));
    start = end + 1;
  }
  return params;
}

std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  for (auto& [key, value] : query_params())
    if (key == name) return value;
  return std::nullopt;
}

std::string RecordedRequest::decoded_path() const { return percent_decode(path, false); }

json RecordedRequest::json_body() const { return json::parse(body); }

// ---------------------------------------------------------------------------
// The server

struct TestServer::Impl {
  Impl(TestServer* server, TestServerOptions opts)
      : owner(server),
        options(std::move(opts)),
        identity(server_crypto::make_tls_identity("Zavro Test CA")),
        untrusted_identity(server_crypto::make_tls_identity("Unknown Test CA")),
        tls(make_tls_context(identity)),
        untrusted_tls(make_tls_context(untrusted_identity)),
        acceptor(io) {
    if (options.keys_dir.empty()) options.keys_dir = default_keys_dir();
    if (!options.keys_dir.empty()) {
      for (int i = 0; i < 3; ++i)
        pinned[i] = server_crypto::load_private_key_pem(options.keys_dir + "/server_key_" + std::to_string(i + 1) +
                                                        ".pem");
    }
    tcp::endpoint endpoint(asio::ip::make_address(options.bind_address), options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    if (options.api_host.empty()) options.api_host = "127.0.0.1:" + std::to_string(port);
    script.emplace(
        ScriptOptions{options.api_host, options.token_lifetime, options.idle_wait_seconds, options.require_token});
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    asio::post(io, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
    });
    io.stop();
    thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      // An answer goes out in several TLS records (header, body, and after the
      // handshake the session tickets): without this each small record after the
      // first waits for the client's delayed acknowledgement, about 40 ms.
      socket.set_option(tcp::no_delay(true), ec);
      bool use_untrusted;
      {
        std::lock_guard lock(mutex);
        use_untrusted = untrusted;
        ++accepted;
      }
      asio::co_spawn(io, serve(std::move(socket), use_untrusted ? untrusted_tls : tls), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, ssl::context& ctx) {
    if (co_await websocket.screen(socket)) co_return;  // plain ws://, or TLS switched by the wake-up channel
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), ctx);
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await stream.async_handshake(ssl::stream_base::server, token);
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(512ULL * 1024 * 1024);
      co_await http::async_read_header(stream, buffer, parser, token);
      if (ec) co_return;
      if (iequals(std::string(parser.get()[http::field::expect]), "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        co_await http::async_write(stream, go_on, token);
        if (ec) co_return;
      }
      co_await http::async_read(stream, buffer, parser, token);
      if (ec) co_return;
      http::request<http::string_body> request = parser.release();
      if (files.handles(request)) {
        if (!co_await files.serve(stream, request)) co_return;
        continue;
      }
      if (WebSocketEndpoint::is_upgrade(request)) {
        co_await websocket.serve(stream, std::move(request));
        co_return;
      }
      Answer answer = handle(request);
      if (answer.kind == Answer::Kind::kDrop) {
        beast::get_lowest_layer(stream).socket().close(ec);
        co_return;
      }
      if (answer.kind == Answer::Kind::kNoAnswer) {
        // Hold the connection until the client gives up.
        std::array<char, 256> sink;
        while (!ec) co_await stream.async_read_some(asio::buffer(sink), token);
        co_return;
      }
      http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
      response.set(http::field::server, "zavro-test-server");
      response.set(http::field::content_type, "application/json");
      for (auto& [name, value] : answer.headers) response.set(name, value);
      response.body() = std::move(answer.body);
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_await http::async_write(stream, response, token);
      if (ec || !response.keep_alive()) co_return;
    }
  }

  Answer handle(const http::request<http::string_body>& request) {
    RecordedRequest record = record_request(request);

    const std::string control_prefix = "/_control/";
    if (record.path.starts_with(control_prefix)) return control_answer(record.path.substr(control_prefix.size()),
                                                                          record.body);

    Answer answer;
    {
      std::lock_guard lock(mutex);
      if (!canned.empty()) {
        CannedResponse c = std::move(canned.front());
        canned.pop_front();
        script->classify(record);
        answer = {Answer::Kind::kReply, c.status, std::move(c.body), std::move(c.headers), c.sign};
      } else {
        ScriptAnswer scripted = script->answer(record);
        answer = {Answer::Kind::kReply, scripted.status, std::move(scripted.body), std::move(scripted.headers),
                  scripted.sign};
      }
      requests.push_back(record);
      requests_changed.notify_all();
      answer = finish(std::move(answer));
    }
    if (options.on_request) options.on_request(record, answer.kind == Answer::Kind::kReply ? answer.status : 0);
    return answer;
  }

  // Applies the fault switches, the signature and the compression.
  Answer finish(Answer answer) {
    Fault fault = Fault::kNone;
    if (fault_left != 0) {
      fault = current_fault;
      if (fault_left > 0 && --fault_left == 0) current_fault = Fault::kNone;
    }
    if (fault == Fault::kNoAnswer) answer.kind = Answer::Kind::kNoAnswer;
    if (fault == Fault::kDropConnection) answer.kind = Answer::Kind::kDrop;
    if (answer.kind != Answer::Kind::kReply) return answer;
    if (fault == Fault::kStatus) answer.status = fault_status;
    if (answer.sign && fault != Fault::kNotSigned) {
      auto headers = sign(answer.body, fault, signing_key);
      answer.headers.insert(answer.headers.end(), headers.begin(), headers.end());
    }
    if (compress) {
      answer.body = server_crypto::gzip(answer.body);
      answer.headers.emplace_back("Content-Encoding", "gzip");
    }
    return answer;
  }

  EVP_PKEY* unpinned_key() {
    static KeyPtr key = server_crypto::generate_rsa_key();
    return key.get();
  }

  std::vector<std::pair<std::string, std::string>> sign(const std::string& body, Fault fault, int key_index) {
    EVP_PKEY* key = fault == Fault::kUnpinnedKey ? unpinned_key() : pinned_key(key_index);
    std::string digest = server_crypto::sha256(fault == Fault::kWrongHash ? body + "x" : body);
    std::string signature = server_crypto::rsa_sign_sha256(key, body);
    if (fault == Fault::kBadSignature) signature[signature.size() / 2] ^= 0x01;
    return {{"X-MYHASH-B64", base64_encode(digest)},
            {"X-MYSIGN-B64", base64_encode(signature)},
            {"X-MYPUB-B64", base64_encode(server_crypto::public_key_der(key))}};
  }

  EVP_PKEY* pinned_key(int index) {
    // Without the pinned private keys every answer is signed with a key the agent does not know.
    return pinned[index - 1] ? pinned[index - 1].get() : unpinned_key();
  }

  Answer control_answer(const std::string& command, const std::string& body) {
    Answer answer;
    try {
      answer.body = owner->control(command, body.empty() ? json(nullptr) : json::parse(body)).dump();
    } catch (const std::exception& e) {
      answer.status = 400;
      answer.body = json{{"error", e.what()}}.dump();
    }
    answer.sign = false;
    return answer;
  }

  TestServer* owner;
  TestServerOptions options;
  server_crypto::TlsIdentity identity;
  server_crypto::TlsIdentity untrusted_identity;
  ssl::context tls;
  ssl::context untrusted_tls;
  std::array<KeyPtr, 3> pinned;
  unsigned short port = 0;

  FileServer files;  // the /files/ paths
  mutable std::mutex mutex;
  mutable std::condition_variable requests_changed;
  std::optional<Script> script;
  std::vector<RecordedRequest> requests;
  std::deque<CannedResponse> canned;
  Fault current_fault = Fault::kNone;
  int fault_left = 0;
  int fault_status = 500;
  bool untrusted = false;
  size_t accepted = 0;  // TCP connections accepted so far
  bool compress = false;
  int signing_key = 1;
  bool stop_requested = false;
  std::condition_variable stop_changed;

  asio::io_context io;
  WebSocketEndpoint websocket{io};
  tcp::acceptor acceptor;
  std::thread thread;
};

TestServer::TestServer(TestServerOptions options) : impl_(std::make_unique<Impl>(this, std::move(options))) {}

TestServer::~TestServer() = default;

unsigned short TestServer::port() const { return impl_->port; }
WebSocketEndpoint& TestServer::websocket() { return impl_->websocket; }
std::string TestServer::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string TestServer::api_host() const { return impl_->options.api_host; }
std::string TestServer::base_url() const { return "https://" + host(); }
const std::string& TestServer::ca_pem() const { return impl_->identity.ca_pem; }
bool TestServer::has_pinned_keys() const { return impl_->pinned[0] != nullptr; }
FileServer& TestServer::files() { return impl_->files; }

void TestServer::set_fault(Fault fault, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->current_fault = times == 0 ? Fault::kNone : fault;
  impl_->fault_left = fault == Fault::kNone ? 0 : times;
}

void TestServer::set_fault_status(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->fault_status = status;
}

void TestServer::set_untrusted_certificate(bool untrusted) {
  std::lock_guard lock(impl_->mutex);
  impl_->untrusted = untrusted;
}

void TestServer::set_compress_answers(bool gzip) {
  std::lock_guard lock(impl_->mutex);
  impl_->compress = gzip;
}

void TestServer::set_signing_key(int index) {
  if (index < 1 || index > 3) throw std::invalid_argument("signing key must be 1, 2 or 3");
  std::lock_guard lock(impl_->mutex);
  impl_->signing_key = index;
}

void TestServer::queue_response(CannedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->canned.push_back(std::move(response));
}

std::vector<std::pair<std::string, std::string>> TestServer::signature_headers(const std::string& body,
                                                                               int key_index) const {
  if (key_index < 1 || key_index > 3) throw std::invalid_argument("key index must be 1, 2 or 3");
  std::lock_guard lock(impl_->mutex);
  return impl_->sign(body, Fault::kNone, key_index);
}

size_t TestServer::accepted_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<RecordedRequest> TestServer::requests_to(const std::string& endpoint) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.endpoint == endpoint) out.push_back(r);
  return out;
}

bool TestServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->requests_changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void TestServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

const std::string& TestServer::org_uuid() const { return impl_->script->org_uuid(); }
const std::string& TestServer::org_password() const { return impl_->script->org_password(); }

void TestServer::write_agent_root(const fs::path& agent_root, const AgentRootOptions& options) const {
  namespace fs_utils = zavro_agent::utils::fs_utils;
  ConnectionFileFields fields;
  fields.api_server = host();
  fields.ws_server = options.ws_server.empty() ? host() : options.ws_server;
  fields.domain = "";
  fields.username = org_uuid();
  fields.password = org_password();
  if (options.with_join_key) fields.key = impl_->script->join_key_hex();
  fields.armoured = options.armoured;
  // Both server names must end with the domain: the longest common ending of the two.
  const std::string& a = fields.api_server;
  const std::string& w = fields.ws_server;
  size_t n = 0;
  while (n < a.size() && n < w.size() && a[a.size() - 1 - n] == w[w.size() - 1 - n]) ++n;
  fields.domain = a.substr(a.size() - n);
  fs::create_directories(agent_root);
  fs_utils::write_file_atomic(agent_root / "zavro_agent_config.ini", make_connection_file_text(fields));
  fs_utils::write_file_atomic(agent_root / zavro_agent::utils::http_utils::HTTPS_CONFIG_FILE,
                              "[DEFAULT]\ncert_store = " + options.cert_store + "\nverify = " + options.verify + "\n");
  fs_utils::write_file_atomic(zavro_agent::utils::http_utils::agent_ca_file(agent_root), ca_pem(), 0644);
}

void TestServer::script_next_steps(const std::string& endpoint, const std::vector<std::string>& words) {
  std::lock_guard lock(impl_->mutex);
  impl_->script->next_steps(endpoint, words);
}

void TestServer::script_answer(const std::string& endpoint, const json& overrides) {
  std::lock_guard lock(impl_->mutex);
  impl_->script->answer_overrides(endpoint, overrides);
}

json TestServer::add_job(const std::vector<json>& actions, const std::vector<std::string>& encrypted_keys) {
  std::lock_guard lock(impl_->mutex);
  return impl_->script->add_job(actions, encrypted_keys);
}

void TestServer::script_status_replies(const std::vector<json>& replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->script->status_replies(replies);
}

void TestServer::set_latest_version(const json& info) {
  std::lock_guard lock(impl_->mutex);
  impl_->script->set_latest_version(info);
}

void TestServer::set_agent_public_key(const std::string& agent_uuid, const std::string& public_key_der) {
  std::lock_guard lock(impl_->mutex);
  impl_->script->set_agent_public_key(agent_uuid, public_key_der);
}

json TestServer::token_claims(const std::string& agent_uuid) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->script->token_claims(agent_uuid);
}

std::string TestServer::issue_token(const json& claims) {
  std::lock_guard lock(impl_->mutex);
  return impl_->script->issue_token(claims);
}

bool TestServer::wait_for_stop_request(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->stop_changed.wait_for(lock, timeout, [&] { return impl_->stop_requested; });
}

namespace {

json to_json(const RecordedRequest& r) {
  json headers = json::array();
  for (auto& [name, value] : r.headers) headers.push_back(json::array({name, value}));
  json out = {{"method", r.method}, {"target", r.target},     {"path", r.path},
              {"query", r.query},   {"headers", headers},     {"body", r.body},
              {"endpoint", r.endpoint}, {"org_uuid", r.org_uuid}, {"agent_uuid", r.agent_uuid}};
  out["agent_signature_ok"] = r.agent_signature_ok ? json(*r.agent_signature_ok) : json();
  out["join_key_signature_ok"] = r.join_key_signature_ok ? json(*r.join_key_signature_ok) : json();
  return out;
}

const std::map<std::string, Fault> kFaultNames = {
    {"none", Fault::kNone},
    {"not_signed", Fault::kNotSigned},
    {"unpinned_key", Fault::kUnpinnedKey},
    {"wrong_hash", Fault::kWrongHash},
    {"bad_signature", Fault::kBadSignature},
    {"status", Fault::kStatus},
    {"no_answer", Fault::kNoAnswer},
    {"drop_connection", Fault::kDropConnection},
};

std::vector<std::string> strings(const json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (auto& item : list) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

json TestServer::control(const std::string& command, const json& argument) {
  const json& arg = argument;
  if (command.starts_with("files_")) return files().control(command.substr(6), arg);
  if (auto answer = impl_->websocket.control(command, arg)) return *answer;
  if (command == "accepted_connections") return json{{"accepted_connections", accepted_connections()}};
  if (command == "requests") {
    json list = json::array();
    for (auto& r : requests()) list.push_back(to_json(r));
    return list;
  }
  if (command == "clear_requests") {
    clear_requests();
  } else if (command == "add_job") {
    const json& actions = arg.is_array() ? arg : arg.at("actions");
    return add_job(actions.get<std::vector<json>>(),
                   arg.is_object() ? strings(arg.value("encrypted_keys", json::array())) : std::vector<std::string>{});
  } else if (command == "next_steps") {
    script_next_steps(arg.at("endpoint").get<std::string>(), strings(arg.at("words")));
  } else if (command == "answer") {
    script_answer(arg.at("endpoint").get<std::string>(), arg.at("overrides"));
  } else if (command == "status_replies") {
    script_status_replies(arg.get<std::vector<json>>());
  } else if (command == "queue_response") {
    // {"status": 200, "body": "<text>", "sign": true}: the next request's answer.
    queue_response(CannedResponse{arg.value("status", 200), arg.at("body").get<std::string>(), {}, arg.value("sign", true)});
  } else if (command == "latest_version") {
    set_latest_version(arg);
  } else if (command == "fault") {
    auto fault = kFaultNames.find(arg.at("fault").get<std::string>());
    if (fault == kFaultNames.end()) throw std::invalid_argument("unknown fault");
    if (arg.contains("status")) set_fault_status(arg["status"].get<int>());
    set_fault(fault->second, arg.value("times", -1));
  } else if (command == "untrusted_certificate") {
    set_untrusted_certificate(arg.get<bool>());
  } else if (command == "compress") {
    set_compress_answers(arg.get<bool>());
  } else if (command == "signing_key") {
    set_signing_key(arg.get<int>());
  } else if (command == "stop") {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
    impl_->stop_changed.notify_all();
  } else {
    throw std::invalid_argument("unknown command " + command);
  }
  return json{{"ok", true}};
}

}  // namespace zavro_test
