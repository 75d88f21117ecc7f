// Command words: the `command` of an action record. The kestrup and
// systemservice actors read words of their own; the job thread handles a few
// service commands (set_waiting_time, sleep, reauth, ...) by their literal words.
#pragma once

namespace zavro_agent::constants::command_constants {

inline constexpr const char* EXECUTE = "execute";
inline constexpr const char* EXECUTE_SCRIPT = "execute_script";
inline constexpr const char* DOWNLOAD = "download";
inline constexpr const char* DOWNLOAD2 = "download2";
inline constexpr const char* UNZIP = "unzip";
inline constexpr const char* ZIP = "zip";
inline constexpr const char* GZIP = "gzip";
inline constexpr const char* GUNZIP = "gunzip";
inline constexpr const char* WAIT_FOR_PROCESS_TO_START = "wait_for_process_to_start";
inline constexpr const char* WAIT_FOR_PROCESS_TO_FINISH = "wait_for_process_to_finish";
inline constexpr const char* WAIT_FOR_FILE_TO_EXIST = "wait_for_file_to_exists";
inline constexpr const char* WAIT_AS_LONG_AS_FILE_EXISTS = "wait_as_long_as_file_exists";
inline constexpr const char* WAIT_FOR_WEBHOOK_CALL = "wait_for_webhook_call";
inline constexpr const char* STOP_PROCESS = "stop_process";
inline constexpr const char* GET_FILE_INFO = "get_file_info";
inline constexpr const char* UPLOAD = "upload";
inline constexpr const char* HARDWARE_INVENTORY = "hardwareInventory";  // no handler
inline constexpr const char* SOFTWARE_INVENTORY = "softwareInventory";  // no handler
inline constexpr const char* FULL_INVENTORY = "fullInventory";
inline constexpr const char* FAST_INVENTORY = "fastInventory";
inline constexpr const char* REBOOT = "reboot";
inline constexpr const char* RESTART = "restart";
inline constexpr const char* CLEANUP = "cleanup";
inline constexpr const char* UPDATE = "update";
inline constexpr const char* UPLOAD_AGENT_LOG = "uploadBriskornServiceLog";
inline constexpr const char* REBOOT_DIALOG = "reboot_dialog";
inline constexpr const char* QUESTION = "question";
inline constexpr const char* DOWNLOAD_TEXTFILE_FROM_ZAVRO = "download_textfile_from_zavro";
inline constexpr const char* USERMANAGEMENT_CREATE_USER = "create_user";
inline constexpr const char* USERMANAGEMENT_CREATE_OR_UPDATE_USER = "create_or_update_user";
inline constexpr const char* USERMANAGEMENT_DELETE_USER = "delete_user";
inline constexpr const char* USERMANAGEMENT_SET_USER_ENABLED = "set_user_enabled";
inline constexpr const char* USERMANAGEMENT_SET_USER_EXPIRY = "set_user_expiry";
inline constexpr const char* USERMANAGEMENT_UPDATE_PASSWORD = "update_password";
inline constexpr const char* USERMANAGEMENT_GET_USER_INFO = "get_user_info";
inline constexpr const char* USERMANAGEMENT_ADD_USER_TO_GROUP = "add_user_to_group";
inline constexpr const char* USERMANAGEMENT_REMOVE_USER_FROM_GROUP = "remove_user_from_group";
inline constexpr const char* READ_BITLOCKER = "readbitlocker";
inline constexpr const char* CHANGE_CERT_STORE = "change_cert_store";
inline constexpr const char* SAVE_STATE = "save_state";
inline constexpr const char* CHECK_STATE = "check_state";
inline constexpr const char* LOGOFF_USER = "logoff_user";

}  // namespace zavro_agent::constants::command_constants
