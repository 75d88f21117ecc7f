// The handlers this build has, in the dispatcher's slots. A slot left empty
// is a command this build cannot run (the dispatcher then takes no branch).
#include "zavro_agent/actions/action_handlers.h"

#include "zavro_agent/actions/archive/archive_actions.h"
#include "zavro_agent/actions/execute/execute_actions.h"
#include "zavro_agent/actions/inventory_actions.h"
#include "zavro_agent/actions/kestrup/linux_kestrup.h"
#include "zavro_agent/actions/kestrup/macos_kestrup.h"
#include "zavro_agent/actions/kestrup/windows_kestrup.h"
#include "zavro_agent/actions/script_helper/agent_script_helper.h"
#include "zavro_agent/actions/webhook/agent_webhook.h"

namespace zavro_agent::actions::action_processor {

ActionHandlers built_in_action_handlers() {
  namespace ex = execute_actions;
  namespace sh = agent_script_helper;
  ActionHandlers h;
  h.process_execute = ex::process_execute;
  h.process_execute_limited = ex::process_execute_limited;
  h.process_execute_script = ex::process_execute_script;
  h.wait_for_process_to_start = sh::wait_for_process_to_start;
  h.wait_for_process_to_finish = sh::wait_for_process_to_finish;
  h.wait_for_file_to_exists = sh::wait_for_file_to_exists;
  h.wait_as_long_as_file_exists = sh::wait_as_long_as_file_exists;
  h.stop_process = sh::stop_process;
  h.get_file_info = sh::get_file_info;
  h.download_text_file_from_zavro = [](Api& api, json& action, const fs::path&, const std::string& server_host) {
    return sh::download_text_file_from_zavro(api, action, server_host);
  };
  h.process_fullInventory = inventory_actions::process_fullInventory;
  h.process_fastInventory = inventory_actions::process_fastInventory;
  h.wait_for_webhook_call = [](Api& api, json& action, const fs::path&) {
    return agent_webhook::wait_for_webhook_call(api, action);
  };
  h.process_linux_kestrup = kestrup::process_linux_kestrup;
  h.process_kestrup = kestrup::process_kestrup;
  h.process_macOS_kestrup = kestrup::process_macOS_kestrup;
  h.process_unzip = archive::process_unzip;
  h.process_zip = archive::process_zip;
  h.process_gzip = archive::process_gzip;
  h.process_gunzip = archive::process_gunzip;
  return h;
}

}  // namespace zavro_agent::actions::action_processor
