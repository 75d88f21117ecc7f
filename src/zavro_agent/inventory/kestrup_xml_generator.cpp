#include "zavro_agent/inventory/kestrup_xml_generator.h"

#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/platform.h"
#include "zavro_agent/utils/utf8.h"

namespace zavro_agent::inventory::kestrup_xml_generator {

namespace {

constexpr const char* PARAMETERS =
    "/search /third_party_progress _zBRz_ /extended_error /UseUpdateService MicrosoftUpdate /query_history "
    "/maxruntime 60 /xmlout kestrup_1678719202.xml /logfile kestrup_1678719202.log";

// Today's local date, read at the moment the element is built.
std::string today() {
  const std::time_t t = std::chrono::system_clock::to_time_t(utils::clock().now());
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// The product name of the platform the agent runs on.
std::string product_name() { return utils::platform::is_macos() ? "MacOS" : "Linux"; }

XmlElement& child(XmlElement& parent, const std::string& name, const std::string& text = "") {
  return create_sub_element(parent, name, text);
}

void add_category(XmlElement& category, const std::string& id, const std::string& description,
                  const std::string& name, const std::string& order, const std::string& type) {
  child(category, "id", id);
  child(category, "description", description);
  child(category, "name", name);
  child(category, "order", order);
  child(category, "type", type);
}

void add_update_categories(XmlElement& update) {
  XmlElement& categories = child(update, "categories");
  add_category(child(categories, "category"), "0fa1201d-4330-4fa8-8ae9-b877473b6441", "", "Security Updates", "-1",
               "UpdateClassification");
  XmlElement& product = create_sub_element(categories, "category", "", {}, true);
  add_category(product, "", "", product_name(), "0", "Product");
  XmlElement& family = child(child(product, "parent"), "category");
  add_category(family, "6964aab4-c5b5-43bd-a17d-ffb4346a8e1d", "Windows", "Windows", "2", "ProductFamily");
  XmlElement& company = child(child(family, "parent"), "category");
  add_category(company, "56309036-4c77-4dd9-951a-99ee9c246a94", "Microsoft", "Microsoft", "1", "Company");
}

void add_mapped(XmlElement& element, const json& record, const PropertyMapping& mapping) {
  for (const auto& [name, function] : mapping) {
    std::optional<std::string> value;
    if (function) value = function(record);
    child(element, name, value.value_or(""));
  }
}

void add_update(XmlElement& updates, const json& record, const PropertyMapping& mapping) {
  XmlElement& update = create_sub_element(updates, "update", "", {}, true);
  add_mapped(update, record, mapping);
  const std::string identity = get_update_identity(record);
  child(update, "title");
  child(update, "description");
  child(update, "download_priority", "Normal");
  child(update, "eula_accepted", "true");
  child(update, "identity", identity);
  child(update, "is_beta", "false");
  child(update, "is_downloaded", "false");
  child(update, "is_hidden", "false");
  child(update, "is_installed", "false");
  child(update, "is_mandatory", "false");
  child(update, "is_present", "true");
  child(update, "is_uninstallable", "false");
  child(child(update, "kb_article_ids"), "kb_article_id", identity.substr(identity.size() - 6));
  child(update, "last_deployment_change_time", today());
  child(update, "max_download_size");
  child(update, "min_download_size", "0");
  child(update, "msrc_severity");
  child(update, "recommended_cpu_speed", "0");
  child(update, "recommended_hard_disk_space", "0");
  child(update, "recommended_memory", "0");
  child(update, "support_url");
  child(update, "update_type", "Software");
  add_update_categories(update);
  child(update, "cves");
  child(update, "SupersededUpdateIDs");
  child(update, "SecurityBulletinIDs");
  child(update, "download_result_code", "NotStarted");
  child(update, "download_hresult");
  child(update, "download_hresult_text");
  child(update, "installation_result_code", "NotStarted");
  child(update, "installation_hresult");
  child(update, "installation_hresult_text");
  child(update, "reboot_required", "false");
}

void add_history_entry(XmlElement& history, const json& record, const PropertyMapping& mapping) {
  XmlElement& entry = create_sub_element(history, "updatehistoryentry", "", {}, true);
  add_mapped(entry, record, mapping);
  child(entry, "ClientApplicationID", product_name());
  child(entry, "Date", today());
  child(entry, "Description");
  child(entry, "HResult", "0x0");
  child(entry, "ResultCode", "Succeeded");
  child(entry, "ServerSelection", "Others");
  child(entry, "ServiceID");
  child(entry, "SupportUrl");
  child(entry, "Title");
  child(entry, "UninstallationNotes");
  child(entry, "UpdateId", get_update_identity(record));
  child(entry, "RevisionNumber");
  add_category(child(child(entry, "categories"), "category"), "", "", product_name(), "0", "Product");
}

void append_escaped(std::string& out, const std::string& raw, bool attribute) {
  const std::string text = utils::utf8::to_valid_utf8(raw);
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\r': out += attribute ? "&#13;" : "\r"; break;
      case '\t': out += attribute ? "&#09;" : "\t"; break;
      default:
        // XML 1.0 has no way to carry the other control characters.
        if (static_cast<unsigned char>(c) < 0x20) break;
        out += c;
    }
  }
}

void write_element(std::string& out, const XmlElement& element) {
  out += '<';
  out += element.name;
  for (const auto& [key, value] : element.attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    append_escaped(out, value, true);
    out += '"';
  }
  if (element.text.empty() && element.children.empty()) {
    out += " />";
    return;
  }
  out += '>';
  append_escaped(out, element.text, false);
  for (const auto& c : element.children) write_element(out, c);
  out += "</";
  out += element.name;
  out += '>';
}

}  // namespace

XmlElement& create_sub_element(XmlElement& parent, const std::string& name, const std::string& text,
                               const std::vector<std::pair<std::string, std::string>>& attrib,
                               bool allow_duplicate) {
  if (!allow_duplicate) {
    for (auto& existing : parent.children)
      if (existing.name == name) return existing;
  }
  XmlElement& element = parent.children.emplace_back();
  element.name = name;
  element.attributes = attrib;
  if (!text.empty()) element.text = text;
  return element;
}

std::string serialize(const XmlElement& element) {
  std::string out;
  write_element(out, element);
  return out;
}

std::string get_update_identity(const json& update) {
  for (const char* key : {"package_version", "package_id"}) {
    if (!update.is_object() || !update.contains(key)) continue;
    const json& value = update.at(key);
    if (!value.is_string())
      throw std::invalid_argument(fmt::format("update record has a {} that is not a text: {}", key, value.dump()));
    return "id_" + utils::crypto_utils::md5_hex(value.get_ref<const std::string&>());
  }
  throw std::invalid_argument("update record has neither package_version nor package_id: " + update.dump());
}

std::string create_kestrupxml(const std::vector<json>& missing_updates, const PropertyMapping& update_property_mapping,
                              const std::vector<json>& installed_updates,
                              const PropertyMapping& installed_update_property_mapping) {
  XmlElement root{"kestrup", {{"runtime_seconds", "9"}, {"runtime", "0d 00:00:09"}}, "", {}};

  XmlElement& system_info = child(root, "system-info");
  child(system_info, "kestrup-version", "Kestrup Version UNIX");
  XmlElement& windows = child(system_info, "windows");
  child(windows, "version", "UNIX");
  child(windows, "service-pack", "No Service Pack installed!");
  child(windows, "ubr", "9999");
  XmlElement& update_agent = child(windows, "windows-update-agent");
  child(update_agent, "major-version", "8");
  child(update_agent, "minor-version", "0");
  child(windows, "domain", "UNIX");
  child(windows, "username", "root");
  child(windows, "computername", "UNIX");
  child(system_info, "processor-architecture", "x86");
  child(system_info, "WOW64", "true");
  child(root, "wsus");
  child(root, "parameters", PARAMETERS);
  child(root, "IsElevated", "true");

  XmlElement& updates =
      create_sub_element(root, "updates", "", {{"count", std::to_string(missing_updates.size())}});
  for (const auto& record : missing_updates) add_update(updates, record, update_property_mapping);

  XmlElement& history =
      create_sub_element(root, "updatehistory", "", {{"count", std::to_string(installed_updates.size())}});
  for (const auto& record : installed_updates) add_history_entry(history, record, installed_update_property_mapping);

  XmlElement& result = child(root, "result");
  child(result, "search_result", "Succeeded");
  child(result, "return_code", "0");
  child(result, "return_text");
  child(result, "reboot_required", "false");
  return serialize(root);
}

}  // namespace zavro_agent::inventory::kestrup_xml_generator
