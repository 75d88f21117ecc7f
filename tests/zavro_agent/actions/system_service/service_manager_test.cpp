// The service controller: the Linux branch against a stand-in systemctl, the
// macOS branch against a recording tool runner, the Windows branch against
// an in-memory Service Control Manager; the branch chosen by the system name.
#include "zavro_agent/actions/system_service/service_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "support/captured_log.h"
#include "support/fake_systemctl.h"
#include "support/platform_fakes.h"
#include "support/test_support.h"
#include "zavro_agent/actions/system_service/linux_service_controller.h"
#include "zavro_agent/actions/system_service/macos_service_controller.h"
#include "zavro_agent/actions/system_service/windows_service_controller.h"
#include "zavro_agent/platform/console.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::system_service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zavro_test::CapturedLog;
using zavro_test::exited_run;
using zavro_test::FakeSystemctl;

using zavro_test::ScopedSystemName;

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Linux
// ---------------------------------------------------------------------------

class LinuxServiceTest : public ::testing::Test {
 protected:
  ServiceSystem system() const {
    ServiceSystem s;
    s.systemctl = fake_.path();
    s.systemd_runtime_directory = fake_.runtime_directory();
    return s;
  }
  ServiceManager manager(const std::string& name) const { return ServiceManager(name, system()); }
  ScopedSystemName linux_{"Linux"};
  FakeSystemctl fake_;
};

TEST_F(LinuxServiceTest, EachControlOperationRunsSystemctlWithTheNameAsOneArgument) {
  // A unit name with a systemd escape and a blank stays one argument, as it is.
  const std::string name = "systemd-fsck@dev-disk-by\\x2duuid-1234 x";
  struct Row {
    const char* verb;
    ControlResult (ServiceManager::*call)();
    const char* done;
  };
  const Row rows[] = {{"start", &ServiceManager::start_service, "started"},
                      {"stop", &ServiceManager::stop_service, "stopped"},
                      {"restart", &ServiceManager::restart_service, "restarted"},
                      {"enable", &ServiceManager::enable_service, "enabled"},
                      {"disable", &ServiceManager::disable_service, "disabled"}};
  std::vector<Strings> expected;
  for (const Row& row : rows) {
    ServiceManager m = manager(name);
    EXPECT_EQ((m.*row.call)(), (ControlResult{true, "Service '" + name + "' " + row.done + " successfully."}));
    expected.push_back({row.verb, name});
  }
  EXPECT_EQ(fake_.calls(), expected);
}

TEST_F(LinuxServiceTest, AFailingSystemctlGivesItsStandardErrorUntrimmed) {
  fake_.fail_control();
  CapturedLog log;
  const ControlResult r = manager("nosuch").start_service();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Error starting service 'nosuch': Failed to start nosuch: Unit nosuch.service not found.\n");
  EXPECT_THAT(log.text(), HasSubstr("error Error starting service 'nosuch'"));
  EXPECT_EQ(manager("nosuch").disable_service().message,
            "Error disabling service 'nosuch': Failed to disable nosuch: Unit nosuch.service not found.\n");
}

TEST_F(LinuxServiceTest, RefusedNamesRunNoTool) {
  for (const std::string& name : Strings{"-H", "--root=/tmp", "../../etc/passwd", "a/b", std::string("a\0b", 3)}) {
    ServiceManager m = manager(name);
    for (const ControlResult& r : {m.start_service(), m.stop_service(), m.restart_service(), m.enable_service(),
                                   m.disable_service()}) {
      EXPECT_FALSE(r.ok) << name;
      EXPECT_THAT(r.message, HasSubstr("Refusing service name")) << name;
    }
    EXPECT_FALSE(m.get_service_status().running);
  }
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(LinuxServiceTest, StatusIsRunningOnlyForActive) {
  for (const char* word : {"active", "activating", "inactive", "failed"}) {
    fake_.answer_is_active(word);
    const StatusResult s = manager("cron").get_service_status();
    EXPECT_EQ(s.running, std::string(word) == "active") << word;
    EXPECT_EQ(s.test_name, "Linux Service Status");
    EXPECT_EQ(s.details, word);
    EXPECT_EQ(s.message, s.running ? "Service 'cron' is running."
                                   : std::string("Service 'cron' is NOT running. systemctl output: ") + word);
  }
  EXPECT_EQ(fake_.calls().back(), (Strings{"is-active", "cron"}));
}

TEST_F(LinuxServiceTest, ListingTakesTheUnitLinesOnly) {
  fake_.list_units(
      "UNIT                 LOAD   ACTIVE SUB     DESCRIPTION\n"
      "cron.service         loaded active running Regular background program processing daemon\n"
      "  ssh.service        loaded active running OpenBSD Secure Shell server\n"
      "getty@tty1.service   loaded active running Getty on tty1\n"
      "\n"
      "LOAD   = Reflects whether the unit definition was properly loaded.\n"
      "3 loaded units listed.\n");
  const ServiceListing listing = ServiceManager::list_running_services(system());
  ASSERT_TRUE(listing.ok);
  EXPECT_EQ(listing.services, (std::vector<json>{{{"name", "cron"}, {"state", "running"}},
                                                 {{"name", "ssh"}, {"state", "running"}},
                                                 {{"name", "getty@tty1"}, {"state", "running"}}}));
  EXPECT_EQ(fake_.calls(),
            (std::vector<Strings>{{"list-units", "--type=service", "--state=running", "--no-pager", "--plain"}}));
}

TEST_F(LinuxServiceTest, AFailedListingIsReportedAndNeverReadsAsNoServices) {
  fake_.list_units("cron.service loaded active running x\n");
  fake_.fail_listing();
  CapturedLog log;
  const ServiceListing listing = ServiceManager::list_running_services(system());
  EXPECT_FALSE(listing.ok);
  EXPECT_THAT(listing.error, HasSubstr("exit status 1: Failed to connect to bus"));
  EXPECT_THAT(log.text(), HasSubstr("error Error getting running services:"));
  EXPECT_TRUE(listing.manager_running);
}

TEST_F(LinuxServiceTest, WhereSystemdDoesNotRunAFailedListingSaysSo) {
  fake_.stop_systemd();
  struct Row {
    const char* name;
    bool systemctl_there;
    bool listing_fails;
    bool ok;
    bool manager_running;
  };
  const Row rows[] = {
      {"listing fails", true, true, false, false},
      {"no systemctl either", false, true, false, false},
      // A tool that answers all the same (a stand-in for systemd in a container) is believed.
      {"listing works", true, false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.list_units("cron.service loaded active running x\n");
    if (row.listing_fails) fake_.fail_listing();
    ServiceSystem s = system();
    if (!row.systemctl_there) s.systemctl = "/nonexistent/systemctl";
    CapturedLog log;
    const ServiceListing listing = ServiceManager::list_running_services(s);
    EXPECT_EQ(listing.ok, row.ok);
    EXPECT_EQ(listing.manager_running, row.manager_running);
    if (row.ok) {
      EXPECT_EQ(listing.services, (std::vector<json>{{{"name", "cron"}, {"state", "running"}}}));
    } else {
      EXPECT_TRUE(listing.services.empty());
      EXPECT_THAT(listing.error, HasSubstr("(systemd does not run on this computer: " +
                                           fake_.runtime_directory().string() + " is missing)"));
      EXPECT_THAT(log.text(), HasSubstr("warning No running services listed: "));
      EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("error ")));
    }
    fake_.mend_listing();
  }
}

TEST_F(LinuxServiceTest, WithoutSystemctlTheListingFailsWithOneErrorLine) {
  ServiceSystem s = system();
  s.systemctl = "/nonexistent/systemctl";
  CapturedLog log;
  const ServiceListing listing = ServiceManager::list_running_services(s);
  EXPECT_FALSE(listing.ok);
  EXPECT_TRUE(listing.services.empty());
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.text().find("error Error getting running services", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1u);
}

TEST_F(LinuxServiceTest, ListingOutputThatIsNotUtf8FailsTheListing) {
  fake_.list_units("caf\xE9.service loaded active running x\n");
  EXPECT_FALSE(ServiceManager::list_running_services(system()).ok);
}

TEST_F(LinuxServiceTest, ToolsRunWithTimeLimits) {
  std::vector<std::optional<std::chrono::milliseconds>> limits;
  ServiceSystem s = system();
  s.run = [&](const Strings&, std::optional<std::chrono::milliseconds> t) {
    limits.push_back(t);
    CapturedRun run = exited_run(0);
    run.timed_out = limits.size() == 1;
    run.exit_status = run.timed_out ? -9 : 0;
    return run;
  };
  ServiceManager m("cron", s);
  EXPECT_EQ(m.restart_service().message, "Error restarting service 'cron': systemctl did not finish within 600 seconds");
  m.get_service_status();
  ServiceManager::list_running_services(s);
  EXPECT_EQ(limits, (std::vector<std::optional<std::chrono::milliseconds>>{CONTROL_TIMEOUT, STATUS_TIMEOUT,
                                                                           LISTING_TIMEOUT}));
}

TEST(ServiceManagerDefaults, TheDefaultNameFollowsTheSystem) {
  {
    ScopedSystemName name("Linux");
    ServiceManager m;
    EXPECT_EQ(m.service_name(), "zavro-agent");
    EXPECT_EQ(m.os_type(), "posix");
  }
  {
    ScopedSystemName name("Windows");
    ServiceManager m;
    EXPECT_EQ(m.service_name(), "ZAVRO-Agent");
    EXPECT_EQ(m.os_type(), "nt");
    EXPECT_EQ(m.platform_system(), "Windows");
  }
  ScopedSystemName name("Linux");
  EXPECT_EQ(ServiceManager::are_delayed_services_ready().message, "Not Windows platform");
  EXPECT_TRUE(ServiceManager::get_delayed_auto_start_services().empty());
}

// This machine's own services, read only, where systemd runs.
TEST(ServiceManagerThisMachine, ListsTheRunningServicesWhenSystemdRuns) {
  ServiceSystem s = completed({});
  const auto probe = s.run({s.systemctl.string(), "is-system-running"}, std::chrono::seconds(10));
  if (!probe.started || !fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd does not run here";
  ScopedSystemName name("Linux");
  const ServiceListing listing = ServiceManager::list_running_services(s);
  ASSERT_TRUE(listing.ok) << listing.error;
  for (const json& entry : listing.services) {
    EXPECT_EQ(entry["state"], "running");
    EXPECT_EQ(entry["name"].get<std::string>().find(".service"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// macOS
// ---------------------------------------------------------------------------

class MacosServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_scope_ = std::make_unique<zavro_test::ScopedClock>(clock_); }
  ServiceSystem system() {
    ServiceSystem s;
    s.run = [this](const Strings& argv, std::optional<std::chrono::milliseconds>) {
      calls_.push_back(argv);
      const std::string key = argv.size() > 1 ? argv[1] : "";
      return answers_.contains(key) ? answers_[key] : exited_run(0);
    };
    s.file_exists = [this](const fs::path& p) { return files_.contains(p.string()); };
    return s;
  }
  ScopedSystemName darwin_{"Darwin"};
  zavro_test::RecordingClock clock_;
  std::unique_ptr<zavro_test::ScopedClock> clock_scope_;
  std::vector<Strings> calls_;
  std::map<std::string, CapturedRun> answers_;
  std::set<std::string> files_;
};

TEST_F(MacosServiceTest, StatusReadsTheFirstLineThatHoldsTheName) {
  const std::string list =
      "PID\tStatus\tLabel\n"
      "412\t0\tcom.zavro.agent\n"
      "-\t0\tcom.example.idle\n"
      "77\t0\tcom.example.idle.helper\n"
      "odd line com.example.short\n";
  answers_["list"] = exited_run(0, list);
  struct Row {
    const char* name;
    bool running;
    const char* message;
  };
  for (const Row& row : {Row{"com.zavro.agent", true, "Service 'com.zavro.agent' is running with PID 412."},
                         Row{"com.example.idle", false, "Service 'com.example.idle' is loaded but not running."},
                         Row{"zavro", true, "Service 'zavro' is running with PID 412."},
                         Row{"com.example.short", false, "Service 'com.example.short' is loaded but not running."},
                         Row{"missing", false, "Service 'missing' is NOT running or not loaded."}}) {
    const StatusResult s = ServiceManager(row.name, system()).get_service_status();
    EXPECT_EQ(s.running, row.running) << row.name;
    EXPECT_EQ(s.message, row.message);
    EXPECT_EQ(s.test_name, "macOS Service Status");
  }
  EXPECT_EQ(calls_.front(), (Strings{"/bin/launchctl", "list"}));
}

TEST_F(MacosServiceTest, EnableAndDisableLoadThePlistOrRunNothingWithoutOne) {
  files_.insert("/Library/LaunchAgents/com.zavro.agent.plist");
  files_.insert("/System/Library/LaunchDaemons/com.zavro.agent.plist");
  ServiceManager m("com.zavro.agent", system());
  EXPECT_TRUE(m.enable_service().ok);
  EXPECT_EQ(m.disable_service().message, "Service 'com.zavro.agent' disabled successfully.");
  EXPECT_EQ(calls_, (std::vector<Strings>{{"/bin/launchctl", "load", "-w", "/Library/LaunchAgents/com.zavro.agent.plist"},
                                          {"/bin/launchctl", "unload", "-w", "/Library/LaunchAgents/com.zavro.agent.plist"}}));
  calls_.clear();
  EXPECT_EQ(ServiceManager("com.other", system()).enable_service(),
            (ControlResult{false, "Could not find plist file for service 'com.other'"}));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(MacosServiceTest, RestartStopsPausesAndStarts) {
  EXPECT_EQ(ServiceManager("com.x", system()).restart_service(),
            (ControlResult{true, "Service 'com.x' restarted successfully."}));
  EXPECT_EQ(calls_, (std::vector<Strings>{{"/bin/launchctl", "stop", "com.x"}, {"/bin/launchctl", "start", "com.x"}}));
  EXPECT_EQ(clock_.sleeps(), std::vector<double>{1.0});
}

TEST_F(MacosServiceTest, RestartWhoseStopFailsNeitherPausesNorStarts) {
  answers_["stop"] = exited_run(3, "", "Could not find service\n");
  EXPECT_EQ(ServiceManager("com.x", system()).restart_service(),
            (ControlResult{false, "Failed to stop service: Error stopping service 'com.x': Could not find service\n"}));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(MacosServiceTest, ListingKeepsLoadedJobsWithOrWithoutAProcess) {
  answers_["list"] = exited_run(0, "PID\tStatus\tLabel\n412\t0\tcom.zavro.agent\n-\t78\tcom.example.idle\nshort line\n");
  const ServiceListing listing = ServiceManager::list_running_services(system());
  ASSERT_TRUE(listing.ok);
  EXPECT_EQ(listing.services,
            (std::vector<json>{{{"name", "com.zavro.agent"}, {"pid", "412"}, {"state", "running"}},
                               {{"name", "com.example.idle"}, {"pid", nullptr}, {"state", "stopped"}}}));
}

// ---------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------

using platform::ScmService;
using platform::ScmServiceStatus;
using platform::ScmStartType;

// An in-memory Service Control Manager: services by name, every call recorded.
class FakeScm : public platform::ServiceControl {
 public:
  struct Service {
    std::optional<std::string> display_name;
    int state = 1;
    ScmStartType start_type = ScmStartType::Demand;
    bool delayed = false;
    bool config_fails = false;
  };
  std::map<std::string, Service> services;
  std::vector<std::string> calls;
  bool enumeration_fails = false;
  CapturedRun sc_answer = exited_run(0);

  ScmServiceStatus query_status(const std::string& name) {
    calls.push_back("status " + name);
    return {at(name).state, "STATE " + std::to_string(at(name).state)};
  }
  void start(const std::string& name) {
    calls.push_back("start " + name);
    at(name).state = 4;
  }
  void stop(const std::string& name) {
    calls.push_back("stop " + name);
    at(name).state = 1;
  }
  void change_start_type(const std::string& name, ScmStartType type) {
    calls.push_back(std::string("start type ") + (type == ScmStartType::Auto ? "auto " : "demand ") + name);
    at(name).start_type = type;
  }
  std::vector<ScmService> enumerate_services() {
    if (enumeration_fails) throw std::runtime_error("access denied");
    std::vector<ScmService> out;
    for (const auto& [name, s] : services) out.push_back({name, s.display_name});
    return out;
  }
  ScmStartType query_start_type(const std::string& name) {
    if (at(name).config_fails) throw std::runtime_error("no access");
    return at(name).start_type;
  }
  bool query_delayed_auto_start(const std::string& name) { return at(name).delayed; }
  CapturedRun run_tool(const Strings& argv, std::chrono::milliseconds) override {
    calls.push_back("tool " + ::testing::PrintToString(argv));
    return sc_answer;
  }
  std::unique_ptr<platform::ServiceControlManager> open_manager() override { return std::make_unique<Manager>(*this); }

 private:
  // An open manager: each call goes to the fake's services.
  class Manager : public platform::ServiceControlManager {
   public:
    explicit Manager(FakeScm& scm) : scm_(scm) {}
    platform::ServiceConfiguration query_service(const std::string&) override {
      throw std::runtime_error("query_service is not kept by this stand-in");
    }
    ScmServiceStatus query_status(const std::string& name) override { return scm_.query_status(name); }
    void start(const std::string& name) override { scm_.start(name); }
    void stop(const std::string& name) override { scm_.stop(name); }
    void change_start_type(const std::string& name, ScmStartType type) override {
      scm_.change_start_type(name, type);
    }
    std::vector<ScmService> enumerate_services() override { return scm_.enumerate_services(); }
    ScmStartType query_start_type(const std::string& name) override { return scm_.query_start_type(name); }
    bool query_delayed_auto_start(const std::string& name) override { return scm_.query_delayed_auto_start(name); }

   private:
    FakeScm& scm_;
  };

  Service& at(const std::string& name) {
    const auto it = services.find(name);
    if (it == services.end()) throw std::runtime_error("The specified service does not exist as an installed service.");
    return it->second;
  }
};

class WindowsServiceTest : public ::testing::Test {
 protected:
  ServiceSystem system() { return ServiceSystem{}; }
  ScopedSystemName windows_{"Windows"};
  std::shared_ptr<FakeScm> scm_ = std::make_shared<FakeScm>();
  platform::ScopedFacility<platform::ServiceControl> bound_{platform::service_control(), scm_};
};

TEST_F(WindowsServiceTest, ControlGoesToTheServiceControlManager) {
  scm_->services["Spooler"].state = 4;
  ServiceManager m("Spooler", system());
  EXPECT_EQ(m.restart_service(), (ControlResult{true, "Service 'Spooler' restarted successfully."}));
  EXPECT_TRUE(m.enable_service().ok);
  // Disable only makes the start manual: the running service keeps running.
  EXPECT_TRUE(m.disable_service().ok);
  EXPECT_EQ(scm_->services["Spooler"].state, 4);
  EXPECT_EQ(scm_->services["Spooler"].start_type, ScmStartType::Demand);
  EXPECT_THAT(scm_->calls,
              ElementsAre("stop Spooler", "start Spooler", "start type auto Spooler", "start type demand Spooler"));
  EXPECT_TRUE(m.get_service_status().running);

  ServiceManager missing("Nope", system());
  EXPECT_EQ(missing.start_service().message,
            "Error starting service 'Nope': The specified service does not exist as an installed service.");
  const StatusResult s = missing.get_service_status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.test_name, "Windows Service Status");
  EXPECT_THAT(s.message, HasSubstr("Error querying service 'Nope': "));
}

TEST_F(WindowsServiceTest, StatusNamesTheStateNumberOfAStoppedService) {
  scm_->services["W32Time"].state = 1;
  EXPECT_EQ(ServiceManager("W32Time", system()).get_service_status().message,
            "Service 'W32Time' is NOT running. Status code: 1");
}

TEST_F(WindowsServiceTest, ListingTakesRunningServicesTheLastOneIncluded) {
  scm_->sc_answer = exited_run(0,
                               "\r\nSERVICE_NAME: AudioSrv\r\nDISPLAY_NAME: Windows Audio\r\n"
                               "        TYPE               : 20  WIN32_SHARE_PROCESS\r\n"
                               "        STATE              : 4  RUNNING\r\n\r\n"
                               "SERVICE_NAME: Fax\r\nDISPLAY_NAME: Fax\r\n        STATE              : 1  STOPPED\r\n\r\n"
                               "SERVICE_NAME: Spooler\r\nDISPLAY_NAME: Print Spooler\r\n"
                               "        STATE              : 4  RUNNING \r\n");
  const ServiceListing listing = ServiceManager::list_running_services(system());
  ASSERT_TRUE(listing.ok);
  EXPECT_EQ(listing.services,
            (std::vector<json>{{{"name", "AudioSrv"}, {"display_name", "Windows Audio"}, {"state", "4  RUNNING"}},
                               {{"name", "Spooler"}, {"display_name", "Print Spooler"}, {"state", "4  RUNNING"}}}));
  EXPECT_THAT(scm_->calls, ElementsAre(R"(tool { "sc", "query", "state=", "all" })"));
}

TEST_F(WindowsServiceTest, OutputInTheConsoleCodePageIsDecodedNotRefused) {
  // A localized name in a single-byte console code page: not UTF-8.
  scm_->sc_answer = exited_run(0,
                               "SERVICE_NAME: Spooler\r\nDISPLAY_NAME: Dienst f\xFCr Druck\r\n"
                               "        STATE              : 4  RUNNING\r\n"
                               "SERVICE_NAME: Fax\r\nDISPLAY_NAME: Fax \x81\r\n        STATE              : 4  RUNNING\r\n");
  {
    const auto pages = std::make_shared<zavro_test::FakeCodePages>();
    pages->undefined = {0x81};
    platform::ScopedFacility<platform::CodePages> bound(platform::code_pages(), pages);
    const ServiceListing listing = ServiceManager::list_running_services(system());
    ASSERT_TRUE(listing.ok) << listing.error;
    ASSERT_EQ(listing.services.size(), 2u);
    EXPECT_EQ(listing.services[0]["display_name"], "Dienst f\u00fcr Druck");
    EXPECT_EQ(listing.services[1]["display_name"], "Fax \uFFFD");
    EXPECT_THAT(pages->calls, ElementsAre("to_utf8 console"));
  }
  // Without the code pages the bytes that are not UTF-8 are replaced.
  platform::ScopedFacility<platform::CodePages> none(platform::code_pages(), nullptr);
  const ServiceListing listing = ServiceManager::list_running_services(system());
  ASSERT_TRUE(listing.ok) << listing.error;
  ASSERT_EQ(listing.services.size(), 2u);
  EXPECT_EQ(listing.services[0]["name"], "Spooler");
  EXPECT_EQ(listing.services[0]["display_name"], "Dienst f\uFFFDr Druck");
}

TEST_F(WindowsServiceTest, TheBuildsOwnBindingFailsClearly) {
  platform::ScopedFacility<platform::ServiceControl> none(platform::service_control(), nullptr);
  ServiceManager m("Spooler", completed({}));
  EXPECT_THAT(m.start_service().message, HasSubstr("not available"));
  EXPECT_FALSE(ServiceManager::list_running_services(completed({})).ok);
}

TEST_F(WindowsServiceTest, DelayedStartServicesAndTheirReadiness) {
  auto add = [&](const std::string& name, int state, bool delayed) {
    FakeScm::Service& s = scm_->services[name];
    s.display_name = name + " display";
    s.state = state;
    s.start_type = ScmStartType::Auto;
    s.delayed = delayed;
  };
  for (int i = 0; i < 5; ++i) add("run" + std::to_string(i), 4, true);
  add("stopA", 1, true);
  add("stopB", 3, true);
  add("plain", 1, false);
  scm_->services["broken"].config_fails = true;
  CapturedLog log;
  const auto entries = ServiceManager::get_delayed_auto_start_services(system());
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0], (json{{"name", "run0"}, {"display_name", "run0 display"}, {"state", "running"},
                              {"start_type", "AUTO_START_DELAYED"}}));
  EXPECT_THAT(log.text(), HasSubstr("debug Could not query service broken: no access"));
  const DelayedReadiness ready = ServiceManager::are_delayed_services_ready(system());
  EXPECT_FALSE(ready.all_running);
  EXPECT_EQ(ready.message, "5/7 delayed services running");
  EXPECT_EQ(ready.not_running, (Strings{"stopA", "stopB"}));

  scm_->enumeration_fails = true;
  EXPECT_EQ(ServiceManager::are_delayed_services_ready(system()).message, "No delayed auto-start services found");
  EXPECT_THAT(log.text(), HasSubstr("error Error getting delayed auto-start services: access denied"));
}

TEST(WindowsServiceNames, PerUserInstancesAreRecognised) {
  EXPECT_TRUE(is_per_user_service("CDPUserSvc_4f2a1"));
  EXPECT_TRUE(is_per_user_service("cbdhsvc_x"));
  EXPECT_TRUE(is_per_user_service("SomeSvc_abCD9"));
  EXPECT_FALSE(is_per_user_service("SomeSvc_abCD99"));
  EXPECT_FALSE(is_per_user_service("Spooler"));
  EXPECT_FALSE(is_per_user_service("cdpusersvc_"));
  EXPECT_FALSE(is_per_user_service("_abCD9x"));
  EXPECT_TRUE(is_per_user_service("_abCD9"));
  EXPECT_FALSE(is_per_user_service("abCD9"));
  const std::string long_name(1u << 20, 'a');
  EXPECT_FALSE(is_per_user_service(long_name));
  EXPECT_TRUE(is_per_user_service(long_name + "_0fF9a"));
}

TEST(WindowsServiceListing, AMegabyteLineIsReadWhole) {
  const std::string display_name(1u << 20, 'D');
  const std::vector<json> services = parse_sc_query("SERVICE_NAME: Big\r\nDISPLAY_NAME: " + display_name +
                                                    "\r\n        STATE              : 4  RUNNING\r\n" +
                                                    std::string(1u << 20, ' ') + "STATE : 4  RUNNING\r\n");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]["display_name"], display_name);
  EXPECT_EQ(services[0]["state"], "4  RUNNING");
}

}  // namespace
}  // namespace zavro_agent::actions::system_service
