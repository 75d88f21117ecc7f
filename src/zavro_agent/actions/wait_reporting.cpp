#include "zavro_agent/actions/wait_reporting.h"

#include <atomic>

#include "zavro_agent/utils/generic_status_update.h"

namespace zavro_agent::actions::wait_reporting {

namespace {

using utils::generic_status_update::GenericStatusUpdate;

class ProcessStatusReporter : public WaitReporter {
 public:
  void start(utils::zavro_api_service::ZavroApiService& api, const json& job_data) override {
    GenericStatusUpdate& status = GenericStatusUpdate::fresh();
    status.set_api_service(&api, job_data, /*no_kill=*/false);
    status.start_periodic_send();
  }
  void stop() override { GenericStatusUpdate::current().stop_periodic_send(); }
};

ProcessStatusReporter g_process_reporter;
std::atomic<WaitReporter*> g_reporter{&g_process_reporter};

}  // namespace

WaitReporter& reporter() { return *g_reporter.load(); }

void set_reporter(WaitReporter* replacement) { g_reporter.store(replacement ? replacement : &g_process_reporter); }

}  // namespace zavro_agent::actions::wait_reporting
