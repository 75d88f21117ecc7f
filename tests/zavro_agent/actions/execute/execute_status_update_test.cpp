// The status sender on its own: what a record holds, and how the server's
// answers (kill, stdin) act on a real program.
#include "zavro_agent/actions/execute/execute_status_update.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_support.h"
#include "zavro_agent/actions/execute/execute_environment.h"
#include "zavro_agent/actions/execute/execute_program.h"
#include "zavro_agent/actions/execute/execute_test_support.h"

namespace {

namespace su = zavro_agent::actions::execute_status_update;
namespace program = zavro_agent::actions::execute_program;
using zavro_agent::utils::WakeEvent;
using zavro_test::json;
using zavro_test::StatusSink;

class StatusUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    su::set_self_kill_for_tests([count = self_kills_] { ++*count; });
  }
  // No timer thread outlives the test's clock.
  void TearDown() override { su::cancel_self_kill_timer(); }

  // cat with its input and output as pipes, so what it is fed comes back.
  std::shared_ptr<program::Program> start_cat() {
    program::SpawnRequest request;
    request.argv = {"/bin/cat"};
    request.environment = zavro_agent::actions::execute_environment::entries();
    request.work_directory = dir_.path();
    request.capture_stdout = true;
    request.stdin_pipe = true;
    auto cat = program::Program::spawn(request);
    cat_out_ = cat->take_stdout();
    return cat;
  }
  // What cat echoed within a (real) second.
  std::string echoed() {
    pollfd p{cat_out_.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return "";
    char buf[256];
    const ssize_t n = ::read(cat_out_.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  zavro_test::ScaledClock clock_;
  zavro_test::ScopedClock scoped_{clock_};
  zavro_test::TempDir dir_;
  std::shared_ptr<StatusSink> sink_ = StatusSink::make();
  std::shared_ptr<WakeEvent> kill_event_ = std::make_shared<WakeEvent>();
  std::shared_ptr<std::atomic<int>> self_kills_ = std::make_shared<std::atomic<int>>(0);
  zavro_agent::utils::UniqueFd cat_out_;
};

TEST_F(StatusUpdateTest, RecordsAreNumberedAndCarryTheJobData) {
  su::ExecuteStatusUpdate status(StatusSink::post_to(sink_), kill_event_, false, 3);
  status.send("out\n", std::nullopt, {{"messages", {"m"}}}, {{"jobId", 9}, {"stdout", "job data wins"}}, nullptr);
  status.send(std::nullopt, "err", nullptr, json::array(), nullptr);
  const auto records = sink_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(
      records[0].dump(),
      R"({"sequenceNumber":3,"stdout":"job data wins","stderr":null,"executeInfo":{"messages":["m"]},"jobId":9})");
  EXPECT_EQ(records[1].dump(), R"({"sequenceNumber":4,"stdout":null,"stderr":"err","executeInfo":null})");
  EXPECT_EQ(status.sequence_number(), 5);

  // Without an API client nothing is posted, and the number is used up all the same.
  su::ExecuteStatusUpdate none({}, kill_event_, false, 0);
  none.send(std::nullopt, std::nullopt, nullptr, json::object(), nullptr);
  EXPECT_EQ(none.sequence_number(), 1);
}

TEST_F(StatusUpdateTest, FailedPostsAndOddAnswersChangeNothing) {
  int calls = 0;
  su::ExecuteStatusUpdate status(
      [&](const json&) -> zavro_agent::utils::zavro_api_service::RequestResult {
        ++calls;
        if (calls == 1) return {false, std::nullopt, "connection refused"};
        zavro_agent::utils::zavro_api_service::HttpResponse response;
        response.status_code = 200;
        response.body = calls == 2 ? "not json" : "[1, 2]";
        return {true, response, std::nullopt};
      },
      kill_event_, false, 0);
  for (int i = 0; i < 3; ++i) status.send(std::nullopt, std::nullopt, nullptr, json::object(), nullptr);
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(kill_event_->is_set());
}

TEST_F(StatusUpdateTest, StdinTextIsWrittenUnchangedUnlessWhiteSpace) {
  auto cat = start_cat();
  su::ExecuteStatusUpdate status(StatusSink::post_to(sink_), kill_event_, false, 0);
  sink_->queue_reply({{"stdin", "\n"}});
  sink_->queue_reply({{"stdin", "  \t"}});
  sink_->queue_reply({{"stdin", 42}});
  sink_->queue_reply({{"stdin", "line one\nno line end"}});
  for (int i = 0; i < 4; ++i) status.send(std::nullopt, std::nullopt, nullptr, json::object(), cat);
  EXPECT_EQ(echoed(), "line one\nno line end");
  cat->kill();
}

TEST_F(StatusUpdateTest, KillWinsOverStdinUnlessKillIsIgnored) {
  auto cat = start_cat();
  {
    su::ExecuteStatusUpdate no_kill(StatusSink::post_to(sink_), kill_event_, true, 0);
    sink_->queue_reply({{"kill", true}, {"stdin", "fed\n"}});
    no_kill.send(std::nullopt, std::nullopt, nullptr, json::object(), cat);
    EXPECT_EQ(echoed(), "fed\n");
    EXPECT_FALSE(cat->has_exited());
    EXPECT_FALSE(kill_event_->is_set());
  }
  su::ExecuteStatusUpdate status(StatusSink::post_to(sink_), kill_event_, false, 0);
  sink_->queue_reply({{"kill", 1}, {"stdin", "not fed\n"}});
  status.send(std::nullopt, std::nullopt, nullptr, json::object(), cat);
  EXPECT_TRUE(cat->has_exited());
  EXPECT_EQ(cat->reap(zavro_agent::utils::Seconds(1)), -SIGKILL);
  EXPECT_EQ(echoed(), "") << "the text of a kill answer is not written";
  EXPECT_TRUE(kill_event_->is_set());
}

TEST_F(StatusUpdateTest, KillWithoutAProgramStillStartsTheSelfKillOnce) {
  su::ExecuteStatusUpdate status(StatusSink::post_to(sink_), kill_event_, false, 0);
  for (const json& kill : {json(false), json(0), json(""), json(nullptr)}) {
    sink_->queue_reply({{"kill", kill}});
    status.send(std::nullopt, std::nullopt, nullptr, json::object(), nullptr);
  }
  EXPECT_FALSE(kill_event_->is_set()) << "no true value, no kill";
  for (const json& kill : {json(true), json("yes"), json(2)}) {
    sink_->queue_reply({{"kill", kill}});
    status.send(std::nullopt, std::nullopt, nullptr, json::object(), nullptr);
  }
  EXPECT_TRUE(kill_event_->is_set());
  EXPECT_TRUE(zavro_test::eventually([&] { return *self_kills_ >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // two more timers would have fired by now
  EXPECT_EQ(*self_kills_, 1) << "a second kill order starts no second timer";
}

TEST_F(StatusUpdateTest, StdinToAProgramThatDoesNotReadOrHasNoInput) {
  program::SpawnRequest request;
  request.argv = {"/bin/sleep", "5"};
  request.work_directory = dir_.path();
  request.stdin_pipe = true;
  auto sleeper = program::Program::spawn(request);
  // More than the pipe holds: the write gives up after its bound, the caller is not blocked.
  const auto started = std::chrono::steady_clock::now();
  const std::string error = sleeper->write_stdin(std::string(1 << 20, 'x'), zavro_agent::utils::Seconds(0.05));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_NE(error.find("did not read its input"), std::string::npos) << error;
  EXPECT_FALSE(sleeper->has_exited());
  sleeper->kill();
  sleeper->reap(zavro_agent::utils::Seconds(100));
  // Its input is gone with it: EPIPE, and this process lives on.
  EXPECT_EQ(sleeper->write_stdin("x", zavro_agent::utils::Seconds(0.05)), "Broken pipe");

  request.stdin_pipe = false;
  auto no_input = program::Program::spawn(request);
  su::ExecuteStatusUpdate status(StatusSink::post_to(sink_), kill_event_, false, 0);
  sink_->queue_reply({{"stdin", "x"}});
  status.send(std::nullopt, std::nullopt, nullptr, json::object(), no_input);
  EXPECT_EQ(no_input->write_stdin("x", zavro_agent::utils::Seconds(0)), "process has no STDIN");
  no_input->kill();
}

TEST_F(StatusUpdateTest, OutputSenderPostsEveryIntervalAndOnceMoreAtTheEnd) {
  auto wake = std::make_shared<WakeEvent>();
  auto out = std::make_shared<zavro_agent::actions::execute_output::OutputBuffer>(wake);
  auto err = std::make_shared<zavro_agent::actions::execute_output::OutputBuffer>(wake);
  auto status = std::make_shared<su::ExecuteStatusUpdate>(StatusSink::post_to(sink_), kill_event_, false, 0);
  out->append("early\n");
  su::OutputSender sender(out, err, wake, status, {{"jobId", 1}}, nullptr);
  ASSERT_TRUE(zavro_test::eventually([&] { return sink_->records().size() >= 2; }));
  out->append("late\n");
  sender.finish();
  EXPECT_TRUE(sender.join_within(zavro_agent::utils::Seconds(100)));
  const auto records = sink_->records();
  EXPECT_EQ(records.front()["stdout"], "early\n");
  EXPECT_EQ(records.back()["stdout"], "late\n");
  EXPECT_EQ(sink_->joined("stdout"), "early\nlate\n");
  for (const auto& r : records) EXPECT_EQ(r["jobId"], 1);
}

// Output that passes the flush threshold is posted at once, not at the next
// interval: the clock here never lets an interval run out.
TEST_F(StatusUpdateTest, OutputSenderPostsAtOnceWhenABufferPassesTheThreshold) {
  zavro_test::BlockingClock blocking;
  zavro_test::ScopedClock scoped(blocking);
  auto wake = std::make_shared<WakeEvent>();
  auto out = std::make_shared<zavro_agent::actions::execute_output::OutputBuffer>(wake, 1000);
  auto err = std::make_shared<zavro_agent::actions::execute_output::OutputBuffer>(wake, 1000);
  auto status = std::make_shared<su::ExecuteStatusUpdate>(StatusSink::post_to(sink_), kill_event_, false, 0);
  su::OutputSender sender(out, err, wake, status, json::object(), nullptr);
  out->append(std::string(999, 'a'));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sink_->records().empty()) << "below the threshold: nothing yet";
  err->append(std::string(1000, 'b'));
  ASSERT_TRUE(zavro_test::eventually([&] { return sink_->records().size() == 1; }));
  const json record = sink_->records()[0];
  EXPECT_EQ(record["stdout"], std::string(999, 'a'));
  EXPECT_EQ(record["stderr"], std::string(1000, 'b'));
  sender.finish();
  sender.join();
  EXPECT_EQ(sink_->records().size(), 2u) << "one more post at the end";
}

}  // namespace
