#include "support/service_setup.h"

#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/jwt_utils.h"
#include "zavro_agent/utils/zavro_api_service.h"

namespace zavro_test {

using zavro_agent::utils::zavro_api_service::ZavroApiService;

void start_service_against(zavro_agent::zavro_service::ZavroService& service, TestServer& server,
                           const std::filesystem::path& root) {
  server.write_agent_root(root);
  service.sleep_event = std::make_unique<zavro_agent::utils::WakeEvent>();
  service.apiService = std::make_unique<ZavroApiService>(root);
  service.init_jwt_data();
  service.start();
}

void log_in_directly(zavro_agent::zavro_service::ZavroService& service, TestServer& server) {
  namespace utils = zavro_agent::utils;
  const std::string uuid = *service.identity.agent_uuid;
  server.set_agent_public_key(uuid, utils::crypto_utils::base64_decode(
                                        utils::jwt_utils::public_key_der_base64(service.identity.keys->public_key.get())));
  const std::string token = server.issue_token(server.token_claims(uuid));
  service.session.jwt_token = std::optional<std::string>(token);
  service.apiService->set_bearer_token(token);
  service.session.org_uuid = std::optional<std::string>(server.org_uuid());
  service.apiService->set_server_config_values(
      nlohmann::ordered_json{{"agent_uuid", uuid}, {"org_uuid", server.org_uuid()}});
  service.session.next_step = std::optional<std::string>("run");
}

}  // namespace zavro_test
