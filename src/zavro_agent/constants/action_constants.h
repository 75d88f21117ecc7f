// Values shared between a job thread and its action child, and the return
// codes of action results.
#pragma once

namespace zavro_agent::constants::action_constants {

// Progress state of an action child.
inline constexpr int ACTION_SUBPROCESS_STATE_STARTING = 0;        // at creation
inline constexpr int ACTION_SUBPROCESS_STATE_RUNNING = 1;         // logging and error reporting are set up
inline constexpr int ACTION_SUBPROCESS_STATE_SEND_RESULT_OK = 2;  // the result has been sent
inline constexpr int ACTION_SUBPROCESS_STATE_FINISHED = 3;        // about to end, also after an error

// Result-sent flag of an action child.
inline constexpr int NOT_SEND_ACTION_RESULT = 1;  // at creation
inline constexpr int SEND_ACTION_RESULT_OK = 2;   // the child has sent its result

// Time limit of an action whose record carries no maxRuntime, in seconds.
inline constexpr int DEFAULT_MAX_RUNTIME_SECONDS = 86400;

// Return codes. Execution actions report the program's own exit status and
// the inventory actions the server's code, so any other value may occur too.
inline constexpr int RETURN_CODE_SUCCESS = 0;
inline constexpr int RETURN_CODE_FAILURE = 1;       // also a program that passed its time limit
inline constexpr int RETURN_CODE_NOT_STARTED = -2;  // program failed to start, or running as another user unavailable
inline constexpr int RETURN_CODE_INSTALLER_DOWNLOAD_FAILED = 3;
inline constexpr int RETURN_CODE_NOT_IMPLEMENTED = 991;      // not implemented or not allowed on this platform
inline constexpr int RETURN_CODE_FEATURE_NOT_ENABLED = 996;  // also limited execution without allowed directories
inline constexpr int RETURN_CODE_NOT_FOUND_OR_NOT_DELIVERED = 997;  // no program found; record not delivered
inline constexpr int RETURN_CODE_UPLOAD_FAILED = 998;               // upload of a script's output file failed
inline constexpr int RETURN_CODE_NO_RETURN_CODE = 999;              // no result recorded; set by the result sender

}  // namespace zavro_agent::constants::action_constants
