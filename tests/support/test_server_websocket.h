// The test management server's wake-up channel: WebSocket on the agent's
// wake-up path, over TLS on the server's port and, for the clear-text
// fallback, as plain ws:// on the same port (told apart by the first byte
// the client sends). Tests send messages to every open connection, close
// them, refuse TLS or present a certificate for another host name, and read
// what each connection announced.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>  // before asio: its C++20 parts use std::exchange
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

namespace zavro_test {

// One WebSocket connection as the server saw it.
struct WebSocketRecord {
  bool tls = false;
  std::string sni;                    // the server name the client sent, or ""
  std::string host;                   // the Host header of the upgrade
  std::optional<std::string> announce;  // the first message
  std::vector<std::string> messages;  // the later ones
  size_t pings = 0;
  bool open = false;
};

class WebSocketEndpoint {
 public:
  static constexpr const char* PATH = "/zavro-agent-api/briskorn/wakeupservice";

  explicit WebSocketEndpoint(boost::asio::io_context& io);
  ~WebSocketEndpoint();
  WebSocketEndpoint(const WebSocketEndpoint&) = delete;
  WebSocketEndpoint& operator=(const WebSocketEndpoint&) = delete;

  // Sends a text message to every connection that has announced itself;
  // returns how many got it.
  size_t send(const std::string& message);
  size_t send_instant_wakeup() { return send("instantWakeup"); }
  // Closes every open connection (a WebSocket close).
  void close_all();
  // TLS connections are closed before the handshake.
  void set_refuse_tls(bool refuse);
  // TLS connections get a certificate for other.zavro.test from another CA
  // (other_ca_pem), so a host-name check fails while the chain can verify.
  void set_other_name_certificate(bool other);
  const std::string& other_ca_pem() const;

  std::vector<WebSocketRecord> connections() const;
  size_t announced_connections() const;
  // Waits (really) until at least count connections announced themselves.
  bool wait_for_announced(size_t count, std::chrono::milliseconds timeout) const;
  // Waits (really) until at least count connections have ended.
  bool wait_for_closed(size_t count, std::chrono::milliseconds timeout) const;
  // The time the last message was handed to the connections (steady clock).
  std::chrono::steady_clock::time_point last_send_time() const;

  // A control command of the standalone program, or nothing when the command is not one of these:
  //   ws_send {"message": "..."}, ws_wakeup, ws_close, ws_refuse_tls <bool>,
  //   ws_other_name_certificate <bool>, ws_connections.
  std::optional<nlohmann::ordered_json> control(const std::string& command, const nlohmann::ordered_json& argument);

  // Hooks of the server. Before its TLS handshake: true when the endpoint
  // took the connection (plain WebSocket, refused or switched TLS).
  boost::asio::awaitable<bool> screen(boost::asio::ip::tcp::socket& socket);
  static bool is_upgrade(const boost::beast::http::request<boost::beast::http::string_body>& request);
  // Serves an upgrade read from a TLS connection, to its end.
  boost::asio::awaitable<void> serve(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream,
                                     boost::beast::http::request<boost::beast::http::string_body> request);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zavro_test
