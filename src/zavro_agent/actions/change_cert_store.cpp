#include "zavro_agent/actions/change_cert_store.h"

#include <exception>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "zavro_agent/utils/http_utils.h"

namespace zavro_agent::actions::change_cert_store {

namespace http_utils = utils::http_utils;

FiveValues process_change_cert_store(utils::zavro_api_service::ZavroApiService& /*api*/, json& action_config,
                                     const std::filesystem::path& agent_root) {
  spdlog::info("Changing the certificate store in {}", agent_root.string());
  std::optional<std::string> wanted;
  const auto it = action_config.find("cert_store");
  if (it != action_config.end() && !it->is_null()) {
    const bool known = it->is_string() && (it->get<std::string>() == http_utils::CERT_STORE_SYSTEM ||
                                           it->get<std::string>() == http_utils::CERT_STORE_CERTIFI);
    if (!known) {
      const std::string message = "Invalid certificate store " + it->dump() + ". Must be one of: " +
                                  http_utils::CERT_STORE_SYSTEM + ", " + http_utils::CERT_STORE_CERTIFI;
      spdlog::error("{}", message);
      return FiveValues{false, message, nullptr, 1, "INVALID_CERT_STORE"};
    }
    wanted = it->get<std::string>();
  }
  try {
    const auto [previous, next] = http_utils::change_cert_store(agent_root, wanted);
    const std::string message = "Certificate store changed from '" + previous + "' to '" + next + "'";
    spdlog::info("{}", message);
    return FiveValues{true, message, json{{"previous_cert_store", previous}, {"new_cert_store", next}}, 0, nullptr};
  } catch (const std::exception& ex) {
    const std::string message = std::string("Error changing certificate store: ") + ex.what();
    spdlog::error("{}", message);
    return FiveValues{false, message, nullptr, 1, "EXCEPTION"};
  }
}

}  // namespace zavro_agent::actions::change_cert_store
