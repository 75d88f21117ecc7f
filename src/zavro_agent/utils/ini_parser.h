// The agent's INI dialect (shared by the connection file, the features file,
// https_config.ini and package.ini):
//   [section] headers; "key = value" or "key: value" (both trimmed);
//   whole-line comments starting with # or ;; a line indented deeper than its
//   key continues the value (each such line trimmed, joined with "\n"; empty
//   lines inside a value are kept, empty lines at its end dropped; comment
//   lines are skipped); a DEFAULT section inherited by every section;
//   a repeated section or key, a key before the first header or any other
//   line makes the whole text unreadable; in values "%%" is one "%" and
//   "%(key)s" is replaced by that key of the same section or DEFAULT.
// Lines end with "\n", "\r\n" or "\r".
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zavro_agent::utils {

class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sections and keys in file order. Values are raw (before % substitution).
class IniData {
 public:
  using Section = std::vector<std::pair<std::string, std::string>>;

  // Empty data; with fold_keys key names are lower-cased (settings store).
  explicit IniData(bool fold_keys = false) : fold_keys_(fold_keys) {}

  // Parses the text; without fold_keys the case of key names is kept. Throws IniError.
  static IniData parse(const std::string& text, bool fold_keys);

  bool has_section(const std::string& name) const;  // DEFAULT always exists
  std::vector<std::string> sections() const;        // without DEFAULT, in order
  // Own keys and, for sections other than DEFAULT, the inherited ones after them.
  std::vector<std::string> keys(const std::string& section) const;
  // Raw value (own or inherited from DEFAULT).
  std::optional<std::string> raw(const std::string& section, const std::string& key) const;
  // Value after % substitution; throws IniError for a broken % form.
  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  // Own keys of the section (DEFAULT included) with raw values.
  const Section* own(const std::string& section) const;

  // Stores the value as given, creating the section when missing.
  void set_raw(const std::string& section, const std::string& key, const std::string& value);
  // Removes a key that the section holds itself; false when it does not.
  bool remove_own(const std::string& section, const std::string& key);
  void add_section(const std::string& name);  // no-op for DEFAULT or an existing section
  // Checks a value's % signs; throws IniError when broken.
  static void check_interpolation_syntax(const std::string& value);
  // Throws IniError unless the section, key and value would be written so that
  // they read back unchanged as that one key (no line can turn into a header,
  // another key or a comment, and no text is trimmed away).
  void check_writable(const std::string& section, const std::string& key, const std::string& value) const;
  // Writes the text form (DEFAULT first when it has keys, then the sections).
  std::string serialize() const;

  bool fold_keys() const { return fold_keys_; }

 private:
  bool fold_keys_ = false;
  Section defaults_;
  std::vector<std::pair<std::string, Section>> sections_;
  std::string fold(const std::string& key) const;
  Section* find_own(const std::string& section);
  void interpolate(const std::string& section, const std::string& key, const std::string& value, int depth,
                   std::string& out, std::size_t& references) const;
};

}  // namespace zavro_agent::utils
