// Logging users off against a stand-in of the terminal sessions: which
// sessions each mode chooses, the wait for them to end (recorded pauses),
// sessions that stay or cannot be logged off, and failing listings.
#include "zavro_agent/actions/system/windows_wts_code.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "support/platform_fakes.h"
#include "support/test_support.h"

namespace zavro_agent::actions::system_actions::windows_wts_code {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using utils::zavro_api_service::HttpResponse;
using utils::zavro_api_service::RequestResult;

class HookClock : public zavro_test::RecordingClock {
 public:
  void sleep_for(utils::Seconds d) override {
    RecordingClock::sleep_for(d);
    if (on_sleep) on_sleep();
  }
  std::function<void()> on_sleep;
};

constexpr int LISTENER = 65536;

class WtsLogoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status_.set_status_post(
        [this](const json& record) {
          std::lock_guard lock(mutex_);
          records_.push_back(record);
          HttpResponse response;
          response.status_code = 200;
          response.body = R"({"kill": false})";
          return RequestResult{true, response, std::nullopt};
        },
        json{{"jobId", 1}}, false);
    fill();
  }
  // The sessions as at the start, nothing logged off and no output yet.
  void fill() {
    // services; the console user; a remote user; a remote user who
    // disconnected; the logon screen without a user; the remote listener.
    sessions_.sessions = {{0, 4, "Services"}, {1, 0, "Console"}, {2, 0, "RDP-Tcp#0"},
                          {3, 4, ""},         {4, 1, "Console2"}, {LISTENER, 6, "RDP-Tcp"}};
    for (const auto& [id, user, protocol] : std::vector<std::tuple<int, std::string, int>>{
             {0, "", 0}, {1, "alice", 0}, {2, "bob", 2}, {3, "carol", 2}, {4, "", 0}, {LISTENER, "", 2}}) {
      sessions_.info[{id, "WTSUserName"}] = user;
      sessions_.info[{id, "WTSClientProtocolType"}] = protocol;
    }
    sessions_.logged_off.clear();
    status_.send();
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  void TearDown() override {
    status_.shutdown();
    GenericStatusUpdate::set_signal_sender(nullptr);
  }

  // Everything appended to the reporter so far.
  std::string output() {
    status_.send();
    std::lock_guard lock(mutex_);
    std::string text;
    for (const json& r : records_)
      if (r.contains("stdout")) text += r["stdout"].get<std::string>();
    return text;
  }
  double waited() {
    const auto s = clock_.sleeps();
    return std::accumulate(s.begin(), s.end(), 0.0);
  }

  HookClock clock_;
  zavro_test::ScopedClock scoped_{clock_};
  zavro_test::FakeTerminalSessions sessions_;
  GenericStatusUpdate& status_ = GenericStatusUpdate::fresh();
  std::mutex mutex_;
  std::vector<json> records_;
  std::atomic<bool> killed_{false};
};

TEST_F(WtsLogoffTest, EachModeChoosesItsSessionsAndWaitsForThemToEnd) {
  struct Case {
    std::string mode;
    std::vector<json> ids;
    std::vector<int> logged_off;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"all", {}, {1, 2, 3}, {"Logging off session 1 (alice)\n", "All 3 session(s) logged off\n"}},
      {"remote", {}, {2, 3}, {"Logging off session 3 (carol)\n", "All 2 session(s) logged off\n"}},
      {"sessionId",
       {2, "3", 2, 0, LISTENER, 99, "x", -1, 4.5},
       {2, 3},
       {"Session 0 is the services' session, it is not logged off\n",
        "Session 65536 waits for remote connections, it is not logged off\n", "Session 99 not found\n",
        "Ignoring invalid session id \"x\"\n", "Ignoring invalid session id -1\n",
        "Ignoring invalid session id 4.5\n", "All 2 session(s) logged off\n"}},
      // An explicit request takes a session without a user too.
      {"sessionId", {4}, {4}, {"Logging off session 4\n"}},
  };
  for (const auto& c : cases) {
    fill();
    const LogoffOutcome outcome = logoff_users(sessions_, status_, 900, 5, c.mode, c.ids);
    EXPECT_TRUE(outcome.listed);
    EXPECT_EQ(sessions_.logged_off, c.logged_off) << c.mode;
    EXPECT_EQ(outcome.requested, c.logged_off) << c.mode;
    EXPECT_EQ(outcome.ended, c.logged_off) << c.mode;
    EXPECT_THAT(outcome.remaining, IsEmpty());
    const std::string text = output();
    for (const auto& line : c.lines) EXPECT_THAT(text, HasSubstr(line)) << c.mode;
    for (const int id : {0, LISTENER}) {
      const auto& listed = sessions_.sessions;
      EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [id](const auto& s) { return s.session_id == id; }))
          << "session " << id << " stays, mode " << c.mode;
    }
  }
  // Each run found its sessions gone after the first pause.
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{5, 5, 5, 5}));

  fill();
  EXPECT_THAT(logoff_users(sessions_, status_, 900, 5, "everyone").requested, IsEmpty());
  EXPECT_THAT(sessions_.logged_off, IsEmpty());
  EXPECT_THAT(output(), HasSubstr("Error: Invalid logoff mode: everyone\nNo session to log off\n"));
}

TEST_F(WtsLogoffTest, LogoffAllUsersIsModeAll) {
  const LogoffOutcome outcome = logoff_all_users(sessions_, status_, 60, 10);
  EXPECT_THAT(outcome.requested, ElementsAre(1, 2, 3));
  EXPECT_THAT(outcome.ended, ElementsAre(1, 2, 3));
  EXPECT_EQ(clock_.sleeps(), std::vector<double>{10});
}

TEST_F(WtsLogoffTest, TheWaitEndsAtTheLongestWaitWhenASessionStays) {
  sessions_.linger[2] = -1;  // never ends
  sessions_.linger[3] = 1;   // still there at the first look
  const LogoffOutcome outcome = logoff_users(sessions_, status_, 12, 5, "all");
  EXPECT_THAT(outcome.ended, ElementsAre(1, 3));
  EXPECT_THAT(outcome.remaining, ElementsAre(2));
  // The last pause is cut so that the wait ends at the longest wait.
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{5, 5, 2}));
  EXPECT_EQ(sessions_.enumerations, 4);  // once to choose, once after each pause
  const std::string text = output();
  EXPECT_THAT(text, HasSubstr("Waiting up to 12 seconds for 3 session(s) to end\n"));
  EXPECT_THAT(text, HasSubstr("Session 1 ended\n"));
  EXPECT_THAT(text, HasSubstr("Session(s) still present after 12 seconds: 2\n"));
  EXPECT_THAT(text, Not(HasSubstr("All 3")));
}

TEST_F(WtsLogoffTest, TheDefaultLongestWaitIsKeptExactly) {
  sessions_.linger[1] = -1;
  const LogoffOutcome outcome = logoff_users(sessions_, status_, 900, 5, "all");
  EXPECT_THAT(outcome.remaining, ElementsAre(1));
  EXPECT_EQ(clock_.sleeps().size(), 180u);
  EXPECT_EQ(waited(), 900);
}

TEST_F(WtsLogoffTest, FailuresBecomeLinesAndNeverStopTheOthers) {
  // A listing that fails at the start: nothing is logged off, nothing waited for.
  sessions_.fail_enumeration = true;
  LogoffOutcome outcome = logoff_users(sessions_, status_, 900, 5, "all");
  EXPECT_FALSE(outcome.listed);
  EXPECT_THAT(sessions_.logged_off, IsEmpty());
  EXPECT_THAT(clock_.sleeps(), IsEmpty());
  EXPECT_THAT(output(), HasSubstr("Unable to list the sessions: enumeration failed\n"));
  sessions_.fail_enumeration = false;

  // A refused logoff, an unreadable session and a listing that fails while waiting.
  sessions_.refuse_logoff = {2};
  sessions_.failing_session = 3;
  sessions_.failing_enumerations = {sessions_.enumerations + 2};  // the first look after the logoff
  outcome = logoff_users(sessions_, status_, 900, 5, "all");
  EXPECT_TRUE(outcome.listed);
  EXPECT_THAT(sessions_.logged_off, ElementsAre(1, 2));
  EXPECT_THAT(outcome.refused, ElementsAre(2));
  EXPECT_THAT(outcome.requested, ElementsAre(1));
  EXPECT_THAT(outcome.ended, ElementsAre(1));
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{5, 5}));
  const std::string text = output();
  EXPECT_THAT(text, HasSubstr("Unable to read session 3: query failed, left alone\n"));
  EXPECT_THAT(text, HasSubstr("Logging off session 2 (bob)\nUnable to log off session 2 (bob): access denied\n"));
  EXPECT_THAT(text, HasSubstr("All 1 session(s) logged off\n"));

  // Nothing that can be logged off: no wait.
  outcome = logoff_users(sessions_, status_, 900, 5, "sessionId", {2});
  EXPECT_THAT(outcome.refused, ElementsAre(2));
  EXPECT_EQ(clock_.sleeps().size(), 2u);
  EXPECT_THAT(output(), HasSubstr("No session to log off\n"));
}

TEST_F(WtsLogoffTest, RemoteModeLeavesASessionOfUnknownProtocolAlone) {
  sessions_.info[{2, "WTSClientProtocolType"}] = nullptr;
  const LogoffOutcome outcome = logoff_users(sessions_, status_, 900, 5, "remote");
  EXPECT_THAT(outcome.requested, ElementsAre(3));
  EXPECT_THAT(output(), HasSubstr("Session 2 of bob: client protocol unknown (null), left alone\n"));
}

TEST_F(WtsLogoffTest, AKillFromTheServerEndsTheWait) {
  GenericStatusUpdate::set_signal_sender([](int) {});
  sessions_.linger[1] = -1;
  // The reporter's kill timer (its pauses are recorded too) runs on its own
  // thread; it only signals the recorder.
  clock_.on_sleep = [this] {
    if (!killed_.exchange(true)) status_.process_kill();
  };
  const LogoffOutcome outcome = logoff_users(sessions_, status_, 900, 5, "all");
  EXPECT_THAT(outcome.remaining, ElementsAre(1));
  EXPECT_EQ(clock_.sleeps().front(), 5);
  EXPECT_THAT(output(), HasSubstr("Stopped waiting for the logoff: kill from server\n"));
}

}  // namespace
}  // namespace zavro_agent::actions::system_actions::windows_wts_code
