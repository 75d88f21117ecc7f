// The wake-up channel client against the test management server's WebSocket
// endpoint: the announce, the messages, the TLS options, the clear-text
// fallback switch, pings and the reconnect back-off.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "support/captured_log.h"
#include "support/test_server.h"
#include "support/test_server_websocket.h"
#include "support/test_support.h"
#include "zavro_agent/background_processes/zavro_ws.h"
#include "zavro_agent/utils/http_utils.h"
#include "zavro_agent/platform/console.h"
#include "zavro_agent/utils/windows_conhost.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::background_processes::zavro_ws {
namespace {

using namespace zavro_test;
using namespace std::chrono_literals;

constexpr const char* TOKEN = "lht-device-token-7f3a9c";

class WakeupClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.write_agent_root(root.path());
    options.agent_root = root.path();
    options.token = TOKEN;
    options.wake_event = &wake;
    options.open_timeout = 10s;
  }

  void write_https_config(const std::string& text) {
    std::ofstream(root / utils::http_utils::HTTPS_CONFIG_FILE, std::ios::trunc) << "[DEFAULT]\n" << text;
  }
  void write_ws_server(const std::string& ws_server) {
    AgentRootOptions root_options;
    root_options.ws_server = ws_server;
    server.write_agent_root(root.path(), root_options);
  }

  // Runs one connection in the background.
  std::future<LoopEnd> start_loop() {
    return std::async(std::launch::async, [this] { return wakeup_loop(options); });
  }

  TestServer server;
  TempDir root;
  utils::WakeEvent wake;
  WakeupOptions options;
};

TEST_F(WakeupClientTest, AnnouncesWithTheTokenAndWakesOnInstantWakeupUntilJsonDataEndsIt) {
  CapturedLog log;
  auto loop = start_loop();
  ASSERT_TRUE(server.websocket().wait_for_announced(1, 20s));
  const auto first = server.websocket().connections().at(0);
  EXPECT_TRUE(first.tls);
  EXPECT_EQ(first.announce, TOKEN);
  EXPECT_EQ(first.host, server.host());
  EXPECT_EQ(first.sni, "") << "no server name is sent for an address";

  // A near miss is only logged; the exact word wakes, and the connection stays.
  server.websocket().send("InstantWakeup");
  server.websocket().send("instantWakeup");
  ASSERT_TRUE(wake.wait(utils::Seconds(20)));
  wake.clear();
  EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout) << "instantWakeup keeps the connection";

  server.websocket().send("jsonData:{\"reason\": \"job\"}");
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(loop.get(), LoopEnd::kJsonData);
  EXPECT_TRUE(wake.is_set());
  EXPECT_TRUE(log.has("info json data parsed successfully"));
  EXPECT_TRUE(log.has("info Websocket got answer InstantWakeup"));
  EXPECT_EQ(log.text().find(TOKEN), std::string::npos) << "the device token never reaches the log";
}

TEST_F(WakeupClientTest, JsonDataThatIsNoJsonStillWakesAndEndsTheConnection) {
  CapturedLog log;
  auto loop = start_loop();
  ASSERT_TRUE(server.websocket().wait_for_announced(1, 20s));
  server.websocket().send("jsonData:not json");
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(loop.get(), LoopEnd::kJsonData);
  EXPECT_TRUE(wake.is_set());
  EXPECT_NE(log.text().find("warning Failed to parse json data: "), std::string::npos) << log.text();
  EXPECT_TRUE(server.websocket().wait_for_closed(1, 20s)) << "the connection is dropped";
}

TEST_F(WakeupClientTest, ServerCloseEndsTheConnectionWithAnError) {
  auto loop = start_loop();
  ASSERT_TRUE(server.websocket().wait_for_announced(1, 20s));
  server.websocket().close_all();
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  EXPECT_THROW(loop.get(), std::runtime_error);
  EXPECT_FALSE(wake.is_set());
}

TEST_F(WakeupClientTest, PingsKeepTheConnectionAlive) {
  options.ping_interval = 20ms;
  auto loop = start_loop();
  ASSERT_TRUE(server.websocket().wait_for_announced(1, 20s));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server.websocket().connections().at(0).pings < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(server.websocket().connections().at(0).pings, 3u);
  server.websocket().send("jsonData:{}");
  EXPECT_EQ(loop.get(), LoopEnd::kJsonData);
}

// No clear-text fallback unless the local setting turns it on: the device
// token must not travel readable on the wire by default.
TEST_F(WakeupClientTest, ClearTextFallbackOnlyWhenTheSettingAllowsIt) {
  server.websocket().set_refuse_tls(true);
  {
    CapturedLog log;
    EXPECT_EQ(wakeup_loop(options), LoopEnd::kNotOpened);
    EXPECT_TRUE(server.websocket().connections().empty()) << "nothing was sent unencrypted";
    EXPECT_NE(log.text().find("no fallback to ws://"), std::string::npos) << log.text();
  }
  for (const std::string value : {"true", "1", "False"}) {  // only the exact "True" turns it on
    write_https_config("cert_store = certifi\nverify = True\nallow_unencrypted_wakeup = " + value + "\n");
    EXPECT_EQ(wakeup_loop(options), LoopEnd::kNotOpened) << value;
  }
  EXPECT_TRUE(server.websocket().connections().empty());

  write_https_config("cert_store = certifi\nverify = True\nallow_unencrypted_wakeup = True\n");
  auto loop = start_loop();
  ASSERT_TRUE(server.websocket().wait_for_announced(1, 20s));
  const auto plain = server.websocket().connections().at(0);
  EXPECT_FALSE(plain.tls);
  EXPECT_EQ(plain.announce, TOKEN);
  server.websocket().send("instantWakeup");
  EXPECT_TRUE(wake.wait(utils::Seconds(20)));
  server.websocket().send("jsonData:{}");
  EXPECT_EQ(loop.get(), LoopEnd::kJsonData);
}

// Which server certificates the wake-up connection accepts.
struct TlsCase {
  const char* name;
  std::string https_config;
  bool other_name_certificate;  // a certificate for other.zavro.test (its CA trusted too)
  bool untrusted_certificate;   // a certificate of a CA nobody trusts
  bool remove_ca_file;
  bool opens;
};

TEST_F(WakeupClientTest, TlsOptionsDecideWhichServersAreAccepted) {
  const std::vector<TlsCase> cases = {
      {"agent CA, host check, IP SAN", "cert_store = certifi\nverify = True\n", false, false, false, true},
      {"verify absent means on", "cert_store = certifi\n", false, false, false, true},
      {"host check fails for another name", "cert_store = certifi\nverify = True\n", true, false, false, false},
      {"verify off skips the host check", "cert_store = certifi\nverify = False\n", true, false, false, true},
      {"verify off still checks the chain", "cert_store = certifi\nverify = False\n", false, true, false, false},
      {"system store does not know the test CA", "cert_store = system\nverify = True\n", false, false, false, false},
      {"absent cert_store means the system store", "verify = True\n", false, false, false, false},
      {"missing CA file falls back to the system store", "cert_store = certifi\n", false, false, true, false},
  };
  const fs::path ca_file = utils::http_utils::agent_ca_file(root.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.write_agent_root(root.path());
    std::ofstream(ca_file, std::ios::app) << server.websocket().other_ca_pem();
    if (c.remove_ca_file) fs::remove(ca_file);
    write_https_config(c.https_config);
    server.websocket().set_other_name_certificate(c.other_name_certificate);
    server.set_untrusted_certificate(c.untrusted_certificate);
    const size_t before = server.websocket().connections().size();
    auto loop = start_loop();
    if (c.opens) {
      ASSERT_TRUE(server.websocket().wait_for_announced(before + 1, 20s));
      server.websocket().send("jsonData:{}");
      EXPECT_EQ(loop.get(), LoopEnd::kJsonData);
    } else {
      EXPECT_EQ(loop.get(), LoopEnd::kNotOpened);
      EXPECT_EQ(server.websocket().connections().size(), before);
    }
  }
}

TEST_F(WakeupClientTest, HostNameGoesOutAsServerName) {
  write_ws_server("localhost:" + std::to_string(server.port()));
  auto loop = start_loop();
  ASSERT_TRUE(server.websocket().wait_for_announced(1, 20s));
  EXPECT_EQ(server.websocket().connections().at(0).sni, "localhost");
  EXPECT_EQ(server.websocket().connections().at(0).host, "localhost:" + std::to_string(server.port()));
  server.websocket().send("jsonData:{}");
  EXPECT_EQ(loop.get(), LoopEnd::kJsonData);
}

// Refused connections in a row wait 10, 30, 60, 60 and then 300 seconds, on
// the injectable clock.
TEST_F(WakeupClientTest, RefusedConnectionsBackOffByTheTable) {
  RecordingClock clock;
  ScopedClock scoped{clock};
  server.websocket().set_refuse_tls(true);
  websocket_subprocess_loop(options, 7);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 30, 60, 60, 300, 300, 300}));
}

TEST(ReconnectBackoff, WaitsByTheDurationOfTheLastConnection) {
  struct Step {
    double duration;
    double wait;
  };
  // Two hours then a break: 5 s; a short one after: 10 s again; a long one resets the count.
  const std::vector<Step> steps = {{7200, 5}, {20, 10}, {0, 30}, {59.9, 60}, {1, 60}, {1, 300},
                                   {1, 300},  {60, 5},  {3, 10}};
  ReconnectBackoff backoff;
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(backoff.next_wait(steps[i].duration), steps[i].wait) << "step " << i;
}

TEST(ParseWsServer, HostPortAndHostHeader) {
  struct Case {
    std::string text;
    bool tls;
    std::optional<std::string> host, port;
  };
  const std::vector<Case> cases = {
      {"ws.example.com", true, "ws.example.com", "443"},
      {"ws.example.com", false, "ws.example.com", "80"},
      {"ws.example.com:8443", true, "ws.example.com", "8443"},
      {"127.0.0.1:9000", true, "127.0.0.1", "9000"},
      {"[::1]:9000", true, "::1", "9000"},
      {"[::1]", false, "::1", "80"},
      {"", true, std::nullopt, std::nullopt},
      {"host:", true, std::nullopt, std::nullopt},
      {"host:port", true, std::nullopt, std::nullopt},
      {"[::1", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto address = parse_ws_server(c.text, c.tls);
    ASSERT_EQ(address.has_value(), c.host.has_value()) << c.text;
    if (!address) continue;
    EXPECT_EQ(address->host, *c.host) << c.text;
    EXPECT_EQ(address->port, *c.port) << c.text;
    EXPECT_EQ(address->host_header, c.text);
  }
}

class FakeConsole : public platform::ConsoleDetach {
 public:
  bool free_console(std::string& error) override {
    ++calls;
    if (!succeed) error = "access denied";
    return succeed;
  }
  int calls = 0;
  bool succeed = true;
};

TEST(FreeConhost, DetachesOnWindowsOnlyAndLogsAFailure) {
  struct Case {
    const char* system;
    bool succeed;
    int calls;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"Linux", true, 0, "debug free_conhost: not required on this platform"},
      {"Windows", true, 1, nullptr},
      {"Windows", false, 1, "error free_conhost: unable to detach from the console: access denied"},
  };
  for (const auto& c : cases) {
    utils::platform::set_system_name_for_tests(c.system);
    CapturedLog log;
    const auto console = std::make_shared<FakeConsole>();
    console->succeed = c.succeed;
    platform::ScopedFacility scope(platform::process_console(), console);
    utils::windows_conhost::free_conhost();
    EXPECT_EQ(console->calls, c.calls) << c.system;
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
  utils::platform::set_system_name_for_tests("");
}

}  // namespace
}  // namespace zavro_agent::background_processes::zavro_ws
