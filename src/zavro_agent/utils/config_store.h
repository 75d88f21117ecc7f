// A small key/value store over one INI file: read once when built, answered
// from memory, and written back whole (atomically) after every change.
#pragma once

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zavro_agent/utils/ini_parser.h"

namespace zavro_agent::utils::config_store {

namespace fs = std::filesystem;

class ConfigStore {
 public:
  // Reads the file when something exists at the path. Throws IniError when it
  // is not valid INI. A file that exists but cannot be read (a directory, a
  // broken link, no right to read) leaves the store empty, and the store then
  // refuses every change so that it never overwrites settings it has not seen.
  explicit ConfigStore(fs::path config_file);
  virtual ~ConfigStore() = default;

  bool has_config_file() const { return has_config_file_; }
  const fs::path& config_file() const { return config_file_; }

  // Stores the text form of the value and saves (numbers in decimal, booleans
  // as "True"/"False"). Throws IniError, storing nothing, for a value whose %
  // signs break the dialect or a key or value that would not read back
  // unchanged from the file (see IniData::check_writable); std::runtime_error
  // when the store refuses to save (the file existed but could not be read),
  // storing nothing, or when the file cannot be written (the memory holds the
  // new value then).
  void set(const std::string& key, const std::string& value, const std::string& section = "DEFAULT");
  void set(const std::string& key, const char* value, const std::string& section = "DEFAULT") {
    set(key, std::string(value), section);
  }
  void set(const std::string& key, bool value, const std::string& section = "DEFAULT");
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void set(const std::string& key, T value, const std::string& section = "DEFAULT") {
    set(key, std::to_string(value), section);
  }

  // Value after % substitution, or the fallback. Throws IniError on a broken % form.
  std::optional<std::string> get(const std::string& key, const std::string& section = "DEFAULT",
                                 const std::optional<std::string>& fallback = std::nullopt) const;

  // Section name -> key -> value, over the given defaults (any JSON values).
  nlohmann::ordered_json get_all(const nlohmann::ordered_json& defaults = nlohmann::ordered_json::object()) const;

  // Removes a key that the section holds itself and saves; otherwise does nothing.
  void remove(const std::string& key, const std::string& section = "DEFAULT");
  // Reads the file again over the memory (keys missing from the file stay).
  void refresh_from_file();
  // Names the file and the sections, never the values.
  std::string to_string() const;

 protected:
  void save();

 private:
  fs::path config_file_;
  bool has_config_file_ = false;
  bool unreadable_ = false;  // the file existed but could not be read: never overwrite it
  IniData config_{true};
  void read_file();
  void refuse_if_unreadable() const;
};

}  // namespace zavro_agent::utils::config_store
