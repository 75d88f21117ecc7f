#include "zavro_agent/utils/config_store.h"

#include <sys/stat.h>

#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/utils/fs_utils.h"

namespace zavro_agent::utils::config_store {

namespace {

constexpr const char* kDefaultSection = "DEFAULT";

// True when anything (a file, a directory, a link, even a broken one) is at the path.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The whole file, or nothing when the path does not lead to a regular file that can be read.
std::optional<std::string> read_regular_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return fs_utils::read_file(path);
}

}  // namespace

ConfigStore::ConfigStore(fs::path config_file) : config_file_(std::move(config_file)) {
  if (!something_at(config_file_)) {
    spdlog::debug("Configuration file {} does not exist", config_file_.string());
    return;
  }
  spdlog::debug("Loading configuration from {}", config_file_.string());
  has_config_file_ = true;
  read_file();
}

void ConfigStore::read_file() {
  const std::optional<std::string> text = read_regular_file(config_file_);
  if (!text) {
    spdlog::error("Configuration file {} cannot be read; it will not be overwritten", config_file_.string());
    unreadable_ = true;
    return;
  }
  const IniData read = IniData::parse(*text, true);
  for (const auto& [key, value] : *read.own(kDefaultSection)) config_.set_raw(kDefaultSection, key, value);
  for (const std::string& section : read.sections()) {
    config_.add_section(section);
    for (const auto& [key, value] : *read.own(section)) config_.set_raw(section, key, value);
  }
  unreadable_ = false;
}

void ConfigStore::refresh_from_file() {
  if (something_at(config_file_)) read_file();
}

void ConfigStore::refuse_if_unreadable() const {
  if (unreadable_)
    throw std::runtime_error(
        fmt::format("refusing to write {}: the existing file could not be read", config_file_.string()));
}

void ConfigStore::set(const std::string& key, const std::string& value, const std::string& section) {
  IniData::check_interpolation_syntax(value);
  config_.check_writable(section, key, value);
  refuse_if_unreadable();
  config_.set_raw(section, key, value);
  save();
}

void ConfigStore::set(const std::string& key, bool value, const std::string& section) {
  set(key, std::string(value ? "True" : "False"), section);
}

std::optional<std::string> ConfigStore::get(const std::string& key, const std::string& section,
                                            const std::optional<std::string>& fallback) const {
  std::optional<std::string> value = config_.get(section, key);
  return value ? value : fallback;
}

nlohmann::ordered_json ConfigStore::get_all(const nlohmann::ordered_json& defaults) const {
  nlohmann::ordered_json all = defaults.is_object() ? defaults : nlohmann::ordered_json::object();
  std::vector<std::string> sections = config_.sections();
  sections.push_back(kDefaultSection);
  for (const std::string& section : sections) {
    nlohmann::ordered_json& entry = all[section];
    if (!entry.is_object()) entry = nlohmann::ordered_json::object();
    for (const std::string& key : config_.keys(section)) entry[key] = *config_.get(section, key);
  }
  return all;
}

void ConfigStore::remove(const std::string& key, const std::string& section) {
  IniData changed = config_;
  if (!changed.remove_own(section, key)) return;
  refuse_if_unreadable();
  config_ = std::move(changed);
  save();
}

void ConfigStore::save() {
  refuse_if_unreadable();
  // A link is written through, so the link itself stays; an existing file keeps its mode.
  std::error_code ec;
  fs::path target = config_file_;
  if (fs::is_symlink(config_file_, ec)) target = fs::canonical(config_file_);
  struct stat st {};
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  fs_utils::write_file_atomic(target, config_.serialize(), mode);
  has_config_file_ = true;
}

std::string ConfigStore::to_string() const {
  std::vector<std::string> sections = config_.sections();
  if (!config_.own(kDefaultSection)->empty()) sections.insert(sections.begin(), kDefaultSection);
  return fmt::format("ConfigStore {} sections: {}", config_file_.string(), fmt::join(sections, ", "));
}

}  // namespace zavro_agent::utils::config_store
