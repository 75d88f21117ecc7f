// The Linux branch of the service controller: systemd through systemctl.
#pragma once

#include "zavro_agent/actions/system_service/service_controller.h"

namespace zavro_agent::actions::system_service {

class LinuxServiceController : public ServiceController {
 public:
  LinuxServiceController(fs::path systemctl, ToolRunner run, fs::path systemd_runtime_directory,
                         std::function<bool(const fs::path&)> file_exists)
      : systemctl_(std::move(systemctl)),
        run_(std::move(run)),
        systemd_runtime_directory_(std::move(systemd_runtime_directory)),
        file_exists_(std::move(file_exists)) {}

  // systemctl is-active: running exactly when it answers "active".
  StatusResult status(const std::string& name) override;
  ControlResult start(const std::string& name) override { return control("start", name); }
  ControlResult stop(const std::string& name) override { return control("stop", name); }
  ControlResult restart(const std::string& name) override { return control("restart", name); }
  ControlResult enable(const std::string& name) override { return control("enable", name); }
  ControlResult disable(const std::string& name) override { return control("disable", name); }
  // systemctl list-units of the running services. When that fails and
  // systemd's runtime directory is missing, systemd does not run here: the
  // listing says so (manager_running false).
  ServiceListing running_services() override;

 private:
  ControlResult control(const std::string& operation, const std::string& name);
  fs::path systemctl_;
  ToolRunner run_;
  fs::path systemd_runtime_directory_;
  std::function<bool(const fs::path&)> file_exists_;
};

// The entries of a listing of running units: one per line that holds
// ".service", named by its first word less every ".service".
std::vector<json> parse_systemctl_running_units(const std::string& output);

}  // namespace zavro_agent::actions::system_service
