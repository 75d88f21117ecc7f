// A small client of the Sentry envelope protocol: events with tags, user id,
// breadcrumbs and the stack of the reporting thread, sent by one background
// thread so that logging never waits for the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <nlohmann/json.hpp>

namespace zavro_agent::utils::sentry_client {

using json = nlohmann::ordered_json;

// https://<32 hex public key>@host[:port][/path]/<project number>
struct Dsn {
  std::string public_key;
  std::string host;  // with the port when the DSN names one
  std::string path;  // prefix before the project, "" or "/path"
  std::string project_id;

  // Throws std::invalid_argument naming what is wrong (the key is never quoted).
  static Dsn parse(const std::string& text);
  std::string envelope_url() const;  // https://host/path/api/<project>/envelope/
};

// Sends one request; true when the endpoint accepted it.
using Headers = std::vector<std::string>;
using Transport = std::function<bool(const std::string& url, const Headers& headers, const std::string& body)>;

// libcurl POST with TLS verification, short time-outs and the given proxy
// ("" for none; environment variables are never read).
Transport curl_transport(const std::string& https_proxy = "");

// Runs in the thread that raised the event; false drops the event.
using BeforeSend = std::function<bool(json& event)>;

struct Options {
  Dsn dsn;
  std::string release;
  Transport transport;  // curl_transport() when empty
  BeforeSend before_send;
  std::size_t max_breadcrumbs = 100;
  std::size_t max_queued_events = 30;  // further events are dropped while the sender is behind
  std::chrono::milliseconds shutdown_timeout{2000};
};

struct Exception {
  std::string type;
  std::string value;
};

class SentryClient {
 public:
  explicit SentryClient(Options options);
  ~SentryClient();  // close()
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  // A null value removes the tag.
  void set_tag(const std::string& key, const std::optional<std::string>& value);
  void set_user_id(const std::string& id);
  // Kept in a ring of max_breadcrumbs; the oldest goes first.
  void add_breadcrumb(const std::string& type, const std::string& category, const std::string& level,
                      const std::string& message);

  // Builds the event (level "debug", "info", "warning", "error" or "fatal"),
  // runs the filter and queues it. Returns the event id, or nothing when the
  // filter dropped it, the queue was full or the client is closed.
  std::optional<std::string> capture_event(const std::string& level, const std::string& logger,
                                           const std::string& message,
                                           const std::optional<Exception>& exception = std::nullopt);

  // Waits until every queued event has been handed to the transport.
  bool flush(std::chrono::milliseconds timeout);
  // Flushes within the shutdown time-out, then stops the sender; idempotent.
  void close();

  // The envelope around one event, as it is posted.
  static std::string make_envelope(const json& event);
  // The X-Sentry-Auth header (and the content type) for a DSN.
  static Headers make_headers(const Dsn& dsn, const std::string& release);

 private:
  json build_event(const std::string& level, const std::string& logger, const std::string& message,
                   const std::optional<Exception>& exception);
  void run_sender();

  Options options_;
  std::string url_;
  Headers headers_;

  std::mutex scope_mutex_;
  std::map<std::string, std::string> tags_;
  std::optional<std::string> user_id_;
  std::deque<json> breadcrumbs_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool closing_ = false;
  std::once_flag close_once_;
  std::thread sender_;
};

// Feeds a client from the log: records from INFO up become breadcrumbs, from
// ERROR up events (a CRITICAL record a "fatal" one). Without an attached
// client the sink does nothing.
class SentryLogSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  void attach(std::shared_ptr<SentryClient> client);
  std::shared_ptr<SentryClient> client();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::mutex mutex_;
  std::shared_ptr<SentryClient> client_;
};

// 32 lower-case hexadecimal digits of a random (version 4) UUID.
std::string uuid4_hex();

// Type and text of the exception being handled, or nothing outside a handler.
std::optional<Exception> current_exception_info();

}  // namespace zavro_agent::utils::sentry_client
