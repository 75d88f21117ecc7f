// The waiting and stopping commands of the script helpers.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/handler_settings.h"
#include "zavro_agent/actions/script_helper/agent_script_helper.h"
#include "zavro_agent/actions/wait_reporting.h"
#include "zavro_agent/constants/error_codes.h"
#include "zavro_agent/utils/clock.h"
#include "zavro_agent/utils/json_access.h"

namespace zavro_agent::actions::agent_script_helper {

namespace {

using constants::error_codes::ACTION_EXECUTE_TIMEOUT;
using handler_settings::guarded;
using wait_reporting::ReportingScope;

constexpr double DEFAULT_INTERVAL_SECONDS = 1;
constexpr double DEFAULT_WAIT_TO_START_FIRST_SECONDS = 60;
constexpr double STOP_PROCESS_DEFAULT_LIMIT_SECONDS = 60;
constexpr double STOP_PROCESS_PAUSE_SECONDS = 1;

// Seconds since a moment, on the agent's monotonic clock: a stepped system
// clock neither stretches nor cuts a wait.
class Stopwatch {
 public:
  Stopwatch() : start_(utils::clock().steady_now()) {}
  double elapsed() const { return std::chrono::duration<double>(utils::clock().steady_now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_;
};

void pause(double seconds) { utils::clock().sleep_for(utils::Seconds(seconds)); }

double interval(const json& action_config) {
  return handler_settings::seconds(action_config, "interval").value_or(DEFAULT_INTERVAL_SECONDS);
}

std::vector<std::string> required_files(const json& action_config) {
  auto files = handler_settings::text_list(action_config, "files");
  if (!files) throw std::invalid_argument("sourceFile is required");
  return *files;
}

std::string required_process_name(const json& action_config) {
  auto name = handler_settings::text(action_config, "processName");
  if (!name) throw std::invalid_argument("processName is required");
  return *name;
}

SuccessMessageError timed_out(const std::string& message) {
  spdlog::warn("{}", message);
  return {false, message, ACTION_EXECUTE_TIMEOUT};
}

// Exists, following links (a broken link does not count).
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// A file's age compares its modification time with the wall clock, the
// clock the file system writes.
std::optional<double> age_seconds(const fs::path& path) {
  std::error_code ec;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::duration<double>(utils::clock().now() - std::chrono::file_clock::to_sys(modified)).count();
}

}  // namespace

std::optional<utils::process_list::ProcessInfo> find_process(const std::string& process_name) {
  return utils::process_list::find_process(process_name);
}

SuccessMessageError wait_for_file_to_exists(ZavroApiService& api, json& action_config,
                                            const fs::path&) {
  return guarded("wait_for_file_to_exists", [&]() -> SuccessMessageError {
    const auto files = required_files(action_config);
    const double limit = handler_settings::wait_limit(action_config);
    const double pause_seconds = interval(action_config);
    const auto min_size = handler_settings::number(action_config, "minSize", "a number of bytes");
    spdlog::info("Waiting for {} to exists", fmt::join(files, ", "));
    const Stopwatch stopwatch;  // one clock for all files
    ReportingScope reporting(api, action_config);
    for (const auto& file : files) {
      const fs::path path = file;  // a relative path: in the current (work) directory
      for (bool found = false; !found;) {
        found = path_exists(path);
        if (found && min_size) {
          auto size = size_of(path);
          if (!size || static_cast<double>(*size) < *min_size) {
            spdlog::info("File {} exists but size is less than the required size {} bytes, waiting...", file,
                         action_config.at("minSize").dump());
            found = false;
          }
        }
        if (stopwatch.elapsed() > limit)
          return timed_out(fmt::format("Timeout waiting for {} to exists, return False", file));
        pause(pause_seconds);
      }
      spdlog::info("{} exists", file);
    }
    return {true, std::nullopt, nullptr};
  });
}

SuccessMessageError wait_as_long_as_file_exists(ZavroApiService& api, json& action_config,
                                                const fs::path&) {
  return guarded("wait_as_long_as_file_exists", [&]() -> SuccessMessageError {
    const auto files = required_files(action_config);
    const double limit = handler_settings::wait_limit(action_config);
    const double pause_seconds = interval(action_config);
    const auto max_age = handler_settings::seconds(action_config, "maxFileAgeSec");
    spdlog::info("Waiting as long as {} exists", fmt::join(files, ", "));
    const Stopwatch stopwatch;
    ReportingScope reporting(api, action_config);
    for (const auto& file : files) {
      const fs::path path = file;  // a relative path: in the current (work) directory
      while (path_exists(path)) {
        if (stopwatch.elapsed() > limit)
          return timed_out(fmt::format("Timeout waiting for {} to be deleted, return False", file));
        if (max_age) {
          auto age = age_seconds(path);
          if (age && *age > *max_age) {
            spdlog::info("File {} is older than {} seconds (age: {:.1f}s), considering it as deleted", file,
                         action_config.at("maxFileAgeSec").dump(), *age);
            break;
          }
        }
        pause(pause_seconds);
      }
      spdlog::info("{} has been deleted", file);
    }
    return {true, std::nullopt, nullptr};
  });
}

SuccessMessageError wait_for_process_to_start(ZavroApiService& api, json& action_config, const fs::path&) {
  return guarded("wait_for_process_to_start", [&]() -> SuccessMessageError {
    const std::string name = required_process_name(action_config);
    const double limit = handler_settings::wait_limit(action_config);
    const double pause_seconds = interval(action_config);
    ReportingScope reporting(api, action_config);
    const Stopwatch stopwatch;
    while (!find_process(name)) {
      if (stopwatch.elapsed() > limit)
        return timed_out(fmt::format("Timeout waiting for {} to start, return False", name));
      pause(pause_seconds);
    }
    spdlog::info("wait_for_process_to_start {} success", name);
    return {true, std::nullopt, nullptr};
  });
}

SuccessMessageError wait_for_process_to_finish(ZavroApiService& api, json& action_config, const fs::path&) {
  return guarded("wait_for_process_to_finish", [&]() -> SuccessMessageError {
    const std::string name = required_process_name(action_config);
    const double limit = handler_settings::wait_limit(action_config);
    const double pause_seconds = interval(action_config);
    const bool wait_to_start_first = utils::json_access::truthy(action_config, "waitToStartFirst");
    const double start_limit = handler_settings::seconds(action_config, "waitToStartFirstTimeout")
                                   .value_or(DEFAULT_WAIT_TO_START_FIRST_SECONDS);
    ReportingScope reporting(api, action_config);
    if (wait_to_start_first) {
      const Stopwatch start_watch;
      bool running = false;
      while (!(running = find_process(name).has_value()) && start_watch.elapsed() <= start_limit) pause(pause_seconds);
      if (!running) spdlog::warn("Timeout waiting for {} to start", name);
    }
    const Stopwatch stopwatch;
    while (find_process(name)) {
      if (stopwatch.elapsed() > limit)
        return timed_out(fmt::format("Timeout waiting for {} to finish, return False", name));
      pause(pause_seconds);
    }
    spdlog::info("wait_for_process_to_finish {} success", name);
    return {true, std::nullopt, nullptr};
  });
}

SuccessMessageError stop_process(ZavroApiService& api, json& action_config, const fs::path&) {
  return guarded("stop_process", [&]() -> SuccessMessageError {
    const std::string name = required_process_name(action_config);
    const double limit =
        handler_settings::seconds(action_config, "timeout").value_or(STOP_PROCESS_DEFAULT_LIMIT_SECONDS);
    spdlog::info("Stopping {}", name);
    const Stopwatch stopwatch;
    ReportingScope reporting(api, action_config);
    for (;;) {
      if (stopwatch.elapsed() > limit) return timed_out(fmt::format("Timeout waiting for {} to exists", name));
      auto process = find_process(name);
      if (!process) break;
      switch (utils::process_list::kill_process(*process, SIGKILL)) {
        case utils::process_list::KillOutcome::kSignalled:
          spdlog::info("Killed {} (pid {})", name, process->pid);
          break;
        case utils::process_list::KillOutcome::kGone:
          spdlog::info("{} (pid {}) ended before it was killed", name, process->pid);
          break;
        case utils::process_list::KillOutcome::kDenied:
          throw std::runtime_error(fmt::format("Not allowed to stop {} (pid {})", name, process->pid));
      }
      pause(STOP_PROCESS_PAUSE_SECONDS);
    }
    return {true, std::nullopt, nullptr};
  });
}

}  // namespace zavro_agent::actions::agent_script_helper
