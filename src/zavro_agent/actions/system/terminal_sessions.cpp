#include "zavro_agent/actions/system/terminal_sessions.h"

#include <spdlog/spdlog.h>

namespace zavro_agent::actions::system_actions {

namespace {

constexpr const char* kMissing = "The Windows session module is not part of this agent, no user was logged off";

class MissingTerminalSessions : public TerminalSessions {
 public:
  void logoff_all_users(GenericStatusUpdate& status, int, int) override { missing(status); }
  void logoff_users(GenericStatusUpdate& status, int, int, const std::string&, const std::vector<json>&) override {
    missing(status);
  }

 private:
  static void missing(GenericStatusUpdate& status) {
    spdlog::error(kMissing);
    status.append_stdout(std::string(kMissing) + "\n");
  }
};

}  // namespace

std::shared_ptr<TerminalSessions> built_in_terminal_sessions() { return std::make_shared<MissingTerminalSessions>(); }

}  // namespace zavro_agent::actions::system_actions
