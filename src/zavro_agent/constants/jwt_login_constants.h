// Words of the login handshake: the next-step words that the server's answers
// carry in `next_step`, and the error words in `error_code`.
#pragma once

namespace zavro_agent::constants::jwt_login_constants {

// Next-step words.
inline constexpr const char* NEXT_NONCE = "nonce";  // every login attempt starts with it
inline constexpr const char* NEXT_LOGIN = "login";  // carried out only while a nonce answer is held
inline constexpr const char* NEXT_REGISTER = "register";
inline constexpr const char* NEXT_RUN = "run";      // logged in
inline constexpr const char* NEXT_WAIT = "wait";    // pause, then repeat the step
inline constexpr const char* NEXT_RETRY = "retry";  // pause, then repeat the step
inline constexpr const char* NEXT_STOP = "stop";
inline constexpr const char* NEXT_SERVICE_RESTART = "service_restart";
inline constexpr const char* NEXT_SERVICE_DISABLE = "service_disable";
inline constexpr const char* NEXT_UNINSTALL = "uninstall";
inline constexpr const char* NEXT_RECREATE_CERTIFICATE = "recreate_certificate";
inline constexpr const char* NEXT_UPDATE_AGENT = "update_agent";

// Error words. Only ERROR_TIMESTAMP_ERROR changes what the agent does.
inline constexpr const char* ERROR_SIGNATURE_VERIFICATION_FAILED = "signature_verification_failed";
inline constexpr const char* ERROR_CERTIFICATE_VERIFICATION_FAILED = "certificate_verification_failed";
inline constexpr const char* ERROR_TIMESTAMP_ERROR = "timestamp_error";
inline constexpr const char* ERROR_AGENT_NOT_REGISTERED = "agent_not_registered";
inline constexpr const char* ERROR_AGENT_ALREADY_REGISTERED = "agent_already_registered";
inline constexpr const char* ERROR_AGENT_NOT_APPROVED = "agent_not_approved";
inline constexpr const char* ERROR_HARDWARE_NOT_APPROVED = "hardware_not_approved";
inline constexpr const char* ERROR_WRONG_ORGANISATION = "wrong_organisation";
inline constexpr const char* ERROR_WRONG_PASSWORD = "wrong_password";
inline constexpr const char* ERROR_NONCE_VERIFICATION_FAILED = "nonce_verification_failed";
inline constexpr const char* ERROR_AGENT_NOT_IN_DB = "agent_not_in_db";

// Step limits of a login attempt.
inline constexpr int FORCED_LOGIN_STEPS = 10;  // first login, and renewal of an expired token
inline constexpr int RENEWAL_LOGIN_STEPS = 3;  // renewal of a token that is still valid

// Where an organisation downloads a new connection file (named in the log
// when the connection file has no join key).
inline constexpr const char* MANAGEMENT_PORTAL_HOST = "portal.zavro.cloud";

}  // namespace zavro_agent::constants::jwt_login_constants
