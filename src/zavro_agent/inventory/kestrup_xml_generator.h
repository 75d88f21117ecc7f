// The update report that the management server reads after an update search:
// an imitation of the Kestrup update-installer's XML report, built from lists
// of available (missing) and installed update records. Also the update
// identity by which the server later selects updates for installation.
#pragma once

#include <functional>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zavro_agent::inventory::kestrup_xml_generator {

using json = nlohmann::ordered_json;

// One report property: the element name and the function that gives its text
// for an update record (nullopt or an empty text: an empty element).
using PropertyFunction = std::function<std::optional<std::string>(const json& update)>;
using PropertyMapping = std::vector<std::pair<std::string, PropertyFunction>>;

// A minimal element tree: the report needs names, ordered attributes, text and
// children, and nothing else of XML (no mixed content, no namespaces).
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::list<XmlElement> children;  // a list: references to children stay valid while siblings are added
};

// Adds a child named `name` to `parent`. Unless duplicates are allowed, an
// existing direct child of that name is returned instead and nothing changes.
// The text is set only when it is not empty.
XmlElement& create_sub_element(XmlElement& parent, const std::string& name, const std::string& text = "",
                               const std::vector<std::pair<std::string, std::string>>& attrib = {},
                               bool allow_duplicate = false);

// The element as XML text: no declaration, no whitespace between elements,
// childless elements without text in the short form `<name />`, the five
// characters & < > (and " in attribute values) escaped. Characters that XML
// 1.0 cannot carry (control characters other than tab, line feed and carriage
// return) are left out; invalid UTF-8 becomes U+FFFD.
std::string serialize(const XmlElement& element);

// "id_" and the MD5 hex digest of the record's `package_version` or, when the
// record has none, of its `package_id`. Throws std::invalid_argument for a
// record that has neither (or where it is not a text).
std::string get_update_identity(const json& update);

// The report for the missing and installed updates, each mapped through its
// property mapping (mapped elements first, in mapping order; defaults for the
// rest).
std::string create_kestrupxml(const std::vector<json>& missing_updates = {},
                              const PropertyMapping& update_property_mapping = {},
                              const std::vector<json>& installed_updates = {},
                              const PropertyMapping& installed_update_property_mapping = {});

}  // namespace zavro_agent::inventory::kestrup_xml_generator
