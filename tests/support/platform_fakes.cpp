#include "support/platform_fakes.h"

#include <stdexcept>

namespace zavro_test {

zavro_agent::utils::process_runner::CapturedRun FakeBitlockerTool::run(const std::vector<std::string>& arguments,
                                                                       std::chrono::milliseconds timeout) {
  calls.push_back(arguments);
  timeouts.push_back(timeout);
  const char letter = arguments.empty() || arguments.back().empty() ? '?' : arguments.back()[0];
  const auto it = runs.find(letter);
  if (it == runs.end()) throw std::runtime_error(std::string("access denied to drive ") + letter);
  return it->second;
}

namespace {

using nlohmann::ordered_json;
using zavro_agent::platform::RegistryError;
using zavro_agent::platform::RegistryKey;
using zavro_agent::platform::RegistryValue;

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

class FakeRegistryKey : public RegistryKey {
 public:
  explicit FakeRegistryKey(const ordered_json* node) : node_(node) {}

  std::optional<std::string> subkey_name(std::size_t index) override {
    const ordered_json subkeys = node_->value("subkeys", ordered_json::object());
    std::size_t i = 0;
    for (auto it = subkeys.begin(); it != subkeys.end(); ++it, ++i)
      if (i == index) return it.key();
    return std::nullopt;
  }

  std::unique_ptr<RegistryKey> open_subkey(const std::string& name) override {
    if (!node_->contains("subkeys") || !(*node_)["subkeys"].contains(name)) return nullptr;
    const ordered_json& sub = (*node_)["subkeys"][name];
    if (sub.is_string() && sub.get<std::string>() == "UNREADABLE") throw RegistryError("access denied: " + name);
    return std::make_unique<FakeRegistryKey>(&sub);
  }

  std::optional<RegistryValue> value(const std::string& name) override {
    if (!node_->contains("values") || !(*node_)["values"].contains(name)) return std::nullopt;
    const ordered_json& v = (*node_)["values"][name];
    const std::string type = v.at(0).get<std::string>();
    if (type == "UNREADABLE") throw RegistryError("unable to read " + name);
    if (type == "REG_SZ" || type == "REG_EXPAND_SZ") return RegistryValue{RegistryValue::Kind::kText, v.at(1), 0, type};
    if (type == "REG_DWORD" || type == "REG_QWORD")
      return RegistryValue{RegistryValue::Kind::kNumber, {}, v.at(1).get<long long>(), type};
    return RegistryValue::of_other(type);
  }

 private:
  const ordered_json* node_;
};

}  // namespace

std::unique_ptr<RegistryKey> FakeRegistry::open_local_machine(const std::string& path,
                                                              zavro_agent::platform::RegistryView view) {
  const std::string view_name = zavro_agent::platform::registry_view_name(view);
  opened.push_back(view_name + ":" + path);
  if (failing_paths.count(path)) throw RegistryError("registry failure at " + path);
  ordered_json& views = tree_["views"];
  const ordered_json* node = views.contains(view_name) ? &views[view_name] : &views["default"];
  for (const std::string& part : split_path(path)) {
    if (!node->contains("subkeys") || !(*node)["subkeys"].contains(part)) return nullptr;
    node = &(*node)["subkeys"][part];
  }
  return std::make_unique<FakeRegistryKey>(node);
}

}  // namespace zavro_test
