#include "zavro_agent/actions/kestrup/kestrup_report.h"

#include <spdlog/spdlog.h>

#include <set>
#include <stdexcept>

#include "zavro_agent/inventory/kestrup_xml_generator.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/fs_utils.h"

namespace zavro_agent::actions::kestrup {

namespace {

namespace api_paths = utils::zavro_api_service;
using inventory::kestrup_xml_generator::get_update_identity;

// The identities of a selection list; nothing when the list is absent, null or empty.
std::optional<std::set<std::string>> identity_list(const json& action_config, const char* key) {
  const auto it = action_config.find(key);
  if (it == action_config.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw std::invalid_argument(std::string(key) + " is not a list of update identities");
  if (it->empty()) return std::nullopt;
  std::set<std::string> identities;
  for (const json& entry : *it) {
    if (entry.is_string())
      identities.insert(entry.get<std::string>());
    else
      spdlog::warn("ignoring {} entry {}: not an update identity", key, entry.dump());
  }
  return identities;
}

}  // namespace

std::optional<std::vector<json>> get_matching_available_updates(const json& action_config,
                                                                const std::vector<json>& available_updates) {
  const auto match = identity_list(action_config, "match");
  const auto nomatch = identity_list(action_config, "nomatch");
  if (!match && !nomatch) return std::nullopt;
  std::vector<json> selected;
  for (const json& update : available_updates) {
    const bool listed = (match ? *match : *nomatch).count(get_update_identity(update)) > 0;
    if (listed == static_cast<bool>(match)) selected.push_back(update);
  }
  spdlog::info("{} of {} available updates selected by {}", selected.size(), available_updates.size(),
               match ? "match" : "nomatch");
  return selected;
}

std::pair<bool, std::string> upload_kestrup_xml(Api& api, const json& action_config,
                                                const std::optional<std::string>& report,
                                                const std::optional<std::string>& msg,
                                                const fs::path& work_directory) {
  std::string message = msg.value_or("");
  if (!report || report->empty()) {
    spdlog::info(NO_REPORT_TEXT);
    return {false, message + NO_REPORT_TEXT};
  }
  spdlog::info("upload kestrup.xml with {} characters", report->size());
  try {
    utils::fs_utils::write_file_atomic(work_directory / KESTRUP_XML_FILE, *report);
  } catch (const std::exception& e) {
    spdlog::warn("unable to write {}: {}", (work_directory / KESTRUP_XML_FILE).string(), e.what());
  }
  api_paths::RequestOptions options;
  options.data = *report;
  options.headers = {{"Content-type", "text/xml;charset=utf-8"}};
  options.data_for_url_expand = action_config;
  for (int attempt = 1; attempt <= UPLOAD_TRIES; ++attempt) {
    const auto result = api.request("post", api_paths::ZAVRO_API_UPLOAD_KESTRUPXML, options);
    if (result.ok) {
      spdlog::info("kestrup.xml uploaded");
      return {true, message};
    }
    const std::string got = result.response ? "status " + std::to_string(result.response->status_code)
                                            : result.error.value_or("no response");
    spdlog::warn("Unable to upload kestrup.xml ({}/{}): {}. retry in {} seconds", attempt, UPLOAD_TRIES, got,
                 UPLOAD_RETRY_SECONDS);
    utils::clock().sleep_for(utils::Seconds(UPLOAD_RETRY_SECONDS));
  }
  return {false, message + UPLOAD_FAILED_TEXT};
}

std::string minimal_kestrup_xml() {
  inventory::kestrup_xml_generator::XmlElement root{
      "kestrup", {{"runtime_seconds", "0"}, {"runtime", "0d 00:00:09"}}, "", {}};
  return "<?xml version=\"1.0\" ?>" + inventory::kestrup_xml_generator::serialize(root);
}

}  // namespace zavro_agent::actions::kestrup
