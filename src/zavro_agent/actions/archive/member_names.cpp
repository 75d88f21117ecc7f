#include "zavro_agent/actions/archive/member_names.h"

#include <cctype>

#include "zavro_agent/utils/glob_utils.h"

namespace zavro_agent::actions::archive {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string> split(const std::string& text, std::size_t from) {
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = from; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      parts.push_back(part);
      part.clear();
    } else {
      part += text[i];
    }
  }
  return parts;
}

fs::path normal_without_trailing_separator(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

}  // namespace

std::vector<std::string> member_components(const std::string& name) {
  std::size_t start = 0;
  std::size_t share_parts = 0;
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    start = 2;
  } else if (name.size() >= 3 && is_separator(name[0]) && is_separator(name[1]) && !is_separator(name[2])) {
    share_parts = 2;  // server and share
  }
  std::vector<std::string> components;
  for (std::string& part : split(name, start)) {
    if (share_parts > 0 && !part.empty()) {
      --share_parts;
      continue;
    }
    if (part.empty() || part == "." || part == "..") continue;
    components.push_back(std::move(part));
  }
  return components;
}

std::string source_base(const std::string& source) {
  const auto slash = source.rfind('/');
  if (slash == std::string::npos) return "";
  std::string directory = slash == 0 ? "/" : source.substr(0, slash);
  if (!utils::glob_utils::has_magic(directory)) return directory;
  // Cut before the first component with a wildcard.
  std::size_t begin = 0;
  while (begin < directory.size()) {
    std::size_t end = directory.find('/', begin);
    if (end == std::string::npos) end = directory.size();
    if (utils::glob_utils::has_magic(std::string_view(directory).substr(begin, end - begin)))
      return begin == 0 ? "" : (begin == 1 ? "/" : directory.substr(0, begin - 1));
    begin = end + 1;
  }
  return directory;
}

std::string match_entry_name(const std::string& match, const std::string& base, const fs::path& current) {
  const fs::path match_path = normal_without_trailing_separator(current / match);
  const fs::path base_path = normal_without_trailing_separator(current / base);
  fs::path relative = match_path.lexically_relative(base_path);
  if (relative.empty() || relative == "." || *relative.begin() == "..") relative = match_path.filename();
  std::string name = relative.generic_string();
  while (name.starts_with('/')) name.erase(0, 1);
  return name;
}

}  // namespace zavro_agent::actions::archive
