// A stand-in for the status reporter of the waiting and archive commands: it
// counts starts and stops and keeps the last job data, and is in force while
// it lives.
#pragma once

#include "zavro_agent/actions/wait_reporting.h"

namespace zavro_test {

class RecordingReporter : public zavro_agent::actions::wait_reporting::WaitReporter {
 public:
  RecordingReporter() { zavro_agent::actions::wait_reporting::set_reporter(this); }
  ~RecordingReporter() override { zavro_agent::actions::wait_reporting::set_reporter(nullptr); }
  RecordingReporter(const RecordingReporter&) = delete;
  RecordingReporter& operator=(const RecordingReporter&) = delete;

  void start(zavro_agent::utils::zavro_api_service::ZavroApiService&,
             const zavro_agent::actions::wait_reporting::json& data) override {
    ++starts;
    job_data = data;
  }
  void stop() override { ++stops; }

  int starts = 0;
  int stops = 0;
  zavro_agent::actions::wait_reporting::json job_data;
};

}  // namespace zavro_test
