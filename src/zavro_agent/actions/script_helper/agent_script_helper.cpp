// The text file written from the server.
#include "zavro_agent/actions/script_helper/agent_script_helper.h"

#include <sys/stat.h>

#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/handler_settings.h"
#include "zavro_agent/constants/error_codes.h"
#include "zavro_agent/utils/code_page_text.h"
#include "zavro_agent/utils/fs_utils.h"
#include "zavro_agent/utils/platform.h"

namespace zavro_agent::actions::agent_script_helper {

namespace {

constexpr mode_t NEW_TEXT_FILE_MODE = 0644;

// The permission bits of a regular file already at the path (not through a
// link), so a replaced file keeps them; a new file gets the usual 0644.
mode_t mode_for(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  return NEW_TEXT_FILE_MODE;
}

// Text as the platform writes text files: on Windows in the locale's code
// page with CR LF line ends (one already there stays as it is).
std::string with_platform_line_ends(const std::string& text) {
  if (!utils::platform::is_windows()) return text;
  return utils::code_page_text::windows_text_file(text);
}

}  // namespace

SuccessMessageError download_text_file_from_zavro(ZavroApiService&, json& action_config, const std::string&) {
  return handler_settings::guarded("download_text_file_from_zavro", [&]() -> SuccessMessageError {
    const auto filename = handler_settings::text(action_config, "filename");
    if (!filename) return {false, "filename is required", constants::error_codes::ACTION_UNKNOWN_EXCEPTION};
    auto content = action_config.find("script_content");
    if (content == action_config.end() || !content->is_string())
      throw std::invalid_argument("script_content is required");
    const fs::path path = *filename;  // a relative name: in the current (work) directory
    // A new file is renamed over the name: a link there is replaced, never
    // written through, and no other name of the old file sees the text.
    try {
      utils::fs_utils::write_file_atomic(path, with_platform_line_ends(content->get<std::string>()), mode_for(path));
    } catch (const std::system_error& e) {
      throw std::runtime_error(fmt::format("Unable to write {}: {}", path.string(), e.code().message()));
    }
    spdlog::info("File {} downloaded from Zavro", *filename);
    return {true, std::nullopt, nullptr};
  });
}

}  // namespace zavro_agent::actions::agent_script_helper
