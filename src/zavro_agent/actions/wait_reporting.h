// Status reporting while a waiting command runs (the script helpers' waits
// and stop, the webhook wait): the process's status reporter is set up with
// the whole action as job data and the server's kill order honoured, sends
// periodically from the start of the wait, and is stopped on every way out.
// Tests put a recording reporter in its place.
#pragma once

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_agent::actions::wait_reporting {

using json = nlohmann::ordered_json;

class WaitReporter {
 public:
  virtual ~WaitReporter() = default;
  virtual void start(utils::zavro_api_service::ZavroApiService& api, const json& job_data) = 0;
  virtual void stop() = 0;
};

// The reporter in force (the process's status reporter unless replaced).
WaitReporter& reporter();
// Replaces it (nullptr restores the process's status reporter). The caller keeps ownership.
void set_reporter(WaitReporter* replacement);

// Starts the reporter for one wait and stops it when the scope ends.
class ReportingScope {
 public:
  ReportingScope(utils::zavro_api_service::ZavroApiService& api, const json& job_data) : reporter_(reporter()) {
    reporter_.start(api, job_data);
  }
  ~ReportingScope() { reporter_.stop(); }
  ReportingScope(const ReportingScope&) = delete;
  ReportingScope& operator=(const ReportingScope&) = delete;

 private:
  WaitReporter& reporter_;
};

}  // namespace zavro_agent::actions::wait_reporting
