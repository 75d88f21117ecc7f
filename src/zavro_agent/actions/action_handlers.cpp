// The handlers this build has, in the dispatcher's slots. A slot left empty
// is a command this build cannot run (the dispatcher then takes no branch).
#include "zavro_agent/actions/action_handlers.h"

#include "zavro_agent/actions/agent_update/agent_update.h"
#include "zavro_agent/actions/agent_update/work_cleanup.h"
#include "zavro_agent/actions/archive/archive_actions.h"
#include "zavro_agent/actions/bitlocker.h"
#include "zavro_agent/actions/call_user_context_ui.h"
#include "zavro_agent/actions/change_cert_store.h"
#include "zavro_agent/actions/download/download_engine.h"
#include "zavro_agent/actions/download_legacy/legacy_download.h"
#include "zavro_agent/actions/execute/execute_actions.h"
#include "zavro_agent/actions/inventory_actions.h"
#include "zavro_agent/actions/kestrup/linux_kestrup.h"
#include "zavro_agent/actions/kestrup/macos_kestrup.h"
#include "zavro_agent/actions/kestrup/windows_kestrup.h"
#include "zavro_agent/actions/script_helper/agent_script_helper.h"
#include "zavro_agent/actions/state/state_manager.h"
#include "zavro_agent/actions/system/logoff_user.h"
#include "zavro_agent/actions/system/reboot.h"
#include "zavro_agent/actions/system_service/systemservice.h"
#include "zavro_agent/actions/upload/upload.h"
#include "zavro_agent/actions/webhook/agent_webhook.h"
#include "zavro_agent/actions/windows_user_management.h"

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
  h.process_download = download2::process_download;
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
  h.process_systemservice = system_service::process_systemservice;
  h.process_change_cert_store = change_cert_store::process_change_cert_store;
  h.process_save_state = state::process_save_state;
  h.process_check_state = state::process_check_state;
  h.process_user_context_ui_reboot_dialog = call_user_context_ui::process_user_context_ui_reboot_dialog;
  h.process_user_context_ui_question = call_user_context_ui::process_user_context_ui_question;
  h.process_reboot = system_actions::process_reboot;
  h.process_logoff_user = system_actions::process_logoff_user;
  h.process_cleanup = agent_update::process_cleanup;
  h.process_windows_service_update = agent_update::process_windows_service_update;
  h.process_mac_os_service_update = agent_update::process_mac_os_service_update;
  h.process_read_bitlocker = bitlocker::process_read_bitlocker;
  h.handle_user_management_windows_impl = windows_user_management::handle_user_management_windows_impl;
  h.process_upload = upload::process_upload;
  h.process_service_uploadBriskornServiceLog = upload::process_service_uploadBriskornServiceLog;
  h.process_download_legacy = download_legacy::process_download;
  h.process_unzip = archive::process_unzip;
  h.process_zip = archive::process_zip;
  h.process_gzip = archive::process_gzip;
  h.process_gunzip = archive::process_gunzip;
  return h;
}

}  // namespace zavro_agent::actions::action_processor
