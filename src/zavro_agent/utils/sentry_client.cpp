#include "zavro_agent/utils/sentry_client.h"

#include <curl/curl.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include <fmt/format.h>

#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/curl_handle.h"
#include "zavro_agent/utils/thread_name.h"
#include "zavro_agent/utils/string_utils.h"
#include "zavro_agent/utils/time_utils.h"

namespace zavro_agent::utils::sentry_client {

namespace {

constexpr const char* CLIENT_NAME = "zavro-agent";
constexpr int MAX_STACK_FRAMES = 64;

double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(utils::clock().now().time_since_epoch()).count();
}

bool is_hex(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isxdigit(c)) return false;
  return true;
}

bool is_digits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return false;
  return true;
}

bool is_host(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  return true;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && out ? out : name;
  std::free(out);
  return result;
}

// The calling thread's stack, outermost frame first as the protocol wants it.
json stack_frames() {
  void* addresses[MAX_STACK_FRAMES];
  int count = ::backtrace(addresses, MAX_STACK_FRAMES);
  json frames = json::array();
  for (int i = count - 1; i >= 0; --i) {
    json frame = json::object();
    frame["instruction_addr"] = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(addresses[i]));
    Dl_info info{};
    if (::dladdr(addresses[i], &info) != 0) {
      if (info.dli_sname) frame["function"] = demangle(info.dli_sname);
      if (info.dli_fname) frame["package"] = info.dli_fname;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

Dsn Dsn::parse(const std::string& text) {
  const std::string scheme = "https://";
  if (!text.starts_with(scheme)) throw std::invalid_argument("the error-reporting DSN must be an https:// URL");
  const std::string rest = text.substr(scheme.size());
  const auto at = rest.find('@');
  const auto first_slash = rest.find('/');
  if (at == std::string::npos || (first_slash != std::string::npos && at > first_slash))
    throw std::invalid_argument("the error-reporting DSN has no public key");
  Dsn dsn;
  dsn.public_key = string_utils::to_lower(rest.substr(0, std::min(at, rest.find(':'))));
  if (dsn.public_key.size() != 32 || !is_hex(dsn.public_key))
    throw std::invalid_argument("the public key of the error-reporting DSN is not 32 hexadecimal digits");
  std::string location = rest.substr(at + 1);
  while (!location.empty() && location.back() == '/') location.pop_back();
  const auto host_end = location.find('/');
  const auto last_slash = location.rfind('/');
  if (host_end == std::string::npos) throw std::invalid_argument("the error-reporting DSN names no project");
  dsn.host = location.substr(0, host_end);
  dsn.path = location.substr(host_end, last_slash - host_end);
  dsn.project_id = location.substr(last_slash + 1);
  if (!is_host(dsn.host)) throw std::invalid_argument("the host of the error-reporting DSN is not valid");
  if (!is_digits(dsn.project_id)) throw std::invalid_argument("the project of the error-reporting DSN is not a number");
  return dsn;
}

std::string Dsn::envelope_url() const { return "https://" + host + path + "/api/" + project_id + "/envelope/"; }

Transport curl_transport(const std::string& https_proxy) {
  return [https_proxy](const std::string& url, const Headers& headers, const std::string& body) {
    curl_handle::EasyHandle handle;
    Headers with_expect = headers;
    with_expect.push_back("Expect:");  // no 100-continue round trip before the body
    const curl_handle::SlistPtr list = curl_handle::header_list(with_expect);
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PROXY, https_proxy.c_str());  // "" turns every proxy off
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return rc == CURLE_OK && status / 100 == 2;
  };
}

std::string uuid4_hex() {
  std::string id = crypto_utils::random_uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

std::optional<Exception> current_exception_info() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return std::nullopt;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& ex) {
    return Exception{demangle(typeid(ex).name()), ex.what()};
  } catch (...) {
    return Exception{"unknown", ""};
  }
}

SentryClient::SentryClient(Options options)
    : options_(std::move(options)),
      url_(options_.dsn.envelope_url()),
      headers_(make_headers(options_.dsn, options_.release)) {
  if (!options_.transport) options_.transport = curl_transport();
  sender_ = std::thread([this] { run_sender(); });
}

SentryClient::~SentryClient() { close(); }

void SentryClient::set_tag(const std::string& key, const std::optional<std::string>& value) {
  std::lock_guard lock(scope_mutex_);
  if (value)
    tags_[key] = *value;
  else
    tags_.erase(key);
}

void SentryClient::set_user_id(const std::string& id) {
  std::lock_guard lock(scope_mutex_);
  user_id_ = id;
}

void SentryClient::add_breadcrumb(const std::string& type, const std::string& category, const std::string& level,
                                  const std::string& message) {
  json crumb = {
      {"timestamp", epoch_seconds()}, {"type", type}, {"category", category}, {"level", level}, {"message", message}};
  std::lock_guard lock(scope_mutex_);
  breadcrumbs_.push_back(std::move(crumb));
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

json SentryClient::build_event(const std::string& level, const std::string& logger, const std::string& message,
                               const std::optional<Exception>& exception) {
  json event = json::object();
  event["event_id"] = uuid4_hex();
  event["timestamp"] = epoch_seconds();
  event["platform"] = "native";
  event["level"] = level;
  event["logger"] = logger;
  event["message"] = {{"formatted", message}};
  event["release"] = options_.release;
  {
    std::lock_guard lock(scope_mutex_);
    event["tags"] = json::object();
    for (const auto& [k, v] : tags_) event["tags"][k] = v;
    if (user_id_) event["user"] = {{"id", *user_id_}};
    json crumbs = json::array();
    for (const auto& crumb : breadcrumbs_) crumbs.push_back(crumb);
    event["breadcrumbs"] = {{"values", std::move(crumbs)}};
  }
  if (exception)
    event["exception"] = {{"values", json::array({{{"type", exception->type}, {"value", exception->value}}})}};
  json thread = {{"id", static_cast<long>(::syscall(SYS_gettid))},
                 {"name", current_thread_name()},
                 {"current", true},
                 {"stacktrace", {{"frames", stack_frames()}}}};
  event["threads"] = {{"values", json::array({thread})}};
  event["sdk"] = {{"name", CLIENT_NAME}, {"version", options_.release}};
  return event;
}

std::optional<std::string> SentryClient::capture_event(const std::string& level, const std::string& logger,
                                                       const std::string& message,
                                                       const std::optional<Exception>& exception) {
  json event = build_event(level, logger, message, exception);
  if (options_.before_send && !options_.before_send(event)) return std::nullopt;
  std::string envelope = make_envelope(event);
  std::lock_guard lock(queue_mutex_);
  if (closing_ || queue_.size() >= options_.max_queued_events) return std::nullopt;
  queue_.push_back(std::move(envelope));
  queue_cv_.notify_all();
  return event["event_id"].get<std::string>();
}

bool SentryClient::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_mutex_);
  return queue_cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
}

void SentryClient::close() {
  std::call_once(close_once_, [this] {
    flush(options_.shutdown_timeout);
    {
      std::lock_guard lock(queue_mutex_);
      closing_ = true;
      queue_.clear();
    }
    queue_cv_.notify_all();
    sender_.join();
  });
}

void SentryClient::run_sender() {
  set_current_thread_name("error_reporting");
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (closing_) return;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    try {
      options_.transport(url_, headers_, body);
    } catch (...) {
      // A report that cannot be delivered is dropped; the agent goes on.
    }
    lock.lock();
    sending_ = false;
    queue_cv_.notify_all();
  }
}

std::string SentryClient::make_envelope(const json& event) {
  const std::string payload = dump(event);
  json header = {{"event_id", event.value("event_id", "")},
                 {"sent_at", time_utils::utc_iso(utils::clock().now()) + "Z"}};
  json item = {{"type", "event"}, {"length", payload.size()}};
  return dump(header) + "\n" + dump(item) + "\n" + payload + "\n";
}

Headers SentryClient::make_headers(const Dsn& dsn, const std::string& release) {
  return {"Content-Type: application/x-sentry-envelope",
          fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", CLIENT_NAME,
                      release, dsn.public_key)};
}

void SentryLogSink::attach(std::shared_ptr<SentryClient> client) {
  std::lock_guard lock(mutex_);
  client_ = std::move(client);
}

std::shared_ptr<SentryClient> SentryLogSink::client() {
  std::lock_guard lock(mutex_);
  return client_;
}

void SentryLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  // A record logged while an event is being built (by the filter, say) must
  // not start another event.
  static thread_local bool inside = false;
  if (inside || msg.level < spdlog::level::info) return;
  auto c = client();
  if (!c) return;
  inside = true;
  try {
    const std::string text(msg.payload.data(), msg.payload.size());
    const std::string logger(msg.logger_name.data(), msg.logger_name.size());
    const std::string level = msg.level >= spdlog::level::critical ? "fatal"
                              : msg.level >= spdlog::level::err    ? "error"
                              : msg.level >= spdlog::level::warn   ? "warning"
                                                                   : "info";
    if (msg.level >= spdlog::level::err) c->capture_event(level, logger, text);
    c->add_breadcrumb("log", logger, level, text);
  } catch (...) {
    // Error reporting never disturbs the log itself.
  }
  inside = false;
}

}  // namespace zavro_agent::utils::sentry_client
