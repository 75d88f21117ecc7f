#include "zavro_agent/utils/ini_parser.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "zavro_agent/utils/string_utils.h"

namespace zavro_agent::utils {

namespace {

constexpr const char* kDefaultSection = "DEFAULT";
// Nesting depth of %(key)s references, and limits that keep a value whose
// references fan out from growing without end.
constexpr int kMaxInterpolationDepth = 10;
constexpr std::size_t kMaxInterpolatedReferences = 100000;
constexpr std::size_t kMaxInterpolatedSize = 1024 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r' || c == '\n'; }

using string_utils::trim;
std::string rtrim(std::string_view s) { return string_utils::trim_right(s); }

// Splits at "\n", "\r\n" and "\r".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(line));
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::size_t indent_of(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i;
}

bool is_comment(const std::string& stripped) { return !stripped.empty() && (stripped[0] == '#' || stripped[0] == ';'); }

std::string lower(std::string_view s) { return string_utils::to_lower(s); }

const std::string* find_value(const IniData::Section& section, const std::string& key) {
  for (const auto& [k, v] : section) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Collects one section's keys and value lines while the text is read.
struct PendingValue {
  std::vector<std::string> lines;
  std::string join() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += lines[i];
    }
    return rtrim(out);
  }
};

}  // namespace

std::string IniData::fold(const std::string& key) const { return fold_keys_ ? lower(key) : key; }

IniData IniData::parse(const std::string& text, bool fold_keys) {
  IniData data(fold_keys);
  std::set<std::string> seen_sections;
  Section* section = nullptr;
  // The key whose value is being read, its lines so far and the indentation of its line.
  std::optional<std::size_t> current_key;
  PendingValue pending;
  std::size_t key_indent = 0;
  auto finish_value = [&]() {
    if (current_key) (*section)[*current_key].second = pending.join();
    current_key.reset();
    pending.lines.clear();
  };

  const std::vector<std::string> lines = split_lines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    const std::string stripped = trim(line);
    const std::size_t lineno = n + 1;
    if (is_comment(stripped)) continue;
    if (stripped.empty()) {
      if (current_key) pending.lines.emplace_back();
      continue;
    }
    const std::size_t indent = indent_of(line);
    if (current_key && indent > key_indent) {
      pending.lines.push_back(stripped);
      continue;
    }
    finish_value();
    key_indent = indent;
    if (stripped[0] == '[') {
      if (stripped.size() < 3 || stripped.back() != ']')
        throw IniError(fmt::format("line {}: invalid section header", lineno));
      const std::string name = stripped.substr(1, stripped.size() - 2);
      if (!seen_sections.insert(name).second)
        throw IniError(fmt::format("line {}: section '{}' already exists", lineno, name));
      section = name == kDefaultSection ? &data.defaults_ : &data.sections_.emplace_back(name, Section{}).second;
      continue;
    }
    if (!section) throw IniError(fmt::format("line {}: key before the first section header", lineno));
    const std::size_t delimiter = stripped.find_first_of("=:");
    // The line is not quoted: it may hold a secret.
    if (delimiter == std::string::npos)
      throw IniError(fmt::format("line {}: neither a section header, a key nor a comment", lineno));
    const std::string key = data.fold(rtrim(stripped.substr(0, delimiter)));
    if (key.empty()) throw IniError(fmt::format("line {}: empty key", lineno));
    if (find_value(*section, key)) throw IniError(fmt::format("line {}: key '{}' already exists", lineno, key));
    section->emplace_back(key, std::string());
    current_key = section->size() - 1;
    pending.lines.push_back(trim(stripped.substr(delimiter + 1)));
  }
  finish_value();
  return data;
}

const IniData::Section* IniData::own(const std::string& section) const {
  if (section == kDefaultSection) return &defaults_;
  for (const auto& [name, keys] : sections_) {
    if (name == section) return &keys;
  }
  return nullptr;
}

IniData::Section* IniData::find_own(const std::string& section) {
  return const_cast<Section*>(static_cast<const IniData*>(this)->own(section));
}

bool IniData::has_section(const std::string& name) const { return own(name) != nullptr; }

std::vector<std::string> IniData::sections() const {
  std::vector<std::string> names;
  for (const auto& entry : sections_) names.push_back(entry.first);
  return names;
}

std::vector<std::string> IniData::keys(const std::string& section) const {
  std::vector<std::string> names;
  const Section* keys = own(section);
  if (!keys) return names;
  for (const auto& entry : *keys) names.push_back(entry.first);
  if (keys != &defaults_) {
    for (const auto& entry : defaults_) {
      if (!find_value(*keys, entry.first)) names.push_back(entry.first);
    }
  }
  return names;
}

std::optional<std::string> IniData::raw(const std::string& section, const std::string& key) const {
  const Section* keys = own(section);
  if (!keys) return std::nullopt;
  const std::string folded = fold(key);
  if (const std::string* value = find_value(*keys, folded)) return *value;
  if (const std::string* value = find_value(defaults_, folded)) return *value;
  return std::nullopt;
}

std::optional<std::string> IniData::get(const std::string& section, const std::string& key) const {
  std::optional<std::string> value = raw(section, key);
  if (!value || value->find('%') == std::string::npos) return value;
  std::string out;
  std::size_t references = 0;
  interpolate(section, fold(key), *value, 1, out, references);
  return out;
}

// Error texts name the key and the position but never quote the value, which may be a secret.
void IniData::interpolate(const std::string& section, const std::string& key, const std::string& value, int depth,
                          std::string& out, std::size_t& references) const {
  const auto where = [&] { return fmt::format("key '{}' of section '{}'", key, section); };
  if (depth > kMaxInterpolationDepth)
    throw IniError(fmt::format("references nested deeper than {} levels in {}", kMaxInterpolationDepth, where()));
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t percent = value.find('%', i);
    out.append(value, i, percent == std::string::npos ? std::string::npos : percent - i);
    if (percent == std::string::npos) break;
    const char next = percent + 1 < value.size() ? value[percent + 1] : '\0';
    if (next == '%') {
      out.push_back('%');
      i = percent + 2;
    } else if (next == '(') {
      const std::size_t close = value.find(')', percent + 2);
      if (close == std::string::npos || close == percent + 2 || close + 1 >= value.size() || value[close + 1] != 's')
        throw IniError(fmt::format("bad reference at position {} in {}", percent, where()));
      const std::string name = value.substr(percent + 2, close - percent - 2);
      const std::optional<std::string> referenced = raw(section, name);
      if (!referenced) throw IniError(fmt::format("missing key '{}' referenced in {}", name, where()));
      if (++references > kMaxInterpolatedReferences) throw IniError(fmt::format("too many references in {}", where()));
      if (referenced->find('%') == std::string::npos) {
        out += *referenced;
      } else {
        interpolate(section, fold(name), *referenced, depth + 1, out, references);
      }
      i = close + 2;
    } else {
      throw IniError(fmt::format("'%' must be followed by '%' or '(' at position {} in {}", percent, where()));
    }
    if (out.size() > kMaxInterpolatedSize)
      throw IniError(fmt::format("value too long after substitution in {}", where()));
  }
}

void IniData::check_interpolation_syntax(const std::string& value) {
  std::size_t i = 0;
  while ((i = value.find('%', i)) != std::string::npos) {
    const char next = i + 1 < value.size() ? value[i + 1] : '\0';
    if (next == '%') {
      i += 2;
      continue;
    }
    const std::size_t close = next == '(' ? value.find(')', i + 2) : std::string::npos;
    if (close == std::string::npos || close == i + 2 || close + 1 >= value.size() || value[close + 1] != 's')
      throw IniError(fmt::format("invalid interpolation syntax at position {}", i));
    i = close + 2;
  }
}

void IniData::add_section(const std::string& name) {
  if (!has_section(name)) sections_.emplace_back(name, Section{});
}

void IniData::set_raw(const std::string& section, const std::string& key, const std::string& value) {
  add_section(section);
  Section& keys = *find_own(section);
  const std::string folded = fold(key);
  for (auto& entry : keys) {
    if (entry.first == folded) {
      entry.second = value;
      return;
    }
  }
  keys.emplace_back(folded, value);
}

bool IniData::remove_own(const std::string& section, const std::string& key) {
  Section* keys = find_own(section);
  if (!keys) return false;
  const std::string folded = fold(key);
  const auto it = std::find_if(keys->begin(), keys->end(), [&](const auto& entry) { return entry.first == folded; });
  if (it == keys->end()) return false;
  keys->erase(it);
  return true;
}

std::string IniData::serialize() const {
  std::string out;
  auto write_section = [&out](const std::string& name, const Section& keys) {
    out += "[" + name + "]\n";
    for (const auto& [key, value] : keys) {
      out += key + " = ";
      for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\r' || c == '\n') {
          if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
          out += "\n\t";
        } else {
          out.push_back(c);
        }
      }
      out += "\n";
    }
    out += "\n";
  };
  if (!defaults_.empty()) write_section(kDefaultSection, defaults_);
  for (const auto& [name, keys] : sections_) write_section(name, keys);
  return out;
}

void IniData::check_writable(const std::string& section, const std::string& key, const std::string& value) const {
  IniData probe(fold_keys_);
  probe.set_raw(section, key, value);
  std::optional<IniData> read_back;
  try {
    read_back = parse(probe.serialize(), fold_keys_);
  } catch (const IniError&) {
  }
  if (!read_back || read_back->sections() != probe.sections() || !read_back->own(section) ||
      *read_back->own(section) != *probe.own(section))
    throw IniError(
        fmt::format("key '{}' of section '{}' cannot be written so that it reads back unchanged", key, section));
}

}  // namespace zavro_agent::utils
