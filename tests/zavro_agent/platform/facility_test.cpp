// The binding of a platform facility: what a reader gets with nothing bound,
// with a stand-in, with scopes inside scopes, and while another thread
// changes the binding.
#include "zavro_agent/platform/facility.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zavro_agent/platform/bitlocker_tool.h"
#include "zavro_agent/platform/companion_modules.h"
#include "zavro_agent/platform/console.h"
#include "zavro_agent/platform/local_user_accounts.h"
#include "zavro_agent/platform/registry.h"
#include "zavro_agent/platform/service_control.h"
#include "zavro_agent/platform/system_events.h"
#include "zavro_agent/platform/task_scheduler.h"
#include "zavro_agent/platform/terminal_sessions.h"
#include "zavro_agent/platform/user_process_start.h"
#include "zavro_agent/platform/window_list.h"

namespace zavro_agent::platform {
namespace {

class Greeter {
 public:
  virtual ~Greeter() = default;
  virtual std::string greet() = 0;
};

class NamedGreeter : public Greeter {
 public:
  explicit NamedGreeter(std::string name, std::shared_ptr<int> alive = nullptr)
      : name_(std::move(name)), alive_(std::move(alive)) {
    if (alive_) ++*alive_;
  }
  ~NamedGreeter() override {
    if (alive_) --*alive_;
  }
  std::string greet() override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<int> alive_;
};

TEST(Facility, NothingBoundIsAClearErrorForRequireAndNothingForFind) {
  Facility<Greeter> greeter("the greeter");
  EXPECT_EQ(greeter.find(), nullptr);
  try {
    greeter.require();
    FAIL() << "no error";
  } catch (const PlatformUnavailable& e) {
    EXPECT_STREQ(e.what(), "the greeter is not available on this system");
  }
}

TEST(Facility, ScopesInsideScopesPutTheEarlierBindingBack) {
  Facility<Greeter> greeter("the greeter", std::make_shared<NamedGreeter>("system"));
  {
    ScopedFacility outer(greeter, std::make_shared<NamedGreeter>("outer"));
    {
      ScopedFacility inner(greeter, std::make_shared<NamedGreeter>("inner"));
      EXPECT_EQ(greeter.require()->greet(), "inner");
      {
        ScopedFacility none(greeter, nullptr);
        EXPECT_THROW(greeter.require(), PlatformUnavailable);
      }
      EXPECT_EQ(greeter.require()->greet(), "inner");
    }
    EXPECT_EQ(greeter.require()->greet(), "outer");
  }
  EXPECT_EQ(greeter.require()->greet(), "system");
}

TEST(Facility, AReaderKeepsItsStandInAfterTheScopeEnds) {
  Facility<Greeter> greeter("the greeter");
  const auto alive = std::make_shared<int>(0);
  std::shared_ptr<Greeter> held;
  {
    ScopedFacility scope(greeter, std::make_shared<NamedGreeter>("stand-in", alive));
    held = greeter.require();
  }
  EXPECT_EQ(greeter.find(), nullptr);
  EXPECT_EQ(*alive, 1);
  EXPECT_EQ(held->greet(), "stand-in");
  held.reset();
  EXPECT_EQ(*alive, 0);
}

TEST(Facility, ReadersOnOtherThreadsSeeAWholeBindingOrNone) {
  Facility<Greeter> greeter("the greeter");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        if (const auto bound = greeter.find(); bound && bound->greet() != "a" && bound->greet() != "b") ++wrong;
      }
    });
  for (int i = 0; i < 2000; ++i) {
    ScopedFacility scope(greeter, std::make_shared<NamedGreeter>(i % 2 ? "a" : "b"));
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
}

// The texts name the facility: they reach the server in action results.
TEST(SystemFacilities, ThisBuildBindsNoneAndEachNamesItself) {
  const struct {
    std::function<void()> get;
    const char* text;
  } cases[] = {
      {[] { registry().require(); }, "the registry is not available on this system"},
      {[] { bitlocker_tool().require(); }, "manage-bde is not available on this system"},
      {[] { task_scheduler_service().require(); }, "the Task Scheduler is not available on this system"},
      {[] { service_control().require(); }, "the Service Control Manager is not available on this system"},
      {[] { local_user_accounts().require(); }, "local user management is not available on this system"},
      {[] { windows_inventory().require(); }, "the module windows_inventory is not available on this system"},
      {[] { window_monitoring().require(); }, "the module window_monitoring is not available on this system"},
      {[] { macos_inventory().require(); }, "the module macOS_wmi_inventory is not available on this system"},
      {[] { user_process_starter().require(); }, "starting a program as another user is not available on this system"},
      {[] { window_list().require(); }, "the window list is not available on this system"},
      {[] { system_event_source().require(); },
       "the system event notification service is not available on this system"},
      {[] { terminal_sessions().require(); }, "the terminal-session service is not available on this system"},
      {[] { process_console().require(); }, "the console is not available on this system"},
  };
  for (const auto& c : cases) {
    try {
      c.get();
      ADD_FAILURE() << "bound: " << c.text;
    } catch (const PlatformUnavailable& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace zavro_agent::platform
