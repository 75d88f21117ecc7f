#include "zavro_agent/background_processes/zavro_ws.h"

#include <openssl/ssl.h>
#include <unistd.h>
#include <openssl/x509v3.h>

#include <utility>  // before asio: its C++20 parts use std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <iostream>
#include <stdexcept>
#include <type_traits>

#include "zavro_agent/build_settings.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/config_reader.h"
#include "zavro_agent/utils/http_utils.h"
#include "zavro_agent/utils/windows_conhost.h"

namespace zavro_agent::background_processes::zavro_ws {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using TlsWebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using PlainWebSocket = websocket::stream<beast::tcp_stream>;

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string url_of(const std::string& ws_server, bool tls) {
  return fmt::format("{}://{}{}", tls ? "wss" : "ws", ws_server, WAKEUP_PATH);
}

ssl::context make_tls_context(const TlsOptions& tls) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  if (tls.agent_ca_file)
    ctx.load_verify_file(tls.ca_file.string());
  else
    ctx.set_default_verify_paths();
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

// SNI (for a host name, never for an address literal) and the host-name
// check, which accepts an address that the certificate names as IP SAN.
void prepare_tls_session(SSL* ssl, const ServerAddress& address, const TlsOptions& tls) {
  const bool ip = is_ip_address(address.host);
  if (!ip && SSL_set_tlsext_host_name(ssl, address.host.c_str()) != 1)
    throw std::runtime_error("unable to set the server name for TLS");
  if (!tls.check_host_name) return;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str())
                    : X509_VERIFY_PARAM_set1_host(param, address.host.c_str(), address.host.size());
  if (ok != 1) throw std::runtime_error("unable to set the host-name check");
  if (!ip) X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
}

std::string describe(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    const auto reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) text += " (the server's certificate was not accepted)";
  }
  return text;
}

// What one connection does once open: token, pings, messages.
class Connection {
 public:
  Connection(asio::io_context& io, const WakeupOptions& options) : options_(options), ping_timer_(io) {}

  // Opens the WebSocket over an already prepared stream; an error leaves
  // open_error set.
  template <class WebSocket>
  asio::awaitable<void> open(WebSocket& ws, tcp::resolver::results_type endpoints, const ServerAddress& address,
                             bool tls) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(options_.open_timeout);
    co_await lowest.async_connect(endpoints, token);
    if (ec) {
      open_error = "connect: " + describe(ec);
      co_return;
    }
    if constexpr (std::is_same_v<WebSocket, TlsWebSocket>) {
      if (tls) {
        co_await ws.next_layer().async_handshake(ssl::stream_base::client, token);
        if (ec) {
          open_error = "TLS handshake: " + describe(ec);
          co_return;
        }
      }
    }
    lowest.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.open_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    co_await ws.async_handshake(address.host_header, WAKEUP_PATH, token);
    if (ec) {
      open_error = "WebSocket handshake: " + describe(ec);
      co_return;
    }
    opened = true;
  }

  template <class WebSocket>
  asio::awaitable<void> run(WebSocket& ws, const std::string& url) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    spdlog::info("Websocket connected to url {}", url);
    ws.text(true);
    co_await ws.async_write(asio::buffer(options_.token), token);
    if (ec) {
      failure = "sending the token: " + describe(ec);
      co_return;
    }
    spdlog::info("Websocket token sent");
    asio::co_spawn(ping_timer_.get_executor(), send_ping_in_loop(ws), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      spdlog::debug("waiting for answer ...");
      buffer.clear();
      co_await ws.async_read(buffer, token);
      if (ec) {
        failure = ec == websocket::error::closed ? "the server closed the connection" : describe(ec);
        break;
      }
      const std::string answer = beast::buffers_to_string(buffer.data());
      spdlog::info("Websocket got answer {}", answer);
      if (answer == INSTANT_WAKEUP) {
        spdlog::info("wakupe event");
        options_.wake_event->set();
      } else if (answer.starts_with(JSON_DATA_PREFIX)) {
        const std::string json_data = answer.substr(std::string_view(JSON_DATA_PREFIX).size());
        spdlog::info("Websocket got json data {}", json_data);
        try {
          const auto parsed = nlohmann::json::parse(json_data);  // the content is not used further
          (void)parsed;
          spdlog::info("json data parsed successfully");
        } catch (const std::exception& ex) {
          spdlog::warn("Failed to parse json data: {}", ex.what());
        }
        options_.wake_event->set();
        json_data_received = true;
        break;
      }
    }
    stopping_ = true;
    ping_timer_.cancel();
    // The connection is dropped; a ping under way ends with it.
    beast::get_lowest_layer(ws).close();
  }

  bool opened = false;
  bool json_data_received = false;
  std::string open_error;
  std::string failure;

 private:
  template <class WebSocket>
  asio::awaitable<void> send_ping_in_loop(WebSocket& ws) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
      ping_timer_.expires_after(options_.ping_interval);
      co_await ping_timer_.async_wait(token);
      if (ec || stopping_) break;
      if (!ws.is_open()) continue;
      co_await ws.async_ping({}, token);
      if (ec) {
        if (!stopping_) spdlog::warn("send_ping routine terminated: {}", describe(ec));
        break;
      }
      spdlog::debug("ping send");
    }
    spdlog::debug("send_ping_in_loop finished");
  }

  const WakeupOptions& options_;
  asio::steady_timer ping_timer_;
  bool stopping_ = false;
};

enum class Attempt { kNotOpened, kJsonData, kBroken };

// One attempt on one address: resolve, open and, once open, run.
Attempt attempt(const WakeupOptions& options, const std::string& ws_server, bool tls, std::string& error) {
  const auto address = parse_ws_server(ws_server, tls);
  if (!address) {
    error = "no host in the wake-up server name";
    return Attempt::kNotOpened;
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto endpoints = resolver.resolve(address->host, address->port, ec);
  if (ec) {
    error = "cannot resolve " + address->host + ": " + ec.message();
    return Attempt::kNotOpened;
  }
  const std::string url = url_of(ws_server, tls);
  Connection connection(io, options);
  std::optional<ssl::context> ctx;
  std::optional<TlsWebSocket> tls_ws;
  std::optional<PlainWebSocket> plain_ws;
  if (tls) {
    const TlsOptions tls_options = get_websocket_object(options.agent_root);
    ctx.emplace(make_tls_context(tls_options));
    tls_ws.emplace(io, *ctx);
    prepare_tls_session(tls_ws->next_layer().native_handle(), *address, tls_options);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await connection.open(*tls_ws, endpoints, *address, true);
          if (connection.opened) co_await connection.run(*tls_ws, url);
        },
        asio::detached);
  } else {
    plain_ws.emplace(io);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await connection.open(*plain_ws, endpoints, *address, false);
          if (connection.opened) co_await connection.run(*plain_ws, url);
        },
        asio::detached);
  }
  io.run();
  if (!connection.opened) {
    error = connection.open_error;
    return Attempt::kNotOpened;
  }
  if (connection.json_data_received) return Attempt::kJsonData;
  error = connection.failure;
  return Attempt::kBroken;
}

}  // namespace

const std::vector<double>& ReconnectBackoff::short_connection_waits() {
  static const std::vector<double> waits = {10, 30, 60, 60, 300};
  return waits;
}

double ReconnectBackoff::next_wait(double connection_seconds) {
  if (connection_seconds >= LONG_CONNECTION_SECONDS) {
    short_connections_ = 0;
    return WAIT_AFTER_LONG_CONNECTION;
  }
  const auto& waits = short_connection_waits();
  if (short_connections_ < static_cast<int>(waits.size())) ++short_connections_;
  return waits[static_cast<size_t>(short_connections_ - 1)];
}

TlsOptions get_websocket_object(const fs::path& agent_root) {
  namespace hu = utils::http_utils;
  TlsOptions options;
  std::optional<std::string> cert_store;
  std::optional<std::string> verify;
  try {
    hu::HttpsConfigStore store(agent_root);
    cert_store = store.get("cert_store");
    verify = store.get("verify");
  } catch (const std::exception& ex) {
    spdlog::warn("unable to read {}: {}; the system's certificates are used with verification", hu::HTTPS_CONFIG_FILE,
                 ex.what());
  }
  if (cert_store.value_or("") == hu::CERT_STORE_CERTIFI) {
    const fs::path ca_file = hu::agent_ca_file(agent_root);
    std::error_code ec;
    if (fs::is_regular_file(ca_file, ec)) {
      options.agent_ca_file = true;
      options.ca_file = ca_file;
      spdlog::info("websocket: trusting the agent's CA file {}", ca_file.string());
    } else {
      spdlog::warn("websocket: the agent's CA file {} is not available, the system's certificates are used instead",
                   ca_file.string());
    }
  }
  options.check_host_name = hu::parse_verify(verify);
  spdlog::info("websocket options: trust {}, certificate chain verified, host name check {}",
               options.agent_ca_file ? "agent CA file" : "system store", options.check_host_name ? "on" : "off");
  return options;
}

bool unencrypted_fallback_allowed(const fs::path& agent_root) {
  try {
    utils::http_utils::HttpsConfigStore store(agent_root);
    return store.get(ALLOW_UNENCRYPTED_KEY).value_or("") == "True";
  } catch (const std::exception& ex) {
    spdlog::warn("unable to read {}: {}", utils::http_utils::HTTPS_CONFIG_FILE, ex.what());
    return false;
  }
}

std::optional<ServerAddress> parse_ws_server(const std::string& ws_server, bool tls) {
  ServerAddress address;
  address.host_header = ws_server;
  address.port = tls ? "443" : "80";
  std::string rest = ws_server;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    address.host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (after.starts_with(':') && after.size() > 1)
      address.port = after.substr(1);
    else if (!after.empty())
      return std::nullopt;
  } else {
    const size_t colon = rest.find(':');
    if (colon != std::string::npos && rest.find(':', colon + 1) == std::string::npos) {
      address.host = rest.substr(0, colon);
      address.port = rest.substr(colon + 1);
      if (address.port.empty()) return std::nullopt;
    } else {
      address.host = rest;  // a host name, or a bare IPv6 address
    }
  }
  if (address.host.empty()) return std::nullopt;
  if (address.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return address;
}

LoopEnd wakeup_loop(const WakeupOptions& options) {
  spdlog::info("connect to ws server");
  auto ws_server = utils::config_reader::get_config(options.agent_root).ws_server;
  if (!ws_server || ws_server->empty()) {
    spdlog::warn("no wake-up server configured, trying the default host {}", build_settings::DEFAULT_WS_HOST);
    ws_server = build_settings::DEFAULT_WS_HOST;
  }
  spdlog::info("ws object created");
  std::string error;
  Attempt result = attempt(options, *ws_server, true, error);
  if (result == Attempt::kNotOpened) {
    spdlog::error("Unable to connect to websocket server {}, {}", url_of(*ws_server, true), error);
    if (!unencrypted_fallback_allowed(options.agent_root)) {
      spdlog::info("no fallback to {}: the unencrypted wake-up connection is off ({} in {})",
                   url_of(*ws_server, false), ALLOW_UNENCRYPTED_KEY, utils::http_utils::HTTPS_CONFIG_FILE);
      return LoopEnd::kNotOpened;
    }
    spdlog::warn("try with fallback url {} (unencrypted: the device token travels in clear text)",
                 url_of(*ws_server, false));
    result = attempt(options, *ws_server, false, error);
    if (result == Attempt::kNotOpened) {
      spdlog::error("Unable to connect to websocket server {}, {}", url_of(*ws_server, false), error);
      return LoopEnd::kNotOpened;
    }
  }
  if (result == Attempt::kJsonData) return LoopEnd::kJsonData;
  throw std::runtime_error("websocket connection ended: " + error);
}

void websocket_subprocess_loop(const WakeupOptions& options, long max_connections) {
  ReconnectBackoff backoff;
  for (long n = 0; max_connections < 0 || n < max_connections; ++n) {
    const auto started = utils::clock().steady_now();
    try {
      wakeup_loop(options);
    } catch (const utils::config_reader::ConnectionFileRejected&) {
      throw;
    } catch (const std::exception& ex) {
      spdlog::error("websocket loop ended: {}", ex.what());
    }
    const double duration = utils::Seconds(utils::clock().steady_now() - started).count();
    const double sleep_sec = backoff.next_wait(duration);
    spdlog::info("Sleep for {} seconds for next try", sleep_sec);
    utils::clock().sleep_for(utils::Seconds(sleep_sec));
  }
}

void websocket_subprocess(const WakeupOptions& options) {
  std::cout << "ws: websocket_subprocess: " << ::getpid() << std::endl;
  utils::agent_utils::init_logging(options.agent_root, "subprocess_ws");
  spdlog::info("==================== Zavro wake-up process ====================");
  spdlog::info("Websocket Subprocess started. Process ID {}", ::getpid());
  utils::windows_conhost::free_conhost();
  websocket_subprocess_loop(options);
}

}  // namespace zavro_agent::background_processes::zavro_ws
