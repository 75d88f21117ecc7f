#include "zavro_agent/actions/execute/execute_environment.h"

#include <mutex>

extern char** environ;

namespace zavro_agent::actions::execute_environment {

namespace {

struct Environment {
  std::mutex mutex;
  bool loaded = false;
  std::vector<std::string> entries;

  // Call with the mutex held.
  void load() {
    if (loaded) return;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    loaded = true;
  }
  std::vector<std::string>::iterator find(const std::string& name) {
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->size() > name.size() && (*it)[name.size()] == '=' && it->starts_with(name)) return it;
    return entries.end();
  }
};

Environment& environment() {
  static Environment env;
  return env;
}

}  // namespace

void set(const std::string& name, const std::string& value) {
  Environment& env = environment();
  std::lock_guard lock(env.mutex);
  env.load();
  auto it = env.find(name);
  if (it != env.entries.end())
    *it = name + "=" + value;
  else
    env.entries.push_back(name + "=" + value);
}

void unset(const std::string& name) {
  Environment& env = environment();
  std::lock_guard lock(env.mutex);
  env.load();
  auto it = env.find(name);
  if (it != env.entries.end()) env.entries.erase(it);
}

std::optional<std::string> get(const std::string& name) {
  Environment& env = environment();
  std::lock_guard lock(env.mutex);
  env.load();
  auto it = env.find(name);
  if (it == env.entries.end()) return std::nullopt;
  return it->substr(name.size() + 1);
}

std::optional<std::string> get_ignoring_case(const std::string& name) {
  if (auto exact = get(name)) return exact;
  const auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  Environment& env = environment();
  std::lock_guard lock(env.mutex);
  env.load();
  for (const std::string& entry : env.entries) {
    if (entry.size() <= name.size() || entry[name.size()] != '=') continue;
    bool same = true;
    for (size_t i = 0; same && i < name.size(); ++i) same = lower(entry[i]) == lower(name[i]);
    if (same) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::vector<std::string> entries() {
  Environment& env = environment();
  std::lock_guard lock(env.mutex);
  env.load();
  return env.entries;
}

}  // namespace zavro_agent::actions::execute_environment
