// The Linux branch of the service controller: systemd through systemctl.
#pragma once

#include "zavro_agent/actions/system_service/service_controller.h"

namespace zavro_agent::actions::system_service {

class LinuxServiceController : public ServiceController {
 public:
  LinuxServiceController(fs::path systemctl, ToolRunner run) : systemctl_(std::move(systemctl)), run_(std::move(run)) {}

  // systemctl is-active: running exactly when it answers "active".
  StatusResult status(const std::string& name) override;
  ControlResult start(const std::string& name) override { return control("start", name); }
  ControlResult stop(const std::string& name) override { return control("stop", name); }
  ControlResult restart(const std::string& name) override { return control("restart", name); }
  ControlResult enable(const std::string& name) override { return control("enable", name); }
  ControlResult disable(const std::string& name) override { return control("disable", name); }
  // systemctl list-units of the running services.
  ServiceListing running_services() override;

 private:
  ControlResult control(const std::string& operation, const std::string& name);
  fs::path systemctl_;
  ToolRunner run_;
};

// The entries of a listing of running units: one per line that holds
// ".service", named by its first word less every ".service".
std::vector<json> parse_systemctl_running_units(const std::string& output);

}  // namespace zavro_agent::actions::system_service
