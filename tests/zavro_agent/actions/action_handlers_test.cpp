// Every command the dispatcher knows has a handler in this build: an empty
// slot would make its command answer 999 "no return code" on some system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zavro_agent/actions/action_handlers.h"

namespace {

using zavro_agent::actions::action_processor::ActionHandlers;
using zavro_agent::actions::action_processor::built_in_action_handlers;

TEST(BuiltInActionHandlers, EverySlotOfTheDispatcherIsFilled) {
  const ActionHandlers h = built_in_action_handlers();
  std::vector<std::string> empty;
#define ZAVRO_EXPECT_SLOT(slot) \
  if (!h.slot) empty.push_back(#slot);
  ZAVRO_EXPECT_SLOT(process_execute)
  ZAVRO_EXPECT_SLOT(process_execute_limited)
  ZAVRO_EXPECT_SLOT(process_execute_script)
  ZAVRO_EXPECT_SLOT(process_download_legacy)
  ZAVRO_EXPECT_SLOT(process_download)
  ZAVRO_EXPECT_SLOT(download_text_file_from_zavro)
  ZAVRO_EXPECT_SLOT(process_unzip)
  ZAVRO_EXPECT_SLOT(process_zip)
  ZAVRO_EXPECT_SLOT(process_gzip)
  ZAVRO_EXPECT_SLOT(process_gunzip)
  ZAVRO_EXPECT_SLOT(wait_for_process_to_start)
  ZAVRO_EXPECT_SLOT(wait_for_process_to_finish)
  ZAVRO_EXPECT_SLOT(wait_for_file_to_exists)
  ZAVRO_EXPECT_SLOT(wait_as_long_as_file_exists)
  ZAVRO_EXPECT_SLOT(wait_for_webhook_call)
  ZAVRO_EXPECT_SLOT(stop_process)
  ZAVRO_EXPECT_SLOT(get_file_info)
  ZAVRO_EXPECT_SLOT(process_upload)
  ZAVRO_EXPECT_SLOT(process_fullInventory)
  ZAVRO_EXPECT_SLOT(process_fastInventory)
  ZAVRO_EXPECT_SLOT(process_read_bitlocker)
  ZAVRO_EXPECT_SLOT(process_reboot)
  ZAVRO_EXPECT_SLOT(process_cleanup)
  ZAVRO_EXPECT_SLOT(process_windows_service_update)
  ZAVRO_EXPECT_SLOT(process_mac_os_service_update)
  ZAVRO_EXPECT_SLOT(process_service_uploadBriskornServiceLog)
  ZAVRO_EXPECT_SLOT(process_change_cert_store)
  ZAVRO_EXPECT_SLOT(process_save_state)
  ZAVRO_EXPECT_SLOT(process_check_state)
  ZAVRO_EXPECT_SLOT(process_logoff_user)
  ZAVRO_EXPECT_SLOT(process_kestrup)
  ZAVRO_EXPECT_SLOT(process_linux_kestrup)
  ZAVRO_EXPECT_SLOT(process_macOS_kestrup)
  ZAVRO_EXPECT_SLOT(process_user_context_ui_reboot_dialog)
  ZAVRO_EXPECT_SLOT(process_user_context_ui_question)
  ZAVRO_EXPECT_SLOT(process_systemservice)
  ZAVRO_EXPECT_SLOT(handle_user_management_windows_impl)
#undef ZAVRO_EXPECT_SLOT
  EXPECT_TRUE(empty.empty()) << "slots without a handler: " << testing::PrintToString(empty);
}

}  // namespace
