#include "zavro_agent/utils/sentry_client.h"

#include <future>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

namespace {

using namespace zavro_agent::utils::sentry_client;

constexpr const char* KEY = "0123456789abcdef0123456789abcdef";

struct Posted {
  std::string url;
  Headers headers;
  std::string body;
};

// The events of one envelope body: header line, item header, event.
json event_of(const std::string& body) {
  std::istringstream in(body);
  std::string header, item, payload;
  std::getline(in, header);
  std::getline(in, item);
  std::getline(in, payload);
  EXPECT_EQ(json::parse(item)["length"], payload.size());
  EXPECT_EQ(json::parse(header)["event_id"], json::parse(payload)["event_id"]);
  EXPECT_TRUE(std::regex_match(json::parse(header)["sent_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")));
  return json::parse(payload);
}

class SentryClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<SentryClient> make_client(std::size_t max_breadcrumbs = 100) {
    Options options;
    options.dsn = Dsn::parse(std::string("https://") + KEY + "@errors.example.com/15");
    options.release = "2.4.2.87";
    options.max_breadcrumbs = max_breadcrumbs;
    options.transport = [this](const std::string& url, const Headers& headers, const std::string& body) {
      std::lock_guard lock(mutex_);
      posted_.push_back({url, headers, body});
      return true;
    };
    return std::make_shared<SentryClient>(std::move(options));
  }
  std::vector<Posted> posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

  std::mutex mutex_;
  std::vector<Posted> posted_;
};

TEST(SentryDsn, ParsesKeyHostAndProject) {
  struct Case {
    std::string text;
    std::string host, path, project, url;
  };
  const std::vector<Case> cases = {
      {std::string("https://") + KEY + "@o1.ingest.example.io/15", "o1.ingest.example.io", "", "15",
       "https://o1.ingest.example.io/api/15/envelope/"},
      {std::string("https://") + KEY + "@errors.example.com:8443/sub/path/4/", "errors.example.com:8443", "/sub/path",
       "4", "https://errors.example.com:8443/sub/path/api/4/envelope/"},
  };
  for (const auto& c : cases) {
    Dsn dsn = Dsn::parse(c.text);
    EXPECT_EQ(dsn.public_key, KEY);
    EXPECT_EQ(dsn.host, c.host);
    EXPECT_EQ(dsn.path, c.path);
    EXPECT_EQ(dsn.project_id, c.project);
    EXPECT_EQ(dsn.envelope_url(), c.url);
  }
}

TEST(SentryDsn, RefusesMalformedOrUnencryptedEndpoints) {
  for (const std::string& text :
       {std::string("http://") + KEY + "@errors.example.com/15", std::string("https://errors.example.com/15"),
        std::string("https://abc@host/15"), std::string("https://") + KEY + "@errors.example.com",
        std::string("https://") + KEY + "@errors.example.com/project", std::string("https://") + KEY + "@bad host/15",
        std::string("")}) {
    EXPECT_THROW(Dsn::parse(text), std::invalid_argument) << text;
  }
}

TEST_F(SentryClientTest, PostsAnEnvelopeWithAuthHeaderTagsUserAndBreadcrumbs) {
  auto client = make_client();
  client->set_tag("server", "api.example.com");
  client->set_tag("gone", "x");
  client->set_tag("gone", std::nullopt);
  client->set_user_id("abc");
  client->add_breadcrumb("log", "core_service", "info", "before");
  auto id = client->capture_event("error", "core_service", "it broke \xff", Exception{"std::runtime_error", "boom"});
  ASSERT_TRUE(id);
  client->close();

  const auto sent = posted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://errors.example.com/api/15/envelope/");
  EXPECT_EQ(sent[0].headers,
            (Headers{"Content-Type: application/x-sentry-envelope",
                     std::string("X-Sentry-Auth: Sentry sentry_version=7, sentry_client=zavro-agent/2.4.2.87, "
                                 "sentry_key=") +
                         KEY}));
  const json event = event_of(sent[0].body);
  EXPECT_EQ(event["event_id"], *id);
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "core_service");
  EXPECT_EQ(event["message"]["formatted"], "it broke \xef\xbf\xbd");  // invalid UTF-8 replaced, not thrown
  EXPECT_EQ(event["release"], "2.4.2.87");
  EXPECT_EQ(event["tags"], (json{{"server", "api.example.com"}}));
  EXPECT_EQ(event["user"]["id"], "abc");
  ASSERT_EQ(event["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "before");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "boom");
  EXPECT_FALSE(event["threads"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST_F(SentryClientTest, KeepsOnlyTheNewestBreadcrumbs) {
  auto client = make_client(3);
  for (int i = 0; i < 5; ++i) client->add_breadcrumb("log", "p", "info", "crumb-" + std::to_string(i));
  client->capture_event("error", "p", "event");
  client->close();
  const json crumbs = event_of(posted().at(0).body)["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[0]["message"], "crumb-2");
  EXPECT_EQ(crumbs[2]["message"], "crumb-4");
}

TEST_F(SentryClientTest, FilterDropsOrChangesEventsInTheReportingThread) {
  Options options;
  options.dsn = Dsn::parse(std::string("https://") + KEY + "@errors.example.com/15");
  options.transport = [this](const std::string& url, const Headers& headers, const std::string& body) {
    std::lock_guard lock(mutex_);
    posted_.push_back({url, headers, body});
    return true;
  };
  const auto caller = std::this_thread::get_id();
  options.before_send = [caller](json& event) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    event["tags"]["seen"] = "yes";
    return event["message"]["formatted"] != "drop me";
  };
  SentryClient client(std::move(options));
  EXPECT_FALSE(client.capture_event("error", "p", "drop me"));
  EXPECT_TRUE(client.capture_event("error", "p", "keep me"));
  client.close();
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(event_of(posted()[0].body)["tags"]["seen"], "yes");
}

TEST_F(SentryClientTest, SlowEndpointNeverBlocksTheCallerAndTheQueueIsBounded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  Options options;
  options.dsn = Dsn::parse(std::string("https://") + KEY + "@errors.example.com/15");
  options.max_queued_events = 2;
  options.transport = [&](const std::string&, const Headers&, const std::string&) {
    ++calls;
    released.wait();
    return true;
  };
  SentryClient client(std::move(options));
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += client.capture_event("error", "p", "e").has_value();
  EXPECT_LE(accepted, 3);  // one in the transport, two waiting
  EXPECT_GE(accepted, 2);
  EXPECT_FALSE(client.flush(std::chrono::milliseconds(10)));
  release.set_value();
  EXPECT_TRUE(client.flush(std::chrono::seconds(5)));
  EXPECT_EQ(calls.load(), accepted);
  client.close();
  EXPECT_FALSE(client.capture_event("error", "p", "after close"));
}

TEST_F(SentryClientTest, LogSinkTurnsErrorsIntoEventsAndInfoIntoBreadcrumbs) {
  auto sink = std::make_shared<SentryLogSink>();
  spdlog::logger logger("core_service", sink);
  logger.set_level(spdlog::level::debug);
  logger.error("not attached yet");  // no client: nothing happens
  auto client = make_client();
  sink->attach(client);
  logger.debug("debug is not kept");
  logger.info("info one");
  logger.warn("warning two");
  logger.error("error three");
  logger.critical("critical four");
  client->close();

  const auto sent = posted();
  ASSERT_EQ(sent.size(), 2u);
  const json first = event_of(sent[0].body);
  const json second = event_of(sent[1].body);
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["message"]["formatted"], "error three");
  EXPECT_EQ(first["logger"], "core_service");
  std::vector<std::string> crumbs;
  for (const auto& c : first["breadcrumbs"]["values"])
    crumbs.push_back(c["level"].get<std::string>() + ":" + c["message"].get<std::string>());
  EXPECT_EQ(crumbs, (std::vector<std::string>{"info:info one", "warning:warning two"}));
  EXPECT_EQ(second["level"], "fatal");
  EXPECT_EQ(second["breadcrumbs"]["values"].back()["message"], "error three");
}

TEST(SentryCurlTransport, UnreachableEndpointIsAFailureNotACrash) {
  const Transport post = curl_transport();
  EXPECT_FALSE(post("https://127.0.0.1:1/api/15/envelope/", {"Content-Type: application/x-sentry-envelope"}, "{}"));
  EXPECT_FALSE(post("http://127.0.0.1:1/api/15/envelope/", {}, "{}"));  // plain HTTP is never used
}

TEST(SentryUuid, IsVersionFourHex) {
  const std::string id = uuid4_hex();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
  EXPECT_NE(id, uuid4_hex());
}

}  // namespace
