// The webhook's HTTP listener (CustomHTTPServer).
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>  // before asio: its C++20 parts use std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/webhook/agent_webhook.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/thread_name.h"
#include "zavro_agent/utils/wake_event.h"

namespace zavro_agent::actions::agent_webhook {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* SERVER_NAME = "ZavroAgent";
constexpr int HTTP_1_0 = 10;
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

std::string http_date() {
  const std::time_t now = std::chrono::system_clock::to_time_t(utils::clock().now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

tcp::endpoint resolve_endpoint(asio::io_context& ioc, const std::string& address, unsigned short port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (!ec) return {ip, port};
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(tcp::v4(), address, std::to_string(port), ec);
  if (ec) throw std::runtime_error(fmt::format("cannot resolve {}: {}", address, ec.message()));
  return results.begin()->endpoint();
}

}  // namespace

struct CustomHTTPServer::Impl {
  asio::io_context ioc;  // first member: outlives every socket
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  std::optional<beast::tcp_stream> stream;
  std::optional<beast::flat_buffer> buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  http::response<http::string_body> response;
  const std::regex url_regexp;
  const RequestLimits limits;
  utils::WakeEvent match_found_event;
  std::thread thread;

  Impl(std::regex re, RequestLimits l) : url_regexp(std::move(re)), limits(l) {}

  void accept_next() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors and the like: try again a little later instead of spinning.
        spdlog::warn("Webhook listener: accept failed: {}", ec.message());
        accept_retry.expires_after(ACCEPT_RETRY_PAUSE);
        accept_retry.async_wait([this](boost::system::error_code wait_ec) {
          if (!wait_ec) accept_next();
        });
        return;
      }
      stream.emplace(std::move(socket));
      buffer.emplace(limits.max_header_bytes + limits.max_body_bytes);
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
      parser->body_limit(limits.max_body_bytes);
      stream->expires_after(limits.read_timeout);
      http::async_read(*stream, *buffer, *parser, [this](beast::error_code read_ec, std::size_t) {
        if (read_ec) {
          spdlog::info("Webhook listener: request dropped: {}", read_ec.message());
          finish_connection();
          return;
        }
        answer(parser->get());
      });
    });
  }

  void answer(const http::request<http::string_body>& request) {
    const std::string target(request.target());
    bool matched = false;
    response = {};
    response.version(HTTP_1_0);
    response.set(http::field::server, SERVER_NAME);
    response.set(http::field::date, http_date());
    if (request.method() != http::verb::get) {
      response.result(http::status::not_implemented);
      response.set(http::field::content_type, "text/plain");
      response.body() = fmt::format("Unsupported method ('{}')", std::string(request.method_string()));
      response.prepare_payload();
    } else {
      try {
        if (target.size() > MAX_MATCHED_TARGET_LENGTH)
          spdlog::info("Webhook listener: a target of {} bytes is longer than the {} that are matched",
                       target.size(), MAX_MATCHED_TARGET_LENGTH);
        matched = target_matches(target, url_regexp);
      } catch (const std::exception& e) {
        spdlog::error("Webhook listener: the pattern failed on {}: {}", escape_for_log(target), e.what());
        finish_connection();
        return;
      }
      if (matched) {
        spdlog::info("Received matching GET request: {}", escape_for_log(target));
        response.result(http::status::ok);
        response.body() = "Webhook received";  // no length: the body ends with the connection
      } else {
        spdlog::info("Received non-matching GET request: {}", escape_for_log(target));
        response.result(http::status::not_found);
      }
    }
    stream->expires_after(limits.read_timeout);
    http::async_write(*stream, response, [this, matched](beast::error_code write_ec, std::size_t) {
      if (write_ec) spdlog::info("Webhook listener: answer not delivered: {}", write_ec.message());
      finish_connection();
      if (matched) match_found_event.set();
    });
  }

  void finish_connection() {
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->close();
    stream.reset();
    accept_next();
  }
};

CustomHTTPServer::CustomHTTPServer(const std::string& bind_address, unsigned short port, std::regex url_regexp,
                                   RequestLimits limits)
    : impl_(std::make_unique<Impl>(std::move(url_regexp), limits)) {
  const tcp::endpoint endpoint = resolve_endpoint(impl_->ioc, bind_address, port);
  boost::system::error_code ec;
  auto check = [&] {
    if (ec) throw std::system_error(ec.value(), std::system_category(), "bind " + bind_address);
  };
  impl_->acceptor.open(endpoint.protocol(), ec);
  check();
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  check();
  impl_->acceptor.bind(endpoint, ec);
  check();
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  check();
}

CustomHTTPServer::~CustomHTTPServer() { shutdown(); }

unsigned short CustomHTTPServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void CustomHTTPServer::serve_in_background() {
  if (impl_->thread.joinable()) return;
  impl_->accept_next();
  impl_->thread = std::thread([this] {
    utils::set_current_thread_name("webhook_listener");
    impl_->ioc.run();
  });
}

bool CustomHTTPServer::wait_for_match(utils::Seconds timeout) { return impl_->match_found_event.wait(timeout); }

void CustomHTTPServer::shutdown() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  boost::system::error_code ignored;
  if (impl_->stream) impl_->stream->close();
  impl_->acceptor.close(ignored);
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c < 0x20 || c >= 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace zavro_agent::actions::agent_webhook
