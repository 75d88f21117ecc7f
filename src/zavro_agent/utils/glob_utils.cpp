#include "zavro_agent/utils/glob_utils.h"

#include <fnmatch.h>

#include <system_error>

namespace zavro_agent::utils::glob_utils {

namespace {

constexpr std::string_view RECURSIVE = "**";

std::vector<std::string> split_components(const std::string& pattern) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string::npos) end = pattern.size();
    std::string part = pattern.substr(start, end - start);
    // Empty parts (doubled slashes) say nothing; repeated "**" are one.
    if (!part.empty() && !(part == RECURSIVE && !components.empty() && components.back() == RECURSIVE))
      components.push_back(std::move(part));
    start = end + 1;
  }
  return components;
}

bool is_hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

class Walker {
 public:
  Walker(const fs::path& base, std::size_t limit, bool directories_only)
      : base_(base), limit_(limit), directories_only_(directories_only) {}

  GlobResult take() { return std::move(result_); }

  // Matches components[index..] below the directory written as prefix ("" or ending in "/").
  void walk(const std::string& prefix, const std::vector<std::string>& components, size_t index) {
    if (stopped_) return;
    const std::string& component = components[index];
    const bool last = index + 1 == components.size();
    if (component == RECURSIVE) {
      walk_recursive(prefix, components, index, last);
    } else if (!has_magic(component)) {
      const std::string path = prefix + component;
      if (last) {
        if (exists(path)) add(path, is_directory(path));
      } else if (is_directory(path)) {
        walk(path + "/", components, index + 1);
      }
    } else {
      for (const auto& entry : list_entries(prefix)) {
        if (stopped_) return;
        if (is_hidden(entry.name) && !is_hidden(component)) continue;
        if (::fnmatch(component.c_str(), entry.name.c_str(), 0) != 0) continue;
        if (last)
          add(prefix + entry.name, entry.directory);
        else if (entry.directory)
          walk(prefix + entry.name + "/", components, index + 1);
      }
    }
  }

 private:
  struct Entry {
    std::string name;
    bool directory = false;  // a directory, or a link to one
    bool link = false;
  };

  // "**": the directory itself and every directory below it (links and
  // hidden names left out), each followed at once by its own subtree.
  void walk_recursive(const std::string& prefix, const std::vector<std::string>& components, size_t index, bool last) {
    if (last) {
      if (!prefix.empty()) add(prefix, true);
      add_tree(prefix);
      return;
    }
    walk(prefix, components, index + 1);
    visit_subdirectories(prefix, [&](const std::string& sub) { walk(sub, components, index + 1); });
  }

  template <typename Visit>
  void visit_subdirectories(const std::string& prefix, const Visit& visit) {
    for (const auto& entry : list_entries(prefix)) {
      if (stopped_) return;
      if (is_hidden(entry.name) || !entry.directory || entry.link) continue;
      const std::string sub = prefix + entry.name + "/";
      visit(sub);
      visit_subdirectories(sub, visit);
    }
  }

  void add_tree(const std::string& prefix) {
    for (const auto& entry : list_entries(prefix)) {
      if (stopped_) return;
      if (is_hidden(entry.name)) continue;
      add(prefix + entry.name, entry.directory);
      if (entry.directory && !entry.link) add_tree(prefix + entry.name + "/");
    }
  }

  std::vector<Entry> list_entries(const std::string& prefix) {
    std::vector<Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(resolve(prefix), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;
      entries.push_back({it->path().filename().string(), it->is_directory(ignored), it->is_symlink(ignored)});
    }
    return entries;
  }

  fs::path resolve(const std::string& text) const {
    if (text.empty()) return base_;
    fs::path p(text);
    return p.is_absolute() ? p : base_ / p;
  }

  bool exists(const std::string& text) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(resolve(text), ec));
  }

  bool is_directory(const std::string& text) const {
    std::error_code ec;
    return fs::is_directory(resolve(text), ec);
  }

  void add(const std::string& match, bool directory) {
    if (stopped_) return;
    if (directories_only_ && !directory) return;
    if (result_.matches.size() == limit_) {
      result_.truncated = true;
      stopped_ = true;
      return;
    }
    result_.matches.push_back(directories_only_ && !match.ends_with('/') ? match + "/" : match);
  }

  const fs::path base_;
  const std::size_t limit_;
  const bool directories_only_;  // the pattern ended in "/"
  bool stopped_ = false;
  GlobResult result_;
};

}  // namespace

bool has_magic(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

GlobResult glob(const std::string& pattern, const fs::path& base_directory, std::size_t limit) {
  const bool absolute = pattern.starts_with('/');
  const bool directories_only = pattern.size() > 1 && pattern.ends_with('/');
  const std::vector<std::string> components = split_components(pattern);
  Walker walker(base_directory, limit, directories_only);
  if (!components.empty())
    walker.walk(absolute ? "/" : "", components, 0);
  else if (absolute)
    walker.walk("", {"/"}, 0);  // the root alone
  return walker.take();
}

}  // namespace zavro_agent::utils::glob_utils
