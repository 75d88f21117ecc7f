#include "support/test_server_websocket.h"

#include <openssl/ssl.h>

#include <array>
#include <deque>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/test_server.h"
#include "support/test_server_crypto.h"

namespace zavro_test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using json = nlohmann::ordered_json;

namespace {

constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;

ssl::context make_server_context(const server_crypto::TlsIdentity& identity) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  ctx.use_certificate_chain(asio::buffer(identity.certificate_pem));
  ctx.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
  return ctx;
}

// One open connection: what is still to be sent, and how to wake its writer.
struct Session {
  explicit Session(asio::any_io_executor executor) : signal(executor), done(executor) {
    signal.expires_at(std::chrono::steady_clock::time_point::max());
    done.expires_at(std::chrono::steady_clock::time_point::max());
  }
  std::deque<std::string> outgoing;
  bool close_requested = false;
  bool ended = false;
  bool writer_running = false;
  asio::steady_timer signal;  // cancelled when there is something to do
  asio::steady_timer done;    // cancelled when the writer has ended
  size_t record = 0;
};

}  // namespace

struct WebSocketEndpoint::Impl {
  explicit Impl(asio::io_context& context)
      : io(context),
        other_identity(server_crypto::make_tls_identity("Zavro Other Test CA", "DNS:other.zavro.test")),
        other_tls(make_server_context(other_identity)) {}

  asio::io_context& io;
  server_crypto::TlsIdentity other_identity;
  ssl::context other_tls;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<WebSocketRecord> records;
  bool refuse_tls = false;
  bool other_name = false;
  std::chrono::steady_clock::time_point last_send{};
  std::vector<std::weak_ptr<Session>> sessions;  // touched on the io thread only

  size_t add_record(bool tls, std::string sni, std::string host) {
    std::lock_guard lock(mutex);
    records.push_back(WebSocketRecord{tls, std::move(sni), std::move(host), std::nullopt, {}, 0, true});
    changed.notify_all();
    return records.size() - 1;
  }

  template <class Fn>
  void update(size_t index, Fn fn) {
    std::lock_guard lock(mutex);
    fn(records[index]);
    changed.notify_all();
  }

  // Runs on the io thread: hands the message to every announced session.
  void post_to_sessions(std::function<void(Session&)> fn) {
    asio::post(io, [this, fn = std::move(fn)] {
      for (auto& weak : sessions)
        if (auto session = weak.lock(); session && !session->ended) {
          fn(*session);
          session->signal.cancel();
        }
    });
  }

  template <class WebSocket>
  asio::awaitable<void> writer(WebSocket& ws, std::shared_ptr<Session> session) {
    co_await write_messages(ws, *session);
    session->writer_running = false;
    session->done.cancel();
  }

  template <class WebSocket>
  asio::awaitable<void> write_messages(WebSocket& ws, Session& s) {
    auto* session = &s;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    while (!session->ended) {
      if (session->close_requested) {
        co_await ws.async_close(websocket::close_code::normal, token);
        co_return;
      }
      if (session->outgoing.empty()) {
        session->signal.expires_at(std::chrono::steady_clock::time_point::max());
        co_await session->signal.async_wait(token);
        continue;
      }
      std::string message = std::move(session->outgoing.front());
      session->outgoing.pop_front();
      ws.text(true);
      co_await ws.async_write(asio::buffer(message), token);
      if (ec) co_return;
    }
  }

  template <class WebSocket>
  asio::awaitable<void> session(WebSocket& ws, http::request<http::string_body> request, bool tls, std::string sni) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    const size_t record = add_record(tls, std::move(sni), std::string(request[http::field::host]));
    ws.control_callback([this, record](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) update(record, [](WebSocketRecord& r) { ++r.pings; });
    });
    co_await ws.async_accept(request, token);
    if (!ec) {
      auto state = std::make_shared<Session>(io.get_executor());
      state->record = record;
      bool announced = false;
      beast::flat_buffer buffer;
      for (;;) {
        buffer.clear();
        co_await ws.async_read(buffer, token);
        if (ec) break;
        std::string text = beast::buffers_to_string(buffer.data());
        if (!announced) {
          announced = true;
          update(record, [&](WebSocketRecord& r) { r.announce = text; });
          sessions.push_back(state);
          state->writer_running = true;
          asio::co_spawn(io, writer(ws, state), asio::detached);
        } else {
          update(record, [&](WebSocketRecord& r) { r.messages.push_back(text); });
        }
      }
      state->ended = true;
      state->signal.cancel();
      // The writer uses the stream: it must be over before the stream goes.
      beast::get_lowest_layer(ws).socket().close(ec);
      if (state->writer_running) co_await state->done.async_wait(token);
    }
    update(record, [](WebSocketRecord& r) { r.open = false; });
  }

  // A plain connection: the upgrade on the wake-up path, anything else 400.
  asio::awaitable<void> serve_plain(tcp::socket socket) {
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(ws->next_layer(), buffer, request, token);
    if (ec) co_return;
    if (!is_upgrade(request)) {
      http::response<http::string_body> refused{http::status::bad_request, request.version()};
      refused.body() = "plain HTTP serves only the wake-up channel";
      refused.prepare_payload();
      co_await http::async_write(ws->next_layer(), refused, token);
      co_return;
    }
    co_await session(*ws, std::move(request), false, "");
  }

  // A TLS connection with the other host name's certificate.
  asio::awaitable<void> serve_other_name(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), other_tls);
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await stream.async_handshake(ssl::stream_base::server, token);
    if (ec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, token);
    if (ec || !is_upgrade(request)) co_return;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>&> ws(stream);
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await session(ws, std::move(request), true, name ? name : "");
  }
};

WebSocketEndpoint::WebSocketEndpoint(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}
WebSocketEndpoint::~WebSocketEndpoint() = default;

size_t WebSocketEndpoint::send(const std::string& message) {
  size_t count = 0;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& r : impl_->records) count += r.open && r.announce ? 1 : 0;
    impl_->last_send = std::chrono::steady_clock::now();
  }
  impl_->post_to_sessions([message](Session& s) { s.outgoing.push_back(message); });
  return count;
}

void WebSocketEndpoint::close_all() {
  impl_->post_to_sessions([](Session& s) { s.close_requested = true; });
}

void WebSocketEndpoint::set_refuse_tls(bool refuse) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_tls = refuse;
}

void WebSocketEndpoint::set_other_name_certificate(bool other) {
  std::lock_guard lock(impl_->mutex);
  impl_->other_name = other;
}

const std::string& WebSocketEndpoint::other_ca_pem() const { return impl_->other_identity.ca_pem; }

std::vector<WebSocketRecord> WebSocketEndpoint::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

size_t WebSocketEndpoint::announced_connections() const {
  std::lock_guard lock(impl_->mutex);
  size_t n = 0;
  for (const auto& r : impl_->records) n += r.announce ? 1 : 0;
  return n;
}

bool WebSocketEndpoint::wait_for_announced(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : impl_->records) n += r.announce ? 1 : 0;
    return n >= count;
  });
}

bool WebSocketEndpoint::wait_for_closed(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : impl_->records) n += r.open ? 0 : 1;
    return n >= count;
  });
}

std::chrono::steady_clock::time_point WebSocketEndpoint::last_send_time() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_send;
}

std::optional<json> WebSocketEndpoint::control(const std::string& command, const json& arg) {
  if (command == "ws_send") {
    return json{{"sent_to", send(arg.is_string() ? arg.get<std::string>() : arg.at("message").get<std::string>())}};
  } else if (command == "ws_wakeup") {
    return json{{"sent_to", send_instant_wakeup()}};
  } else if (command == "ws_close") {
    close_all();
  } else if (command == "ws_refuse_tls") {
    set_refuse_tls(arg.get<bool>());
  } else if (command == "ws_other_name_certificate") {
    set_other_name_certificate(arg.get<bool>());
  } else if (command == "ws_connections") {
    json list = json::array();
    for (const auto& r : connections())
      list.push_back({{"tls", r.tls}, {"sni", r.sni}, {"host", r.host},
                      {"announce", r.announce ? json(*r.announce) : json()}, {"messages", r.messages},
                      {"pings", r.pings}, {"open", r.open}});
    return list;
  } else {
    return std::nullopt;
  }
  return json{{"ok", true}};
}

bool WebSocketEndpoint::is_upgrade(const http::request<http::string_body>& request) {
  if (!websocket::is_upgrade(request)) return false;
  const std::string_view target(request.target().data(), request.target().size());
  return target.substr(0, target.find('?')) == PATH;
}

asio::awaitable<bool> WebSocketEndpoint::screen(tcp::socket& socket) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  std::array<unsigned char, 1> first{};
  co_await socket.async_receive(asio::buffer(first), tcp::socket::message_peek, token);
  if (ec) co_return true;
  bool refuse, other;
  {
    std::lock_guard lock(impl_->mutex);
    refuse = impl_->refuse_tls;
    other = impl_->other_name;
  }
  if (first[0] != TLS_HANDSHAKE_RECORD) {
    asio::co_spawn(impl_->io, impl_->serve_plain(std::move(socket)), asio::detached);
    co_return true;
  }
  if (refuse) {
    socket.close(ec);
    co_return true;
  }
  if (other) {
    asio::co_spawn(impl_->io, impl_->serve_other_name(std::move(socket)), asio::detached);
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> WebSocketEndpoint::serve(beast::ssl_stream<beast::tcp_stream>& stream,
                                               http::request<http::string_body> request) {
  auto impl = impl_;  // the session may outlive a server being taken down
  websocket::stream<beast::ssl_stream<beast::tcp_stream>&> ws(stream);
  const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  co_await impl->session(ws, std::move(request), true, name ? name : "");
}

}  // namespace zavro_test
