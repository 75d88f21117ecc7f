// The macOS branch of the service controller: launchd through launchctl.
#pragma once

#include "zavro_agent/actions/system_service/service_controller.h"

namespace zavro_agent::actions::system_service {

inline constexpr const char* PLIST_FOLDERS[] = {"/Library/LaunchDaemons", "/Library/LaunchAgents",
                                                "/System/Library/LaunchDaemons", "/System/Library/LaunchAgents"};

class MacosServiceController : public ServiceController {
 public:
  MacosServiceController(fs::path launchctl, ToolRunner run, std::function<bool(const fs::path&)> file_exists)
      : launchctl_(std::move(launchctl)), run_(std::move(run)), file_exists_(std::move(file_exists)) {}

  StatusResult status(const std::string& name) override;
  ControlResult start(const std::string& name) override { return control("start", {"start", name}, name); }
  ControlResult stop(const std::string& name) override { return control("stop", {"stop", name}, name); }
  // Stop, a pause of one second, start.
  ControlResult restart(const std::string& name) override;
  // launchctl load -w / unload -w of the job's plist file.
  ControlResult enable(const std::string& name) override;
  ControlResult disable(const std::string& name) override;
  // launchctl list: loaded jobs, running or not.
  ServiceListing running_services() override;

  // The first plist of the job that exists in PLIST_FOLDERS.
  std::optional<fs::path> find_plist_file(const std::string& name) const;

 private:
  ControlResult control(const std::string& operation, const std::vector<std::string>& args, const std::string& name);
  ControlResult load(const std::string& operation, const std::string& verb, const std::string& name);
  fs::path launchctl_;
  ToolRunner run_;
  std::function<bool(const fs::path&)> file_exists_;
};

// The entries of launchctl list: the header skipped, every line with at least
// three fields gives (label, pid or null, running or stopped).
std::vector<json> parse_launchctl_list(const std::string& output);

}  // namespace zavro_agent::actions::system_service
