// The Windows branch of the service controller: the Service Control Manager,
// reached through the platform's service_control facility at each call.
#pragma once

#include "zavro_agent/actions/system_service/service_controller.h"
#include "zavro_agent/platform/service_control.h"

namespace zavro_agent::actions::system_service {

inline constexpr int SERVICE_RUNNING_STATE = 4;

class WindowsServiceController : public ServiceController {
 public:
  StatusResult status(const std::string& name) override;
  ControlResult start(const std::string& name) override;
  ControlResult stop(const std::string& name) override;
  // Stop, then start again.
  ControlResult restart(const std::string& name) override;
  // Start type automatic.
  ControlResult enable(const std::string& name) override;
  // Start type demand (manual), never "disabled": the service can still be started.
  ControlResult disable(const std::string& name) override;
  // sc query state= all, the services whose state is RUNNING.
  ServiceListing running_services() override;
  std::vector<json> delayed_auto_start_services() override;

 private:
  // Runs f with an open manager; a failure (also of the opening) is the operation's.
  template <class F>
  ControlResult call(const std::string& operation, const std::string& name, F&& f);
};

// The running services of an `sc query state= all` output, in its order.
std::vector<json> parse_sc_query(const std::string& output);

// The per-user instances of Windows services, which come and go with logons.
bool is_per_user_service(const std::string& name);

}  // namespace zavro_agent::actions::system_service
