#include "zavro_agent/actions/webhook/agent_webhook.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/captured_log.h"
#include "support/recording_reporter.h"
#include "support/test_support.h"
#include "zavro_agent/actions/wait_reporting.h"

namespace {

namespace webhook = zavro_agent::actions::agent_webhook;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using zavro_agent::utils::zavro_api_service::ZavroApiService;

// A socket on 127.0.0.1; listening when asked (to hold a port), else only bound.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(unsigned short port = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  }
  ~LoopbackSocket() { ::close(fd_); }
  void listen() { ::listen(fd_, 1); }
  unsigned short port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  int fd_;
};

unsigned short free_port() { return LoopbackSocket().port(); }

// Connects (retrying while nothing listens yet), sends the bytes, and reads
// until the listener closes; "" when no connection came about.
class Client {
 public:
  explicit Client(unsigned short port) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(2ms);
    }
    timeval tv{5, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes) {
    if (fd_ >= 0) (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  std::string read_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while (fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
};

std::string http_exchange(unsigned short port, const std::string& request) {
  Client c(port);
  c.send(request);
  return c.read_all();
}

std::string get(unsigned short port, const std::string& target) {
  return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

using zavro_test::RecordingReporter;

class WebhookTest : public ::testing::Test {
 protected:
  json action(const json& keys) const {
    json a = {{"jobId", 11},         {"actor", "service"}, {"command", "wait_for_webhook_call"},
              {"bind", "127.0.0.1"}, {"port", port_},      {"timeout", 20}};
    for (const auto& [k, v] : keys.items()) a[k] = v;
    return a;
  }

  zavro_test::TempDir root_;
  ZavroApiService api_{root_.path(), json{{"serverHost", "http://127.0.0.1:1"}}};
  RecordingReporter reporter_;
  unsigned short port_ = free_port();
};

TEST_F(WebhookTest, MatchingGetEndsTheWaitOthersGet404) {
  json a = action({{"url", "/hook"}});
  std::string miss, hit;
  std::thread caller([&] {
    miss = get(port_, "/x/hook");
    hit = get(port_, "/hook?id=7");
  });
  zavro_test::CapturedLog log;
  auto r = webhook::wait_for_webhook_call(api_, a);
  caller.join();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.msg, std::nullopt);  // null on the wire
  EXPECT_EQ(r.error_code, nullptr);
  EXPECT_EQ(status_line(miss), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(status_line(hit), "HTTP/1.0 200 OK");
  EXPECT_TRUE(hit.ends_with("\r\n\r\nWebhook received")) << hit;
  EXPECT_NE(hit.find("Date: "), std::string::npos);
  EXPECT_NE(hit.find("Server: "), std::string::npos);
  EXPECT_EQ(hit.find("Content-Length"), std::string::npos);
  EXPECT_EQ(hit.find("Content-Type"), std::string::npos);
  const std::string text = log.text();
  EXPECT_NE(text.find("Creating webserver on port " + std::to_string(port_) + " and waiting for URL matching /hook"),
            std::string::npos);
  EXPECT_NE(text.find("Received non-matching GET request: /x/hook"), std::string::npos);
  EXPECT_NE(text.find("Received matching GET request: /hook?id=7"), std::string::npos);
  EXPECT_NE(text.find("Matching webhook call received"), std::string::npos);
  EXPECT_EQ(reporter_.starts, 1);
  EXPECT_EQ(reporter_.stops, 1);
}

TEST_F(WebhookTest, PatternMatchesAtTheStartOfPathAndQuery) {
  struct Case {
    std::string pattern, target;
    bool match;
  };
  const std::vector<Case> cases = {
      {"/hook", "/hook?id=7", true},
      {"/hook", "/hooks/a", true},
      {"/hook", "/x/hook", false},
      {"/hook$", "/hook?id=7", false},
      {".*id=7", "/hook?id=7", true},
      {"/a%20b", "/a%20b", true},
      {"/h", "/H", false},
      {".*", "/anything/at/all", true},
  };
  for (const auto& c : cases) {
    webhook::CustomHTTPServer server("127.0.0.1", 0, webhook::compile_url_pattern(c.pattern));
    server.serve_in_background();
    EXPECT_EQ(status_line(get(server.port(), c.target)), c.match ? "HTTP/1.0 200 OK" : "HTTP/1.0 404 Not Found")
        << c.pattern << " " << c.target;
    // The event is set just after the answer went out.
    EXPECT_EQ(server.wait_for_match(zavro_agent::utils::Seconds(c.match ? 5 : 0)), c.match)
        << c.pattern << " " << c.target;
  }
}

TEST_F(WebhookTest, OtherMethodsGet501AndTheWaitGoesOn) {
  json a = action({{"url", "/hook"}});
  std::string post, head, hit;
  std::thread caller([&] {
    post = http_exchange(port_, "POST /hook HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    head = http_exchange(port_, "HEAD /hook HTTP/1.1\r\nHost: x\r\n\r\n");
    hit = get(port_, "/hook");
  });
  auto r = webhook::wait_for_webhook_call(api_, a);
  caller.join();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(status_line(post), "HTTP/1.0 501 Not Implemented");
  EXPECT_EQ(status_line(head), "HTTP/1.0 501 Not Implemented");
  EXPECT_EQ(status_line(hit), "HTTP/1.0 200 OK");
}

TEST_F(WebhookTest, PortInUseFailsAtOnceWithoutReporter) {
  LoopbackSocket holder(port_);
  holder.listen();
  json a = action({{"port", std::to_string(port_)}});  // a text of digits is a port too
  zavro_test::CapturedLog log;
  auto r = webhook::wait_for_webhook_call(api_, a);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, "Failed to create server on port " + std::to_string(port_) + ": [Errno 98] Address already in use");
  EXPECT_EQ(r.error_code, "ACTION_WEBHOOK_PORT_IN_USAGE");
  EXPECT_NE(log.text().find("Port " + std::to_string(port_) + " is already in use."), std::string::npos);
  EXPECT_EQ(reporter_.starts, 0);
}

TEST_F(WebhookTest, PermissionDeniedForAPrivilegedPort) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may bind every port";
  json a = action({{"port", 80}});
  auto r = webhook::wait_for_webhook_call(api_, a);
  if (r.error_code == "ACTION_WEBHOOK_PORT_IN_USAGE") GTEST_SKIP() << "port 80 is taken here";
  EXPECT_EQ(r.error_code, "ACTION_WEBHOOK_PERMISSION_DENIED") << r.msg.value_or("(no message)");
}

TEST_F(WebhookTest, NoCallWithinTheTimeout) {
  zavro_test::RecordingClock clock;
  zavro_test::ScopedClock scoped(clock);
  json a = action({{"timeout", 7.5}});
  zavro_test::CapturedLog log;
  auto r = webhook::wait_for_webhook_call(api_, a);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.msg, std::nullopt);  // null on the wire
  EXPECT_EQ(r.error_code, "ACTION_TIMEOUT");
  EXPECT_EQ(clock.sleeps(), std::vector<double>{7.5});
  EXPECT_NE(log.text().find("warning Timeout reached without receiving a matching webhook call"), std::string::npos);
  EXPECT_EQ(reporter_.starts, 1);
  EXPECT_EQ(reporter_.stops, 1);

  json no_timeout = action({{"timeout", nullptr}, {"maxRuntime", 42}});
  webhook::wait_for_webhook_call(api_, no_timeout);
  EXPECT_EQ(clock.sleeps().back(), 42);
}

TEST_F(WebhookTest, TwoActionsInARowOnTheSamePort) {
  for (int round = 0; round < 2; ++round) {
    json a = action(json::object());
    auto caller = std::async(std::launch::async, [&] { return get(port_, "/any"); });
    EXPECT_TRUE(webhook::wait_for_webhook_call(api_, a).ok) << round;
    EXPECT_EQ(status_line(caller.get()), "HTTP/1.0 200 OK");
  }
}

TEST_F(WebhookTest, BadPortOrPatternFailsAtOnce) {
  struct Case {
    json keys;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {{{"port", "80a"}}, "port must be a whole number"},
      {{{"port", 70000}}, "port must be a whole number"},
      {{{"port", -1}}, "port must be a whole number"},
      {{{"port", 8080.5}}, "port must be a whole number"},
      {{{"url", "(unclosed"}}, "url is not a valid regular expression"},
      {{{"url", "/(a)\\1"}}, "url is not a valid regular expression"},  // back-reference
      // Numbers too long for the regex compiler to read safely.
      {{{"url", "/(a)\\99999999999999999999"}}, "url is not a valid regular expression"},
      {{{"url", "/a{99999999999999999999}"}}, "url is not a valid regular expression"},
      {{{"url", "/a{1,99999999999999999999}"}}, "url is not a valid regular expression"},
      {{{"bind", 17}}, "bind must be a text"},
      {{{"url", std::string(1025, 'a')}}, "url pattern is 1025 characters long, the listener takes at most 1024"},
  };
  for (const auto& c : cases) {
    json a = action(c.keys);
    auto r = webhook::wait_for_webhook_call(api_, a);
    EXPECT_FALSE(r.ok) << c.keys;
    EXPECT_TRUE(r.msg.value_or("").starts_with(c.message_start)) << r.msg.value_or("(no message)");
    EXPECT_EQ(r.error_code, "ACTION_UNKNOWN_EXCEPTION");
  }
  EXPECT_EQ(reporter_.starts, 0);
}

TEST_F(WebhookTest, SlowRequestIsDroppedAndDoesNotBlockTheNextCaller) {
  webhook::RequestLimits limits;
  limits.read_timeout = 100ms;
  webhook::CustomHTTPServer server("127.0.0.1", 0, webhook::compile_url_pattern("/hook"), limits);
  server.serve_in_background();
  Client slow(server.port());
  ASSERT_TRUE(slow.connected());
  slow.send("GET /ho");  // and nothing more
  std::string answer;
  std::thread next([&] { answer = get(server.port(), "/hook"); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.read_all(), "");  // closed without an answer
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  next.join();
  EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK");
}

TEST_F(WebhookTest, OversizedRequestIsDroppedWithoutAMatch) {
  webhook::CustomHTTPServer server("127.0.0.1", 0, webhook::compile_url_pattern(".*"));
  server.serve_in_background();
  const std::string huge_header = "X-Fill: " + std::string(20000, 'a') + "\r\n";
  EXPECT_EQ(status_line(http_exchange(server.port(), "GET /hook HTTP/1.1\r\n" + huge_header + "\r\n")).find("200"),
            std::string::npos);
  const std::string huge_body = std::string(100000, 'b');
  EXPECT_EQ(
      status_line(http_exchange(server.port(), "POST /hook HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + huge_body))
          .find("501"),
      std::string::npos);
  EXPECT_FALSE(server.wait_for_match(zavro_agent::utils::Seconds(0)));
  EXPECT_EQ(status_line(get(server.port(), "/after")), "HTTP/1.0 200 OK");
}

TEST_F(WebhookTest, LongTargetsAgainstBacktrackingPatternsAreAnswered) {
  for (const char* pattern : {"/(a|b)*x", "/(a*)*x", "/((a+)+)+x", "/.*.*.*x"}) {
    webhook::CustomHTTPServer server("127.0.0.1", 0, webhook::compile_url_pattern(pattern));
    server.serve_in_background();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(status_line(get(server.port(), "/" + std::string(8000, 'a'))), "HTTP/1.0 404 Not Found") << pattern;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << pattern;
  }
}

// The pattern's and the target's lengths are bounded: the compiler descends
// once per nesting level, and the matcher's work grows with both.
TEST_F(WebhookTest, PatternAndTargetLengthsAreBounded) {
  const std::string nested = std::string(510, '(') + "/" + std::string(510, ')') + ".*";
  ASSERT_EQ(nested.size(), webhook::MAX_URL_PATTERN_LENGTH - 1);
  const std::regex deep = webhook::compile_url_pattern(nested);
  EXPECT_TRUE(webhook::target_matches("/hook", deep));
  EXPECT_THROW(webhook::compile_url_pattern(std::string(webhook::MAX_URL_PATTERN_LENGTH + 1, '(')), std::regex_error);
  EXPECT_THROW(webhook::compile_url_pattern(std::string(100000, '(')), std::regex_error);

  const std::regex any = webhook::compile_url_pattern(".*");
  EXPECT_TRUE(webhook::target_matches("/" + std::string(webhook::MAX_MATCHED_TARGET_LENGTH - 1, 'a'), any));
  EXPECT_FALSE(webhook::target_matches("/" + std::string(webhook::MAX_MATCHED_TARGET_LENGTH, 'a'), any));

  // A listener whose header limit lets a longer target through answers 404.
  webhook::RequestLimits limits;
  limits.max_header_bytes = 64 * 1024;
  webhook::CustomHTTPServer server("127.0.0.1", 0, any, limits);
  server.serve_in_background();
  zavro_test::CapturedLog log;
  EXPECT_EQ(status_line(get(server.port(), "/" + std::string(20000, 'a'))), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(status_line(get(server.port(), "/hook")), "HTTP/1.0 200 OK");
  server.shutdown();
  EXPECT_NE(log.text().find("a target of 20001 bytes is longer than the 8192 that are matched"), std::string::npos)
      << log.text().substr(0, 500);
}

TEST_F(WebhookTest, LoggedTargetsHaveControlAndNonAsciiBytesEscaped) {
  webhook::CustomHTTPServer server("127.0.0.1", 0, webhook::compile_url_pattern("/x"));
  server.serve_in_background();
  zavro_test::CapturedLog log;
  get(server.port(), "/h\xc3\xa9\\");
  server.shutdown();
  EXPECT_NE(log.text().find("Received non-matching GET request: /h\\xc3\\xa9\\\\"), std::string::npos) << log.text();

  EXPECT_EQ(webhook::escape_for_log("a\r\nb\x1b[31m\x7f"), "a\\x0d\\x0ab\\x1b[31m\\x7f");
}

TEST_F(WebhookTest, OpenToEveryCallerOnlyWhenAllInterfacesMeetAMatchAllPattern) {
  struct Case {
    std::string bind, pattern;
    bool open;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", ".*", true},     {"0.0.0.0", "", true},      {"0.0.0.0", "/?", true}, {"::", ".*", true},
      {"0.0.0.0", "/hook", false}, {"127.0.0.1", ".*", false}, {"10.1.2.3", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(webhook::accepts_any_caller(c.bind, webhook::compile_url_pattern(c.pattern)), c.open)
        << c.bind << " " << c.pattern;
}

}  // namespace
